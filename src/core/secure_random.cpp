#include "core/secure_random.h"

#include <openssl/rand.h>

#include <random>

namespace talmor {

Result<std::string> secureRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Error("Системный источник случайных чисел недоступен");
  }
  return bytes;
}

std::string randomDigits(size_t count) {
  std::string digits;
  Result<std::string> bytes = secureRandomBytes(count);
  if (bytes.ok()) {
    for (unsigned char b : bytes.value()) digits += static_cast<char>('0' + b % 10);
    return digits;
  }
  // Names only have to be unlikely to collide; exclusive creation catches the rest.
  thread_local std::mt19937_64 fallback{std::random_device{}()};
  for (size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + fallback() % 10);
  return digits;
}

}  // namespace talmor
