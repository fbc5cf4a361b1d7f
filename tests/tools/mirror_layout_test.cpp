// One mirror root filled by talmor-publish client and update and served by a real nginx at the
// host's root: the launcher finds the manifest at its mirror base and the ready record at the
// update base it derives from it.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/digest.h"
#include "core/settings.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/published_client.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"
#include "sync/manifest.h"
#include "update/ready_record.h"

namespace talmor {
namespace {

TEST(MirrorLayoutTest, ClientAndUpdatePublishedIntoOneRootAreWhereTheLauncherLooks) {
  test::ScopedTempDir dir;
  test::writeStartableClient(dir.sub("client"));
  const std::string bundle = dir.sub("Talmor.app");
  test::writeLauncherBundle(bundle, 12);
  const std::string root = dir.sub("mirror");
  test::LauncherRun client =
      test::runProgram(TALMOR_PUBLISH_PATH, {"client", dir.sub("client"), root});
  ASSERT_EQ(client.exitStatus, 0) << client.err;
  test::LauncherRun update =
      test::runProgram(TALMOR_PUBLISH_PATH, {"update", bundle, root, "--version", "12"});
  ASSERT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(test::listFolder(root), (std::vector<std::string>{"client", "updates"}));

  test::NginxMirror mirror(root);
  ASSERT_TRUE(mirror.running()) << mirror.startError();
  Settings chosen = builtInSettings();
  chosen.syncBases = mirror.base();
  chosen.manifestName = "manifest-macos.json";
  chosen.syncAuth = "";
  chosen.testCaPem = test::testTls().caPem;
  ScopedSettings active(chosen);

  Result<manifest> listed = fetchManifest();
  ASSERT_TRUE(listed.ok()) << listed.error().text();
  ASSERT_EQ(listed.value().Files.size(), 4u);
  EXPECT_EQ(listed.value().Files[0].Path, "Main.app/Contents/MacOS/Data/Local/Eng/x.bmd");
  Result<readyInfo> ready = fetchReady();
  ASSERT_TRUE(ready.ok()) << ready.error().text();
  EXPECT_EQ(ready.value().version, 12);
  EXPECT_EQ(ready.value().macosSha256, sum(root + "/updates/Talmor-macOS.zip").digest);
}

}  // namespace
}  // namespace talmor
