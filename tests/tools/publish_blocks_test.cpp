// The block lists that talmor-publish writes beside large objects, and their check on a live
// mirror.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <random>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"
#include "sync/block_signature.h"

namespace talmor {
namespace {

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

Sha256Digest digestOf(const std::string& data) {
  Sha256Digest digest;
  parseDigest(sha256Hex(data), &digest);
  return digest;
}

// A side file whose header names `named` but whose blocks are those of `listed`.
std::string sideFile(const std::string& named, const std::string& listed) {
  std::string out;
  SignatureWriter writer(static_cast<int64_t>(named.size()), digestOf(named),
                         [&](const char* data, size_t size) {
                           out.append(data, size);
                           return Error::none();
                         });
  EXPECT_TRUE(writer.feed(listed.data(), listed.size()).ok());
  EXPECT_TRUE(writer.finish().ok());
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class PublishBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeTestFile(dir_.sub("client/Data/big.pak"), big_);
    test::writeTestFile(dir_.sub("client/Data/small.bmd"), std::string(kSmallestBlockedObject - 1, 's'));
    publish();
  }
  void publish() {
    test::LauncherRun run =
        test::runProgram(TALMOR_PUBLISH_PATH, {"client", dir_.sub("client"), root_});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }
  std::string blocksOf(const std::string& content) const {
    return root_ + "/client/o/" + sha256Hex(content) + ".blocks";
  }

  const std::string big_ = randomBytes((1 << 20) + 4097, 5);
  test::ScopedTempDir dir_;
  std::string root_ = dir_.sub("mirror");
};

TEST_F(PublishBlocksTest, ListsTheBlocksOfLargeObjectsOnlyAndKeepsASoundList) {
  EXPECT_EQ(test::readTestFile(blocksOf(big_)), sideFile(big_, big_));
  struct stat status;
  ASSERT_EQ(::stat(blocksOf(big_).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  EXPECT_NE(::stat(blocksOf(std::string(kSmallestBlockedObject - 1, 's')).c_str(), &status), 0);

  const ino_t first = inodeOf(blocksOf(big_));
  publish();
  EXPECT_EQ(inodeOf(blocksOf(big_)), first);  // left alone
  std::string damaged = test::readTestFile(blocksOf(big_));
  damaged[kSignatureHeaderSize + 1] ^= 1;
  test::writeTestFile(blocksOf(big_), damaged);
  publish();
  EXPECT_EQ(test::readTestFile(blocksOf(big_)), sideFile(big_, big_));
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
  std::string damaged = sideFile(big_, big_);
  damaged[kSignatureHeaderSize + 1] ^= 1;
  const std::string other = randomBytes(big_.size(), 6);
  struct Case {
    std::string sideFile;
    std::string reason;
  };
  const Case cases[] = {
      {damaged, "список блоков повреждён или описывает другой объект; лаунчеры загрузят объект "
                "целиком (файл Data/big.pak)"},
      {sideFile(other, other), "список блоков повреждён или описывает другой объект; лаунчеры "
                               "загрузят объект целиком (файл Data/big.pak)"},
      {sideFile(big_, other), "список блоков не совпадает с объектом (блок 0); лаунчеры "
                              "загрузят объект целиком (файл Data/big.pak)"},
  };
  for (const Case& c : cases) {
    test::writeTestFile(blocksOf(big_), c.sideFile);
    run = check();
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_NE(run.out.find("ОШИБКА " + url + ": " + c.reason + "\n"), std::string::npos)
        << run.out;
  }
  // A mirror without block lists serves launchers all the same.
  ASSERT_EQ(::unlink(blocksOf(big_).c_str()), 0);
  run = check();
  EXPECT_EQ(run.exitStatus, 0) << run.out;
}

}  // namespace
}  // namespace talmor
