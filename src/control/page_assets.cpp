// Placeholder until the page and its assets land.
#include "control/page_assets.h"

namespace talmor {

std::string_view pageHtml() {
  return "<!doctype html><html lang=\"ru\"><body><footer>TALMOR</footer></body></html>";
}
std::string_view iconPng() { return ""; }
std::string_view artWebp() { return ""; }

}  // namespace talmor
