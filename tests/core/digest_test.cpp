/*
 * Checks the SHA-256 text that sum() gives for files and the shape test hashPattern() applies to
 * such text. A failed sum() is told by its error, not by the digest alone.
 */
#include "core/digest.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talmor {
namespace {

// SHA-256 of no bytes at all, also reused below as a well-formed sample.
const char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SumTest, DigestsFilesAndReportsOpenErrors) {
  test::ScopedTempDir dir;
  test::writeTestFile(dir.sub("empty"), "");
  test::writeTestFile(dir.sub("abc"), "abc");

  FileDigest empty = sum(dir.sub("empty"));
  EXPECT_TRUE(empty.error.ok());
  EXPECT_EQ(empty.digest, kEmptyDigest);

  FileDigest abc = sum(dir.sub("abc"));
  EXPECT_TRUE(abc.error.ok());
  EXPECT_EQ(abc.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  FileDigest missing = sum(dir.sub("missing"));
  EXPECT_TRUE(missing.error.failed());
  EXPECT_EQ(missing.digest, "");
  EXPECT_NE(missing.error.text().find("missing"), std::string::npos);

  // A folder exists but has no content to digest, so it must fail like a missing file.
  FileDigest folder = sum(dir.path());
  EXPECT_TRUE(folder.error.failed());
}

TEST(HashPatternTest, AcceptsOnlyLowercaseDigestText) {
  const std::string digest = kEmptyDigest;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(hashPattern(digest));
  EXPECT_FALSE(hashPattern(digest.substr(1)));
  EXPECT_FALSE(hashPattern(digest + "0"));
  EXPECT_FALSE(hashPattern(upper));
  // Still 64 characters long, so a length check alone would let it pass; the next line has the
  // newline as a 65th.
  EXPECT_FALSE(hashPattern(digest.substr(1) + "\n"));
  EXPECT_FALSE(hashPattern(digest + "\n"));
  EXPECT_FALSE(hashPattern(digest.substr(1) + "g"));
}

}  // namespace
}  // namespace talmor
