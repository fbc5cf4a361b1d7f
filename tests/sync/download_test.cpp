/*
 * Downloads single objects from an in-process mirror and checks what reaches the disk: content,
 * modes, flushing, error texts and leftovers. A test describes a file with `entryFor`, puts a body
 * under its hash with `serve` or a handler of its own, and calls `download` on a temporary client
 * folder. Since the entry and the body are given separately, a mirror can deliver something other
 * than what was announced. Failure tests also list the folder, because an old file must survive
 * and no temporary file may stay.
 */
#include "sync/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/digest.h"
#include "core/file_system.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "sync/fake_mirror.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

using test::FakeMirror;
using test::mirrorSettings;

// `lstat` reports a link itself rather than its target. A missing path gives -1, which equals no
// real mode, so the comparison fails instead of reading an unset status.
int modeOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return -1;
  return static_cast<int>(status.st_mode & 07777);
}

manifestFile entryFor(const std::string& path, const std::string& content, bool exec = false) {
  manifestFile entry;
  entry.Path = path;
  entry.Size = static_cast<int64_t>(content.size());
  entry.Hash = sha256Hex(content);
  entry.Exec = exec;
  return entry;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Puts `body` on the mirror as the object of `entry`.
  void serve(const manifestFile& entry, const std::string& body) {
    // The path comes from the entry's hash, not from `body`, so a wrong body is still found under
    // the right name. Serving the same entry again replaces the earlier reply.
    mirror_.reply("o/" + entry.Hash, 200, body);
  }

  // The mirror must be declared before the settings, which need its address; it also outlives
  // them.
  FakeMirror mirror_;
  ScopedSettings settings_{mirrorSettings(mirror_.base())};
  test::ScopedTempDir client_;
};

TEST_F(DownloadTest, WritesTheVerifiedObjectWithItsModes) {
  const std::string content = "game data";
  manifestFile plain = entryFor("data/maps/one.pak", content);
  manifestFile exec = entryFor("Main.app/Contents/MacOS/Main", "binary", true);
  manifestFile empty = entryFor("logs/empty", "");
  for (const manifestFile* entry : {&plain, &exec, &empty}) {
    serve(*entry, entry == &plain ? content : entry == &exec ? "binary" : "");
    Error failed = download(client_.path(), *entry);
    EXPECT_TRUE(failed.ok()) << entry->Path << ": " << failed.text();
  }
  EXPECT_EQ(test::readTestFile(client_.sub("data/maps/one.pak")), content);
  // A plain file is 0600 and an executable 0700; the folders made on the way, here both "data" and
  // "data/maps", are 0700.
  EXPECT_EQ(modeOf(client_.sub("data/maps/one.pak")), 0600);
  EXPECT_EQ(modeOf(client_.sub("data")), 0700);
  EXPECT_EQ(modeOf(client_.sub("data/maps")), 0700);
  EXPECT_EQ(modeOf(client_.sub("Main.app/Contents/MacOS/Main")), 0700);
  // An entry of zero bytes still has to create its file.
  EXPECT_EQ(test::readTestFile(client_.sub("logs/empty")), "");
  EXPECT_EQ(modeOf(client_.sub("logs/empty")), 0600);
  EXPECT_EQ(test::listFolder(client_.sub("data/maps")), std::vector<std::string>{"one.pak"});
}

// The data is flushed through the descriptor that wrote it, once, under its temporary name:
// opening the file again to flush it would cost an open and a close per file of a pass.
TEST_F(DownloadTest, FlushesTheFileThroughItsWritingDescriptorBeforeTheRename) {
  const std::string content = "game data";
  manifestFile entry = entryFor("data/one.pak", content);
  serve(entry, content);
  struct Flushed {
    std::string path;
    int access;
  };
  std::vector<Flushed> flushed;
  test::FakePlatform fake;
  // Records the name and access mode at the moment of the flush; after the rename the same
  // descriptor would show the final name.
  fake.beforeFlush = [&](int fd) {
    flushed.push_back({test::descriptorPath(fd), ::fcntl(fd, F_GETFL) & O_ACCMODE});
  };
  ScopedPlatform scoped(fake);
  ASSERT_TRUE(download(client_.path(), entry).ok());
  ASSERT_EQ(flushed.size(), 1u);
  // The descriptor's path has its links resolved, so the expected folder must be resolved too
  // before they are compared.
  EXPECT_EQ(parentFolder(flushed[0].path), resolveLinks(client_.sub("data")).value());
  // Any name but the final one shows that the flush came before the rename.
  EXPECT_NE(baseName(flushed[0].path), "one.pak");
  EXPECT_EQ(flushed[0].access, O_WRONLY);
}

TEST_F(DownloadTest, ReplacesAnExistingFileOnlyWithVerifiedContent) {
  const std::string announced = "the new content";
  manifestFile entry = entryFor("dir/file.bin", announced);
  test::writeTestFile(client_.sub("dir/file.bin"), "old", 0600);
  // The bodies are one byte too long, one byte too short, of equal length but different, and
  // empty. "the old content" has the same 15 bytes as the announced text, so its size cannot give
  // it away, only its digest.
  for (const std::string& body :
       {announced + "!", announced.substr(0, announced.size() - 1), std::string("the old content"),
        std::string()}) {
    serve(entry, body);
    EXPECT_EQ(download(client_.path(), entry).text(), "Файл dir/file.bin повреждён при загрузке")
        << body;
    // The old file is checked after each bad body, so one failure cannot hide behind the next.
    EXPECT_EQ(test::readTestFile(client_.sub("dir/file.bin")), "old");
    EXPECT_EQ(test::listFolder(client_.sub("dir")), std::vector<std::string>{"file.bin"});
  }
  serve(entry, announced);
  EXPECT_TRUE(download(client_.path(), entry).ok());
  EXPECT_EQ(test::readTestFile(client_.sub("dir/file.bin")), announced);
}

TEST_F(DownloadTest, ABodyCutOffPassesTheTransportsTextOn) {
  manifestFile entry = entryFor("dir/file.bin", std::string(100000, 'z'));
  test::writeTestFile(client_.sub("dir/file.bin"), "old", 0600);
  mirror_.handle("o/" + entry.Hash, [](const httplib::Request&, httplib::Response& reply) {
    reply.set_content_provider(100000, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Three pieces of 10000 bytes go out before the break, which
                                 // leaves 70000 of the announced 100000, the number in the
                                 // expected text.
                                 if (offset >= 30000) return false;
                                 std::string part(10000, 'z');
                                 return sink.write(part.data(), part.size());
                               });
  });
  EXPECT_EQ(download(client_.path(), entry).text(),
            "transfer closed with 70000 bytes remaining to read");
  EXPECT_EQ(test::readTestFile(client_.sub("dir/file.bin")), "old");
  EXPECT_EQ(test::listFolder(client_.sub("dir")), std::vector<std::string>{"file.bin"});
}

TEST_F(DownloadTest, ARenameOntoADirectoryFailsWithTheSystemsText) {
  manifestFile entry = entryFor("dir/target", "content");
  serve(entry, "content");
  ASSERT_EQ(::mkdir(client_.sub("dir").c_str(), 0700), 0);
  // A directory at the target's place makes the final rename fail after the download and its check
  // have succeeded.
  ASSERT_EQ(::mkdir(client_.sub("dir/target").c_str(), 0700), 0);
  std::string error = download(client_.path(), entry).text();
  // `rfind` with position 0 tests for a prefix. The rest of the temporary name is not fixed, so
  // the text is checked in two pieces around it.
  EXPECT_EQ(error.rfind("rename " + client_.sub("dir/.talmor-"), 0), 0u) << error;
  EXPECT_NE(error.find(" " + client_.sub("dir/target") + ": Is a directory"), std::string::npos)
      << error;
  // The temporary file must be removed when the rename fails, too.
  EXPECT_EQ(test::listFolder(client_.sub("dir")), std::vector<std::string>{"target"});
}

TEST_F(DownloadTest, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  manifestFile entry = entryFor("data/file", "content");
  serve(entry, "content");
  // A regular file stands where the folder is needed; it must stay, and the error must name it
  // rather than the entry's full path.
  test::writeTestFile(client_.sub("data"), "a file where the folder belongs", 0600);
  EXPECT_EQ(download(client_.path(), entry).text(),
            "mkdir " + client_.sub("data") + ": Not a directory");
  EXPECT_EQ(test::listFolder(client_.path()), std::vector<std::string>{"data"});
}

TEST_F(DownloadTest, AMirrorRefusalLeavesTheDiskAlone) {
  manifestFile entry = entryFor("new/folder/file", "content");
  // Nothing was put on the mirror, so it answers 404. No folder may be made for a file whose
  // download is refused.
  EXPECT_EQ(download(client_.path(), entry).text(), "Сервер обновлений ответил 404");
  EXPECT_FALSE(test::pathExists(client_.sub("new")));
}

TEST_F(DownloadTest, CountsTheBytesItWrote) {
  manifestFile entry = entryFor("file", std::string(5000, 'p'));
  serve(entry, std::string(5000, 'p'));
  // The total is four times the entry, so 5000 of 20000 bytes give 25 percent; with a total equal
  // to the entry, a jump straight to 100 would pass unnoticed.
  progressState().beginTransfer("Загрузка", 20000, 1);
  ASSERT_TRUE(download(client_.path(), entry).ok());
  EXPECT_EQ(progressState().progressText().percent, 25);
}

TEST_F(DownloadTest, ReusesItsConnections) {
  std::vector<manifestFile> entries;
  for (int i = 0; i < 50; ++i) {
    // Different contents give different hashes, so these are fifty separate objects and requests.
    entries.push_back(entryFor("f" + std::to_string(i), "content " + std::to_string(i)));
    serve(entries.back(), "content " + std::to_string(i));
  }
  for (const manifestFile& entry : entries) ASSERT_TRUE(download(client_.path(), entry).ok());
  // The mirror counts distinct client ports, so 1 means that all fifty downloads in a row used the
  // same connection.
  EXPECT_EQ(mirror_.connections(), 1u);

  std::vector<std::thread> workers;
  for (int worker = 0; worker < 8; ++worker) {
    // `worker` is captured by value because the loop changes it while the threads run. Each thread
    // takes every eighth entry from its own number, as 0, 8 up to 48 for the first, so no entry is
    // shared.
    workers.emplace_back([&, worker] {
      for (size_t i = worker; i < entries.size(); i += 8) {
        EXPECT_TRUE(download(client_.path(), entries[i]).ok());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // At most one new connection for each of the eight threads, besides the one already open.
  EXPECT_LE(mirror_.connections(), 9u);
}

}  // namespace
}  // namespace talmor
