/*
 * Checks when a launcher running from its own folder may delete the executable it was copied from.
 * The tests build both files in a temporary tree, call removeMovedOriginal with the first copy and
 * the own executable, and compare the returned flag with what is left on disk. Removal takes equal
 * bytes, a first copy beside the own folder and a matching extension; the refusals mostly break
 * one condition and keep the others.
 */
#include "update/moved_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::pathExists;
using test::readTestFile;
using test::writeTestFile;

// A real launcher executable copied into <tmp>/Downloads/<folder>/Talmor, the way a user moves
// it, with the first copy left at <tmp>/Downloads/Talmor.
class MovedCopyTest : public testing::Test {
 protected:
  std::string downloads() const { return dir_.sub("Downloads"); }
  std::string placeOwn(const std::string& folder, const std::string& name = "Talmor") {
    const std::string own = downloads() + "/" + folder + "/" + name;
    // copy_file makes no parent folders and throws when the target already exists, so each own
    // path can be placed once only.
    std::filesystem::create_directories(parentOf(own));
    std::filesystem::copy_file(TALMOR_LAUNCHER_PATH, own);
    return own;
  }
  std::string placeFirst(const std::string& path, const std::string& contents) {
    writeTestFile(path, contents, 0755);
    return path;
  }
  static std::string parentOf(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
  }

  test::ScopedTempDir dir_;
  // The bytes of the real executable, from which the exact twins and the near misses are made.
  const std::string launcher_ = readTestFile(TALMOR_LAUNCHER_PATH);
};

TEST_F(MovedCopyTest, RemovesAByteForByteTwinBesideTheFolder) {
  for (const char* folder : {"DE Vorida", "de vorida", "De VORIDA"}) {
    SCOPED_TRACE(folder);
    const std::string own = placeOwn(folder);
    const std::string first = placeFirst(downloads() + "/Talmor", launcher_);
    EXPECT_TRUE(removeMovedOriginal(first, own));
    EXPECT_FALSE(pathExists(first));
    // Clears the own copy for the next spelling: where the file system ignores letter case, all
    // three names mean one folder and the next copy_file would throw.
    std::filesystem::remove_all(parentOf(own));
  }
}

TEST_F(MovedCopyTest, ThePathsCompareCleanedAndWithoutLetterCase) {
  const std::string own = placeOwn("DE Vorida", "Talmor.App");
  const std::string first = placeFirst(downloads() + "/Talmor.app", launcher_);
  // Cleaned, this path is <tmp>/Downloads/Talmor.app. Its .app also has to match the .App of the
  // own executable.
  EXPECT_TRUE(removeMovedOriginal(dir_.path() + "/./Downloads//DE Vorida/../Talmor.app", own));
  EXPECT_FALSE(pathExists(first));
}

TEST_F(MovedCopyTest, LeavesTheFirstCopyWhenAConditionFails) {
  const std::string own = placeOwn("DE Vorida");
  std::string differentByte = launcher_;
  // Flips the lowest bit of the middle byte, so the size stays equal and only a comparison of the
  // contents can tell the files apart.
  differentByte[differentByte.size() / 2] ^= 1;
  const std::string longer = launcher_ + "x";
  const std::string shorter = launcher_.substr(0, launcher_.size() - 1);

  const struct {
    const char* what;
    std::string moved;  // relative to <tmp>, or absolute when it begins with "/"
    std::string contents;
  } cases[] = {
      {"one byte differs", "Downloads/Talmor", differentByte},
      {"one byte longer", "Downloads/Talmor", longer},
      {"one byte shorter", "Downloads/Talmor", shorter},
      {"another folder", "Desktop/Talmor", launcher_},
      {"inside the folder itself", "Downloads/DE Vorida/Talmor-first", launcher_},
      {"an extension the own executable lacks", "Downloads/Talmor.bin", launcher_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string moved = placeFirst(dir_.sub(c.moved), c.contents);
    EXPECT_FALSE(removeMovedOriginal(moved, own));
    EXPECT_TRUE(pathExists(moved));
    std::filesystem::remove(moved);
  }

  // With a true twin back in its place, a wrong removal by either call below would show in the
  // last check.
  placeFirst(downloads() + "/Talmor", launcher_);
  EXPECT_FALSE(removeMovedOriginal("", own));
  EXPECT_FALSE(removeMovedOriginal("Downloads/Talmor", own)) << "a relative moved path";
  EXPECT_TRUE(pathExists(downloads() + "/Talmor"));
}

TEST_F(MovedCopyTest, NeverTouchesAFolderOrSomethingUnreadable) {
  const std::string own = placeOwn("DE Vorida", "Talmor.app");
  // A folder at the very path where a first copy would be accepted; its contents have to survive
  // too.
  std::filesystem::create_directories(downloads() + "/Talmor.app/Contents/MacOS");
  EXPECT_FALSE(removeMovedOriginal(downloads() + "/Talmor.app", own));
  EXPECT_TRUE(pathExists(downloads() + "/Talmor.app/Contents/MacOS"));

  // The .app ending matches the own executable, so the extension is no reason to refuse. A plain
  // open for reading would wait for a writer that never comes.
  const std::string pipe = downloads() + "/pipe.app";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  EXPECT_FALSE(removeMovedOriginal(pipe, own)) << "a named pipe must not block the task";
  EXPECT_TRUE(pathExists(pipe));

  EXPECT_FALSE(removeMovedOriginal(downloads() + "/missing.app", own));
}

TEST_F(MovedCopyTest, ALauncherInsideABundleNeverRemovesAnything) {
  const std::string own = placeOwn("Talmor.app/Contents/MacOS");
  // The bytes are equal and the file lies beside the MacOS folder, the same relative place as in
  // the accepted cases, yet it must stay.
  const std::string first = placeFirst(downloads() + "/Talmor.app/Contents/Talmor", launcher_);
  EXPECT_FALSE(removeMovedOriginal(first, own));
  EXPECT_TRUE(pathExists(first));
}

}  // namespace
}  // namespace talmor
