// The README's operator guide, run as written: its shell blocks after a settings block of the
// test's own, its nginx block as a real nginx's server on loopback (only the port, the folder
// and the certificate put in), then a launcher built with the guide's settings synchronises from
// that mirror, finds the update the guide published and installs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/digest.h"
#include "support/interface_url.h"
#include "support/launcher_run.h"
#include "support/live_program.h"
#include "support/nginx_mirror.h"
#include "support/published_client.h"
#include "support/raw_http.h"
#include "support/release_channel.h"
#include "support/stand_in_tools.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RecipeBlock {
  std::string kind;  // "settings", "build", "run" or "nginx"
  std::string text;
};

// Every fenced block that follows a "<!-- recipe: <kind> -->" line, in document order.
std::vector<RecipeBlock> recipeBlocks(const std::string& readme) {
  std::vector<RecipeBlock> blocks;
  const std::string marker = "<!-- recipe: ";
  for (size_t at = readme.find(marker); at != std::string::npos; at = readme.find(marker, at + 1)) {
    const size_t kindEnd = readme.find(" -->\n", at);
    const size_t fence = readme.find("```", kindEnd);
    const size_t body = readme.find('\n', fence) + 1;
    const size_t close = readme.find("\n```\n", body);
    if (kindEnd == std::string::npos || fence != kindEnd + 5 || close == std::string::npos) {
      ADD_FAILURE() << "a recipe marker without its fenced block at byte " << at;
      break;
    }
    blocks.push_back({readme.substr(at + marker.size(), kindEnd - at - marker.size()),
                      readme.substr(body, close + 1 - body)});
  }
  return blocks;
}

// `text` with `from` replaced by `to` where it stands; the guide must hold it.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "the guide's nginx block no longer holds " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

TEST(OperatorGuideTest, TheReadmeRecipeGivesAMirrorThatLaunchersSyncAndUpdateFrom) {
  const std::vector<RecipeBlock> blocks =
      recipeBlocks(test::readTestFile(TALMOR_SOURCE_DIR "/README.md"));
  const auto count = [&](const std::string& kind) {
    return std::count_if(blocks.begin(), blocks.end(),
                         [&](const RecipeBlock& b) { return b.kind == kind; });
  };
  ASSERT_EQ(count("settings"), 1);
  ASSERT_EQ(count("nginx"), 1);
  ASSERT_GE(count("run"), 3);
  ASSERT_EQ(count("build"), 2);
  ASSERT_EQ(count("settings") + count("nginx") + count("run") + count("build"),
            static_cast<std::ptrdiff_t>(blocks.size()));

  // What the operator has before starting: a fresh clone, a game client and a release archive.
  // The builds are stand-ins that record what they are asked: cmake makes this test's own
  // build folder appear as build/release once it is asked to build talmor-publish there, and
  // build-macos.sh leaves a bundle of the version it is given where the real one leaves it.
  test::ScopedTempDir dir;
  const std::string publishFolder = fs::path(TALMOR_PUBLISH_PATH).parent_path().string();
  test::writeTestFile(dir.sub("stand-ins/cmake"),
                      "#!/bin/sh\necho \"$*\" >>'" + dir.sub("cmake.log") + "'\n"
                      "if [ \"$*\" = '--build build/release --target talmor-publish' ]; then\n"
                      "  mkdir -p build && ln -sfn '" + publishFolder + "' build/release\nfi\n",
                      0755);
  test::writeTestFile(dir.sub("scripts/install-deps.sh"),
                      "echo install-deps >>'" + dir.sub("cmake.log") + "'\n", 0755);
  test::writeTestFile(dir.sub("plist.in"), test::infoPlist("@VERSION@"));
  test::writeTestFile(
      dir.sub("scripts/build-macos.sh"),
      "echo \"$*\" >'" + dir.sub("build-macos.log") + "'\n"
      "version=\n"
      "for setting in \"$@\"; do case $setting in -DTALMOR_LAUNCHER_VERSION=*) "
      "version=${setting#*=} ;; esac; done\n"
      "mkdir -p build/macos/Talmor.app/Contents/MacOS\n"
      "cp '" + test::arm64Fixture() + "' build/macos/Talmor.app/Contents/MacOS/Talmor\n"
      "chmod 0755 build/macos/Talmor.app/Contents/MacOS/Talmor\n"
      "sed \"s/@VERSION@/$version/\" '" + dir.sub("plist.in") +
          "' >build/macos/Talmor.app/Contents/Info.plist\n",
      0755);
  const std::string client = dir.sub("build/DaZedi");
  const std::string macos = client + "/Main.app/Contents/MacOS";
  test::writeTestFile(macos + "/Main", test::readTestFile(test::arm64Fixture()), 0755);
  test::writeTestFile(macos + "/Data/Local/Eng/x.bmd", "local text");
  test::writeTestFile(macos + "/Data/World1/terrain.att", std::string(300000, 't'));
  test::writeTestFile(macos + "/fonts/a.ttf", std::string(100000, 'f'));
  const std::string app = dir.sub("build/macos/Talmor.app");
  test::makeZip(dir.sub("build/client-12.zip"), "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"}]");
  const std::string mirrorRoot = dir.sub("srv/talmor");

  const std::string nginxBlock =
      std::find_if(blocks.begin(), blocks.end(), [](const RecipeBlock& b) {
        return b.kind == "nginx";
      })->text;
  test::NginxMirror mirror([&](int port) {
    std::string server =
        replaced(nginxBlock, "listen 443 ", "listen 127.0.0.1:" + std::to_string(port) + " ");
    server = replaced(server, "/srv/talmor", mirrorRoot);
    server = replaced(server, "/etc/ssl/talmor/fullchain.pem", test::testTls().certFile);
    return replaced(server, "/etc/ssl/talmor/privkey.pem", test::testTls().keyFile);
  });
  ASSERT_TRUE(mirror.running()) << mirror.startError();

  const std::string settings =
      "export PATH=\"$PWD/build/release:$PATH\"\n"
      "HOST=127.0.0.1:" + std::to_string(mirror.port()) + "\n" + "SERVER_IP=127.0.0.1\n" +
      "VERSION=20261220\n" + "MIRROR=" + mirrorRoot + "\n" +
      "CLIENT=" + client + "\n" + "APP=" + app + "\n" +
      "RELEASE_ZIP=" + dir.sub("build/client-12.zip") + "\n" + "KEYS=" + dir.sub("keys") + "\n" +
      "CA_FILE=" + test::testTls().caFile + "\n";
  test::LauncherRun last;
  for (const RecipeBlock& block : blocks) {
    if (block.kind != "run" && block.kind != "build") continue;
    const std::string standIns =
        block.kind == "build" ? "export PATH=\"" + dir.sub("stand-ins") + ":$PATH\"\n" : "";
    last = test::runProgram("/bin/bash",
                            {"-euo", "pipefail", "-c", settings + standIns + block.text}, {},
                            dir.path());
    ASSERT_EQ(last.exitStatus, 0) << block.text << last.out << last.err;
  }
  EXPECT_EQ(test::readTestFile(dir.sub("cmake.log")),
            "install-deps\n"
            "-S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
            "-DTALMOR_BUILD_TESTS=OFF\n"
            "--build build/release --target talmor-publish\n");
  // The bundle players update to is built against the mirror, with the version published.
  const std::string host = "127.0.0.1:" + std::to_string(mirror.port());
  EXPECT_EQ(test::readTestFile(dir.sub("build-macos.log")),
            "-DTALMOR_SYNC_BASES=https://" + host + "/client/ -DTALMOR_SERVER_IP=127.0.0.1 "
            "-DTALMOR_SERVICE_HOST=" + host + " -DTALMOR_LAUNCHER_VERSION=20261220\n");
  // A file still being written is not served.
  test::writeTestFile(mirrorRoot + "/client/.publish-123", "half");
  test::LauncherRun half =
      test::runProgram("/usr/bin/curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                         test::testTls().caFile, mirror.base() + ".publish-123"});
  EXPECT_EQ(half.out, "404");
  // The guide ends with the check, and the check finds nothing wrong.
  EXPECT_TRUE(lastLine(last.out).starts_with("Итог: записей 4, объектов 4, ")) << last.out;
  EXPECT_TRUE(lastLine(last.out).ends_with(", ошибок нет")) << last.out;

  // A player's launcher, built with the guide's settings, in its bundle.
  const std::string bundle = dir.sub("Applications/Talmor.app");
  const std::string executable = bundle + "/Contents/MacOS/Talmor";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(TALMOR_TEST_LAUNCHER_PATH, executable);
  const std::string home = dir.sub("home");
  test::writeTestFile(home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                      "#!/bin/sh\nexec sleep 60\n", 0755);
  test::StandInTools tools(dir.sub("bin"), {"open", "xattr", "codesign"});
  const std::map<std::string, std::string> env = {
      {"HOME", home},
      {"PATH", tools.searchPath()},
      {"TALMOR_TEST_PERSONAL", "yes"},
      {"TALMOR_TEST_SYNC_BASES", "https://127.0.0.1:" + std::to_string(mirror.port()) + "/client/"},
      {"TALMOR_TEST_MANIFEST_NAME", "manifest-macos.json"},
      {"TALMOR_TEST_LAUNCHER_VERSION", "20261219"},
      {"TALMOR_TEST_SYNC_AUTH", ""},
      {"TALMOR_TEST_CA_FILE", test::testTls().caFile}};

  const std::string gameRoot = home + "/Library/Application Support/Talmor";
  test::LauncherRun sync = test::runProgram(executable, {"--sync"}, env);
  EXPECT_EQ(sync.err, "");
  EXPECT_EQ(sync.exitStatus, 0);
  EXPECT_TRUE(sync.out.ends_with("OK: " + gameRoot + ", обновлено файлов: 4\n")) << sync.out;
  EXPECT_EQ(test::readTestFile(gameRoot + "/DaZedi/Main.app/Contents/MacOS/Main"),
            test::readTestFile(test::arm64Fixture()));

  test::LiveProgram launcher(executable, {}, env);
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  const test::InterfaceUrl page = test::parseInterfaceUrl(*line);
  test::RawReply reply = test::exchange(page.port, test::pagePostRequest(page, "update"));
  EXPECT_EQ(reply.status, 202);
  EXPECT_EQ(reply.body, "Лаунчер обновлён, перезапуск…");
  EXPECT_EQ(test::readTestFile(bundle + "/Contents/Info.plist"), test::infoPlist("20261220"));
  EXPECT_EQ(test::readTestFile(executable), test::readTestFile(test::arm64Fixture()));
  EXPECT_EQ(launcher.waitExit(20s), 0) << launcher.err();
  ASSERT_TRUE(tools.waitForRun("open"));
  EXPECT_EQ(tools.arguments("open"),
            (std::vector<std::string>{"-n", bundle, "--args", "--updated"}));
}

}  // namespace
}  // namespace talmor
