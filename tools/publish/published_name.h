#pragma once

#include <string>
#include <string_view>

namespace talmor::publish {

/// True when `name` is valid UTF-8 throughout. The launcher's JSON writer and every reader of
/// a manifest or a ZIP name take names as UTF-8; other bytes would reach players as U+FFFD.
bool isUtf8(std::string_view name);

/// `name` as a message can show it: valid UTF-8 as it is, every other byte as \xNN.
std::string shownName(std::string_view name);

/// The valid UTF-8 `name` in Unicode normalisation form C (composed letters), by ICU's
/// normalizer. A Mac's file system treats the composed and the decomposed form of a name as one.
std::string composedForm(std::string_view name);

}  // namespace talmor::publish
