#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor {

/// The most that the file entries of a launcher package may unpack to, all together.
inline constexpr int64_t kUnpackBudget = 268435456;

/// Unpacks the launcher package at `package` into the existing folder `destination`. Only the
/// folder "Talmor.app" and what lies inside it may be named, only folders and regular files are
/// taken, folders get mode 0755 and files 0755 or 0644 (by any execute bit), and each file must
/// deliver exactly its declared size within the budget. Fails with the archive reader's or the
/// system's text, "Некорректный путь в обновлении", "Некорректный файл в обновлении" or
/// "Ошибка распаковки обновления". Whatever was written before a failure stays; the caller
/// removes `destination`.
Error unpackApp(const std::string& package, const std::string& destination);

}  // namespace talmor
