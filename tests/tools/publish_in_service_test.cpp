// Publishing again into a mirror that serves: every file reaches its published name by a rename,
// what a record names is in place before the record, and a check that runs meanwhile finds
// everything its manifest lists.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/nginx_mirror.h"
#include "support/published_client.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/test_zip.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// The subcommand is the first of `args`, so one helper serves client, update, release, keygen and
// check.
test::LauncherRun publish(const std::vector<std::string>& args) {
  return test::runProgram(TALMOR_PUBLISH_PATH, args);
}

// What happened to the names in some folders, in order: "renamed <folder>/<name>" when a file
// arrived by a rename, "written <folder>/<name>" when one was written under its own name,
// "removed <folder>/<name>". Names starting with "." (the tool's temporary files) are left out.
class FolderEvents {
 public:
  // A watch covers the names directly in one folder, not those in subfolders, so "client" and
  // "client/o" each need their own. The folders must exist by now, because a watch is put on an
  // existing path. IN_NONBLOCK is what lets take() stop when the queue is empty instead of waiting
  // for the next event.
  explicit FolderEvents(const std::map<std::string, std::string>& folders)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& [path, label] : folders) {
      const int watch =
          ::inotify_add_watch(fd_, path.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
      EXPECT_GE(watch, 0) << path;
      // Events carry only the watch number, so the label is kept under it for take() to look up.
      labels_[watch] = label;
    }
  }
  ~FolderEvents() { ::close(fd_); }

  // Drains what has queued since the previous call, so each call reports just the publish that ran
  // in between. A test must call it after every step it wants to tell apart.
  Events take() {
    Events events;
    alignas(inotify_event) char buffer[65536];
    // A read fills the buffer with as many whole events as fit. Once the queue is empty it returns
    // -1, which ends the loop.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Records differ in length: `len` counts the bytes of the name that follows the fixed
        // part, padding included.
        at += sizeof(inotify_event) + event->len;
        const std::string name = event->len > 0 ? event->name : "";
        if (name.empty() || name[0] == '.') continue;
        const char* what = (event->mask & IN_MOVED_TO)      ? "renamed "
                           : (event->mask & IN_CLOSE_WRITE) ? "written "
                                                            : "removed ";
        events.push_back(what + labels_[event->wd] + "/" + name);
      }
    }
    return events;
  }

 private:
  int fd_;
  std::map<int, std::string> labels_;
};

// Can be called again for the same folder: existing directories are accepted, and the executable
// and the plist are overwritten. The test uses this to turn version 1 into version 2 at the same
// path.
std::string makeBundle(const std::string& folder, const std::string& plist) {
  const std::string bundle = folder + "/Talmor.app";
  fs::create_directories(bundle + "/Contents/MacOS");
  fs::copy_file(test::arm64Fixture(), bundle + "/Contents/MacOS/Talmor",
                fs::copy_options::overwrite_existing);
  fs::permissions(bundle + "/Contents/MacOS/Talmor", fs::perms(0755));
  test::writeTestFile(bundle + "/Contents/Info.plist", plist);
  return bundle;
}

TEST(PublishInServiceTest, WhatARecordNamesIsInPlaceBeforeTheRecordAndNothingIsWrittenInPlace) {
  test::ScopedTempDir dir;
  const std::string root = dir.sub("mirror");
  test::writeStartableClient(dir.sub("client"));
  test::writeTestFile(dir.sub("client/a.bmd"), "a1");
  test::writeTestFile(dir.sub("client/b.bmd"), "b1");
  const std::string bundle = makeBundle(dir.sub("build"), test::infoPlist("1"));
  // The two archives differ in content, so their digests differ and the second release gets a file
  // name of its own.
  test::makeZip(dir.sub("r1.zip"), "[{\"name\":\"Game.exe\",\"data\":\"MZ1\"}]");
  test::makeZip(dir.sub("r2.zip"), "[{\"name\":\"Game.exe\",\"data\":\"MZ2\"}]");
  ASSERT_EQ(publish({"keygen", dir.sub("k"), dir.sub("k.pub")}).exitStatus, 0);
  const auto release = [&](const std::string& version, const std::string& archive) {
    return publish({"release", root + "/releases", "--key", dir.sub("k"), "--version", version,
                    "--archive", archive, "--entry", "Game.exe", "--news", ""});
  };
  // The first round fills all three parts of the mirror before the watches are set: the folders
  // then exist, and what is recorded later is a replacement, not a first publish.
  ASSERT_EQ(publish({"client", dir.sub("client"), root}).exitStatus, 0);
  ASSERT_EQ(publish({"update", bundle, root, "--version", "1"}).exitStatus, 0);
  ASSERT_EQ(release("1", dir.sub("r1.zip")).exitStatus, 0);

  FolderEvents events({{root + "/client", "client"},
                       {root + "/client/o", "o"},
                       {root + "/updates", "updates"},
                       {root + "/releases", "releases"}});
  test::writeTestFile(dir.sub("client/b.bmd"), "b2");
  test::writeTestFile(dir.sub("client/c.bmd"), "c2");
  ASSERT_EQ(publish({"client", dir.sub("client"), root}).exitStatus, 0);
  // a.bmd did not change, so no event for its object is expected. The comparison is exact: an
  // extra event, a "written" one or a manifest that arrives before an object fails it.
  EXPECT_EQ(events.take(), (Events{"renamed o/" + sha256Hex("b2"), "renamed o/" + sha256Hex("c2"),
                                   "renamed client/manifest-macos.json"}));

  makeBundle(dir.sub("build"), test::infoPlist("2"));
  ASSERT_EQ(publish({"update", bundle, root, "--version", "2"}).exitStatus, 0);
  // The package keeps its name from version to version, so the old ready.json goes first.
  // Otherwise it would stand beside a package it does not describe until the new record arrives.
  EXPECT_EQ(events.take(), (Events{"removed updates/ready.json", "renamed updates/Talmor-macOS.zip",
                                   "renamed updates/ready.json"}));

  ASSERT_EQ(release("2", dir.sub("r2.zip")).exitStatus, 0);
  // Here the archive is named by its digest and lands beside the old one, so release.json can be
  // replaced without being removed first.
  EXPECT_EQ(events.take(), (Events{"renamed releases/" + sum(dir.sub("r2.zip")).digest + ".zip",
                                   "renamed releases/release.json"}));
}

TEST(PublishInServiceTest, ACheckDuringARepublishFindsEveryObjectItsManifestLists) {
  test::ScopedTempDir dir;
  const std::string client = dir.sub("client");
  const std::string root = dir.sub("mirror");
  // Each round, every file of the client gets new content, so every object is new, and large
  // enough that writing the objects takes a while.
  const auto fill = [&](int round) {
    for (int k = 0; k < 16; ++k) {
      // 1 << 20 is 1 MiB of one letter, "a" for f0 up to "p" for f15, so files differ within a
      // round. The suffix makes them differ between rounds. Each round is thus a little over 16
      // MiB of new objects.
      std::string content(1 << 20, static_cast<char>('a' + k));
      content += "round " + std::to_string(round);
      test::writeTestFile(client + "/Data/f" + std::to_string(k) + ".bmd", content);
    }
  };
  test::writeStartableClient(client);
  fill(0);
  ASSERT_EQ(publish({"client", client, root}).exitStatus, 0);
  test::NginxMirror mirror(root);
  ASSERT_TRUE(mirror.running()) << mirror.startError();

  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    for (int round = 1; round <= 6; ++round) {
      fill(round);
      test::LauncherRun run = publish({"client", client, root});
      // EXPECT, not ASSERT: an ASSERT would return from the thread's function before `publishing`
      // is cleared, and the loop below would go on to its limit.
      EXPECT_EQ(run.exitStatus, 0) << run.err;
    }
    publishing = false;
  });
  int checks = 0;
  // The second condition gives at least one check even if the publisher is done before the loop
  // starts.
  while (publishing || checks == 0) {
    test::LauncherRun run = publish({"check", mirror.base(), "--ca-file", test::testTls().caFile});
    ++checks;
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    // Bounds the test when checks are much faster than publishing.
    if (checks >= 200) break;
  }
  // The thread uses locals of this test by reference and must end before they do. Destroying a
  // thread that was not joined would also terminate the program.
  publisher.join();
  EXPECT_GT(checks, 0);
}

}  // namespace
}  // namespace talmor
