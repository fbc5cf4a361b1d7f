#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace talmor::test {

/// A temporary folder and a fake platform that reports the launcher's executable inside it,
/// with the folder as the start-up working folder.
class RunningLauncherTest : public testing::Test {
 protected:
  RunningLauncherTest() : scoped_(fake_) { fake_.startFolder = dir_.path(); }

  // Makes an executable file at <tmp>/<relative> and reports it as the own path.
  std::string runFrom(const std::string& relative) {
    writeTestFile(dir_.sub(relative), "exe", 0755);
    fake_.executable = dir_.sub(relative);
    return dir_.sub(relative);
  }

  ScopedTempDir dir_;
  FakePlatform fake_;
  ScopedPlatform scoped_;
};

}  // namespace talmor::test
