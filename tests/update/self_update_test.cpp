/*
 * Drives selfUpdate from the version check up to the package download and its refusal, against a
 * loopback mirror. A test edits chosen_, offers records for a mirror path and calls run(), then
 * judges the result by its error text, the progress phase and the list of paths the mirror was
 * asked for. That request list shows how far a check got: nothing, the record alone, or a further
 * base. Launch flags and progress state are shared by the whole process, so the fixture sets them
 * anew for each test.
 */
#include "update/self_update.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "support/fake_platform.h"
#include "support/silent_server.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "support/update_mirror.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

using Paths = std::vector<std::string>;

// Set as the phase before each test; finding it afterwards means the check ended without
// announcing itself.
constexpr char kUntouched[] = "(untouched)";
constexpr char kCheckingPhase[] = "Проверка версии лаунчера";
const std::string kDigestA(64, 'a');

// A personal launcher of version 5 inside <tmp>/Talmor.app, whose mirrors are the paths /a/,
// /b/ and /c/ of one loopback HTTPS server; only /a/ and /c/ are client mirrors.
class SelfUpdateTest : public testing::Test {
 protected:
  SelfUpdateTest() : scopedPlatform_(platform_) {
    test::writeTestFile(dir_.sub("Talmor.app/Contents/MacOS/Talmor"), "exe", 0755);
    platform_.executable = dir_.sub("Talmor.app/Contents/MacOS/Talmor");
    chosen_.personal = "yes";
    chosen_.launcherVersion = "5";
    chosen_.syncBases = mirror_.url("/a/client/") + "|" + mirror_.url("/b/files/") + "|" +
                        mirror_.url("/c/client/");
    chosen_.testCaPem = test::testTls().caPem;
    setLaunchFlags(false, "");
    progressState().setPhase(kUntouched);
  }
  // The flags outlast the fixture, so a test that set --updated must not hand it on to the next.
  ~SelfUpdateTest() override { setLaunchFlags(false, ""); }

  // The settings are active only during the call, so a test can change chosen_ between two runs.
  SelfUpdateResult run() {
    ScopedSettings active(chosen_);
    return selfUpdate();
  }
  // A later offer for the same base replaces the record served before.
  void offer(const std::string& base, const std::string& json) {
    mirror_.serve("/" + base + "/updates/ready.json", json, "application/json");
  }
  static std::string phase() { return progressState().progressText().text; }

  test::ScopedTempDir dir_;
  // Declared before scopedPlatform_, which takes it in the constructor and so must be built after
  // it and destroyed first.
  test::FakePlatform platform_;
  ScopedPlatform scopedPlatform_;
  test::UpdateMirror mirror_;
  Settings chosen_;
};

TEST_F(SelfUpdateTest, SkipsWithoutARequestOrAPhase) {
  // The record offers version 6 to a launcher of version 5, so in each case it is the changed
  // setting that stops the update.
  offer("a", R"({"version":6,"macos":{"sha256":")" + kDigestA + "\"}}");
  const struct {
    const char* what;
    std::function<void(Settings&)> change;
  } cases[] = {
      {"relaunched with --updated", [](Settings&) { setLaunchFlags(true, ""); }},
      {"not a personal build", [](Settings& s) { s.personal = "Yes"; }},
      {"mirrors with credentials", [](Settings& s) { s.syncAuth = "user:secret"; }},
      {"no client mirror", [this](Settings& s) { s.syncBases = mirror_.url("/b/files/"); }},
      {"no mirrors", [](Settings& s) { s.syncBases = ""; }},
      {"version 0", [](Settings& s) { s.launcherVersion = "0"; }},
      {"version not a number", [](Settings& s) { s.launcherVersion = "five"; }},
      {"version with trailing text", [](Settings& s) { s.launcherVersion = "5a"; }},
      {"version out of range", [](Settings& s) { s.launcherVersion = "9223372036854775808"; }},
      {"no version", [](Settings& s) { s.launcherVersion = ""; }},
  };
  const Settings base = chosen_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from the unchanged settings, so that no case is skipped because of an
    // earlier one.
    chosen_ = base;
    c.change(chosen_);
    SelfUpdateResult result = run();
    // The first case sets --updated; left on, it would hide whatever the later cases test.
    setLaunchFlags(false, "");
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(result.error.text(), "");
    EXPECT_EQ(phase(), kUntouched);
  }
  EXPECT_EQ(mirror_.requests(), Paths{});
}

TEST_F(SelfUpdateTest, AnEqualOrOlderVersionIsNoUpdate) {
  for (const char* version : {"5", "4", "+5"}) {
    SCOPED_TRACE(version);
    offer("a", std::string(R"({"version":)") + (version[0] == '+' ? "5" : version) +
                   R"(,"macos":{"sha256":")" + kDigestA + "\"}}");
    // The "+5" round gives the sign to the launcher's own version while the record offers plain 5.
    // The checking phase below proves that "+5" was read as a number, since an unreadable version
    // would have left the phase untouched.
    chosen_.launcherVersion = version[0] == '+' ? "+5" : "5";
    SelfUpdateResult result = run();
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(result.error.text(), "");
    EXPECT_EQ(phase(), kCheckingPhase);
  }
  // Only the record was asked for, never a package.
  EXPECT_EQ(mirror_.requests(), Paths(3, "/a/updates/ready.json"));
}

// The third record has a digest at the top level and an empty one under MacOS: the top-level
// digest must not be used in its place.
TEST_F(SelfUpdateTest, ANewerVersionWithoutAMacPackageIsNoUpdate) {
  for (const char* json : {R"({"version":6})", R"({"version":6,"macos":{}})",
                           R"({"version":6,"MacOS":{"sha256":""},"sha256":")"
                           "0000000000000000000000000000000000000000000000000000000000000000\"}"}) {
    SCOPED_TRACE(json);
    offer("a", json);
    SelfUpdateResult result = run();
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(result.error.text(), "");
  }
  // One request for each of the three records; no package was fetched.
  EXPECT_EQ(mirror_.requests(), Paths(3, "/a/updates/ready.json"));
}

TEST_F(SelfUpdateTest, RefusesBrokenRecords) {
  // The JSON closes only after byte 65536 of 70000: what is read is cut short.
  std::string longRecord = R"({"version":6,"pad":")";
  // Fills the text to exactly 70000 bytes: the opening takes 20 and the closing quote and brace 2,
  // which leaves 69978 for the padding. The version stands at the front, so accepting a record
  // that was cut short would show as a missing error.
  longRecord += std::string(70000 - longRecord.size() - 2, 'x') + "\"}";
  const struct {
    std::string json;
    const char* error;
  } cases[] = {
      {R"({"version":6,"macos":{"sha256":")" + std::string(64, 'A') + "\"}}",
       "Неверная контрольная сумма в ready.json"},
      {longRecord, "Неверный ready.json"},
      {R"({"version":"6"})", "Неверный ready.json"},
  };
  for (const auto& c : cases) {
    offer("a", c.json);
    SelfUpdateResult result = run();
    EXPECT_FALSE(result.updated);
    EXPECT_EQ(result.error.text(), c.error);
  }
}

// The same two digests are offered twice with their places swapped. With the true one under macos
// the download passes and unpacking fails; with the true one at the top level the download itself
// is refused.
TEST_F(SelfUpdateTest, OnlyTheMacDigestReachesThePackageDownload) {
  const std::string package = "not really a zip";
  const std::string digest = sha256Hex(package);
  mirror_.serve("/a/updates/Talmor-macOS.zip", package);

  offer("a", R"({"version":6,"sha256":")" + kDigestA + R"(","macos":{"sha256":")" + digest +
                 "\"}}");
  SelfUpdateResult result = run();
  EXPECT_FALSE(result.updated);
  // The download passed its digest test; the unpacking is what refused the bytes.
  EXPECT_EQ(result.error.text().rfind("zip " + dir_.path() + "/.talmor-update-", 0), 0u)
      << result.error.text();

  offer("a", R"({"version":6,"sha256":")" + digest + R"(","macos":{"sha256":")" + kDigestA +
                 "\"}}");
  EXPECT_EQ(run().error.text(), "Контрольная сумма обновления не совпала");
  // Both failed attempts have removed their .talmor-update- folders from beside the bundle.
  EXPECT_EQ(test::listFolder(dir_.path()), Paths{"Talmor.app"});
}

TEST_F(SelfUpdateTest, TriesTheUpdateBasesInOrderFromTheFirst) {
  offer("c", R"({"version":5})");
  // A 404 moves the check on to the next base, whose version 5 then ends it without an error.
  mirror_.refuse("/a/updates/ready.json", 404);
  EXPECT_EQ(run().error.text(), "");
  EXPECT_EQ(run().error.text(), "");
  // The mirror of /b/ is no client mirror; the first base is asked again on each check.
  EXPECT_EQ(mirror_.requests(), (Paths{"/a/updates/ready.json", "/c/updates/ready.json",
                                       "/a/updates/ready.json", "/c/updates/ready.json"}));

  mirror_.refuse("/c/updates/ready.json", 503);
  // When no base delivers a record, the error of the last one is reported: 404 from /a/, then 503
  // from /c/, gives 503.
  EXPECT_EQ(run().error.text(), "Сервер обновлений ответил 503");
}

TEST_F(SelfUpdateTest, ARedirectIsARefusal) {
  // With a single base, the refused redirect is also the final error. The target does hold a valid
  // record, so following it would give an empty error.
  chosen_.syncBases = mirror_.url("/a/client/");
  mirror_.redirect("/a/updates/ready.json", "/c/updates/ready.json");
  offer("c", R"({"version":5})");
  EXPECT_EQ(run().error.text(), "Сервер обновлений ответил 302");
  EXPECT_EQ(mirror_.requests(), Paths{"/a/updates/ready.json"});
}

TEST_F(SelfUpdateTest, AnUnreachableBaseIsSkippedUnlessItIsTheLast) {
  const std::string closed =
      "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/client/";
  offer("a", R"({"version":5})");
  chosen_.syncBases = closed + "|" + mirror_.url("/a/client/");
  EXPECT_EQ(run().error.text(), "");
  chosen_.syncBases = mirror_.url("/c/client/") + "|" + closed;
  EXPECT_EQ(run().error.text(), "Сервер обновлений недоступен");
  // The channel speaks HTTPS only: a plain http mirror is never sent a request.
  chosen_.syncBases = "http" + mirror_.url("/c/client/").substr(5);
  EXPECT_EQ(run().error.text(), "Сервер обновлений недоступен");
  // One request each from the first two runs; neither the closed port nor the plain http mirror
  // adds one.
  EXPECT_EQ(mirror_.requests(), (Paths{"/a/updates/ready.json", "/c/updates/ready.json"}));
}

TEST_F(SelfUpdateTest, ABodyThatBreaksOffGivesTheTransportsText) {
  mirror_.stream("/a/updates/ready.json", 500, 1000);
  const std::string error = run().error.text();
  // The transport's wording is left open. What matters is that a partial body is not judged as a
  // record, and that a server which did answer is not called unreachable.
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error, "Неверный ready.json");
  EXPECT_NE(error, "Сервер обновлений недоступен");
}

}  // namespace
}  // namespace talmor
