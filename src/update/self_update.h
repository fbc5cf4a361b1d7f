#pragma once

#include "core/error.h"

namespace talmor {

/// Whether the bundle on disk was replaced by a newer launcher, and the failure if any.
struct SelfUpdateResult {
  bool updated = false;
  Error error;
};

/// Checks the update channel and, when a newer launcher is offered, puts it in place of the
/// running bundle. Does nothing in a relaunched or non-personal process or without update bases.
SelfUpdateResult selfUpdate();

}  // namespace talmor
