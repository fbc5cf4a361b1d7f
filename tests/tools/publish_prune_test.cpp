// talmor-publish prune on a mirror root that talmor-publish filled: what no manifest names and
// no ready.json announces goes once it has been so for the given time, and nothing else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/published_client.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

test::LauncherRun publish(const std::vector<std::string>& args) {
  return test::runProgram(TALMOR_PUBLISH_PATH, args);
}

// Every file below `folder` gets a modification time `days` days ago.
void ageAll(const std::string& folder, int days) {
  // For 4 days this is now minus 345600 seconds.
  const timespec past{::time(nullptr) - days * 86400, 0};
  // The first element is the access time, the second the modification time.
  const timespec times[2] = {past, past};
  // Subfolders get the old time too, but `folder` itself does not. This includes the manifest and
  // ready.json, whose own age matters to prune.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), times, 0), 0);
  }
}

class PublishPruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is published twice with different content in a.bmd. The second manifest names the
    // object of "two", so the object of "one" stays in the mirror with nothing naming it.
    test::writeStartableClient(client_);
    test::writeTestFile(client_ + "/Data/a.bmd", "one");
    ASSERT_EQ(publish({"client", client_, root_}).exitStatus, 0);
    test::writeLauncherBundle(dir_.sub("Talmor.app"), 5);
    ASSERT_EQ(publish({"update", dir_.sub("Talmor.app"), root_}).exitStatus, 0);
    test::writeTestFile(client_ + "/Data/a.bmd", "two");
    ASSERT_EQ(publish({"client", client_, root_}).exitStatus, 0);
    // A side file of the object no longer named, one whose object is gone, and what is not ours.
    test::writeTestFile(object("one") + ".blocks", "side");
    test::writeTestFile(object("gone") + ".blocks", "stray");
    test::writeTestFile(root_ + "/client/o/README", "kept");
    test::writeTestFile(root_ + "/updates/Talmor-old.zip", "old package");
  }
  // Objects are named by the SHA-256 of their content, so a test can find one from the text it
  // wrote. The path is returned whether or not the file exists.
  std::string object(const std::string& content) const {
    return root_ + "/client/o/" + sha256Hex(content);
  }
  Names objects() const { return test::listFolder(root_ + "/client/o"); }
  test::LauncherRun prune(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"prune", root_};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }

  // Must stay above the two paths: members are initialised in the order of declaration, and both
  // are built from it.
  test::ScopedTempDir dir_;
  std::string client_ = dir_.sub("client");
  std::string root_ = dir_.sub("mirror");
};

TEST_F(PublishPruneTest, RemovesWhatNothingNamesOnceItHasBeenSoLongEnough) {
  const Names before = objects();
  ASSERT_EQ(before.size(), 9u);  // five named objects, the old one, two side files, README

  // Just published: launchers that read the previous manifest may still fetch its objects.
  test::LauncherRun run = prune();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out,
            "Список файлов заменён меньше 3d назад: объекты, которых в нём нет, ещё нужны "
            "лаунчерам, что читали прежний, они не тронуты\n"
            "Итог: удалено файлов 0, байт 0\n");
  EXPECT_EQ(objects(), before);

  // The default limit is 3d, as the message above shows, so four days puts everything past it.
  ageAll(root_, 4);
  const std::vector<std::string> expected = {
      "client/o/" + sha256Hex("gone") + ".blocks (5 байт)",
      "client/o/" + sha256Hex("one") + " (3 байт)",
      "client/o/" + sha256Hex("one") + ".blocks (4 байт)", "updates/Talmor-old.zip (11 байт)"};
  std::vector<std::string> ordered = expected;
  // Prune lists objects by name, and the order of digests does not follow from the contents, so
  // the first three lines are sorted here. An object still comes before its own side file, because
  // the space after the digest sorts before the dot of ".blocks". The package line stays last.
  std::sort(ordered.begin(), ordered.begin() + 3);
  std::string listed;
  for (const std::string& line : ordered) listed += "Будет удалён " + line + "\n";
  run = prune({"--dry-run"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // 23 bytes are 5 for "stray", 3 for "one", 4 for "side" and 11 for "old package".
  EXPECT_EQ(run.out, listed + "Итог (--dry-run, ничего не удалено): будет удалено файлов 4, "
                              "байт 23\n");
  EXPECT_EQ(objects(), before);

  run = prune();
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::string removed;
  for (const std::string& line : ordered) removed += "Удалён " + line + "\n";
  EXPECT_EQ(run.out, removed + "Итог: удалено файлов 4, байт 23\n");
  // Three of the four removed files were in this folder: 9 - 3 leaves the five named objects and
  // README.
  EXPECT_EQ(objects().size(), 6u);
  EXPECT_FALSE(test::pathExists(object("one")));
  EXPECT_TRUE(test::pathExists(object("two")));
  EXPECT_TRUE(test::pathExists(root_ + "/client/o/README"));
  EXPECT_EQ(test::listFolder(root_ + "/updates"), (Names{"Talmor-macOS.zip", "ready.json"}));

  // A publish names an object again that was about to go: its time starts anew.
  ageAll(root_, 4);
  // Publishing "one" and then "two" names the old object and drops it again. The object of "one"
  // was removed above, so the first of these publishes has to write it anew.
  test::writeTestFile(client_ + "/Data/a.bmd", "one");
  ASSERT_EQ(publish({"client", client_, root_}).exitStatus, 0);
  test::writeTestFile(client_ + "/Data/a.bmd", "two");
  ASSERT_EQ(publish({"client", client_, root_}).exitStatus, 0);
  run = prune({"--older-than", "1d"});
  // The capital letter matters: the summary line has "удалено" in lower case and must not match.
  EXPECT_EQ(run.out.find("Удалён"), std::string::npos) << run.out;
  // --older-than 0 takes it at once.
  run = prune({"--older-than", "0"});
  // With the limit at 0 only the dropped object goes. README and the named objects are kept
  // whatever the limit.
  EXPECT_EQ(run.out, "Удалён client/o/" + sha256Hex("one") + " (3 байт)\nИтог: удалено файлов 1, "
                     "байт 3\n");
}

TEST_F(PublishPruneTest, RemovesNothingWhereItCannotTellWhatIsNamed) {
  // The leftovers are past the default limit here, so their own age is not what keeps them.
  ageAll(root_, 4);
  const Names before = objects();
  // Both files are cut-off JSON. The first lies beside the real manifest under another name: prune
  // has to read it too, since a client can be published with --manifest-name.
  test::writeTestFile(root_ + "/client/other.json", "{\"files\":");
  test::writeTestFile(root_ + "/updates/ready.json", "{\"version\":");
  test::LauncherRun run = prune();
  EXPECT_EQ(run.exitStatus, 1);
  // Position 0 means the output starts with this message. The one about ready.json follows on a
  // new line, so a single run reports both problems.
  EXPECT_EQ(run.err.find("client/other.json не читается как список файлов ("), 0u) << run.err;
  EXPECT_NE(run.err.find("\nupdates/ready.json не читается (Неверный ready.json): неизвестно, "
                         "какой пакет он объявляет, пакеты не тронуты\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(objects(), before);
  EXPECT_TRUE(test::pathExists(root_ + "/updates/Talmor-old.zip"));

  // Wrong arguments give status 2 and the usage text, unlike the status 1 above for a mirror that
  // cannot be read. The cases are a missing root, an unknown unit, a unit without a number, a
  // number of days that is too large and an unknown option. The first list spells out its type
  // because the loop deduces the element type from it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"prune"}, {"prune", root_, "--older-than", "3w"},
        {"prune", root_, "--older-than", "d"}, {"prune", root_, "--older-than", "36501d"},
        {"prune", root_, "--force"}}) {
    run = publish(args);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_TRUE(run.err.starts_with("Использование: talmor-publish prune ")) << run.err;
  }
}

}  // namespace
}  // namespace talmor
