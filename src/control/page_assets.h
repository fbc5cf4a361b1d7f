#pragma once

#include <string_view>

namespace talmor {

/// The page, icon and artwork compiled into the launcher.
std::string_view pageHtml();  // UTF-8 HTML
std::string_view iconPng();   // PNG, 128 x 128
std::string_view artWebp();   // lossy WebP, 1774 x 887

}  // namespace talmor
