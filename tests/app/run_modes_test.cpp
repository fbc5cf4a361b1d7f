/*
 * Runs the launcher with arguments or a build setting that select no mode, and expects a silent
 * exit with status 0.
 */
#include <gtest/gtest.h>

#include "support/launcher_run.h"

namespace talmor {
namespace {

TEST(RunModesTest, AnythingThatIsNoModeDoesNothing) {
  // A valid mode behind an unrecognised argument does not count either, as in "--moved" followed
  // by "--sync".
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--SYNC"}, {"--Diagnose"}, {"--moved", "--sync"},
        {"--updatedx"}, {"play"}, {"--updated", "--moved=/tmp/x", "whatever"}}) {
    test::LauncherRun run = test::runProgram(TALMOR_LAUNCHER_PATH, args);
    EXPECT_EQ(run.exitStatus, 0) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err, "") << args[0];
  }
}

TEST(RunModesTest, NonPersonalBuildIgnoresPlayAndSync) {
  for (const char* mode : {"--play", "--sync"}) {
    // The capital letter matters: "Yes" does not make the build personal.
    test::LauncherRun run = test::runTestLauncher({mode}, {{"TALMOR_TEST_PERSONAL", "Yes"}});
    EXPECT_EQ(run.exitStatus, 0) << mode;
    EXPECT_EQ(run.out + run.err, "") << mode;
  }
}

}  // namespace
}  // namespace talmor
