// Feeds arbitrary bytes as release.json to the record check, with a fixed key. The seed corpus
// holds records correctly signed by that key (fuzz/make_corpus.py), so mutations reach the
// record rules behind the signature. Every accepted record must obey those rules, and every
// refusal must be the one text that never says which rule failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/safe_path.h"
#include "core/unicode_case.h"
#include "release/release_verify.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The public half of the seed key in fuzz/make_corpus.py.
const std::string& releaseKey() {
  static const std::string key = [] {
    const char hex[] = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
    std::string bytes;
    for (size_t i = 0; i + 1 < sizeof hex; i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return bytes;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  talmor::Result<talmor::Release> verified = talmor::verify(bytes, releaseKey());
  if (!verified.ok()) {
    const std::string text = verified.error().text();
    require(text == "Неверная подпись или формат обновления");
    return 0;
  }
  const talmor::Release& release = verified.value();
  require(release.Version >= 1);
  require(talmor::hashPattern(release.SHA256));
  require(talmor::valid(release.Entry));
  const std::string lower = talmor::simpleLowercase(release.Entry);
  require(lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0);
  // A key of any other length refuses even a correctly signed record.
  require(!talmor::verify(bytes, releaseKey().substr(1)).ok());
  return 0;
}
