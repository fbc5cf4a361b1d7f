/*
 * Runs launcher programs with --verify and checks their exit status and both output streams.
 * Success is status 0 with no output; a refused record or an absent channel gives status 2 and one
 * line on standard error. The test launcher receives its release address, key and CA through
 * environment variables.
 */
#include <gtest/gtest.h>

#include "support/launcher_run.h"
#include "support/release_channel.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

TEST(VerifyModeTest, PrintsNothingForAGoodRecordAndAbortsOnABadOne) {
  test::OpensslSigner signer;
  test::OpensslSigner stranger;
  const std::string record = "{\"Version\":4,\"SHA256\":\"" + std::string(64, 'e') +
                             "\",\"Entry\":\"Game.exe\",\"News\":\"\"}";
  // Both servers offer the same record, signed by different keys, so the signature alone separates
  // the two runs.
  test::ReleaseServer good;
  good.put("release.json", signer.envelope(record));
  good.start();
  test::ReleaseServer forged;
  forged.put("release.json", stranger.envelope(record));
  forged.start();

  // The key passed is the first signer's in either run; the base address is the one thing that
  // varies.
  auto run = [&](const std::string& base) {
    return test::runTestLauncher({"--verify"}, {{"TALMOR_TEST_PERSONAL", "no"},
                                                {"TALMOR_TEST_RELEASE_BASE", base},
                                                {"TALMOR_TEST_RELEASE_KEY", signer.publicKeyHex()},
                                                {"TALMOR_TEST_CA_FILE", test::testTls().caFile}});
  };
  test::LauncherRun accepted = run(good.base());
  EXPECT_EQ(accepted.exitStatus, 0);
  // Joining the streams checks in one step that both are empty.
  EXPECT_EQ(accepted.out + accepted.err, "");

  test::LauncherRun refused = run(forged.base());
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Неверная подпись или формат обновления\n");
}

TEST(VerifyModeTest, BuiltWithoutAChannelItIsNotConnected) {
  // Neither program is given a release address here, so the test launcher must behave just like
  // the ordinary one.
  for (const std::string& program : {std::string(TALMOR_LAUNCHER_PATH),
                                     std::string(TALMOR_TEST_LAUNCHER_PATH)}) {
    test::LauncherRun run = test::runProgram(program, {"--verify"},
                                             {{"TALMOR_TEST_PERSONAL", "no"}});
    EXPECT_EQ(run.exitStatus, 2) << program;
    EXPECT_EQ(run.out, "") << program;
    EXPECT_EQ(run.err, "Канал обновлений ещё не подключён\n") << program;
  }
}

}  // namespace
}  // namespace talmor
