/*
 * Runs syncClient twice against a local mirror and counts object downloads to prove that contents
 * already on disk are reused. publish rewrites the mirror's folder before each pass, and the
 * access log then shows which contents were still requested. The fixture shares one temporary
 * folder between the mirror and the client root, so a second publish changes what the running
 * server offers.
 */
#include "sync/local_copies.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "support/mirror_tree.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "sync/fake_mirror.h"
#include "sync/sync_client.h"

namespace talmor {
namespace {

// A pass after files moved or were copied to new paths takes their contents from the disk.
class LocalCopiesPassTest : public ::testing::Test {
 protected:
  // The server starts on the first call only. Later calls just rewrite the folder it serves, so
  // its log and address carry over.
  void publish(const std::vector<test::MirrorFile>& files) {
    test::writeMirrorTree(mirrorFolder_, files);
    if (mirror_) return;
    mirror_ = std::make_unique<test::NginxMirror>(mirrorFolder_);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
    settings_.emplace(test::mirrorSettings(mirror_->base()));
  }
  size_t objectRequests() const {
    size_t count = 0;
    for (const std::string& line : mirror_->accessLog()) {
      if (line.find(" /client/o/") != std::string::npos) ++count;
    }
    return count;
  }
  std::string client(const std::string& path) const { return root_ + "/DaZedi/" + path; }

  // Declared first because the two folder paths below are built from it, and destroyed last, after
  // the settings and the server that use those folders.
  test::ScopedTempDir temp_;
  std::string mirrorFolder_ = temp_.sub("mirror");
  std::string root_ = temp_.sub("root");
  std::unique_ptr<test::NginxMirror> mirror_;
  std::optional<ScopedSettings> settings_;
};

TEST_F(LocalCopiesPassTest, AMovedOrCopiedFileIsTakenFromTheDiskUnlessItChanged) {
  ASSERT_TRUE(makeFolders(root_, 0700).ok());
  publish({{"data/old.pak", "moving content"},
           {"data/kept.pak", "copied content"},
           {"data/touched.pak", "touched content"}});
  ASSERT_TRUE(syncClient(root_, {}).error.ok());
  const size_t first = objectRequests();

  // The same contents under new paths; one old file was changed since it was recorded.
  test::writeTestFile(client("data/touched.pak"), "touched CONTENT", 0600);
  publish({{"data/new/moved.pak", "moving content"},
           {"data/kept.pak", "copied content"},
           {"data/copy.pak", "copied content"},
           {"data/fresh.pak", "touched content"}});
  // old.pak has left the manifest and kept.pak stays in it, yet both serve as sources. touched.pak
  // kept its length of 15 bytes, so size alone cannot reveal the change.
  SyncResult result = syncClient(root_, {});
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(result.count, 3);
  EXPECT_EQ(test::readTestFile(client("data/new/moved.pak")), "moving content");
  EXPECT_EQ(test::readTestFile(client("data/copy.pak")), "copied content");
  EXPECT_EQ(test::readTestFile(client("data/fresh.pak")), "touched content");
  // Only the content whose only copy changed came from the mirror.
  EXPECT_EQ(objectRequests(), first + 1);
}

}  // namespace
}  // namespace talmor
