// The secure random source as OpenSSL provides it, and what the launcher says when it has none.
#define OPENSSL_SUPPRESS_DEPRECATED  // a source that fails can only be put in the old way
#include "core/secure_random.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace talmor {
namespace {

int refuse(unsigned char*, int) { return 0; }
int refuseStatus() { return 0; }

// Replaces the process's random source by one that never gives a byte.
class NoRandomSource {
 public:
  NoRandomSource() {
    method_.bytes = refuse;
    method_.status = refuseStatus;
    previous_ = RAND_get_rand_method();
    RAND_set_rand_method(&method_);
  }
  ~NoRandomSource() { RAND_set_rand_method(previous_); }

 private:
  RAND_METHOD method_ = {};
  const RAND_METHOD* previous_ = nullptr;
};

TEST(SecureRandomTest, BytesComeFromTheSystemSourceOrTheUserReadsWhyNot) {
  Result<std::string> bytes = secureRandomBytes(24);
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(bytes.value().size(), 24u);
  EXPECT_NE(bytes.value(), secureRandomBytes(24).value());

  NoRandomSource none;
  EXPECT_EQ(secureRandomBytes(24).error().text(),
            "Системный источник случайных чисел недоступен");
  // Temporary names only need to be unlikely to collide; they are still made.
  std::string digits = randomDigits();
  EXPECT_EQ(digits.size(), 10u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace talmor
