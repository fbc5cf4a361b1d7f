#include "update/app_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "core/file_system.h"
#include "core/safe_path.h"
#include "core/system_error.h"
#include "core/zip_names.h"

namespace talmor {
namespace {

constexpr char kBadPath[] = "Некорректный путь в обновлении";
constexpr char kBadFile[] = "Некорректный файл в обновлении";
constexpr char kUnpackFailed[] = "Ошибка распаковки обновления";
constexpr std::string_view kBundlePrefix = "Talmor.app/";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kPlainFileMode = 0644;
constexpr size_t kBlock = 256 * 1024;

// ZIP's own encoding of the Unix file type in the upper half of the external attributes; these
// are the archive format's values, whatever the system unpacking it uses.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixFolder = 0040000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kAnyExecuteBit = 0111;
constexpr uint32_t kDosFolderBit = 0x10;

enum class EntryKind { Folder, File, Other };

struct EntryType {
  EntryKind kind = EntryKind::File;
  bool executable = false;
};

bool unixMaker(uint8_t system) {
  return system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X;
}

// MS-DOS, Windows NTFS (10 by the format's own table, 11 as some writers record it) and VFAT.
bool dosMaker(uint8_t system) {
  return system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_MVS ||
         system == ZIP_OPSYS_VFAT;
}

// How the maker system recorded the entry's type and permissions. A name ending in "/" is a
// folder whatever the attributes say.
EntryType entryType(bool slashName, uint8_t system, uint32_t attributes) {
  if (slashName) return {EntryKind::Folder, false};
  if (unixMaker(system)) {
    const uint32_t mode = attributes >> 16;
    switch (mode & kUnixTypeMask) {
      case kUnixFolder: return {EntryKind::Folder, false};
      // Some writers leave the type out; such an entry is a plain file.
      case 0:
      case kUnixRegular: return {EntryKind::File, (mode & kAnyExecuteBit) != 0};
      default: return {EntryKind::Other, false};
    }
  }
  if (dosMaker(system) && (attributes & kDosFolderBit) != 0) return {EntryKind::Folder, false};
  return {EntryKind::File, false};
}

std::string zipErrorText(const std::string& path, zip_error_t* error) {
  return "zip " + path + ": " + zip_error_strerror(error);
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using EntryData = std::unique_ptr<zip_file_t, EntryCloser>;

class Unpacker {
 public:
  Unpacker(zip_t* archive, std::string package, std::string destination)
      : archive_(archive), package_(std::move(package)), destination_(std::move(destination)) {}

  Error unpackAll() {
    names_ = ZipNames::read(package_, archive_);
    if (!names_) {
      zip_error_t error;
      zip_error_init_with_code(&error, ZIP_ER_INCONS);
      std::string text = zipErrorText(package_, &error);
      zip_error_fini(&error);
      return Error(text);
    }
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    for (zip_int64_t index = 0; index < count; ++index) {
      Error unpacked = unpackEntry(static_cast<zip_uint64_t>(index));
      if (unpacked.failed()) return unpacked;
    }
    return Error::none();
  }

 private:
  Error archiveError() { return Error(zipErrorText(package_, zip_get_error(archive_))); }

  Error unpackEntry(zip_uint64_t index) {
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive_, index, 0, &status) != 0) return archiveError();
    const std::optional<std::string>& stored = names_->name(index);
    if (!stored) return Error(kBadPath);
    std::string name = *stored;
    const bool slashName = !name.empty() && name.back() == '/';
    if (slashName) name.pop_back();
    if (!valid(name) || !(name + "/").starts_with(kBundlePrefix)) return Error(kBadPath);
    const std::string target = joinPath(destination_, name);

    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) {
      return archiveError();
    }
    const EntryType type = entryType(slashName, system, attributes);
    if (type.kind == EntryKind::Folder) return makeFolders(target, kFolderMode);
    if (type.kind != EntryKind::File || (status.valid & ZIP_STAT_SIZE) == 0 ||
        status.size > static_cast<zip_uint64_t>(budget_)) {
      return Error(kBadFile);
    }
    Error parents = makeFolders(parentFolder(target), kFolderMode);
    if (parents.failed()) return parents;
    return writeEntry(index, target, type.executable ? kExecutableMode : kPlainFileMode,
                      static_cast<int64_t>(status.size));
  }

  Error writeEntry(zip_uint64_t index, const std::string& target, mode_t mode, int64_t declared) {
    EntryData data(zip_fopen_index(archive_, index, 0));
    if (!data) return archiveError();
    // Exclusive: a name that occurs twice fails instead of overwriting the first copy.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
    if (fd < 0) return systemError("open", target, errno);
    // The umask may have taken bits away; the package's files get exactly their mode.
    ::fchmod(fd, mode);

    // One byte past the declared size is enough to tell a longer entry; reading on would let a
    // small archive write far more than it declares before failing.
    int64_t copied = 0;
    Error copyError =
        copyEntry(data.get(), fd, target, std::min(budget_, declared) + 1, &copied);
    data.reset();
    const bool closeFailed = ::close(fd) != 0;
    if (copyError.failed()) return copyError;
    if (closeFailed) return systemError("close", target, errno);

    budget_ -= copied;
    if (budget_ < 0 || copied != declared) return Error(kUnpackFailed);
    return Error::none();
  }

  Error copyEntry(zip_file_t* data, int fd, const std::string& target, int64_t limit,
                  int64_t* copied) {
    std::unique_ptr<char[]> block(new char[kBlock]);
    while (*copied < limit) {
      const zip_uint64_t want =
          static_cast<zip_uint64_t>(std::min<int64_t>(kBlock, limit - *copied));
      const zip_int64_t got = zip_fread(data, block.get(), want);
      if (got < 0) return Error(zipErrorText(package_, zip_file_get_error(data)));
      if (got == 0) break;
      Error written = writeAll(fd, block.get(), static_cast<size_t>(got), target);
      if (written.failed()) return written;
      *copied += got;
    }
    return Error::none();
  }

  zip_t* archive_;
  std::string package_;
  std::string destination_;
  std::optional<ZipNames> names_;
  int64_t budget_ = kUnpackBudget;
};

}  // namespace

Error unpackApp(const std::string& package, const std::string& destination) {
  int code = 0;
  Archive archive(zip_open(package.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zipErrorText(package, &error);
    zip_error_fini(&error);
    return Error(text);
  }
  return Unpacker(archive.get(), package, destination).unpackAll();
}

}  // namespace talmor
