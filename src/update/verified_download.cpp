#include "update/verified_download.h"

namespace talmor {

Result<std::string> downloadVerified(const std::string&, const std::string&, const std::string&) {
  return Error("Сервер обновлений недоступен");
}

}  // namespace talmor
