// The block lists that talmor-publish writes beside large objects, and their check on a live
// mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

#include "core/digest.h"
#include "support/block_lists.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/published_client.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "sync/block_signature.h"

namespace talmor {
namespace {

using test::randomBytes;

// A failed stat gives 0, so a missing file before and after a publish would compare equal. The
// caller must know that the file exists, as the test below does from its own stat.
ino_t inodeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class PublishBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeStartableClient(dir_.sub("client"));
    test::writeTestFile(dir_.sub("client/Data/big.pak"), big_);
    // One byte under the threshold, so the tool must write no block list for this object.
    test::writeTestFile(dir_.sub("client/Data/small.bmd"),
                        std::string(kSmallestBlockedObject - 1, 's'));
    publish();
  }
  // ASSERT_EQ returns only from this function. A failure during SetUp makes GoogleTest skip the
  // test body, but after a later call the test goes on.
  void publish() {
    test::LauncherRun run =
        test::runProgram(TALMOR_PUBLISH_PATH, {"client", dir_.sub("client"), root_});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }
  std::string blocksOf(const std::string& content) const {
    return root_ + "/client/o/" + sha256Hex(content) + ".blocks";
  }

  // 1048576 + 4097 = 1052673 bytes, an odd length, so blocks of an even size cannot divide it
  // evenly and the last one is short.
  const std::string big_ = randomBytes((1 << 20) + 4097, 5);
  test::ScopedTempDir dir_;
  // Initialised from dir_, which must therefore stay declared above it.
  std::string root_ = dir_.sub("mirror");
};

TEST_F(PublishBlocksTest, ListsTheBlocksOfLargeObjectsOnlyAndKeepsASoundList) {
  EXPECT_EQ(test::readTestFile(blocksOf(big_)), test::blockList(big_));
  struct stat status;
  ASSERT_EQ(::stat(blocksOf(big_).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_NE(::stat(blocksOf(std::string(kSmallestBlockedObject - 1, 's')).c_str(), &status), 0);

  const ino_t first = inodeOf(blocksOf(big_));
  publish();
  EXPECT_EQ(inodeOf(blocksOf(big_)), first);  // left alone
  std::string damaged = test::readTestFile(blocksOf(big_));
  // Flips one bit just past the header. The length and the header stay as they were, so only a
  // look at the list's contents can show the damage.
  damaged[kSignatureHeaderSize + 1] ^= 1;
  test::writeTestFile(blocksOf(big_), damaged);
  publish();
  EXPECT_EQ(test::readTestFile(blocksOf(big_)), test::blockList(big_));
}

TEST_F(PublishBlocksTest, TheCheckNamesABlockListLaunchersCouldNotUse) {
  test::NginxMirror mirror(root_);
  ASSERT_TRUE(mirror.running()) << mirror.startError();
  auto check = [&] {
    return test::runProgram(TALMOR_PUBLISH_PATH,
                            {"check", mirror.base(), "--ca-file", test::testTls().caFile});
  };
  test::LauncherRun run = check();
  EXPECT_EQ(run.exitStatus, 0) << run.out;

  const std::string url = mirror.base() + "o/" + sha256Hex(big_) + ".blocks";
  std::string damaged = test::blockList(big_);
  damaged[kSignatureHeaderSize + 1] ^= 1;
  // As long as big_ but with different bytes, so its list cannot be told from the right one by the
  // object's size.
  const std::string other = randomBytes(big_.size(), 6);
  struct Case {
    std::string sideFile;
    std::string reason;
  };
  // The first two lists are rejected as lists. The third, built from both contents, gets past that
  // and fails only when block 0 is compared with the object.
  const Case cases[] = {
      {damaged,
       "список блоков повреждён или описывает другой объект; лаунчеры загрузят объект "
       "целиком (файл Data/big.pak)"},
      {test::blockList(other),
       "список блоков повреждён или описывает другой объект; лаунчеры "
       "загрузят объект целиком (файл Data/big.pak)"},
      {test::blockList(big_, other),
       "список блоков не совпадает с объектом (блок 0); лаунчеры "
       "загрузят объект целиком (файл Data/big.pak)"},
  };
  // Each round overwrites the side file of the round before, so nothing has to be restored in
  // between. The object itself stays intact throughout.
  for (const Case& c : cases) {
    test::writeTestFile(blocksOf(big_), c.sideFile);
    run = check();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.out.find("ОШИБКА " + url + ": " + c.reason + "\n"), std::string::npos) << run.out;
  }
  // A mirror without block lists serves launchers all the same.
  ASSERT_EQ(::unlink(blocksOf(big_).c_str()), 0);
  run = check();
  EXPECT_EQ(run.exitStatus, 0) << run.out;
}

}  // namespace
}  // namespace talmor
