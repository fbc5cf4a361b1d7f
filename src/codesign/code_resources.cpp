/*
 * Writes the property list that seals a bundle's files into a temporary file, which the caller
 * puts in place. writeCodeResources walks Contents twice, once for each rule table: ruleFor picks
 * the rule that decides a path, hashResource computes its digests, and PlistOut collects the lines
 * and flushes them after each listed file. Both walks and the rule sections share one PlistOut, so
 * the order of the calls is the order in the file. The first failure stops the walk and is
 * returned in place of the seal.
 */
#include "codesign/code_resources.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <vector>

#include "core/base64.h"
#include "core/file_system.h"
#include "core/system_error.h"

namespace talmor {
namespace {

// One of Apple's standard resource rules: a pattern over paths relative to Contents, and what
// a file it matches gets. Among the rules that match, the heaviest decides; no weight written
// counts as 1.
struct ResourceRule {
  const char* pattern;
  // 0 stands for "not written": writeRules then leaves the key out, while ruleFor counts it as 1.
  int weight = 0;
  // A file decided by such a rule is left out of the list.
  bool omit = false;
  bool optional = false;
  // A place for code that carries its own signature; a file that such a rule decides makes
  // writeCodeResources fail.
  bool nested = false;
};

// The rules for systems before 10.9 (`rules`) and since (`rules2`), in the order the property
// list writes them (by pattern).
const ResourceRule kRules[] = {
    {"^Resources/"},
    {"^Resources/.*\\.lproj/", 1000, false, true},
    {"^Resources/.*\\.lproj/locversion.plist$", 1100, true},
    {"^Resources/Base\\.lproj/", 1010},
    {"^version.plist$"},
};
// "^.*" fits any path, so a lookup here finds a rule each time, and the second walk relies on that
// without a null check. For "Resources/ru.lproj/a.strings" the weights 1, 20 and 1000 match, so
// the file is optional; under Base.lproj 1010 wins and it is not.
const ResourceRule kRules2[] = {
    {".*\\.dSYM($|/)", 11},
    {"^(.*/)?\\.DS_Store$", 2000, true},
    {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|"
     "Library/(Automator|Spotlight|LoginItems))/",
     10, false, false, true},
    {"^.*"},
    {"^Info\\.plist$", 20, true},
    {"^PkgInfo$", 20, true},
    {"^Resources/", 20},
    {"^Resources/.*\\.lproj/", 1000, false, true},
    {"^Resources/.*\\.lproj/locversion.plist$", 1100, true},
    {"^Resources/Base\\.lproj/", 1010},
    {"^[^/]+$", 10, false, false, true},
    {"^embedded\\.provisionprofile$", 20},
    {"^version\\.plist$", 20},
};

// Holds the finished list, which cannot contain its own hash.
constexpr char kSealFolder[] = "_CodeSignature";
constexpr size_t kBlockSize = 1 << 16;

// Null when no rule matches. On equal weights the earlier rule stays, as only a greater weight
// replaces it. The search may match anywhere in the path, so a pattern has to bring its own
// anchors.
template <size_t N>
const ResourceRule* ruleFor(const ResourceRule (&rules)[N], const std::string& relative) {
  const ResourceRule* chosen = nullptr;
  for (const ResourceRule& rule : rules) {
    const int weight = std::max(rule.weight, 1);
    // The weight is compared first, so a pattern that could not win is never compiled.
    if ((chosen == nullptr || weight > std::max(chosen->weight, 1)) &&
        std::regex_search(relative, std::regex(rule.pattern))) {
      chosen = &rule;
    }
  }
  return chosen;
}

// Goes through the source text once, so an ampersand it has written itself is not escaped again.
// Quotes stay as they are, since the results stand between tags and not in attributes.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Raw digest bytes, 20 and 32 of them; PlistOut::data turns them into base64.
struct ResourceHashes {
  std::string sha1;
  std::string sha256;
};

// Feeds both digests from the same blocks, so the file is read once per call.
Result<ResourceHashes> hashResource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  EVP_MD_CTX* sha1 = EVP_MD_CTX_new();
  EVP_MD_CTX* sha256 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
  EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr);
  std::vector<char> block(kBlockSize);
  Error error;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A signal interrupted the read before it delivered anything; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // A fault leaves the loop like the end of the file does, so the descriptor and both contexts
    // are released before the error is returned.
    if (n < 0) error = systemError("read", path, errno);
    if (n <= 0) break;
    EVP_DigestUpdate(sha1, block.data(), static_cast<size_t>(n));
    EVP_DigestUpdate(sha256, block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // Sized in advance, because EVP_DigestFinal_ex writes straight into the strings.
  ResourceHashes hashes{std::string(20, '\0'), std::string(32, '\0')};
  EVP_DigestFinal_ex(sha1, reinterpret_cast<unsigned char*>(hashes.sha1.data()), nullptr);
  EVP_DigestFinal_ex(sha256, reinterpret_cast<unsigned char*>(hashes.sha256.data()), nullptr);
  EVP_MD_CTX_free(sha1);
  EVP_MD_CTX_free(sha256);
  if (error.failed()) return error;
  return hashes;
}

// Writes the property list to its temporary file a piece at a time.
class PlistOut {
 public:
  explicit PlistOut(TempFile& file) : file_(file) {}
  // Only adds to the buffer; nothing reaches the file until flush.
  PlistOut& line(int depth, const std::string& text) {
    buffer_.append(depth, '\t').append(text).push_back('\n');
    return *this;
  }
  PlistOut& data(int depth, const std::string& bytes) {
    return line(depth, "<data>").line(depth, encodeBase64(bytes)).line(depth, "</data>");
  }
  Error flush() {
    Error written = file_.write(buffer_.data(), buffer_.size());
    // Emptied after a failed write too, so a later flush would not send the same text again.
    buffer_.clear();
    return written;
  }

 private:
  TempFile& file_;
  std::string buffer_;
};

void writeRules(PlistOut& out, const char* name, const ResourceRule* begin,
                const ResourceRule* end) {
  out.line(1, std::string("<key>") + name + "</key>").line(1, "<dict>");
  for (const ResourceRule* rule = begin; rule != end; ++rule) {
    out.line(2, "<key>" + escaped(rule->pattern) + "</key>");
    // A rule that has only a pattern is written as a bare true, the others as a dictionary with
    // just the keys that are set.
    if (!rule->omit && !rule->optional && !rule->nested && rule->weight == 0) {
      out.line(2, "<true/>");
      continue;
    }
    out.line(2, "<dict>");
    if (rule->nested) out.line(3, "<key>nested</key>").line(3, "<true/>");
    if (rule->omit) out.line(3, "<key>omit</key>").line(3, "<true/>");
    if (rule->optional) out.line(3, "<key>optional</key>").line(3, "<true/>");
    if (rule->weight != 0) {
      out.line(3, "<key>weight</key>").line(3, "<real>" + std::to_string(rule->weight) + "</real>");
    }
    out.line(2, "</dict>");
  }
  out.line(1, "</dict>");
}

using Visit = std::function<Error(const std::string& relative, const std::string& path)>;

// Calls `visit` for every regular file below `folder` in name order, each folder's names
// sorted, with its path relative to `top`; `_CodeSignature` directly under `top` is skipped.
Error walkFiles(const std::string& folder, const std::string& relative, const Visit& visit) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The loop also ends on a fault, which only `ec` tells from the end of the folder.
  if (ec) return Error("Папка " + folder + " не читается: " + ec.message());
  // The system lists names in no fixed order; sorting gives an unchanged bundle the same list
  // again, which signBundle's comparison needs.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // `relative` is empty only at the top, so a folder of this name deeper down is walked.
    if (relative.empty() && name == kSealFolder) continue;
    const std::string path = joinPath(folder, name);
    const std::string inner = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    // lstat does not follow links, so a symbolic link ends in the refusal below and its target is
    // not sealed.
    if (::lstat(path.c_str(), &status) != 0) return systemError("lstat", path, errno);
    Error error;
    if (S_ISDIR(status.st_mode)) {
      error = walkFiles(path, inner, visit);
    } else if (S_ISREG(status.st_mode)) {
      error = visit(inner, path);
    } else {
      error = Error(path + " не обычный файл и не папка: подпись такое не запечатывает");
    }
    if (error.failed()) return error;
  }
  return Error::none();
}

// The walks cover Contents alone, so whatever lies beside it would go unsealed; even a hidden file
// there is refused.
Error checkBundleTop(const std::string& bundle) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(bundle, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() != "Contents") {
      return Error(it->path().string() + " лежит вне Contents: подпись его не запечатает");
    }
  }
  if (ec) return Error("Папка " + bundle + " не читается: " + ec.message());
  return Error::none();
}

}  // namespace

Result<ResourceSeal> writeCodeResources(const std::string& bundle, const std::string& executable) {
  Error top = checkBundleTop(bundle);
  if (top.failed()) return top;
  const std::string contents = joinPath(bundle, "Contents");
  // Written beside the bundle, so that nothing inside it changes unless the list does.
  Result<TempFile> created = TempFile::create(parentFolder(bundle), ".talmor-sign-", 0644);
  if (!created.ok()) return created.error();
  TempFile& file = created.value();
  PlistOut out(file);
  out.line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>")
      .line(0,
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">")
      .line(0, "<plist version=\"1.0\">")
      .line(0, "<dict>");

  out.line(1, "<key>files</key>").line(1, "<dict>");
  Error walked = walkFiles(contents, "", [&](const std::string& relative, const std::string& path) {
    const ResourceRule* rule = ruleFor(kRules, relative);
    // The executable is signed over this list's hash, so its own hash cannot be in it. This table
    // has no pattern for all paths: "MacOS/tool", for one, gets no rule and is skipped.
    if (relative == executable || rule == nullptr || rule->omit) return Error::none();
    Result<ResourceHashes> hashes = hashResource(path);
    if (!hashes.ok()) return hashes.error();
    out.line(2, "<key>" + escaped(relative) + "</key>");
    if (rule->optional) {
      out.line(2, "<dict>").line(3, "<key>hash</key>").data(3, hashes.value().sha1);
      out.line(3, "<key>optional</key>").line(3, "<true/>").line(2, "</dict>");
    } else {
      out.data(2, hashes.value().sha1);
    }
    // Flushing per file keeps the buffer at about one entry, however large the bundle is.
    return out.flush();
  });
  if (walked.failed()) return walked;
  out.line(1, "</dict>");

  size_t sealed = 0;
  out.line(1, "<key>files2</key>").line(1, "<dict>");
  walked = walkFiles(contents, "", [&](const std::string& relative, const std::string& path) {
    const ResourceRule* rule = ruleFor(kRules2, relative);
    if (relative == executable || rule->omit) return Error::none();
    // "MacOS/tool" ends here through the folder rule, and a loose "notes.txt" in Contents through
    // "^[^/]+$", both with weight 10. PkgInfo matches that one too, but its own rule weighs 20 and
    // omits it.
    if (rule->nested) {
      return Error(path +
                   ": здесь место вложенного кода, а его эта подпись не запечатывает; "
                   "положи файл в Contents/Resources");
    }
    Result<ResourceHashes> hashes = hashResource(path);
    if (!hashes.ok()) return hashes.error();
    out.line(2, "<key>" + escaped(relative) + "</key>").line(2, "<dict>");
    out.line(3, "<key>hash</key>").data(3, hashes.value().sha1);
    out.line(3, "<key>hash2</key>").data(3, hashes.value().sha256);
    if (rule->optional) out.line(3, "<key>optional</key>").line(3, "<true/>");
    out.line(2, "</dict>");
    // Counts the entries of files2 alone; the first walk adds nothing.
    ++sealed;
    return out.flush();
  });
  if (walked.failed()) return walked;
  out.line(1, "</dict>");

  writeRules(out, "rules", std::begin(kRules), std::end(kRules));
  writeRules(out, "rules2", std::begin(kRules2), std::end(kRules2));
  out.line(0, "</dict>").line(0, "</plist>");
  Error written = out.flush();
  if (written.failed()) return written;
  // Must follow the last flush, so that the whole list is on disk before the caller moves it into
  // place.
  if (::fsync(file.fd()) != 0) return systemError("fsync", file.path(), errno);
  // `out` still refers to `file`, so nothing may be written through it after this move.
  return ResourceSeal{std::move(file), sealed};
}

}  // namespace talmor
