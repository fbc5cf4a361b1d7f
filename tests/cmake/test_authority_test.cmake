# cmake -P: a configuration with TALMOR_TEST_CA_FILE warns about it, one without stays quiet
# (CTest requires the warning's text and then its absence, see tests/CMakeLists.txt).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/TestAuthority.cmake)
talmor_warn_test_authority("${TALMOR_TEST_CA_FILE}")
