#include "platform/process.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talmor {
namespace {

Command shell(const std::string& script, const std::string& folder = "") {
  return Command{"/bin/sh", {"/bin/sh", "-c", script}, folder, false};
}

TEST(ProcessTest, ReportsExitStatusAndSignals) {
  EXPECT_TRUE(runAndWait(shell("exit 0")).ok());
  EXPECT_EQ(runAndWait(shell("exit 3")).text(), "exit status 3");
  Error killed = runAndWait(shell("kill -9 $$"));
  EXPECT_EQ(killed.text(), "signal: killed");
  Error missing = runAndWait(Command{"/no/such/program", {"/no/such/program"}, "", false});
  EXPECT_TRUE(missing.failed());
}

TEST(ProcessTest, RunsInItsFolderWithNullStreams) {
  test::ScopedTempDir dir;
  ASSERT_TRUE(runAndWait(shell("pwd > where; cat > input; echo $# > count", dir.path())).ok());
  EXPECT_EQ(test::readTestFile(dir.sub("where")), dir.path() + "\n");
  EXPECT_EQ(test::readTestFile(dir.sub("input")), "");
}

TEST(ProcessTest, KillEndsARunningProcessAndIsHarmlessAfterwards) {
  Result<std::shared_ptr<Process>> started = Process::start(shell("sleep 30"));
  ASSERT_TRUE(started.ok());
  started.value()->kill();
  EXPECT_EQ(started.value()->wait().text(), "signal: killed");
  started.value()->kill();
  EXPECT_EQ(started.value()->wait().text(), "signal: killed");
}

TEST(ProcessTest, SearchesThePathWhenAsked) {
  EXPECT_TRUE(runAndWait(Command{"true", {"true"}, "", true}).ok());
  EXPECT_TRUE(runAndWait(Command{"true", {"true"}, "", false}).failed());
}

}  // namespace
}  // namespace talmor
