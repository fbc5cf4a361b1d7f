// The fuzz targets only reach the rules behind a signature or an archive's structure if their
// seeds pass the outer checks; these tests keep the generated seeds meaning what they say.
#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "release/release_unpack.h"
#include "release/release_verify.h"
#include "support/temp_dir.h"
#include "update/app_unpacker.h"

namespace talmor {
namespace {

using test::ScopedTempDir;

std::string seed(const std::string& target, const std::string& name) {
  return std::string(TALMOR_SOURCE_DIR) + "/fuzz/corpus/" + target + "/" + name;
}

// The public half of the seed key of fuzz/make_corpus.py, as the release_verify target holds it.
std::string seedKey() {
  const std::string hex = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(FuzzSeedsTest, SignedRecordSeedsPassTheSignature) {
  Result<Release> signed_ = verify(test::readTestFile(seed("release_verify", "signed")), seedKey());
  ASSERT_TRUE(signed_.ok()) << signed_.error().text();
  EXPECT_EQ(signed_.value().Entry, "bin/Game.exe");
  ASSERT_TRUE(verify(test::readTestFile(seed("release_verify", "signed-lowercase-keys")), seedKey())
                  .ok());
  // Signed, but refused by a rule of the record behind the signature.
  EXPECT_FALSE(verify(test::readTestFile(seed("release_verify", "signed-version-0")), seedKey())
                   .ok());
}

TEST(FuzzSeedsTest, ArchiveSeedsUnpack) {
  ScopedTempDir app;
  EXPECT_EQ(unpackApp(seed("app_unpacker", "bundle.zip"), app.path()).text(), "");
  EXPECT_TRUE(test::pathExists(app.sub("Talmor.app/Contents/MacOS/Talmor")));
  ScopedTempDir release;
  EXPECT_EQ(unpack(seed("release_unpack", "release.zip"), release.path(), "bin/Game.exe").text(),
            "");
  ScopedTempDir refused;
  EXPECT_EQ(unpackApp(seed("app_unpacker", "symlink.zip"), refused.path()).text(),
            "Некорректный файл в обновлении");
}

}  // namespace
}  // namespace talmor
