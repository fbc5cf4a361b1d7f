/*
 * Runs the publishing tool's client command on folders built for each test and compares its
 * output, its exit status and the mirror it leaves. One test follows a successful publish:
 * contents stored once under their digest, a manifest that maps paths to them, and a second run
 * that repairs only what is damaged. A table of refusals covers client folders that launchers
 * could not write or start, and each must leave no mirror behind. The remaining tests cover
 * folders nested in each other and an unknown command.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/digest.h"
#include "support/launcher_run.h"
#include "support/published_client.h"
#include "support/test_zip.h"
#include "support/temp_dir.h"

namespace talmor {
namespace {

using test::listFolder;
using test::readTestFile;
using test::runProgram;
using test::ScopedTempDir;
using test::writeTestFile;

// Relative to the client folder. The table of refusals uses it to remove or replace the
// executable.
constexpr char kMain[] = "Main.app/Contents/MacOS/Main";

// Puts "client" in front, so callers pass only what follows the subcommand.
test::LauncherRun publish(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"client"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(TALMOR_PUBLISH_PATH, all);
}

// An object that was replaced by a new file shows another inode, while one left alone keeps its
// own. A missing file gives 0.
ino_t inodeOf(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// Builds one file's record exactly as the manifest spells it, since the test compares the text and
// not parsed JSON. `flags` is inserted as it stands, so it must begin with a comma, as in
// ,"keep":true.
std::string entry(const std::string& path, const std::string& content,
                  const std::string& flags = "") {
  return "{\"p\":\"" + path + "\",\"s\":" + std::to_string(content.size()) + ",\"h\":\"" +
         sha256Hex(content) + "\"" + flags + "}";
}

TEST(PublishClientTest, WritesEveryContentOnceAndTheManifestInPathOrder) {
  ScopedTempDir dir;
  const std::string client = dir.sub("client");
  const std::string root = dir.sub("mirror");
  const std::string out = root + "/client";
  const std::string m = "Main.app/Contents/MacOS/";
  const std::string exe = readTestFile(test::arm64Fixture());
  writeTestFile(client + "/" + m + "Main", exe, 0755);
  // These two files have the same content under different paths and must share one object.
  writeTestFile(client + "/" + m + "Data/Local/Eng/x.bmd", "same");
  writeTestFile(client + "/" + m + "Data/World1/copy.bmd", "same");
  writeTestFile(client + "/" + m + "fonts/a.ttf", "font");
  writeTestFile(client + "/config.ini", "cfg", 0600);
  // The target is relative to the folder of the link, so Data/link.bmd leads to fonts/a.ttf beside
  // Data. The manifest must list the link as a file with the content of its target.
  ASSERT_EQ(::symlink("../fonts/a.ttf", (client + "/" + m + "Data/link.bmd").c_str()), 0);

  test::LauncherRun run = publish({client, root, "--keep", "config.ini", "--version", "7"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // Six files are the executable, two with "same", the font, the link to it and config.ini. Four
  // objects are the distinct contents: the executable, "same", "font" and "cfg".
  EXPECT_EQ(run.out, "Опубликовано в " + out +
                         ": файлов 6, объектов 4 (записано 4), "
                         "список файлов manifest-macos.json\n");
  // Paths are ordered by byte value, so capitals come before small letters: Data/World1 before
  // Data/link.bmd, Main before fonts, and Main.app before config.ini.
  EXPECT_EQ(readTestFile(out + "/manifest-macos.json"),
            "{\"version\":7,\"files\":[" + entry(m + "Data/Local/Eng/x.bmd", "same") + "," +
                entry(m + "Data/World1/copy.bmd", "same") + "," +
                entry(m + "Data/link.bmd", "font") + "," + entry(m + "Main", exe, ",\"x\":true") +
                "," + entry(m + "fonts/a.ttf", "font") + "," +
                entry("config.ini", "cfg", ",\"keep\":true") + "]}");
  std::vector<std::string> objects;
  for (const std::string& content : {std::string("same"), std::string("font"), exe,
                                     std::string("cfg")}) {
    objects.push_back(sha256Hex(content));
    EXPECT_EQ(readTestFile(out + "/o/" + sha256Hex(content)), content);
  }
  // The folder listing is ordered by name, and the order of the digests does not follow from the
  // contents.
  std::sort(objects.begin(), objects.end());
  EXPECT_EQ(listFolder(out + "/o"), objects);
  // The exact listings also show that no temporary file is left behind.
  EXPECT_EQ(listFolder(out), (std::vector<std::string>{"manifest-macos.json", "o"}));
  EXPECT_EQ(listFolder(root), std::vector<std::string>{"client"});

  // Again: objects already right are left alone; a damaged one is replaced.
  const std::string fontObject = out + "/o/" + sha256Hex("font");
  const ino_t exeInode = inodeOf(out + "/o/" + sha256Hex(exe));
  // The damage keeps the length at 4 bytes, so comparing sizes would not reveal it: the tool has
  // to look at the content.
  writeTestFile(fontObject, "FONT");
  run = publish({client, root, "--keep", "config.ini", "--manifest-name", "other.json"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // Only the damaged font object is written. The count of objects stays 4, because it covers all
  // that the manifest names.
  EXPECT_EQ(run.out, "Опубликовано в " + out +
                         ": файлов 6, объектов 4 (записано 1), список файлов other.json\n");
  EXPECT_EQ(readTestFile(fontObject), "font");
  // The same inode shows that the object was not written again and renamed over the old one.
  EXPECT_EQ(inodeOf(out + "/o/" + sha256Hex(exe)), exeInode);
  EXPECT_EQ(listFolder(out + "/o"), objects);
  EXPECT_TRUE(test::pathExists(out + "/other.json"));
}

// One client folder the tool must refuse. `setUp` gets a path where nothing exists yet and builds
// the folder itself, or leaves it missing. For status 2 `err` is not compared, only the start of
// the usage text.
struct Refusal {
  const char* name;
  std::function<void(const std::string& client)> setUp;
  std::vector<std::string> extraArgs;
  int exitStatus;
  std::string err;  // with "<client>" standing for the client folder
};

// Many cases hold no startable client, yet expect the message about a path or a file. Those checks
// therefore have to come before the one that asks whether the launcher could start the client.
TEST(PublishClientTest, RefusesWhatTheLauncherCouldNotTake) {
  // One ordinary file, so that a case is not refused for an empty folder instead of its own
  // reason.
  auto someFile = [](const std::string& client) { writeTestFile(client + "/a.bmd", "a"); };
  const Refusal cases[] = {
      {"empty client folder", [](const std::string& client) { ::mkdir(client.c_str(), 0700); },
       {}, 1, "В папке клиента нет ни одного файла\n"},
      {"missing client folder", [](const std::string&) {}, {}, 1,
       "Папка клиента <client> не читается: No such file or directory\n"},
      {"kept path not in the folder", someFile, {"--keep", "b.bmd"}, 1,
       "Файла b.bmd из --keep нет в папке клиента\n"},
      {"link to a folder",
       [&](const std::string& client) {
         // The link points to the folder it lies in, so following it would descend without end.
         someFile(client);
         ::symlink(".", (client + "/loop").c_str());
       },
       {}, 1, "Ссылка loop ведёт на папку: в списке файлов её не передать\n"},
      {"broken link",
       [&](const std::string& client) {
         someFile(client);
         ::symlink("nowhere", (client + "/gone").c_str());
       },
       {}, 1, "Ссылка gone никуда не ведёт\n"},
      {"pipe",
       [&](const std::string& client) {
         // Opening a pipe for reading waits for a writer, so its type has to be recognised before
         // it is opened as a file.
         someFile(client);
         ::mkfifo((client + "/pipe").c_str(), 0600);
       },
       {}, 1, "Файл pipe не обычный файл: в списке файлов его не передать\n"},
      {"unsafe name", [](const std::string& client) { writeTestFile(client + "/bad.", "x"); },
       {}, 1, "Путь bad. лаунчер не примет: переименуй файл\n"},
      {"name that is not UTF-8",
       [](const std::string& client) { writeTestFile(client + "/Data/bad\xff.bmd", "x"); }, {},
       1,
       "Имя Data/bad\\xff.bmd не в кодировке UTF-8: лаунчер получил бы файл под другим "
       "именем, переименуй его\n"},
      {"file above 8 GiB",
       [&](const std::string& client) {
         someFile(client);
         writeTestFile(client + "/big.bin", "");
         // Extends the file without writing data, so it takes almost no disk space. The size is 8
         // * 2^30 + 1, one byte over the limit.
         ASSERT_EQ(::truncate((client + "/big.bin").c_str(), 8589934593), 0);
       },
       {}, 1,
       "Файл big.bin занимает 8589934593 байт, а лаунчер примет не больше 8589934592 "
       "(8 ГиБ)\n"},
      {"names that differ only in case",
       [&](const std::string& client) {
         // Needs a file system that tells the two names apart, otherwise the second write would
         // replace the first file.
         writeTestFile(client + "/Data/A.bmd", "1");
         writeTestFile(client + "/Data/a.bmd", "2");
       },
       {}, 1,
       "Пути Data/A.bmd и Data/a.bmd различаются только регистром букв: на Mac это один файл, "
       "переименуй один из них\n"},
      {"a file named like another's folder in another case",
       [&](const std::string& client) {
         // The clash is between a file and a folder that exists only as part of another file's
         // path, so comparing whole file paths would miss it.
         writeTestFile(client + "/Data/x.bmd", "1");
         writeTestFile(client + "/data", "2");
       },
       {}, 1,
       "Файл data и папка файла Data/x.bmd различаются только регистром букв: на Mac это одно "
       "имя, переименуй одно из них\n"},
      {"names that differ only in Unicode normalisation",
       [&](const std::string& client) {
         // The first name has é as one code point, the second as e followed by a combining accent.
         // They look the same but differ in bytes. The message names the second one first, because
         // the byte of "e" sorts before the first byte of the composed letter.
         writeTestFile(client + "/Data/caf\u00e9.bmd", "1");
         writeTestFile(client + "/Data/cafe\u0301.bmd", "2");
       },
       {}, 1,
       "Пути Data/cafe\u0301.bmd и Data/caf\u00e9.bmd различаются только нормализацией "
       "Юникода (составные и разложенные буквы, NFC и NFD): на Mac это один файл, переименуй "
       "один из них\n"},
      {"a folder named like another's folder in the other normalisation",
       [&](const std::string& client) {
         // The names differ in the case of the first letter as well as in the form of the accent,
         // so the clash is found only if both differences are ignored together.
         writeTestFile(client + "/Caf\u00e9", "1");
         writeTestFile(client + "/cafe\u0301/a.bmd", "2");
       },
       {}, 1,
       "Файл Caf\u00e9 и папка файла cafe\u0301/a.bmd различаются только нормализацией "
       "Юникода (составные и разложенные буквы, NFC и NFD): на Mac это одно имя, переименуй "
       "одно из них\n"},
      // What a launcher could not start, with the launcher's own reason.
      {"no Main",
       [&](const std::string& client) {
         test::writeStartableClient(client);
         ::unlink((client + "/" + kMain).c_str());
       },
       {}, 1, "Лаунчер не запустит клиент: Нужен комплект DaZedi для macOS с Data и fonts в "
              "<client>\n"},
      {"a Main that is no Mach-O file",
       [&](const std::string& client) {
         // The cases from here on start from a client that would be accepted and spoil one thing,
         // so the message can come only from that.
         test::writeStartableClient(client);
         // The execute bit stays set, so the refusal is about the content and not the mode.
         writeTestFile(client + "/" + kMain, "#!/bin/sh\n", 0755);
       },
       {}, 1, "Лаунчер не запустит клиент: Некорректный файл клиента\n"},
      {"an x86_64 Main",
       [&](const std::string& client) {
         test::writeStartableClient(client);
         // A real Mach-O file for the other processor: it passes as a client file and fails on the
         // architecture.
         writeTestFile(client + "/" + kMain, readTestFile(TALMOR_MACHO_FIXTURES "/main-x86_64"),
                       0755);
       },
       {}, 1, "Лаунчер не запустит клиент: Требуется Mac с процессором Apple (M1 и новее)\n"},
      {"a Main without an execute bit",
       [&](const std::string& client) {
         // Modes reach the launcher through the "x" flag of the manifest, so a missing bit here
         // would be missing on every Mac that installs the client.
         test::writeStartableClient(client);
         ::chmod((client + "/" + kMain).c_str(), 0644);
       },
       {}, 1,
       "Main.app/Contents/MacOS/Main без права на запуск (chmod +x): лаунчеры запишут его без "
       "этого права, и игра не запустится\n"},
      {"Data at the top instead of beside Main",
       [&](const std::string& client) {
         // The files are all still in the client, only in the wrong place. The game data must lie
         // beside the executable.
         test::writeStartableClient(client);
         std::filesystem::rename(client + "/Main.app/Contents/MacOS/Data", client + "/Data");
       },
       {}, 1, "Лаунчер не запустит клиент: Не хватает игровых данных: Data/Local/Eng/*.bmd\n"},
      {"fonts at the top instead of beside Main",
       [&](const std::string& client) {
         test::writeStartableClient(client);
         std::filesystem::rename(client + "/Main.app/Contents/MacOS/fonts", client + "/fonts");
       },
       {}, 1, "Лаунчер не запустит клиент: Не хватает игровых данных: fonts/*.ttf\n"},
      {"the folder above the client",
       [&](const std::string& client) { test::writeStartableClient(client + "/DaZedi"); }, {},
       1,
       "Лаунчер не запустит клиент: Нужен комплект DaZedi для macOS с Data и fonts в <client> "
       "(клиент лежит в <client>/DaZedi: укажи эту папку)\n"},
      {"unknown option", someFile, {"--force"}, 2, ""},
      {"version not a number", someFile, {"--version", "7x"}, 2, ""},
  };
  for (const Refusal& c : cases) {
    // Names the case in a failure message, since all cases share the checks below.
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no case sees files or a mirror from another.
    ScopedTempDir dir;
    const std::string client = dir.sub("client");
    c.setUp(client);
    std::vector<std::string> args = {client, dir.sub("mirror")};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    test::LauncherRun run = publish(args);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    std::string err = c.err;
    // A message can hold the mark more than once, as in the case of the folder above the client,
    // so all are replaced. 8 is the length of "<client>".
    for (size_t at = err.find("<client>"); at != std::string::npos; at = err.find("<client>", at)) {
      err.replace(at, 8, client);
    }
    if (c.exitStatus == 2) {
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // output begins with the text.
      EXPECT_EQ(run.err.rfind("Использование: talmor-publish client ", 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, err);
    }
    // The folder must not even be created: all checks have to end before the first write.
    EXPECT_FALSE(test::pathExists(dir.sub("mirror")));
  }
}

TEST(PublishClientTest, RefusesAMirrorAndAClientFolderInsideEachOther) {
  ScopedTempDir dir;
  // With the mirror inside the client folder, the next publish would take the mirror's own objects
  // for client files.
  writeTestFile(dir.sub("client/a.bmd"), "a");
  test::LauncherRun run = publish({dir.sub("client"), dir.sub("client/mirror")});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "Папка зеркала не может лежать внутри папки клиента\n");
  EXPECT_FALSE(test::pathExists(dir.sub("client/mirror")));

  // The client lies exactly where the tool writes its output, <root>/client, so publishing would
  // put the manifest and the objects among the client's files.
  writeTestFile(dir.sub("mirror/client/a.bmd"), "a");
  run = publish({dir.sub("mirror/client"), dir.sub("mirror")});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err, "Папка клиента не может лежать внутри папки зеркала\n");
  // The refusal leaves the client folder as it was, with no manifest or object folder added.
  EXPECT_EQ(listFolder(dir.sub("mirror/client")), std::vector<std::string>{"a.bmd"});
}

TEST(PublishTest, UnknownSubcommandShowsTheUsage) {
  // Calls the program directly, because publish() would put "client" in front and the unknown word
  // would be taken as a folder.
  test::LauncherRun run = runProgram(TALMOR_PUBLISH_PATH, {"nothing"});
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err.rfind("Использование: talmor-publish <команда> ...\n", 0), 0u) << run.err;
}

}  // namespace
}  // namespace talmor
