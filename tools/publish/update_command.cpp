// talmor-publish update: turns a built launcher bundle into what the update mirrors serve under
// their "updates/" folder: the package Talmor-macOS.zip and the ready record ready.json that
// announces its version and digest.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "core/digest.h"
#include "core/file_system.h"
#include "core/json_writer.h"
#include "core/safe_path.h"
#include "core/system_error.h"
#include "core/temp_file.h"
#include "bundle_version.h"
#include "package_check.h"
#include "published_name.h"

namespace talmor::publish {

const char kUpdateUsage[] = "update <Talmor.app> <корень зеркала> [--version <число>]";

namespace {

// What the launcher accepts; a package beyond these would only be refused by every launcher.
constexpr int64_t kPackageLimit = 67108864;
constexpr int64_t kUnpackedLimit = 268435456;
constexpr char kBundleName[] = "Talmor.app";
constexpr char kExecutable[] = "Contents/MacOS/Talmor";
constexpr size_t kLongestName = 220;
constexpr mode_t kPublishedMode = 0644;
// The archive's own encoding of the Unix file types, whatever system writes it.
constexpr uint32_t kZipFolder = 0040000;
constexpr uint32_t kZipRegular = 0100000;

struct UpdateOptions {
  std::string bundle;
  std::string outputFolder;
  int64_t version = 0;  // 0: the bundle's own
};

bool parsePositive(const std::string& text, int64_t* value) {
  try {
    size_t used = 0;
    const long long parsed = std::stoll(text, &used, 10);
    if (used != text.size() || parsed <= 0) return false;
    *value = parsed;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool parseOptions(const std::vector<std::string>& args, UpdateOptions* options) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version" && i + 1 < args.size()) {
      if (!parsePositive(args[++i], &options->version)) return false;
    } else if (args[i].starts_with("--")) {
      return false;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return false;
  options->bundle = positional[0];
  options->outputFolder = positional[1];
  return true;
}

// One item of the bundle, named as it will stand in the package.
struct BundleItem {
  std::string name;  // "Talmor.app/..."; folders end in "/"
  std::string path;
  mode_t mode = 0;   // the Unix mode, type bits included
  int64_t size = 0;
};

// Refuses an entry name, exactly as it will stand in the package, that the launcher's unpacker
// would refuse; `relative` is its path inside the bundle, for the message.
Error checkEntryName(const std::string& relative, const std::string& name) {
  if (!isUtf8(relative)) {
    return Error("Имя " + shownName(relative) + " не в кодировке UTF-8: переименуй его");
  }
  if (name.size() > kLongestName) {
    return Error("Путь " + name + " в пакете длиннее " + std::to_string(kLongestName) +
                 " байт (" + std::to_string(name.size()) +
                 "): лаунчер такой пакет не примет, сократи его");
  }
  if (!valid(name)) return Error("Путь " + name + " лаунчер не примет: переименуй его");
  return Error::none();
}

// Every folder and file of the bundle in name order, parents before their contents. Refuses
// what the launcher would refuse to unpack: links, special files and entry names it would not
// take, judged as they stand in the package, "Talmor.app/" in front.
Result<std::vector<BundleItem>> listBundle(const std::string& bundle) {
  namespace fs = std::filesystem;
  std::vector<BundleItem> items;
  struct stat top;
  if (::stat(bundle.c_str(), &top) != 0) return systemError("stat", bundle, errno);
  if (!S_ISDIR(top.st_mode)) return Error(bundle + " не папка программы");
  items.push_back({std::string(kBundleName) + "/", bundle, top.st_mode, 0});

  std::error_code ec;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(bundle, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(bundle).generic_string();
    struct stat status;
    if (::lstat(it->path().c_str(), &status) != 0) {
      return systemError("lstat", it->path().string(), errno);
    }
    const std::string name = std::string(kBundleName) + "/" + relative;
    Error named = checkEntryName(relative, name);
    if (named.failed()) return named;
    if (S_ISDIR(status.st_mode)) {
      items.push_back({name + "/", it->path().string(), status.st_mode, 0});
    } else if (S_ISREG(status.st_mode)) {
      items.push_back({name, it->path().string(), status.st_mode, status.st_size});
      total += status.st_size;
    } else {
      return Error(relative + " не обычный файл и не папка: лаунчер такой пакет не примет");
    }
  }
  if (ec) return Error("Папка " + bundle + " не читается: " + ec.message());
  if (total > kUnpackedLimit) {
    return Error("Файлы программы занимают " + std::to_string(total) +
                 " байт, а лаунчер распакует не больше 268435456");
  }
  std::sort(items.begin(), items.end(),
            [](const BundleItem& a, const BundleItem& b) { return a.name < b.name; });
  return items;
}

Error archiveError(zip_t* archive, const std::string& what) {
  return Error(what + ": " + zip_strerror(archive));
}

// Adds every item, file data streamed from disk when the archive is closed.
Error addItems(zip_t* archive, const std::vector<BundleItem>& items) {
  for (const BundleItem& item : items) {
    const bool folder = S_ISDIR(item.mode);
    zip_int64_t index = -1;
    if (folder) {
      index = zip_dir_add(archive, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source = zip_source_file(archive, item.path.c_str(), 0, -1);
      if (source == nullptr) return archiveError(archive, item.path);
      index = zip_file_add(archive, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) return archiveError(archive, item.name);
    const uint32_t mode = (folder ? kZipFolder : kZipRegular) | (item.mode & 07777);
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                         ZIP_OPSYS_UNIX, mode << 16) != 0) {
      return archiveError(archive, item.name);
    }
  }
  return Error::none();
}

// Writes the package to a temporary file in `folder` and returns it, not yet in place.
Result<TempFile> writePackage(const std::string& folder, const std::vector<BundleItem>& items) {
  Result<TempFile> made = TempFile::create(folder, ".publish-", kPublishedMode);
  if (!made.ok()) return made;
  TempFile file = std::move(made).value();
  Error closed = file.close();
  if (closed.failed()) return closed;

  int code = 0;
  zip_t* archive = zip_open(file.path().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error failed(file.path() + ": " + zip_error_strerror(&error));
    zip_error_fini(&error);
    return failed;
  }
  Error added = addItems(archive, items);
  if (added.failed()) {
    zip_discard(archive);
    return added;
  }
  if (zip_close(archive) != 0) {
    Error failed = archiveError(archive, file.path());
    zip_discard(archive);
    return failed;
  }
  // libzip replaced the file by its own; the mode asked for is the mode wanted.
  ::chmod(file.path().c_str(), kPublishedMode);
  return file;
}

// A ready record already published is taken away before its package is replaced, so that at no
// moment does the mirror announce a digest that the package beside it does not have; launchers
// asking meanwhile find no update.
Error withdrawReady(const std::string& folder) {
  const std::string path = joinPath(folder, "ready.json");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("unlink", path, errno);
  return Error::none();
}

Error writeReady(const std::string& folder, int64_t version, const std::string& digest) {
  JsonWriter out;
  out.beginObject().key("version").integer(version);
  out.key("macos").beginObject().key("sha256").string(digest).endObject();
  out.endObject();
  const std::string text = out.take() + "\n";
  Result<TempFile> made = TempFile::create(folder, ".publish-", kPublishedMode);
  if (!made.ok()) return made.error();
  Error written = made.value().write(text.data(), text.size());
  if (written.failed()) return written;
  return made.value().commit(joinPath(folder, "ready.json"));
}

struct Published {
  int64_t size = 0;
  std::string digest;
  int64_t version = 0;
};

// The version to announce is the bundle's own; a --version that says another is refused, since
// launchers of the bundle's version would find the update again at every start.
Result<int64_t> announcedVersion(const UpdateOptions& options) {
  Result<int64_t> own = bundleVersion(joinPath(options.bundle, kInfoPlist));
  if (!own.ok() || options.version == 0) return own;
  if (options.version != own.value()) {
    return Error("--version " + std::to_string(options.version) + " не совпадает с " +
                 "CFBundleVersion " + std::to_string(own.value()) + " в " + kInfoPlist +
                 ": лаунчеры версии " + std::to_string(own.value()) +
                 " находили бы это обновление при каждом запуске");
  }
  return own;
}

Result<Published> publishUpdate(const UpdateOptions& options) {
  const std::string executable = joinPath(options.bundle, kExecutable);
  Error runnable = checkBundleExecutable(executable, executable);
  if (runnable.failed()) return runnable;
  Result<std::vector<BundleItem>> items = listBundle(options.bundle);
  if (!items.ok()) return items.error();
  Result<int64_t> version = announcedVersion(options);
  if (!version.ok()) return version.error();

  const std::string folder = joinPath(options.outputFolder, "updates");
  Error made = makeFolders(folder, 0755);
  if (made.failed()) return made;
  Result<TempFile> package = writePackage(folder, items.value());
  if (!package.ok()) return package.error();

  FileDigest digest = sum(package.value().path());
  if (digest.error.failed()) return digest.error;
  Result<struct stat> status = statFollow(package.value().path());
  if (!status.ok()) return status.error();
  const int64_t size = status.value().st_size;
  if (size > kPackageLimit) {
    return Error("Пакет занял бы " + std::to_string(size) +
                 " байт, а лаунчер скачает не больше 67108864");
  }
  // The package as written, read back by the launcher's own rules, outside the served folder.
  Error sound = checkPackage(package.value().path(), std::filesystem::temp_directory_path(),
                             version.value());
  if (sound.failed()) return sound;
  // The package first: a mirror never announces one that is not there yet.
  Error withdrawn = withdrawReady(folder);
  if (withdrawn.failed()) return withdrawn;
  Error placed = package.value().commit(joinPath(folder, "Talmor-macOS.zip"));
  if (placed.failed()) return placed;
  Error announced = writeReady(folder, version.value(), digest.digest);
  if (announced.failed()) return announced;
  return Published{size, digest.digest, version.value()};
}

}  // namespace

int updateCommand(const std::vector<std::string>& args) {
  UpdateOptions options;
  if (!parseOptions(args, &options)) {
    std::cerr << "Использование: talmor-publish " << kUpdateUsage << '\n';
    return kUsage;
  }
  Result<Published> published = publishUpdate(options);
  if (!published.ok()) {
    std::cerr << published.error().text() << '\n';
    return kFailed;
  }
  std::cout << "Опубликовано в " << joinPath(options.outputFolder, "updates")
            << ": Talmor-macOS.zip (" << published.value().size << " байт, sha256 "
            << published.value().digest << "), ready.json версии " << published.value().version
            << '\n';
  return kDone;
}

}  // namespace talmor::publish
