#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/spool_file.h"
#include "core/spool_records.h"

namespace talmor {

/// Hands out the records of `spool` that `keep` accepts, in ascending byte order of their keys,
/// with memory flat in their number: the records before `sortedEnd` already stand in that
/// order, and the others are sorted 1 MiB at a time into runs of a second spool in the same
/// place and merged with them. No two records accepted may share a key. `record` stays valid
/// until `visit` returns. False when not every record could be read back or the runs could
/// not be kept: then some were left out.
bool forEachRecordInKeyOrder(const SpoolFile& spool, uint64_t sortedEnd,
                             const SpoolRecordLayout& layout,
                             const std::function<bool(std::string_view key, uint64_t offset)>& keep,
                             const std::function<void(std::string_view record)>& visit);

}  // namespace talmor
