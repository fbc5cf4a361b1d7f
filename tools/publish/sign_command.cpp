// talmor-publish sign: seals a built launcher bundle with an ad hoc signature on this machine,
// as `codesign --sign -` would on a Mac, before it is published or handed out.
#include <iostream>
#include <string>
#include <vector>

#include "codesign/bundle_signer.h"
#include "commands.h"

namespace talmor::publish {

const char kSignUsage[] = "sign <Talmor.app>";

int signCommand(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].starts_with("--")) {
    std::cerr << "Использование: talmor-publish " << kSignUsage << '\n';
    return kUsage;
  }
  Result<SignedBundle> signedBundle = signBundle(args[0]);
  if (!signedBundle.ok()) {
    std::cerr << signedBundle.error().text() << '\n';
    return kFailed;
  }
  std::cout << "Подписано ad hoc: " << args[0] << " (идентификатор "
            << signedBundle.value().identifier
            << ", файлов в CodeResources: " << signedBundle.value().sealedFiles << ")\n";
  return kDone;
}

}  // namespace talmor::publish
