/*
 * Runs the publishing tool's keygen and release commands as a user would and judges the result
 * from three sides: the text and status of the tool, the openssl command line, and the launcher's
 * own latest() and install(). Each test starts with a new key pair and a small archive made by the
 * fixture, and release() adds the arguments that vary. The successful path goes from the signed
 * release.json and the archive in the channel folder, through a local server, to an installed
 * release. The refusals check that a release the launcher would reject is stopped before anything
 * is published.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest.h"
#include "core/settings.h"
#include "release/release_install.h"
#include "release/release_record.h"
#include "support/launcher_run.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

test::LauncherRun publish(const std::vector<std::string>& args) {
  return test::runProgram(TALMOR_PUBLISH_PATH, args);
}

// Does not follow links, so a link in place of the key would show as one. The result includes the
// file type. A missing file gives 0, which equals no mode of a regular file.
mode_t modeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The key file may end in a newline, while the key setting and the length check need the bare 64
// digits.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

class PublishReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LauncherRun made = publish({"keygen", privateKey, publicKey});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    EXPECT_EQ(made.out, "Ключи созданы: закрытый " + privateKey + ", открытый " + publicKey + "\n");
    test::makeZip(archive, "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"}]");
  }

  // `extra` goes after the fixed arguments. The archive is read from the same path each time, so a
  // test changes what is released by writing a new zip there.
  test::LauncherRun release(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"release", channel, "--key", privateKey, "--archive",
                                     archive};
    args.insert(args.end(), extra.begin(), extra.end());
    return publish(args);
  }

  // Declared first because the paths below are initialised from it.
  test::ScopedTempDir dir;
  std::string privateKey = dir.sub("release.key");
  std::string publicKey = dir.sub("release.pub");
  std::string archive = dir.sub("client.zip");
  std::string channel = dir.sub("channel");
};

TEST_F(PublishReleaseTest, KeygenWritesAPrivatePemAndTheHexPublicKey) {
  // The type is compared along with the bits: a regular file that only its owner can read and
  // write.
  EXPECT_EQ(modeOf(privateKey), S_IFREG | 0600);
  const std::string hex = trimmed(test::readTestFile(publicKey));
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(hashPattern(hex));  // 64 lowercase hex digits, as the build setting takes them
  // The openssl command line reads the private key and derives the same public key.
  const std::string der = dir.sub("public.der");
  test::runShell("openssl pkey -in '" + privateKey + "' -pubout -outform DER -out '" + der + "'");
  const std::string spki = test::readTestFile(der);
  // An Ed25519 public key in DER is a short fixed header followed by the raw key, so the last 32
  // bytes are the key itself.
  EXPECT_EQ(toHex(spki.data() + spki.size() - 32, 32), hex);

  // An existing key is never overwritten.
  const std::string before = test::readTestFile(privateKey);
  // other.pub does not exist yet, so only the private key can be the reason for the refusal.
  test::LauncherRun again = publish({"keygen", privateKey, dir.sub("other.pub")});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_EQ(again.err, "open " + privateKey + ": File exists\n");
  EXPECT_EQ(test::readTestFile(privateKey), before);
  EXPECT_FALSE(test::pathExists(dir.sub("other.pub")));
  // Nor half a pair left when the public key cannot be written.
  test::LauncherRun half = publish({"keygen", dir.sub("new.key"), publicKey});
  // The reverse case: the private path is free and the public one is taken.
  EXPECT_EQ(half.exitStatus, 1);
  EXPECT_FALSE(test::pathExists(dir.sub("new.key")));
}

TEST_F(PublishReleaseTest, PublishedReleaseIsAcceptedAndInstalledByTheLauncher) {
  test::LauncherRun run =
      release({"--version", "12", "--entry", "bin/Game.exe", "--news", "Новый <мир> & море"});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  // The archive is published under the digest of its bytes, and the same digest stands in the
  // signed message. This ties the file to the signature.
  const std::string digest = sha256Hex(test::readTestFile(archive));
  EXPECT_EQ(run.out, "Выпуск 12 опубликован в " + channel + ": release.json и " + digest + ".zip\n");
  EXPECT_EQ(test::listFolder(channel),
            (std::vector<std::string>{digest + ".zip", "release.json"}));
  EXPECT_EQ(test::readTestFile(channel + "/" + digest + ".zip"), test::readTestFile(archive));

  // The signature checks out with the openssl command line, over the exact message bytes.
  const std::string envelope = test::readTestFile(channel + "/release.json");
  // 11 and 13 are the lengths of the searched texts, `"Message":"` and `"Signature":"`, so each
  // position is the first character of the value. Base64 has no quotes, so the next quote ends it.
  const size_t mAt = envelope.find("\"Message\":\"") + 11;
  const size_t sAt = envelope.find("\"Signature\":\"") + 13;
  test::writeTestFile(dir.sub("m.b64"), envelope.substr(mAt, envelope.find('"', mAt) - mAt));
  test::writeTestFile(dir.sub("s.b64"), envelope.substr(sAt, envelope.find('"', sAt) - sAt));
  // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The steps are
  // joined with &&, so a failing one stops the rest.
  test::runShell("cd '" + dir.path() +
                 "' && openssl base64 -d -A -in m.b64 -out m && openssl base64 -d -A -in s.b64 "
                 "-out s && openssl pkey -in release.key -pubout -out pub.pem && "
                 "openssl pkeyutl -verify -rawin -pubin -inkey pub.pem -in m -sigfile s "
                 ">/dev/null");
  // The characters <, > and & are escaped in the message. The signature covers these exact bytes,
  // so a different but equal JSON spelling would not verify. The launcher gets the plain
  // characters back, as the comparison of the release below shows.
  EXPECT_EQ(test::readTestFile(dir.sub("m")),
            "{\"Version\":12,\"SHA256\":\"" + digest +
                "\",\"Entry\":\"bin/Game.exe\",\"News\":\"Новый \\u003cмир\\u003e \\u0026 "
                "море\"}");

  test::ReleaseServer server;
  // The server hands out the very files the tool wrote, under the names they have in the channel
  // folder.
  server.put("release.json", envelope);
  server.put(digest + ".zip", test::readTestFile(archive));
  server.start();
  Settings s;
  s.releaseBase = server.base();
  s.releaseKey = trimmed(test::readTestFile(publicKey));
  s.testCaPem = test::testTls().caPem;
  // Made before latest() and alive to the end of the test, so the same settings are in force for
  // install() as well.
  ScopedSettings active(s);
  Result<Release> found = latest();
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found.value(), (Release{12, digest, "bin/Game.exe", "Новый <мир> & море"}));
  EXPECT_TRUE(install(dir.sub("install"), found.value(), false).ok());
}

TEST_F(PublishReleaseTest, RefusesWhatTheLauncherWouldRefuse) {
  // Each case breaks one thing: the number, a path that leaves the archive, the extension, and the
  // case of a letter. The last one shows that the entry must match the name in the archive
  // exactly, since the archive holds bin/Game.exe.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version", "0", "--entry", "bin/Game.exe", "--news", ""},
       "Номер выпуска должен быть не меньше 1\n"},
      {{"--version", "1", "--entry", "../Game.exe", "--news", ""},
       "Путь ../Game.exe лаунчер не примет: нужен относительный путь внутри архива, "
       "оканчивающийся на .exe\n"},
      {{"--version", "1", "--entry", "bin/Game.bin", "--news", ""},
       "Путь bin/Game.bin лаунчер не примет: нужен относительный путь внутри архива, "
       "оканчивающийся на .exe\n"},
      {{"--version", "1", "--entry", "bin/game.exe", "--news", ""},
       "Архив не пройдёт проверку лаунчера: Нет исполняемого файла\n"},
  };
  for (const auto& [extra, text] : cases) {
    test::LauncherRun run = release(extra);
    EXPECT_EQ(run.exitStatus, 1) << text;
    EXPECT_EQ(run.err, text);
  }
  // Has to come before the loop below, whose 220-byte case publishes into this channel.
  EXPECT_EQ(test::listFolder(channel), std::vector<std::string>{});

  // Entry names are judged as the archive holds them: 220 bytes pass, 221 do not.
  for (const auto& [length, status] : {std::pair{220, 0}, std::pair{221, 1}}) {
    // "data/" takes 5 bytes, so the whole name has exactly `length` bytes.
    const std::string name = "data/" + std::string(length - 5, 'd');
    test::makeZip(archive, "[{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"},{\"name\":\"" + name +
                               "\",\"data\":\"d\"}]");
    test::LauncherRun run = release({"--version", "1", "--entry", "bin/Game.exe", "--news", ""});
    EXPECT_EQ(run.exitStatus, status) << run.err;
    if (status != 0) {
      EXPECT_EQ(run.err, "Архив не пройдёт проверку лаунчера: Некорректный путь в ZIP\n");
    }
  }

  // A number with a trailing letter is a usage error, status 2, while the number 0 above is well
  // formed and refused with status 1.
  test::LauncherRun usage = release({"--version", "1x", "--entry", "bin/Game.exe", "--news", ""});
  EXPECT_EQ(usage.exitStatus, 2);
  // News may be empty, as in the runs above, but the option itself must be given.
  test::LauncherRun noNews = release({"--version", "1", "--entry", "bin/Game.exe"});
  EXPECT_EQ(noNews.exitStatus, 2);
  // This file holds the hex text of the public key, so there is no private key in it to sign with.
  test::writeTestFile(dir.sub("public-only.pem"), test::readTestFile(publicKey));
  test::LauncherRun wrongKey = publish({"release", channel, "--key", dir.sub("public-only.pem"),
                                        "--archive", archive, "--version", "1", "--entry",
                                        "bin/Game.exe", "--news", ""});
  EXPECT_EQ(wrongKey.err, "Файл ключа не содержит закрытый ключ Ed25519\n");
}

}  // namespace
}  // namespace talmor
