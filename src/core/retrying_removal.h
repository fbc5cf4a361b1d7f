#pragma once

#include <string>

namespace talmor {

/// Up to 20 attempts, 500 ms apart, to remove `path` (with its contents when `wholeTree`);
/// stops once it is gone, removed now or missing already. Gives up in silence: for what may
/// still be in use a moment longer, such as a bundle whose process is only just ending.
void removeLater(const std::string& path, bool wholeTree);

}  // namespace talmor
