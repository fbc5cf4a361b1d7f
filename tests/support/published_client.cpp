/*
 * Lays out a startable client and a launcher bundle on disk, with the arm64 fixture as the
 * executable in both. The bundle writer turns its number into text and passes it through the plist
 * builder, so both version keys hold the same string.
 */
#include "support/published_client.h"

#include "support/temp_dir.h"
#include "support/test_zip.h"

namespace talmor::test {

void writeStartableClient(const std::string& folder) {
  const std::string macos = folder + "/Main.app/Contents/MacOS";
  writeTestFile(macos + "/Main", readTestFile(arm64Fixture()), 0755);
  writeTestFile(macos + "/Data/Local/Eng/x.bmd", "local text");
  writeTestFile(macos + "/Data/World1/terrain.att", "terrain");
  writeTestFile(macos + "/fonts/a.ttf", "font");
}

// The version goes into the XML unescaped, so it must hold no markup characters such as an
// ampersand. A bundle of version 12 says 12 under both keys.
std::string infoPlist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key><string>Talmor</string>\n"
         "  <key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "  <key>CFBundleVersion</key><string>" + version + "</string>\n"
         "  <key>NSHighResolutionCapable</key><true/>\n"
         "</dict>\n</plist>\n";
}

void writeLauncherBundle(const std::string& bundle, int64_t version) {
  writeTestFile(bundle + "/Contents/MacOS/Talmor", readTestFile(arm64Fixture()), 0755);
  writeTestFile(bundle + "/Contents/Info.plist", infoPlist(std::to_string(version)), 0644);
}

}  // namespace talmor::test
