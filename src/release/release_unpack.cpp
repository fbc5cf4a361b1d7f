#include "release/release_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "core/file_system.h"
#include "core/safe_path.h"
#include "core/system_error.h"
#include "core/zip_names.h"

namespace talmor {
namespace {

constexpr zip_int64_t kMaxEntries = 100000;
constexpr int64_t kTotalBudget = 17179869184;  // 16 GiB of regular files in all
constexpr size_t kCopyBlock = 256 * 1024;

const char kBadPath[] = "Некорректный путь в ZIP";
const char kBadKind[] = "Неверный тип или размер файла";
const char kBadLength[] = "Ошибка распаковки";

using ArchiveHandle = std::unique_ptr<zip_t, decltype(&zip_discard)>;

enum class EntryKind { Regular, Directory, SymbolicLink, Special };

// What an entry is, read the way its maker wrote it: Unix makers store the mode in the upper
// half of the external attributes, DOS-like makers only a directory bit. Both 10 (the
// registered number for NTFS) and 11 are read as NTFS. A name ending in "/" is a directory
// unless the mode says it is a link.
EntryKind entryKind(zip_t* archive, zip_uint64_t index, const std::string& fullName) {
  zip_uint8_t maker = 0;
  zip_uint32_t attributes = 0;
  EntryKind kind = EntryKind::Regular;
  if (zip_file_get_external_attributes(archive, index, 0, &maker, &attributes) == 0) {
    switch (maker) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X:
        switch ((attributes >> 16) & S_IFMT) {
          case 0:
          case S_IFREG:
            break;
          case S_IFDIR:
            kind = EntryKind::Directory;
            break;
          case S_IFLNK:
            return EntryKind::SymbolicLink;
          default:
            kind = EntryKind::Special;
        }
        break;
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case 11:
      case ZIP_OPSYS_VFAT:
        if (attributes & 0x10) kind = EntryKind::Directory;
        break;
      default:
        break;
    }
  }
  if (!fullName.empty() && fullName.back() == '/') kind = EntryKind::Directory;
  return kind;
}

std::string archiveErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

class EntryReader {
 public:
  explicit EntryReader(zip_file_t* file) : file_(file) {}
  ~EntryReader() { close(); }
  zip_file_t* get() const { return file_; }
  /// The reader's own failure when closing, if any.
  Error close() {
    if (file_ == nullptr) return Error::none();
    int code = zip_fclose(file_);
    file_ = nullptr;
    return code == 0 ? Error::none() : Error(archiveErrorText(code));
  }

 private:
  zip_file_t* file_;
};

class OutputFile {
 public:
  OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OutputFile() { close(); }
  Error write(const char* data, size_t size) { return writeAll(fd_, data, size, path_); }
  Error close() {
    if (fd_ < 0) return Error::none();
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? Error::none() : systemError("close", path_, errno);
  }

 private:
  int fd_;
  std::string path_;
};

struct Copied {
  int64_t length = 0;
  Error error;
};

// Reads at most `most` bytes of the entry into the file; libzip reports damaged data (a CRC-32
// mismatch, a broken deflate stream) as a read failure at the end.
Copied copyEntry(zip_file_t* entry, OutputFile& file, int64_t most) {
  Copied copied;
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  while (copied.length < most) {
    zip_uint64_t want =
        static_cast<zip_uint64_t>(std::min<int64_t>(kCopyBlock, most - copied.length));
    zip_int64_t n = zip_fread(entry, block.get(), want);
    if (n < 0) {
      copied.error = Error(zip_file_strerror(entry));
      return copied;
    }
    if (n == 0) break;
    copied.error = file.write(block.get(), static_cast<size_t>(n));
    if (copied.error.failed()) return copied;
    copied.length += n;
  }
  return copied;
}

class Unpacker {
 public:
  Unpacker(zip_t* archive, const std::string& path, const std::string& dest,
           const std::string& entry)
      : archive_(archive), path_(path), dest_(dest), entry_(entry) {}

  Error extractAll() {
    zip_int64_t count = zip_get_num_entries(archive_, 0);
    if (count > kMaxEntries) return Error("Слишком много файлов");
    names_ = ZipNames::read(path_, archive_);
    if (!names_) return Error(archiveErrorText(ZIP_ER_INCONS));
    for (zip_int64_t index = 0; index < count; ++index) {
      Error extracted = extractOne(static_cast<zip_uint64_t>(index));
      if (extracted.failed()) return extracted;
    }
    if (!found_) return Error("Нет исполняемого файла");
    return Error::none();
  }

 private:
  Error extractOne(zip_uint64_t index) {
    const std::optional<std::string>& stored = names_->name(index);
    if (!stored) return Error(kBadPath);
    const std::string& fullName = *stored;
    std::string name = fullName;
    if (!name.empty() && name.back() == '/') name.pop_back();
    EntryKind kind = entryKind(archive_, index, fullName);
    if (!valid(name) || kind == EntryKind::SymbolicLink) return Error(kBadPath);
    if (kind == EntryKind::Directory) return Error::none();
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &status) != 0) {
      return Error(zip_strerror(archive_));
    }
    if (kind != EntryKind::Regular || !(status.valid & ZIP_STAT_SIZE) ||
        status.size > static_cast<zip_uint64_t>(budget_)) {
      return Error(kBadKind);
    }
    const int64_t declared = static_cast<int64_t>(status.size);
    const std::string path = joinPath(dest_, name);
    Error folders = makeFolders(parentFolder(path), 0700);
    if (folders.failed()) return folders;

    EntryReader reader(zip_fopen_index(archive_, index, 0));
    if (reader.get() == nullptr) return Error(zip_strerror(archive_));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return systemError("open", path, errno);
    OutputFile file(fd, path);
    // One byte past the declared size is enough to tell a longer entry; reading on would let a
    // small archive write far more than it declares before failing.
    Copied copied = copyEntry(reader.get(), file, std::min(budget_, declared) + 1);
    Error readerClosed = reader.close();
    Error fileClosed = file.close();
    if (copied.error.failed()) return copied.error;
    if (readerClosed.failed()) return readerClosed;
    if (fileClosed.failed()) return fileClosed;

    budget_ -= copied.length;
    if (budget_ < 0 || copied.length != declared) return Error(kBadLength);
    if (name == entry_) found_ = true;
    return Error::none();
  }

  zip_t* archive_;
  const std::string& path_;
  std::optional<ZipNames> names_;
  const std::string& dest_;
  const std::string& entry_;
  int64_t budget_ = kTotalBudget;
  bool found_ = false;
};

}  // namespace

Error unpack(const std::string& archive, const std::string& dest, const std::string& entry) {
  int code = 0;
  ArchiveHandle opened(zip_open(archive.c_str(), ZIP_RDONLY, &code), &zip_discard);
  if (!opened) return Error(archiveErrorText(code));
  return Unpacker(opened.get(), archive, dest, entry).extractAll();
}

}  // namespace talmor
