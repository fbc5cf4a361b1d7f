// The control server of a non-personal launcher process: the release check, installation and
// the play answer, against a signed release channel on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest.h"
#include "support/interface_url.h"
#include "support/live_program.h"
#include "support/raw_http.h"
#include "support/release_channel.h"
#include "support/temp_dir.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;

using Url = test::InterfaceUrl;

// A non-personal launcher in interface mode on `channel`, trusting `signer`'s key.
test::LiveProgram startNonPersonal(const test::ScopedTempDir& home,
                                   const test::ReleaseServer& channel,
                                   const test::OpensslSigner& signer) {
  return test::LiveProgram::testLauncher({}, {{"HOME", home.path()},
                                              {"TALMOR_TEST_PERSONAL", "no"},
                                              {"TALMOR_TEST_RELEASE_BASE", channel.base()},
                                              {"TALMOR_TEST_RELEASE_KEY", signer.publicKeyHex()},
                                              {"TALMOR_TEST_CA_FILE", test::testTls().caFile}});
}

test::RawReply post(const Url& url, const std::string& route) {
  return test::exchange(url.port, test::pagePostRequest(url, route));
}

TEST(ReleaseRoutesTest, NonPersonalLauncherInstallsTheSignedRelease) {
  test::ScopedTempDir home;
  // A browser that hands its window over at once; the launcher stays until "exit".
  test::writeTestFile(home.sub("Applications/Google Chrome.app/Contents/MacOS/Google Chrome"),
                      "#!/bin/sh\nexit 0\n", 0755);
  const std::string archivePath = home.sub("client.zip");
  test::makeZip(archivePath, "[{\"name\":\"bin/\"},{\"name\":\"bin/Game.exe\",\"data\":\"MZ\"}]");
  const std::string archive = test::readTestFile(archivePath);
  const std::string digest = sha256Hex(archive);
  const std::string record = "{\"Version\":7,\"SHA256\":\"" + digest +
                             "\",\"Entry\":\"bin/Game.exe\",\"News\":\"Новый сезон\"}";
  test::OpensslSigner signer;
  test::ReleaseServer channel;
  channel.put("release.json", signer.envelope(record));
  channel.put(digest + ".zip", archive);
  channel.start();

  test::LiveProgram launcher = startNonPersonal(home, channel, signer);
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  Url url = test::parseInterfaceUrl(*line);

  test::RawReply status = post(url, "status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "Версия 7 · Новый сезон");

  test::RawReply repair = post(url, "repair");
  EXPECT_EQ(repair.status, 200);
  EXPECT_EQ(repair.body, "Проверка завершена");
  const std::string folder = home.sub("Library/Caches/Talmor");
  EXPECT_EQ(test::readTestFile(folder + "/installed.json"), record);
  EXPECT_EQ(test::listFolder(folder),
            (std::vector<std::string>{digest + ".zip", "installed.json"}));

  test::RawReply play = post(url, "play");
  EXPECT_EQ(play.status, 503);
  EXPECT_EQ(play.body, "Клиент требует Windows\n");
  // The archive was fetched once; every action read the record afresh.
  std::vector<std::string> paths = channel.paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/rel/release.json"), 3);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/rel/" + digest + ".zip"), 1);

  EXPECT_EQ(post(url, "update").body, "Проверка завершена");
  EXPECT_EQ(post(url, "exit").body, "Закрыто");
  EXPECT_EQ(launcher.waitExit(10s), 0) << launcher.err();
}

TEST(ReleaseRoutesTest, RefusedRecordAnswers503WithItsText) {
  test::ScopedTempDir home;
  test::writeTestFile(home.sub("Applications/Google Chrome.app/Contents/MacOS/Google Chrome"),
                      "#!/bin/sh\nexit 0\n", 0755);
  test::OpensslSigner signer;
  test::OpensslSigner stranger;
  test::ReleaseServer channel;
  channel.put("release.json",
              stranger.envelope("{\"Version\":7,\"SHA256\":\"" + std::string(64, 'a') +
                                "\",\"Entry\":\"Game.exe\"}"));
  channel.start();
  test::LiveProgram launcher = startNonPersonal(home, channel, signer);
  std::optional<std::string> line = launcher.readLine(20s);
  ASSERT_TRUE(line) << launcher.err();
  Url url = test::parseInterfaceUrl(*line);
  for (const char* route : {"status", "repair", "play"}) {
    test::RawReply reply = post(url, route);
    EXPECT_EQ(reply.status, 503) << route;
    EXPECT_EQ(reply.body, "Неверная подпись или формат обновления\n") << route;
  }
  EXPECT_FALSE(test::pathExists(home.sub("Library/Caches/Talmor")));
  EXPECT_EQ(post(url, "exit").body, "Закрыто");
  EXPECT_EQ(launcher.waitExit(10s), 0) << launcher.err();
}

}  // namespace
}  // namespace talmor
