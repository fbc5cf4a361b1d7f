#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "release/release_record.h"

namespace talmor {

/// The largest release archive an installation downloads.
inline constexpr int64_t kReleaseArchiveLimit = 8589934592;  // 8 GiB

/// The name prefixes of an installation's temporary items in the install folder: the archive
/// being downloaded, the state record being written, the test extraction.
inline constexpr char kArchiveTempPrefix[] = "patch-";
inline constexpr char kStateTempPrefix[] = "state-";
inline constexpr char kExtractionTempPrefix[] = "client-";
/// The name prefix of an archive's kept part in the install folder: what a cut-off download
/// received, its digest following. Only the part of the archive being installed is kept.
inline constexpr char kArchivePartPrefix[] = "patch-part-";

/// Installs `release`, a record that verify accepted, into the install folder `dir` (created
/// with mode 0700): refuses a release older than the one in installed.json, keeps the archive
/// as <SHA256>.zip (downloaded through fetch only when missing or damaged), test-unpacks it
/// into a temporary folder that is removed again, and then records the release in
/// installed.json. No temporary file or folder is left on any way out but one: a download that
/// breaks off keeps what it received as the archive's kept part, and the next installation
/// asks only for the rest.
///
/// Success means installed.json now holds `release`; for `play` a successful installation
/// ends in "Клиент требует Windows" instead. Failures: "Версия отклонена" for an undecodable
/// installed.json, an older offered version, or the same version with another digest; the
/// texts of fetch; "Контрольная сумма не совпала" for a download with another digest; the
/// texts of unpack; the system's own text for anything the file system refuses.
/// Runs under the control server's operation lock.
Error install(const std::string& dir, const Release& release, bool play);

}  // namespace talmor
