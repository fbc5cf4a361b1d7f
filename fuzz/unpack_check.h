#pragma once

// Shared by the archive fuzz targets: a scratch folder that holds the archive and an emptied
// destination for each run, and the checks that nothing landed outside the destination.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/file_system.h"
#include "core/temp_file.h"
#include "scratch_file.h"

namespace talmor::fuzz {

/// <tmp>/talmor-fuzz-*/archive.zip and <tmp>/talmor-fuzz-*/dest, made once per process and
/// removed at its end.
class UnpackScratch {
 public:
  UnpackScratch() {
    // A strict umask, so the modes the unpacker promises are its own doing.
    ::umask(077);
    Result<TempFolder> made =
        TempFolder::create(std::filesystem::temp_directory_path().string(), "talmor-fuzz-");
    require(made.ok());
    folder_.emplace(std::move(made).value());
    archive_ = joinPath(folder_->path(), "archive.zip");
    dest_ = joinPath(folder_->path(), "dest");
  }

  const std::string& archive() const { return archive_; }
  const std::string& dest() const { return dest_; }

  /// Writes the archive bytes and leaves an empty destination folder.
  void prepare(const uint8_t* data, size_t size) {
    require(!writeFile(archive_, std::string(reinterpret_cast<const char*>(data), size), 0600)
                 .failed());
    emptyDest();
  }

  /// Leaves an empty destination folder.
  void emptyDest() {
    require(!removeAll(dest_).failed());
    require(::mkdir(dest_.c_str(), 0700) == 0);
  }

  /// The scratch folder holds nothing but the archive and the destination.
  void checkNothingBeside() const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(folder_->path())) {
      names.insert(item.path().filename().string());
    }
    require(names == std::set<std::string>{"archive.zip", "dest"});
  }

  /// Calls `visit(relative path, lstat status)` for everything below the destination, without
  /// following links, and checks that each resolves to a place inside it.
  template <typename Visit>
  void walkDest(Visit visit) const {
    const std::filesystem::path root = std::filesystem::canonical(dest_);
    for (const auto& item : std::filesystem::recursive_directory_iterator(dest_)) {
      struct stat status;
      require(::lstat(item.path().c_str(), &status) == 0);
      require(!S_ISLNK(status.st_mode));
      const std::filesystem::path resolved = std::filesystem::canonical(item.path());
      const std::filesystem::path relative = resolved.lexically_relative(root);
      require(!relative.empty() && *relative.begin() != "..");
      visit(relative.string(), status);
    }
  }

 private:
  std::optional<TempFolder> folder_;
  std::string archive_;
  std::string dest_;
};

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

/// A failure text of the archive reader ("zip <archive>: ...") or of the system naming a path
/// inside the destination.
inline bool readerOrSystemText(const std::string& text, const UnpackScratch& scratch) {
  return startsWith(text, "zip " + scratch.archive() + ": ") ||
         text.find(scratch.dest() + "/") != std::string::npos;
}

/// What unpackApp may leave: only the bundle folder and what lies in it, folders with mode
/// 0755, regular files with 0644 or 0755.
inline void checkAppUnpacked(const std::string& relative, const struct stat& status) {
  require(relative == "Talmor.app" || relative.starts_with("Talmor.app/"));
  if (S_ISDIR(status.st_mode)) {
    require((status.st_mode & 07777) == 0755);
  } else {
    require(S_ISREG(status.st_mode));
    const mode_t mode = status.st_mode & 07777;
    require(mode == 0644 || mode == 0755);
  }
}

/// What unpack may leave: folders with mode 0700 and regular files with 0600.
inline void checkReleaseUnpacked(const std::string&, const struct stat& status) {
  require(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode));
  require((status.st_mode & 07777) == (S_ISDIR(status.st_mode) ? 0700 : 0600));
}

/// The texts unpackApp fails with.
inline bool appUnpackText(const std::string& text, const UnpackScratch& scratch) {
  return text == "Некорректный путь в обновлении" || text == "Некорректный файл в обновлении" ||
         text == "Ошибка распаковки обновления" || readerOrSystemText(text, scratch);
}

}  // namespace talmor::fuzz
