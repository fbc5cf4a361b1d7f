/*
 * Pins how launch arguments are split: known switches at the front are consumed, and from the
 * first other argument on, everything goes to rest unchanged.
 */
#include "core/run_state.h"

#include <gtest/gtest.h>

namespace talmor {
namespace {

TEST(LaunchOptionsTest, TakesLeadingSwitchesOnly) {
  // A repeated --moved= keeps the last path. "--moved" without the equals sign and "--updatedx"
  // are no switches, so they end the scan, and an --updated after --sync has no effect.
  struct Case {
    std::vector<std::string> args;
    bool updated;
    std::string moved;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"--moved=/a/b", "--updated", "--sync"}, true, "/a/b", {"--sync"}},
      {{"--updated"}, true, "", {}},
      {{"--moved="}, false, "", {}},
      {{"--moved=/x", "--moved=/y"}, false, "/y", {}},
      {{"--moved", "--sync"}, false, "", {"--moved", "--sync"}},
      {{"--updatedx", "--sync"}, false, "", {"--updatedx", "--sync"}},
      {{"--sync", "--updated"}, false, "", {"--sync", "--updated"}},
      {{"--diagnose", "extra", "args"}, false, "", {"--diagnose", "extra", "args"}},
  };
  for (const Case& c : cases) {
    LaunchOptions options = parseLaunchOptions(c.args);
    EXPECT_EQ(options.updated, c.updated);
    EXPECT_EQ(options.movedPath, c.moved);
    EXPECT_EQ(options.rest, c.rest);
  }
}

}  // namespace
}  // namespace talmor
