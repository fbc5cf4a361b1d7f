#include "core/spool_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace talmor {
namespace {

// Distinct bytes at every offset, so that a read from the wrong place shows.
std::string pattern(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + seed) * 2654435761u >> 13);
  return bytes;
}

TEST(SpoolFileTest, ReadsBackEveryByteWrittenOutOrStillBuffered) {
  test::ScopedTempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.path().c_str());
  SpoolFile spool;
  std::string whole;
  // Pieces that fill the buffer, run past it, and one larger than the buffer itself.
  for (size_t size : {1u, 7u, 40000u, 30000u, 200000u, 3u, 65536u, 0u, 12345u}) {
    const std::string piece = pattern(size, whole.size());
    EXPECT_EQ(spool.append(piece.data(), piece.size()), whole.size());
    whole += piece;
  }
  ASSERT_TRUE(spool.error().ok()) << spool.error().text();
  EXPECT_EQ(spool.size(), whole.size());
  // Nothing of it has a name in the folder, buffered or written out.
  EXPECT_TRUE(test::listFolder(dir.path()).empty());

  const auto readsBack = [&](const char* when) {
    SCOPED_TRACE(when);
    for (auto [offset, size] : {std::pair<size_t, size_t>{0, 1}, {5, 70000}, {300000, 40000},
                                {whole.size() - 12345, 12345}, {whole.size() - 1, 1}}) {
      std::string read(size, '\0');
      ASSERT_TRUE(spool.read(offset, read.data(), size)) << offset;
      EXPECT_TRUE(read == whole.substr(offset, size)) << offset << " " << size;
    }
    char byte;
    EXPECT_FALSE(spool.read(whole.size(), &byte, 1));
    EXPECT_FALSE(spool.read(whole.size() - 1, &byte, 2));
    // Front to back in blocks smaller and larger than what is taken at a time.
    for (size_t block : {size_t{1000}, size_t{65536}}) {
      SpoolCursor cursor(spool, 3, whole.size(), block);
      std::string taken;
      for (size_t step = 1; !cursor.atEnd(); step = step * 3 % 5000 + 1) {
        const size_t size = std::min(step, whole.size() - 3 - taken.size());
        const char* bytes = cursor.take(size);
        ASSERT_NE(bytes, nullptr) << taken.size();
        taken.append(bytes, size);
      }
      EXPECT_TRUE(taken == whole.substr(3)) << block;
      EXPECT_EQ(cursor.take(1), nullptr);
    }
  };
  readsBack("with the last bytes still in the buffer");
  spool.flush();
  readsBack("all written out");
}

TEST(SpoolFileTest, AFolderThatCannotHoldItGivesTheSystemsText) {
  test::ScopedTempDir dir;
  test::ScopedEnv tmp("TMPDIR", dir.sub("missing").c_str());
  SpoolFile spool;
  spool.append("abc", 3);
  EXPECT_EQ(spool.error().text().rfind("open " + dir.sub("missing") + "/talmor-spool-", 0), 0u)
      << spool.error().text();
  EXPECT_NE(spool.error().text().find(": No such file or directory"), std::string::npos);
  EXPECT_EQ(spool.size(), 0u);
  char byte;
  EXPECT_FALSE(spool.read(0, &byte, 1));
}

}  // namespace
}  // namespace talmor
