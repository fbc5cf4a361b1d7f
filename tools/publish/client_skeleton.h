#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "sync/manifest.h"

namespace talmor::publish {

/// Writes the client executable, found in the manifest under `digest`, to `path`.
using ExecutableFetch = std::function<Error(const std::string& digest, const std::string& path)>;

/// Lays out in `folder` what the launcher's checks of a client folder look at in the client
/// that `files` lists, so that those very checks can judge a published client without its
/// data: every name below the executable's folder down to the depth the data checks reach
/// (empty files, and empty folders for what lies deeper), the executable itself through
/// `fetch` with the mode its "x" gives it, and, empty, the executable of a client one folder
/// further down. Memory stays flat in the number of entries.
Error buildClientSkeleton(const ManifestFiles& files, const std::string& folder,
                          const ExecutableFetch& fetch);

}  // namespace talmor::publish
