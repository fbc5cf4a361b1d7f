/*
 * Checks the steps that turn a client folder into a launch command or into a text the player
 * reads. The fixture starts from a state that passes everything: a complete arm64 client, its
 * approved digest, and macOS 26. A test then damages one part and compares the text from
 * localClient(), which shows both the wording and which check comes first when several things are
 * wrong. checkArch() and gameCommand() are also called directly, since they have texts and rules
 * of their own.
 */
#include "client/local_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "client/check_arch.h"
#include "client/client_folder.h"
#include "client/game_command.h"
#include "core/digest.h"
#include "core/settings.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

const std::string kFixtures = TALMOR_MACHO_FIXTURES;
// One text covers a missing, unreadable or different digest as well as an executable that cannot
// be read.
const std::string kNotApproved = "Клиент не подтверждён или изменён. Запуск отменён.";
const std::string kNeedsArm = "Требуется Mac с процессором Apple (M1 и новее)";

// A game folder holding a complete client approved by the last synchronisation, on macOS 26.
class LocalClientTest : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the client is already installed and approved and
  // the fake platform is in force.
  LocalClientTest() {
    platform_.productVersion = "26.0";
    Settings changed = settings();
    changed.serverIP = "127.0.0.9";
    settings_.emplace(changed);
  }

  std::string root() const { return temp_.path(); }
  std::string clientFolder() const { return client_.clientFolder(); }
  std::string executable() const { return client_.executable(); }
  std::string inClient(const std::string& relative) const { return client_.inClient(relative); }
  void remove(const std::string& relative) const { client_.remove(relative); }
  // Also approves the new file. A test that wants an unapproved executable must change the file or
  // the digest after this call.
  void installExecutable(const std::string& fixture) { client_.installExecutable(fixture); }
  void approve(const std::string& text) { client_.approve(text); }

  // Runs the whole check again on what is on disk now. A success gives an empty text.
  std::string failure() { return localClient(root()).error().text(); }

  // temp_ comes first because client_ writes into it, and platform_ comes before the object that
  // refers to it. settings_ is optional because its value is only put together in the
  // constructor's body.
  test::ScopedTempDir temp_;
  test::ClientFolder client_{temp_.path()};
  test::FakePlatform platform_;
  ScopedPlatform activePlatform_{platform_};
  std::optional<ScopedSettings> settings_;
};

TEST_F(LocalClientTest, CompleteClientGivesTheLaunchCommand) {
  Result<Command> command = localClient(root());
  ASSERT_TRUE(command.ok()) << command.error().text();
  Command expected;
  expected.program = executable();
  // The program appears twice because args[0] is the program's own name by convention. The address
  // after /u is the serverIP set by the fixture.
  expected.args = {executable(), "connect", "/u127.0.0.9", "/p44406"};
  expected.workingFolder = clientFolder();
  EXPECT_EQ(command.value(), expected);
}

TEST_F(LocalClientTest, ApprovedDigestIsComparedTrimmed) {
  const std::string digest = sum(executable()).digest;
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // White space is dropped at both ends and the rest must match exactly, including letter case.
  // Two digests with a space between them stay different because the space is not at an end. The
  // 70000 spaces would trim down to the right digest, so that refusal rests on the file's length.
  const struct {
    std::string content;
    bool accepted;
  } cases[] = {
      {digest, true},
      {digest + "\n", true},
      {"  " + digest + "  ", true},
      {"\r\n\t" + digest + "\r\n", true},
      {upper, false},
      {digest.substr(1), false},
      {digest + "0", false},
      {digest + " " + digest, false},
      {"", false},
      {std::string(70000, ' ') + digest, false},  // not a digest file: never read in full
      {sha256Hex("another client") + "\n", false},
  };
  for (const auto& c : cases) {
    approve(c.content);
    Result<Command> command = localClient(root());
    // Cuts the content to 80 characters so that the long case does not flood the message.
    EXPECT_EQ(command.ok(), c.accepted) << "[" << c.content.substr(0, 80) << "]";
    if (!c.accepted) EXPECT_EQ(command.error().text(), kNotApproved);
  }
}

TEST_F(LocalClientTest, UnapprovedClientsAreRefused) {
  std::filesystem::remove(temp_.sub("approved.sha256"));
  EXPECT_EQ(failure(), kNotApproved);

  // A folder under the digest's name exists but has no content to read, and must count as no
  // approval. It is removed again so that approve() can write a file there.
  std::filesystem::create_directory(temp_.sub("approved.sha256"));
  EXPECT_EQ(failure(), kNotApproved);
  std::filesystem::remove(temp_.sub("approved.sha256"));

  // Changed after its approval.
  approve(sum(executable()).digest);
  // Keeps mode 0755, so the changed content is what gets refused and not a lost execute
  // permission.
  test::writeTestFile(executable(), "changed", 0755);
  EXPECT_EQ(failure(), kNotApproved);

  // Root can read a file of mode 0, so this part is for other users. The reinstall puts back an
  // approved executable, leaving its mode as the one thing wrong.
  if (::geteuid() != 0) {
    installExecutable("main-arm64");
    ::chmod(executable().c_str(), 0);
    EXPECT_EQ(failure(), kNotApproved);
  }
}

TEST_F(LocalClientTest, MissingExecutableComesFirst) {
  const std::string expected =
      "Нужен комплект DaZedi для macOS с Data и fonts в " + root() + "/DaZedi";
  std::filesystem::remove(executable());
  EXPECT_EQ(failure(), expected);
  // Now the executable and its approval are both gone, and the text must still ask for the client
  // files.
  std::filesystem::remove(temp_.sub("approved.sha256"));
  EXPECT_EQ(failure(), expected);
  ::symlink("nowhere", executable().c_str());  // a link that leads nowhere is missing too
  EXPECT_EQ(failure(), expected);
}

TEST_F(LocalClientTest, MachineChecksInOrder) {
  const std::string oldSystem =
      "Нужна macOS 26 или новее (сейчас 15.6.1). Обновите систему в Настройках.";
  // The part before the first dot is read as a whole signed number and compared with 26: "15.6.1"
  // gives 15 and "-3.1" gives -3, both refused, while "026.1" gives 26 and passes. "15a" and " 15"
  // are not numbers in this sense and 99999999999999999999 overflows, so they count as unreadable.
  const struct {
    const char* executable;  // a fixture, or text written as the executable
    std::optional<std::string> version;
    std::string failure;  // empty: accepted
  } cases[] = {
      {"main-universal", "26.0", "Некорректный файл клиента"},
      {"#!/bin/sh\n", "26.0", "Некорректный файл клиента"},
      {"object-i386.o", "26.0", kNeedsArm},
      {"main-x86_64", "26.0", kNeedsArm},
      {"main-x86_64", "15.6.1", kNeedsArm},  // the CPU comes before the version
      {"main-arm64", "15.6.1", oldSystem},
      {"main-arm64", "25", "Нужна macOS 26 или новее (сейчас 25). Обновите систему в Настройках."},
      {"main-arm64", "-3.1",
       "Нужна macOS 26 или новее (сейчас -3.1). Обновите систему в Настройках."},
      {"main-arm64", "26.0", ""},
      {"main-arm64", "26", ""},
      {"main-arm64", "27", ""},
      {"main-arm64", "026.1", ""},
      {"main-arm64", "+27.0", ""},
      {"main-arm64", "garbage", ""},  // unreadable versions let the game start
      {"main-arm64", "15a.1", ""},
      {"main-arm64", " 15.1", ""},
      {"main-arm64", "", ""},
      {"main-arm64", "99999999999999999999.0", ""},
      {"main-arm64", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Text that names no fixture becomes the file's content. It is approved as well, so the
    // refusal comes from the machine check and not from the digest.
    if (std::filesystem::exists(kFixtures + "/" + c.executable)) {
      installExecutable(c.executable);
    } else {
      test::writeTestFile(executable(), c.executable, 0755);
      approve(sum(executable()).digest);
    }
    platform_.productVersion = c.version;
    EXPECT_EQ(checkArch(executable()).text(), c.failure)
        << c.executable << " on " << c.version.value_or("<none>");
    // The same text through localClient() shows that the machine check's words reach the player
    // unchanged, and that accepted cases pass the remaining checks too.
    EXPECT_EQ(localClient(root()).error().text(), c.failure)
        << c.executable << " on " << c.version.value_or("<none>");
  }
}

TEST_F(LocalClientTest, GameDataPatterns) {
  // Dot-names match, any kind of entry counts, and the match is case-sensitive.
  remove("Data/World1/Terrain.att");
  test::writeTestFile(inClient("Data/World1/.hidden"), "");
  remove("Data/Local/Eng/Text.bmd");
  // The name alone decides: a folder called folder.bmd satisfies *.bmd, just as the dangling .ttf
  // link below satisfies *.ttf.
  std::filesystem::create_directories(inClient("Data/Local/Eng/folder.bmd"));
  remove("fonts/Main.ttf");
  ::symlink("nowhere", inClient("fonts/.ttf").c_str());
  EXPECT_TRUE(localClient(root()).ok()) << failure();

  remove("fonts/.ttf");
  test::writeTestFile(inClient("fonts/A.TTF"), "font");
  EXPECT_EQ(failure(), "Не хватает игровых данных: fonts/*.ttf");

  // The patterns are broken in reverse order of checking. Fonts are still missing here, yet the
  // text names World1, and after the next removal it names Eng with all three missing.
  remove("Data/World1/.hidden");
  EXPECT_EQ(failure(), "Не хватает игровых данных: Data/World1/*");

  remove("Data/Local/Eng");
  EXPECT_EQ(failure(), "Не хватает игровых данных: Data/Local/Eng/*.bmd");
}

TEST_F(LocalClientTest, GameCommandChecksItsOwnInput) {
  // The name is compared without regard to case, and no file called MAIN is created. The working
  // folder stays empty here; localClient() returns a command that has it filled in.
  Result<Command> upper = gameCommand(clientFolder() + "/MAIN");
  ASSERT_TRUE(upper.ok()) << upper.error().text();
  EXPECT_EQ(upper.value().args.size(), 4u);
  EXPECT_EQ(upper.value().workingFolder, "");

  // The last name starts with a Cyrillic letter that looks like the Latin M, so a comparison by
  // looks would miss it.
  for (const char* name : {"Main.exe", "Mainx", "main.app", "Мain"}) {
    EXPECT_EQ(gameCommand(clientFolder() + "/" + name).error().text(),
              "Несовместимый клиент. Требуется DaZedi для macOS")
        << name;
  }

  remove("fonts/Main.ttf");
  EXPECT_EQ(gameCommand(executable()).error().text(),
            "Неполный клиент: отсутствует содержимое fonts");
  // Fonts are still missing, so this also shows that Data is checked first. The empty folder made
  // next shows that existing is not enough: it needs content.
  remove("Data");
  std::filesystem::create_directory(inClient("Data"));
  EXPECT_EQ(gameCommand(executable()).error().text(),
            "Неполный клиент: отсутствует содержимое Data");
}

}  // namespace
}  // namespace talmor
