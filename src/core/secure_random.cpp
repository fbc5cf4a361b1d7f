#include "core/secure_random.h"

#include <openssl/rand.h>

#include <cstring>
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
  // Names only have to be unlikely to collide (exclusive creation catches the rest), so each
  // thread draws them from a generator of its own, seeded once from the secure source, rather
  // than asking that source for every one of the many files a pass writes.
  thread_local std::mt19937_64 generator = [] {
    uint64_t seed = std::random_device{}();
    Result<std::string> bytes = secureRandomBytes(sizeof seed);
    if (bytes.ok()) std::memcpy(&seed, bytes.value().data(), sizeof seed);
    return std::mt19937_64(seed);
  }();
  std::string digits(count, '0');
  for (char& digit : digits) digit = static_cast<char>('0' + generator() % 10);
  return digits;
}

}  // namespace talmor
