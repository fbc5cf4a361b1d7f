#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/platform.h"

namespace talmor {

/// True when `name` has the form TempFile::create and TempFolder::create give their items for
/// `prefix`: the prefix followed by decimal digits only, at least one.
bool isTempName(std::string_view name, std::string_view prefix);

/// A new file beside its final place, named `prefix` + random digits, created exclusively with
/// the given mode. It is removed when this object goes away, unless commit() renamed it into
/// place or release() handed it over. The failures of making, writing and closing it name
/// `shownAs` where given, the file it stands in for, since the user never sees the temporary
/// name; else the temporary file itself.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder, const std::string& prefix,
                                 mode_t mode, const std::string& shownAs = "");
  /// The file at `path` itself, opened for writing at its end, or made there with `mode` when
  /// there is none (a symbolic link is refused). Owned like a new one: a part kept from an
  /// earlier attempt is taken on this way.
  static Result<TempFile> openNamed(const std::string& path, mode_t mode,
                                    const std::string& shownAs = "");

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  /// Writes all of `size` bytes; the system's error otherwise.
  Error write(const void* data, size_t size);
  /// Closes the descriptor; the close error, if any. Safe to call twice.
  Error close();
  /// Puts the file in place as a database would: flushes its data (through the path when it
  /// was closed already), closes it, renames it over `target` in one step and flushes the
  /// target's folder with `folder`, so that neither the new name without its data nor, once
  /// this returns, the old content can come back after a power cut. The data needs only to
  /// come before the rename. With no `folder` strength the caller flushes the folder itself
  /// (FolderFlushes), once for many files, before anything that vouches for them is written.
  Error commit(const std::string& target, std::optional<Flush> folder = Flush::Ordered);
  /// Keeps the file on disk and gives up ownership; returns its path.
  std::string release();

 private:
  TempFile(std::string path, std::string shown, int fd)
      : path_(std::move(path)), shown_(std::move(shown)), fd_(fd) {}
  void discard();

  std::string path_;
  std::string shown_;  // the path the error texts name
  int fd_ = -1;
  bool owned_ = true;
};

/// A new folder named `prefix` + random digits, removed with all its contents when this object
/// goes away unless release() handed it over.
class TempFolder {
 public:
  static Result<TempFolder> create(const std::string& parent, const std::string& prefix,
                                   mode_t mode = 0700);

  TempFolder(TempFolder&& other) noexcept;
  TempFolder& operator=(TempFolder&& other) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  const std::string& path() const { return path_; }
  std::string release();

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace talmor
