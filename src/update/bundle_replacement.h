#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "update/self_update.h"

namespace talmor {

/// Puts the package whose digest text is `macosDigest` in place of the running bundle
/// (bundlePath): download beside the bundle, unpack, check for an arm64 executable, clear
/// attributes and sign ad hoc (Platform), then move the bundle to <bundle>.old and the new one
/// into its place (moving the old one back when that fails). Updated only once the new bundle
/// is in place; (no, no error) when the launcher runs from no bundle. Every temporary item is
/// gone on return. Runs under the operation lock.
SelfUpdateResult applyUpdate(const std::string& macosDigest);

/// Relaunches the bundle with --updated and ends the process: first `beforeRelaunch`, in which
/// the caller stops what must not outlive the old process or end it meanwhile, then 700 ms,
/// then the new instance (exit status 0, or 1 when it cannot be started). Returns only "no
/// bundle", and then has called nothing.
Error restartSelf(const std::function<void()>& beforeRelaunch);

/// Starts the background removal of <bundle>.old and returns at once. Called only once the
/// launcher has served its page, so that a new bundle that fails to start, or dies before it
/// comes up, leaves the old one in place.
void cleanupUpdate();

}  // namespace talmor
