#pragma once

// Shared by the fuzz targets that hand their input to code reading a file: the check that
// ends the run, and one scratch file per process in a folder removed at its end.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/file_system.h"
#include "core/temp_file.h"

namespace talmor::fuzz {

inline void require(bool condition) {
  if (!condition) std::abort();
}

/// <tmp>/talmor-fuzz-*/<name>, the folder made at the first call. Every call must give the
/// same name.
inline const std::string& scratchFile(const std::string& name) {
  static TempFolder folder = [] {
    Result<TempFolder> made =
        TempFolder::create(std::filesystem::temp_directory_path().string(), "talmor-fuzz-");
    require(made.ok());
    return std::move(made).value();
  }();
  static const std::string file = joinPath(folder.path(), name);
  return file;
}

}  // namespace talmor::fuzz
