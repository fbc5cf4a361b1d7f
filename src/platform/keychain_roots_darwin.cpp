// The keychains' roots, through Security.framework and CoreFoundation opened at run time: the
// launcher links only libSystem, and the system loads its own frameworks on request. The few
// declarations below are ours, with every framework type an opaque pointer.
#include <dlfcn.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/keychain_roots.h"
#include "platform/trust_settings.h"

namespace talmor {
namespace {

using CFTypeRef = const void*;
using CFIndex = long;
using OSStatus = int32_t;

// The domains keychainRootsDer walks, in this order; each value goes as it stands to
// copyCertificates and copyTrustSettings.
constexpr uint32_t kUserDomain = 0;
constexpr uint32_t kAdminDomain = 1;
constexpr int32_t kDeny = 3;
constexpr long kNumberSInt32 = 3;

// Entry points and constants looked up by name, filled completely or not handed out at all, so
// callers use the members without null checks. Ownership follows CoreFoundation's naming: what a
// copy function hands back must be released here, while what arrayValue and dictionaryValue return
// is borrowed from its container and must not be.
struct Frameworks {
  OSStatus (*copyAnchorCertificates)(CFTypeRef* anchors);
  OSStatus (*copyCertificates)(uint32_t domain, CFTypeRef* certificates);
  OSStatus (*copyTrustSettings)(CFTypeRef certificate, uint32_t domain, CFTypeRef* settings);
  CFTypeRef (*copyData)(CFTypeRef certificate);
  // For exported constants dlsym gives the address of the variable that holds the key, not the key
  // itself, hence the extra pointer level and the dereference at each use.
  const CFTypeRef* resultKey;
  const CFTypeRef* policyKey;
  const CFTypeRef* applicationKey;
  CFIndex (*arrayCount)(CFTypeRef array);
  CFTypeRef (*arrayValue)(CFTypeRef array, CFIndex index);
  CFIndex (*dataLength)(CFTypeRef data);
  const uint8_t* (*dataBytes)(CFTypeRef data);
  CFTypeRef (*dictionaryValue)(CFTypeRef dictionary, CFTypeRef key);
  unsigned char (*numberValue)(CFTypeRef number, long type, void* value);
  void (*release)(CFTypeRef object);
};

// Symbol is deduced from the field passed in, so one helper fills both function pointers and
// pointers to constants. The cast checks nothing: the field's declared type must match the real
// symbol.
template <typename Symbol>
bool find(void* library, const char* name, Symbol& into) {
  into = reinterpret_cast<Symbol>(::dlsym(library, name));
  return into != nullptr;
}

std::optional<Frameworks> loadFrameworks() {
  // Never closed: the frameworks stay loaded for the life of the process anyway.
  void* security = ::dlopen("/System/Library/Frameworks/Security.framework/Security",
                            RTLD_LAZY | RTLD_LOCAL);
  void* foundation = ::dlopen(
      "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_LAZY | RTLD_LOCAL);
  if (security == nullptr || foundation == nullptr) return std::nullopt;
  Frameworks f{};
  // The chain stops at the first missing symbol and leaves the later fields null; the partly
  // filled struct is then dropped in favour of none.
  bool found = find(security, "SecTrustCopyAnchorCertificates", f.copyAnchorCertificates) &&
               find(security, "SecTrustSettingsCopyCertificates", f.copyCertificates) &&
               find(security, "SecTrustSettingsCopyTrustSettings", f.copyTrustSettings) &&
               find(security, "SecCertificateCopyData", f.copyData) &&
               find(security, "kSecTrustSettingsResult", f.resultKey) &&
               find(security, "kSecTrustSettingsPolicy", f.policyKey) &&
               find(security, "kSecTrustSettingsApplication", f.applicationKey) &&
               find(foundation, "CFArrayGetCount", f.arrayCount) &&
               find(foundation, "CFArrayGetValueAtIndex", f.arrayValue) &&
               find(foundation, "CFDataGetLength", f.dataLength) &&
               find(foundation, "CFDataGetBytePtr", f.dataBytes) &&
               find(foundation, "CFDictionaryGetValue", f.dictionaryValue) &&
               find(foundation, "CFNumberGetValue", f.numberValue) &&
               find(foundation, "CFRelease", f.release);
  if (!found) return std::nullopt;
  return f;
}

// The settings of `certificate` in `domain`; none when they cannot be read. A result that is
// not a number reads as a denial.
std::optional<std::vector<TrustSetting>> readSettings(const Frameworks& f, CFTypeRef certificate,
                                                      uint32_t domain) {
  CFTypeRef array = nullptr;
  // An error and a missing array both give none, which keychainRootsDer takes as not trusted. An
  // array with no entries gives an empty vector instead, and trustedAsRoot judges that.
  if (f.copyTrustSettings(certificate, domain, &array) != 0 || array == nullptr) {
    return std::nullopt;
  }
  std::vector<TrustSetting> settings;
  const CFIndex count = f.arrayCount(array);
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef entry = f.arrayValue(array, i);
    // An entry without a result key keeps the result TrustSetting starts with; the denial below is
    // only for a number that is there but cannot be read.
    TrustSetting setting;
    if (CFTypeRef number = f.dictionaryValue(entry, *f.resultKey)) {
      // CFNumberGetValue also returns false when the number does not fit the 32 bits asked for, so
      // a truncated value is overwritten instead of being taken for a valid result.
      if (f.numberValue(number, kNumberSInt32, &setting.result) == 0) setting.result = kDeny;
    }
    // Only the presence of a key counts: an entry tied to a policy or an application is marked
    // restricted whichever one it names.
    setting.restricted = f.dictionaryValue(entry, *f.policyKey) != nullptr ||
                         f.dictionaryValue(entry, *f.applicationKey) != nullptr;
    settings.push_back(setting);
  }
  // The entries and numbers are borrowed from the array, so it may go only after the loop has
  // copied what it needs out of them.
  f.release(array);
  return settings;
}

// Adds at most one string: a certificate that yields no data or zero bytes is skipped without an
// error.
void appendDer(const Frameworks& f, CFTypeRef certificate, std::vector<std::string>& roots) {
  CFTypeRef data = f.copyData(certificate);
  if (data == nullptr) return;
  const CFIndex length = f.dataLength(data);
  if (length > 0) {
    // DER is binary and may hold zero bytes, so the length is passed explicitly. The string copies
    // the bytes, which lets the data object be released right after.
    roots.emplace_back(reinterpret_cast<const char*>(f.dataBytes(data)),
                       static_cast<size_t>(length));
  }
  f.release(data);
}

// Every certificate of `certificates` (a CFArray, released here) that `wanted` accepts.
template <typename Wanted>
void appendEach(const Frameworks& f, CFTypeRef certificates, Wanted wanted,
                std::vector<std::string>& roots) {
  if (certificates == nullptr) return;
  const CFIndex count = f.arrayCount(certificates);
  for (CFIndex i = 0; i < count; ++i) {
    CFTypeRef certificate = f.arrayValue(certificates, i);
    if (wanted(certificate)) appendDer(f, certificate, roots);
  }
  // Releasing the array may free the certificates borrowed from it, so this comes after the last
  // appendDer; none of them is released singly.
  f.release(certificates);
}

}  // namespace

// Gathers the anchors first, then the user's and the administrator's certificates. A source that
// fails is left out and the others still count. Duplicates stay: a root accepted in both domains
// appears twice.
std::vector<std::string> keychainRootsDer() {
  // Loaded at the first call and kept; a failed load is remembered too and not tried again.
  static const std::optional<Frameworks> frameworks = loadFrameworks();
  if (!frameworks) return {};
  const Frameworks& f = *frameworks;
  std::vector<std::string> roots;
  CFTypeRef anchors = nullptr;
  if (f.copyAnchorCertificates(&anchors) == 0) {
    appendEach(f, anchors, [](CFTypeRef) { return true; }, roots);
  }
  for (uint32_t domain : {kUserDomain, kAdminDomain}) {
    CFTypeRef certificates = nullptr;
    // A domain without trust settings answers with an error and no array.
    if (f.copyCertificates(domain, &certificates) != 0) continue;
    appendEach(
        f, certificates,
        [&](CFTypeRef certificate) {
          // Settings are read from the domain that listed the certificate, so one listed in both
          // is judged separately in each. The check of the optional must come first, as it guards
          // the dereference.
          std::optional<std::vector<TrustSetting>> settings = readSettings(f, certificate, domain);
          return settings && trustedAsRoot(*settings);
        },
        roots);
  }
  return roots;
}

}  // namespace talmor
