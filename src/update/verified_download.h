#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmor {

/// The name prefix of the update's temporary items beside the bundle: the package and the
/// folder it is unpacked into.
inline constexpr char kUpdateTempPrefix[] = ".talmor-update-";

/// The name prefix of a package's kept part beside the bundle: what a cut-off download
/// received, the package's digest following. Only the part of the package being fetched is
/// kept.
inline constexpr char kUpdatePartPrefix[] = ".talmor-update-part-";

/// The most a launcher package may hold.
inline constexpr int64_t kPackageSizeLimit = 67108864;

/// Fetches `name` from the update bases into a file (mode 0600) in `folder`, hashing it as it
/// arrives and counting it on the progress record as the phase "Обновление лаунчера". The file
/// is the package's kept part (kUpdatePartPrefix + `digest`), or a new ".talmor-update-<random>"
/// while another download holds that part. On success the file holds at most 64 MiB whose
/// digest text equals `digest`, and the caller owns it (and removes it). A body that breaks off
/// leaves what arrived in the kept part, and the next download asks only for the rest; on
/// every other failure nothing is left behind: "Нет контрольной суммы обновления" (no request
/// made), the texts of updateGet, "Файл обновления слишком велик" (progress untouched), the
/// system's or transport's text, or "Контрольная сумма обновления не совпала". The byte and
/// file counters read 0 afterwards whenever the transfer began. Runs under the operation lock;
/// takes the progress lock.
Result<std::string> downloadVerified(const std::string& name, const std::string& digest,
                                     const std::string& folder);

}  // namespace talmor
