#include "platform/own_location.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/running_launcher.h"

namespace talmor {
namespace {

class BundlePathTest : public test::RunningLauncherTest {};

TEST_F(BundlePathTest, FindsTheBundleThreeLevelsAboveTheExecutable) {
  const struct {
    const char* executable;
    const char* bundle;  // relative to <tmp>; "" for none
  } cases[] = {
      {"Applications/Talmor.app/Contents/MacOS/Talmor", "Applications/Talmor.app"},
      {"Talmor 2.app/Contents/MacOS/Talmor", "Talmor 2.app"},
      {"Talmor.app/Other/MacOS/Talmor", "Talmor.app"},
      {"Talmor.app/Contents/macos/Talmor", ""},
      {"Talmor.APP/Contents/MacOS/Talmor", ""},
      {"Talmor.app/MacOS/Talmor", ""},
      {"Talmor.app/Contents/Talmor", ""},
      {"bin/Talmor", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    runFrom(c.executable);
    EXPECT_EQ(bundlePath(), *c.bundle ? dir_.sub(c.bundle) : "");
  }
}

TEST_F(BundlePathTest, SelfPathIsAbsoluteWithLinksResolved) {
  const std::string real = runFrom("Real.app/Contents/MacOS/Talmor");
  std::filesystem::create_directory_symlink(dir_.sub("Real.app"), dir_.sub("Link.app"));

  fake_.executable = "Link.app/Contents/MacOS/Talmor";  // relative to the start-up folder
  EXPECT_EQ(selfPath().value(), real);
  EXPECT_EQ(bundlePath(), dir_.sub("Real.app"));

  fake_.startFolder.reset();
  EXPECT_EQ(selfPath().error().text(), "Не удалось определить путь к лаунчеру");
  fake_.executable.reset();
  EXPECT_EQ(selfPath().error().text(), "Не удалось определить путь к лаунчеру");
  EXPECT_EQ(bundlePath(), "");
  fake_.executable = dir_.sub("missing/Talmor");
  EXPECT_EQ(selfPath().error().text(),
            "realpath " + dir_.sub("missing/Talmor") + ": No such file or directory");
}

}  // namespace
}  // namespace talmor
