#include "sync/sync_client.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "core/digest.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "sync/index_format.h"
#include "sync/local_index.h"
#include "sync/progress_state.h"
#include "support/mirror_tree.h"
#include "support/nginx_mirror.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using test::MirrorFile;
using test::objectUri;
using test::readTestFile;
using test::writeTestFile;

constexpr char kMain[] = "Main.app/Contents/MacOS/Main";

int modeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

std::vector<MirrorFile> numberedFiles(int count, const std::string& folder = "Data/World1") {
  std::vector<MirrorFile> files;
  for (int i = 0; i < count; ++i) {
    files.push_back({folder + "/f" + std::to_string(i) + ".bmd", "content " + std::to_string(i)});
  }
  return files;
}

// A small tmpfs mounted over `folder` in a mount namespace of this process's own, so that
// nothing of it is seen outside the process, or outlives it.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& folder, const std::string& size) : folder_(folder) {
#ifndef __linux__
    (void)size;
    refusal_ = "a tmpfs is mounted on Linux only";
#else
    if (::unshare(CLONE_NEWNS) != 0) {
      refusal_ = "unshare: " + std::string(std::strerror(errno));
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      refusal_ = "mount --make-rprivate /: " + std::string(std::strerror(errno));
    } else if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()) !=
               0) {
      refusal_ = "mount tmpfs: " + std::string(std::strerror(errno));
    } else {
      mounted_ = true;
    }
#endif
  }
  ~ScopedTmpfs() {
#ifdef __linux__
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
#endif
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& refusal() const { return refusal_; }
  bool readOnly() {
#ifdef __linux__
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
#else
    return false;
#endif
  }
  bool resize(const std::string& size) {
#ifdef __linux__
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT,
                   ("mode=0700,size=" + size).c_str()) == 0;
#else
    (void)size;
    return false;
#endif
  }

 private:
  std::string folder_;
  std::string refusal_;
  bool mounted_ = false;
};

// Every name below `folder` that starts like a temporary file of a pass (the lasting lock file
// is none).
std::vector<std::string> temporariesBelow(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".talmor-") && name != ".talmor-lock") {
      found.push_back(item.path().string());
    }
  }
  return found;
}

// A game folder synchronised against a real nginx mirror on loopback.
class SyncPassTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeFolders(root_, 0700).ok()); }

  // Publishes `files` and points the launcher's settings at the mirror.
  void publish(const std::vector<MirrorFile>& files) {
    test::writeMirrorTree(mirrorFolder_, files);
    if (mirror_) return;
    mirror_ = std::make_unique<test::NginxMirror>(mirrorFolder_);
    ASSERT_TRUE(mirror_->running()) << mirror_->startError();
    settings_.emplace(test::personalSettingsFor(*mirror_));
  }

  SyncResult pass() {
    lines_.clear();
    return syncClient(root_, [this](const std::string& line) { lines_.push_back(line); });
  }

  std::string client(const std::string& path) const { return root_ + "/DaZedi/" + path; }
  std::string rootFile(const std::string& name) const { return root_ + "/" + name; }

  size_t objectRequests(const std::string& content) const {
    return mirror_->requestsFor(objectUri(content));
  }
  size_t objectRequests() const {
    size_t count = 0;
    for (const std::string& line : mirror_->accessLog()) {
      if (line.find(" /client/o/") != std::string::npos) ++count;
    }
    return count;
  }

  // The index as it must read when every one of `paths` was recorded from its file on disk.
  LocalIndex indexOf(const std::vector<MirrorFile>& files) const {
    LocalIndex index(SpoolPlace{temp_.path(), "spool-"});
    for (const MirrorFile& file : files) {
      struct stat status;
      EXPECT_EQ(::stat(client(file.path).c_str(), &status), 0) << file.path;
      index.set(indexKey(file.path), {static_cast<int64_t>(status.st_size),
                                    modificationNanos(status), sha256Hex(file.content)});
    }
    return index;
  }

  test::ScopedTempDir temp_;
  std::string mirrorFolder_ = temp_.sub("mirror");
  std::string root_ = temp_.sub("root");
  std::unique_ptr<test::NginxMirror> mirror_;
  std::optional<ScopedSettings> settings_;
  std::vector<std::string> lines_;
};

TEST_F(SyncPassTest, FirstPassFetchesEverythingAndASecondFetchesNothing) {
  const std::vector<MirrorFile> files = {
      {kMain, std::string(150000, 'M'), true},
      {"Data/Local/Eng/x.bmd", "text <with> & marks"},
      {"fonts/a.ttf", std::string(50000, 'F')},
      {"Data/empty.bmd", ""},
  };
  publish(files);

  SyncResult first = pass();
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  EXPECT_EQ(first.count, 4);
  EXPECT_EQ(lines_, std::vector<std::string>{"Загрузка обновления: 4 файлов, 0.2 МБ"});
  for (const MirrorFile& file : files) EXPECT_EQ(readTestFile(client(file.path)), file.content);
  EXPECT_EQ(modeOf(client(kMain)), 0700);
  EXPECT_EQ(modeOf(client("fonts/a.ttf")), 0600);
  const std::string index = readTestFile(rootFile("sync-index.json"));
  EXPECT_EQ(index, encodeLocalIndex(indexOf(files)));
  EXPECT_EQ(readTestFile(rootFile("approved.sha256")), sha256Hex(files[0].content));
  EXPECT_EQ(modeOf(rootFile("sync-index.json")), 0600);
  EXPECT_EQ(modeOf(rootFile("approved.sha256")), 0600);
  EXPECT_EQ(progressState().progressText().text, "Запуск игры");
  EXPECT_EQ(progressState().progressText().percent, -1);
  EXPECT_EQ(objectRequests(), 4u);

  SyncResult second = pass();
  ASSERT_TRUE(second.error.ok()) << second.error.text();
  EXPECT_EQ(second.count, 0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), index);
  EXPECT_EQ(readTestFile(rootFile("approved.sha256")), sha256Hex(files[0].content));
  EXPECT_EQ(objectRequests(), 4u);
  EXPECT_EQ(progressState().progressText().text, "Запуск игры");
}

TEST_F(SyncPassTest, ChangedFilesAreHashedAndOnlyWrongOnesFetched) {
  const std::vector<MirrorFile> files = {
      {"touched.bmd", "same content"},
      {"wrong.bmd", "right content"},
      {"exec-present", "an executable already in place", true},
  };
  publish(files);
  writeTestFile(client("exec-present"), files[2].content, 0644);
  ASSERT_TRUE(pass().error.ok());
  EXPECT_EQ(objectRequests(files[2].content), 0u);
  EXPECT_EQ(modeOf(client("exec-present")), 0644);  // a right file keeps its mode

  // Touched without a change of content: hashed, recorded anew, not fetched.
  struct timespec times[2] = {{1000, 5}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, client("touched.bmd").c_str(), times, 0), 0);
  // The right size with other content: fetched again.
  writeTestFile(client("wrong.bmd"), "wrong content", 0600);
  SyncResult result = pass();
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(objectRequests(files[0].content), 1u);
  EXPECT_EQ(objectRequests(files[1].content), 2u);
  EXPECT_EQ(readTestFile(client("wrong.bmd")), "right content");
  LocalIndex index = readLocalIndex(rootFile("sync-index.json"));
  EXPECT_EQ(index.at("touched.bmd").MTime, 1000000000005);
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), encodeLocalIndex(indexOf(files)));
}

TEST_F(SyncPassTest, KeptFilesAreLeftAloneUnlessMissing) {
  const std::vector<MirrorFile> files = {
      {"settings.ini", "published settings", false, true},
      {"missing.ini", "published default", false, true},
  };
  publish(files);
  writeTestFile(client("settings.ini"), "the player's own", 0600);
  writeTestFile(rootFile("approved.sha256"), "earlier");

  SyncResult result = pass();
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(readTestFile(client("settings.ini")), "the player's own");
  EXPECT_EQ(readTestFile(client("missing.ini")), "published default");
  // Nothing is recorded for the kept file; no executable in the manifest, so no approval.
  EXPECT_EQ(readLocalIndex(rootFile("sync-index.json")).count("settings.ini"), 0u);
  EXPECT_EQ(readTestFile(rootFile("approved.sha256")), "earlier");
}

TEST_F(SyncPassTest, AnExecutableThatDiffersFromTheManifestIsNotApproved) {
  // Kept, so the pass leaves the differing executable in place.
  publish({{"main.app/contents/macos/MAIN", "published executable", true, true}});
  writeTestFile(client(kMain), "another executable", 0700);
  ASSERT_TRUE(pass().error.ok());
  EXPECT_FALSE(test::pathExists(rootFile("approved.sha256")));
}

TEST_F(SyncPassTest, ApprovedDigestWriteErrorIsReturnedWithTheCount) {
  publish({{kMain, "executable", true}});
  ASSERT_EQ(::mkdir(rootFile("approved.sha256").c_str(), 0700), 0);
  SyncResult result = pass();
  EXPECT_EQ(result.count, 1);
  const std::string& text = result.error.text();
  EXPECT_EQ(text.rfind("rename " + rootFile(".talmor-"), 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" " + rootFile("approved.sha256") + ": Is a directory")) << text;
  EXPECT_TRUE(test::pathExists(rootFile("sync-index.json")));
  EXPECT_EQ(test::listFolder(root_),
            (std::vector<std::string>{".talmor-lock", "DaZedi", "approved.sha256",
                                      "sync-index.json"}));
}

TEST_F(SyncPassTest, TheIndexAndTheApprovedDigestAreReplacedNeverRewrittenInPlace) {
  const std::vector<MirrorFile> files = {{kMain, "executable", true}, {"a.bmd", "alpha"}};
  publish(files);
  ASSERT_TRUE(pass().error.ok());
  // Second names of both files keep what they held, whatever a pass writes to the first.
  writeTestFile(rootFile("approved.sha256"), "earlier");
  for (const char* name : {"sync-index.json", "approved.sha256"}) {
    ASSERT_EQ(::link(rootFile(name).c_str(), rootFile(std::string(name) + ".old").c_str()), 0);
  }
  const std::string index = readTestFile(rootFile("sync-index.json"));
  struct timespec times[2] = {{1000, 5}, {1000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, client("a.bmd").c_str(), times, 0), 0);

  ASSERT_TRUE(pass().error.ok());
  EXPECT_EQ(readTestFile(rootFile("approved.sha256")), sha256Hex("executable"));
  EXPECT_EQ(readTestFile(rootFile("approved.sha256.old")), "earlier");
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), encodeLocalIndex(indexOf(files)));
  EXPECT_EQ(readTestFile(rootFile("sync-index.json.old")), index);
  EXPECT_EQ(modeOf(rootFile("approved.sha256")), 0600);
  EXPECT_EQ(modeOf(rootFile("sync-index.json")), 0600);
  EXPECT_EQ(test::listFolder(root_),
            (std::vector<std::string>{".talmor-lock", "DaZedi", "approved.sha256",
                                      "approved.sha256.old", "sync-index.json",
                                      "sync-index.json.old"}));
}

// Temporary files as a killed pass leaves them, beside names that only look alike.
TEST_F(SyncPassTest, ACutOffPassesTemporariesGoAtTheNextPassAndNothingElse) {
  publish({{"Data/a.bmd", "alpha"}});
  ASSERT_TRUE(pass().error.ok());
  const std::vector<std::string> ours = {
      rootFile(".talmor-0123456789"), client(".talmor-1"), client("Data/.talmor-5550001112"),
      client("Data/Deep/er/.talmor-42")};
  const std::vector<std::string> others = {
      rootFile(".talmor-12a"),       rootFile("x.talmor-1"),      client(".talmor-"),
      client("Data/.talmor-1.bak"),  client("Data/.Talmor-1"),    client("Data/.talmor-77/f"),
      temp_.sub("outside/.talmor-9")};
  for (const std::string& path : ours) writeTestFile(path, "left behind");
  for (const std::string& path : others) writeTestFile(path, "not the pass's");
  // A link to a folder is never followed, whatever it leads to.
  ASSERT_EQ(::symlink(temp_.sub("outside").c_str(), client("Data/link").c_str()), 0);
  ASSERT_EQ(::symlink(rootFile("sync-index.json").c_str(), client(".talmor-8").c_str()), 0);

  // A pass that finds no sign of a cut-off one does not look for them.
  ASSERT_TRUE(pass().error.ok());
  for (const std::string& path : ours) EXPECT_TRUE(test::pathExists(path)) << path;

  // The marker a killed pass leaves behind.
  writeTestFile(rootFile(".talmor-pass"), "");
  ASSERT_TRUE(pass().error.ok());
  for (const std::string& path : ours) EXPECT_FALSE(test::pathExists(path)) << path;
  for (const std::string& path : others) EXPECT_EQ(readTestFile(path), "not the pass's") << path;
  struct stat link;
  EXPECT_EQ(::lstat(client(".talmor-8").c_str(), &link), 0);
  EXPECT_FALSE(test::pathExists(rootFile(".talmor-pass")));
  EXPECT_EQ(readTestFile(client("Data/a.bmd")), "alpha");
}

// The manifest may list names of the temporary files' form; the sweep after a cut-off pass
// leaves every one of them alone, a kept file's own content included.
TEST_F(SyncPassTest, TheSweepLeavesEveryPathTheManifestListsAlone) {
  const std::vector<MirrorFile> files = {{"Data/.talmor-123", "published", false, true},
                                         {"Data/Deep/.talmor-456", "listed"},
                                         {"Data/a.bmd", "alpha"}};
  publish(files);
  writeTestFile(client("Data/.talmor-123"), "the player's own");
  ASSERT_TRUE(pass().error.ok());
  writeTestFile(client("Data/Deep/.talmor-789"), "left behind");

  // The marker of a pass cut off, in the form every pass makes one.
  writeTestFile(rootFile(".talmor-pass-5551212"), "");
  SyncResult swept = pass();
  ASSERT_TRUE(swept.error.ok()) << swept.error.text();
  EXPECT_EQ(swept.count, 0);
  EXPECT_EQ(readTestFile(client("Data/.talmor-123")), "the player's own");
  EXPECT_EQ(readTestFile(client("Data/Deep/.talmor-456")), "listed");
  EXPECT_FALSE(test::pathExists(client("Data/Deep/.talmor-789")));
  EXPECT_FALSE(test::pathExists(rootFile(".talmor-pass-5551212")));
}

// A folder that takes no new files: the error names the file the pass was writing, not the
// temporary name the player never sees.
TEST_F(SyncPassTest, AReadOnlyFolderIsNamedByTheFileThePassWasWriting) {
  publish({{"Data/a.bmd", "alpha"}});
  ASSERT_TRUE(makeFolders(client("Data"), 0700).ok());
  ScopedTmpfs disk(client("Data"), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for the client folder: " << disk.refusal();
  writeTestFile(client("Data/a.bmd"), "older");
  ASSERT_TRUE(disk.readOnly());
  SyncResult result = pass();
  EXPECT_EQ(result.error.text(), "open " + client("Data/a.bmd") + ": Read-only file system");
  EXPECT_EQ(readTestFile(client("Data/a.bmd")), "older");
}

TEST_F(SyncPassTest, ADirectoryWhereAFileBelongsFailsAtTheRename) {
  publish({{"Data/a.bmd", "a"}, {"Data/dir.bmd", "file content"}});
  writeTestFile(client("Data/dir.bmd/inside"), "x");
  SyncResult result = pass();
  EXPECT_EQ(result.count, 1);
  EXPECT_TRUE(result.error.failed());
  // The system's own text: the temporary file could not be renamed over the directory.
  const std::string& text = result.error.text();
  EXPECT_EQ(text.rfind("rename " + client("Data/.talmor-"), 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(" " + client("Data/dir.bmd") + ": Is a directory")) << text;
  EXPECT_EQ(readTestFile(client("Data/dir.bmd/inside")), "x");
  EXPECT_EQ(test::listFolder(client("Data")), (std::vector<std::string>{"a.bmd", "dir.bmd"}));
  EXPECT_EQ(readLocalIndex(rootFile("sync-index.json")).count("data/a.bmd"), 1u);
}

TEST_F(SyncPassTest, AFailedDownloadKeepsTheSuccessesForTheNextPass) {
  std::vector<MirrorFile> files = numberedFiles(299);
  files.insert(files.begin(), {kMain, "new executable", true});
  files.push_back({"Data/lost.bmd", "not on the mirror"});
  publish(files);
  const std::string lostObject = mirrorFolder_ + "/client/o/" + sha256Hex("not on the mirror");
  ASSERT_EQ(::unlink(lostObject.c_str()), 0);
  writeTestFile(rootFile("approved.sha256"), "earlier");

  SyncResult failed = pass();
  EXPECT_EQ(failed.error.text(), "Сервер обновлений ответил 404");
  EXPECT_EQ(failed.count, 300);
  EXPECT_EQ(readTestFile(rootFile("approved.sha256")), "earlier");
  EXPECT_EQ(readLocalIndex(rootFile("sync-index.json")).size(), 300u);
  EXPECT_EQ(progressState().progressText().text, "Запуск игры");

  writeTestFile(lostObject, "not on the mirror");
  size_t before = objectRequests();
  SyncResult next = pass();
  ASSERT_TRUE(next.error.ok()) << next.error.text();
  EXPECT_EQ(next.count, 1);
  EXPECT_EQ(objectRequests(), before + 1);
  EXPECT_EQ(readTestFile(rootFile("approved.sha256")), sha256Hex("new executable"));
}

TEST_F(SyncPassTest, AFailureEarlyInTheListStopsHandingOut) {
  // A first pass leaves every worker a connection of its own in the pool, so that the failing
  // request is as quick as any other and not held up by its TLS handshake.
  publish(numberedFiles(50, "Data/Warm"));
  SyncResult warm = pass();
  ASSERT_TRUE(warm.error.ok()) << warm.error.text();
  std::vector<MirrorFile> files = numberedFiles(400);
  files.insert(files.begin(), {"Data/lost.bmd", "not on the mirror"});
  publish(files);
  ASSERT_EQ(::unlink((mirrorFolder_ + "/client/o/" + sha256Hex("not on the mirror")).c_str()), 0);
  const size_t before = objectRequests();
  SyncResult failed = pass();
  EXPECT_EQ(failed.error.text(), "Сервер обновлений ответил 404");
  // Only what the workers had taken before the error was recorded is fetched.
  EXPECT_LT(failed.count, 400);
  EXPECT_EQ(static_cast<size_t>(failed.count), objectRequests() - before - 1);
  EXPECT_EQ(readLocalIndex(rootFile("sync-index.json")).size(),
            static_cast<size_t>(failed.count) + 50);
}

TEST_F(SyncPassTest, ManyDownloadsReportEveryTwoHundred) {
  publish(numberedFiles(450));
  SyncResult result = pass();
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(result.count, 450);
  EXPECT_EQ(lines_, (std::vector<std::string>{"Загрузка обновления: 450 файлов, 0.0 МБ",
                                              "Загружено 200 из 450 файлов",
                                              "Загружено 400 из 450 файлов"}));
  EXPECT_LE(mirror_->connections().size(), 8u);
}

TEST_F(SyncPassTest, ProgressFollowsThePass) {
  publish(numberedFiles(250));
  std::vector<ProgressText> seen;
  SyncResult result = syncClient(root_, [&](const std::string&) {
    seen.push_back(progressState().progressText());
  });
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  ASSERT_EQ(seen.size(), 2u);
  // The first line comes before the transfer begins: checking stopped at the last hundred.
  EXPECT_EQ(seen[0].text, "Проверка файлов игры: 200 из 250");
  EXPECT_EQ(seen[0].percent, 80);
  // A worker reports after it has counted its file.
  EXPECT_EQ(seen[1].text.rfind("Загрузка: ", 0), 0u) << seen[1].text;
  EXPECT_NE(seen[1].text.find(", файлов 200 из 250"), std::string::npos) << seen[1].text;
  EXPECT_EQ(progressState().progressText().text, "Запуск игры");
}

// Hashing every file again, on several tasks ahead of the decisions: the counts still move in
// hundreds from the start, and the outcome is the one a check entry by entry gives.
TEST_F(SyncPassTest, ARehashShowsItsCountsAsItGoes) {
  std::vector<MirrorFile> files;
  for (int i = 0; i < 300; ++i) {
    std::string content(128 * 1024, static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    files.push_back({"Data/f" + std::to_string(i) + ".bmd", content});
  }
  publish(files);
  ASSERT_TRUE(pass().error.ok());
  ASSERT_EQ(::unlink(rootFile("sync-index.json").c_str()), 0);
  writeTestFile(client("Data/f150.bmd"), std::string(files[150].content.size(), 'x'), 0600);

  std::atomic<bool> done{false};
  std::set<std::string> seen;
  std::thread poll([&] {
    while (!done.load()) {
      seen.insert(progressState().progressText().text);
      std::this_thread::yield();
    }
  });
  SyncResult result = pass();
  done.store(true);
  poll.join();
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(result.count, 1);
  EXPECT_TRUE(seen.count("Проверка файлов игры: 100 из 300") +
                  seen.count("Проверка файлов игры: 200 из 300") >
              0);
  EXPECT_EQ(seen.count("Проверка файлов игры: 300 из 300"), 0u);
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), encodeLocalIndex(indexOf(files)));
}

TEST_F(SyncPassTest, ABrokenIndexIsTreatedAsEmptyAndRewritten) {
  const std::vector<MirrorFile> files = {{"a.bmd", "alpha"}, {"b/c.bmd", "gamma"}};
  for (const char* broken : {"{\"a.bmd\":{\"s\":5", "null"}) {
    SCOPED_TRACE(broken);
    publish(files);
    for (const MirrorFile& file : files) writeTestFile(client(file.path), file.content, 0600);
    writeTestFile(rootFile("sync-index.json"), broken);
    SyncResult result = pass();
    ASSERT_TRUE(result.error.ok()) << result.error.text();
    EXPECT_EQ(result.count, 0);
    EXPECT_EQ(objectRequests(), 0u);
    EXPECT_EQ(readTestFile(rootFile("sync-index.json")), encodeLocalIndex(indexOf(files)));
  }
}

TEST_F(SyncPassTest, AnIndexInAnotherFormIsRewrittenInItsOwn) {
  const std::vector<MirrorFile> files = {{"a.bmd", "alpha"}};
  publish(files);
  ASSERT_TRUE(pass().error.ok());
  const std::string canonical = readTestFile(rootFile("sync-index.json"));
  // The same entries, spaced out, with a member that is no entry.
  std::string spaced = canonical;
  spaced.insert(1, " \n ");
  spaced.insert(spaced.size() - 1, " , \"extra\" : 5 ");
  writeTestFile(rootFile("sync-index.json"), spaced);
  SyncResult result = pass();
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(objectRequests(), 1u);
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), canonical);
}

TEST_F(SyncPassTest, IndexEntriesOfOtherPathsStay) {
  publish({{"a.bmd", "alpha"}});
  const std::string old = "{\"gone.bmd\":{\"s\":1,\"m\":2,\"h\":\"" + std::string(64, 'c') + "\"}}";
  writeTestFile(rootFile("sync-index.json"), old);
  ASSERT_TRUE(pass().error.ok());
  LocalIndex index = readLocalIndex(rootFile("sync-index.json"));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("gone.bmd").Hash, std::string(64, 'c'));
}

// Two entries under one index key (paths that differ only in case): the second is decided
// against the index as the first left it, although the look-ahead read it before that.
TEST_F(SyncPassTest, EntriesOfOneKeyAreDecidedAgainstTheIndexAsTheEntryBeforeLeftIt) {
  const std::vector<MirrorFile> files = {{"Data/One.bmd", "same bytes"},
                                         {"data/one.bmd", "same bytes"}};
  publish(files);
  ASSERT_TRUE(pass().error.ok());
  struct timespec first[2] = {{1000, 0}, {1000, 0}};
  struct timespec second[2] = {{2000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, client(files[0].path).c_str(), first, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, client(files[1].path).c_str(), second, 0), 0);
  // As a pass that ended with the second entry leaves it.
  LocalIndex stored;
  stored.set("data/one.bmd", {10, 2000000000000, sha256Hex("same bytes")});
  writeLocalIndex(rootFile("sync-index.json"), stored);
  const size_t requests = objectRequests();

  // The first entry is hashed and recorded; then the index no longer confirms the second,
  // which is hashed and recorded in its turn.
  SyncResult result = pass();
  ASSERT_TRUE(result.error.ok()) << result.error.text();
  EXPECT_EQ(result.count, 0);
  EXPECT_EQ(objectRequests(), requests);
  EXPECT_EQ(readLocalIndex(rootFile("sync-index.json")).at("data/one.bmd").MTime, 2000000000000);
}

// The pass keeps its tables in the game folder: the system's temporary folder may be missing,
// take no files or be full.
TEST_F(SyncPassTest, APassNeedsNothingButItsOwnFolder) {
  const std::vector<MirrorFile> files = {{"a.bmd", "alpha"}, {"Data/b.bmd", "beta"}};
  publish(files);
  const std::string full = temp_.sub("full-temporary-folder");
  ASSERT_TRUE(makeFolders(full, 0700).ok());
  // Mounted in a namespace of this test's own, so the game folder is left out of it.
  ScopedTmpfs tiny(full, "64k");
  if (tiny.mounted()) writeTestFile(full + "/filler", std::string(64 * 1024, 'x'));
  struct Case {
    const char* name;
    std::string folder;
  };
  std::vector<Case> cases = {{"missing", temp_.sub("no-temporary-folder")},
                             // /proc takes no new files, not even from root.
                             {"taking no files", "/proc"}};
  if (tiny.mounted()) cases.push_back({"full", full});
  for (const Case& c : cases) {
    test::ScopedEnv tmp("TMPDIR", c.folder.c_str());
    std::filesystem::remove_all(root_ + "/DaZedi");
    std::filesystem::remove(rootFile("sync-index.json"));
    SyncResult result = pass();
    ASSERT_TRUE(result.error.ok()) << c.name << ": " << result.error.text();
    EXPECT_EQ(result.count, 2) << c.name;
    EXPECT_EQ(readTestFile(client("Data/b.bmd")), "beta") << c.name;
    EXPECT_EQ(readLocalIndex(rootFile("sync-index.json")), indexOf(files)) << c.name;
    EXPECT_EQ(temporariesBelow(root_), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(SyncPassTest, AFullDiskFailsClearlyKeepsTheOldFileAndTheNextPassCompletes) {
  ScopedTmpfs disk(root_, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs for the game folder: " << disk.refusal();
  std::string large(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  const std::vector<MirrorFile> files = {{"Data/a.bmd", "alpha"}, {"Data/large.pak", large}};
  publish(files);
  writeTestFile(client("Data/large.pak"), "the old content");
  ASSERT_TRUE(pass().error.failed());  // the first pass records nothing of large.pak
  const std::string index = readTestFile(rootFile("sync-index.json"));

  SyncResult full = pass();
  // The file the pass was writing, not the temporary name the player never sees.
  EXPECT_EQ(full.error.text(), "write " + client("Data/large.pak") + ": No space left on device");
  EXPECT_EQ(readTestFile(client("Data/large.pak")), "the old content");
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), index);
  EXPECT_EQ(temporariesBelow(root_), std::vector<std::string>{});

  ASSERT_TRUE(disk.resize("16m"));
  SyncResult roomy = pass();
  ASSERT_TRUE(roomy.error.ok()) << roomy.error.text();
  EXPECT_EQ(roomy.count, 1);
  EXPECT_EQ(readTestFile(client("Data/large.pak")), large);
  EXPECT_EQ(readTestFile(rootFile("sync-index.json")), encodeLocalIndex(indexOf(files)));
  EXPECT_EQ(temporariesBelow(root_), std::vector<std::string>{});
}

TEST_F(SyncPassTest, AFailedManifestTouchesNothing) {
  publish({{"a.bmd", "alpha"}});
  ASSERT_EQ(::unlink((mirrorFolder_ + "/client/manifest-macos.json").c_str()), 0);
  SyncResult result = pass();
  EXPECT_EQ(result.count, 0);
  EXPECT_EQ(result.error.text(), "Сервер обновлений ответил 404");
  EXPECT_FALSE(test::pathExists(rootFile("sync-index.json")));
  EXPECT_FALSE(test::pathExists(root_ + "/DaZedi"));
  EXPECT_EQ(progressState().progressText().text, "Запуск игры");
}

}  // namespace
}  // namespace talmor
