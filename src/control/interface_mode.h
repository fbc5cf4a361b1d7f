#pragma once

#include "core/error.h"
#include "core/run_state.h"

namespace talmor {

/// Starts the interface mode: listener, secret path, printed URL, browser window and control
/// server. Never returns while serving; returns only the failure that aborts the start.
Error runInterface();

}  // namespace talmor
