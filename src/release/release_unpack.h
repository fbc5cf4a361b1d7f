#pragma once

#include <string>

#include "core/error.h"

namespace talmor {

/// Extracts the ZIP archive at `archive` into the existing, empty folder `dest`, entry by entry
/// and streamed: at most 100000 entries; names (one trailing "/" dropped) safe relative paths;
/// directories skipped, symbolic links and special files refused; regular files created
/// exclusively with mode 0600 under folders of mode 0700, each exactly as long as the archive
/// declares, 16 GiB in all.
///
/// Success means every entry obeyed these rules and a regular file named exactly `entry` (byte
/// for byte) was among them. Failures: the ZIP reader's own text when the archive or an entry's
/// data cannot be read; "Слишком много файлов"; "Некорректный путь в ZIP"; "Неверный тип или
/// размер файла"; "Ошибка распаковки" for a length other than declared or the 16 GiB exceeded;
/// "Нет исполняемого файла"; the system's text when a folder or file cannot be made or written
/// (a file name given twice fails there). Whatever was extracted stays in `dest`.
Error unpack(const std::string& archive, const std::string& dest, const std::string& entry);

}  // namespace talmor
