// Every path that `valid` accepts must stay inside the folder it is joined to and must be
// free of the characters and elements that could name something else on disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/safe_path.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkAccepted(std::string_view path) {
  require(!path.empty() && path.size() <= 220);
  require(path.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos);
  require(path.front() != '/' && path.back() != '/');

  const std::filesystem::path root("/root-of-test");
  const std::filesystem::path joined = (root / std::string(path)).lexically_normal();
  const std::filesystem::path relative = joined.lexically_relative(root);
  require(!relative.empty());
  require(*relative.begin() != "..");
  require(relative != ".");
  for (const std::filesystem::path& element : relative) {
    const std::string name = element.string();
    require(name != "." && name != ".." && !name.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (talmor::valid(path)) checkAccepted(path);
  return 0;
}
