# A launcher built with TALMOR_TEST_CA_FILE trusts that authority besides the system store, and
# the setting stays in the build folder's cache when the folder is configured again; a build
# for players must never keep it by accident, so every configuration that has it says so.
function(talmor_warn_test_authority file)
  if(file)
    message(WARNING
      "TALMOR_TEST_CA_FILE is set (${file}): this launcher trusts that test certificate "
      "authority besides the system store, and says so in the first line of --diagnose. Never "
      "give it to players. The setting stays in this build folder's cache; clear it with "
      "-DTALMOR_TEST_CA_FILE= (or build in a fresh folder).")
  endif()
endfunction()
