#pragma once

#include <filesystem>
#include <string>

#include "core/digest.h"
#include "support/temp_dir.h"

namespace talmor::test {

/// Fills the game folder `root` with a complete client: a Mach-O fixture as the executable,
/// approved in approved.sha256, and one file for each data pattern.
class ClientFolder {
 public:
  explicit ClientFolder(std::string root, const std::string& fixture = "main-arm64")
      : root_(std::move(root)) {
    installExecutable(fixture);
    writeTestFile(inClient("Data/Local/Eng/Text.bmd"), "text");
    writeTestFile(inClient("Data/World1/Terrain.att"), "terrain");
    writeTestFile(inClient("fonts/Main.ttf"), "font");
  }

  const std::string& root() const { return root_; }
  std::string clientFolder() const { return root_ + "/DaZedi/Main.app/Contents/MacOS"; }
  std::string executable() const { return clientFolder() + "/Main"; }
  std::string inClient(const std::string& relative) const {
    return clientFolder() + "/" + relative;
  }
  void remove(const std::string& relative) const {
    std::filesystem::remove_all(inClient(relative));
  }

  /// Puts a Mach-O fixture in place of the executable and approves it.
  void installExecutable(const std::string& fixture) const {
    std::filesystem::create_directories(clientFolder());
    std::filesystem::copy_file(std::string(TALMOR_MACHO_FIXTURES) + "/" + fixture, executable(),
                               std::filesystem::copy_options::overwrite_existing);
    approve(sum(executable()).digest + "\n");
  }
  void approve(const std::string& text) const { writeTestFile(root_ + "/approved.sha256", text); }

 private:
  std::string root_;
};

}  // namespace talmor::test
