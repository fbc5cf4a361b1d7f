#pragma once

#include <string>
#include <string_view>

namespace talmor {

/// `text` with every character replaced by its Unicode simple lowercase mapping.
std::string simpleLowercase(std::string_view text);

/// True when `a` and `b` are equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace talmor
