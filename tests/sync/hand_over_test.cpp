/*
 * Passes items between threads through a `HandOver` and checks that none is lost or doubled, that
 * giving blocks until a taker comes, and that closing ends the takers.
 */
#include "sync/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace talmor {
namespace {

TEST(HandOverTest, EveryItemReachesExactlyOneTakerAndCloseEndsThemAll) {
  HandOver<int> handOver;
  constexpr int kItems = 2000;
  std::mutex mutex;
  // One counter per item, so a lost item shows as 0 and a doubled one as 2.
  std::vector<int> seen(kItems, 0);
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i) {
    takers.emplace_back([&] {
      // An empty result ends the loop, so each taker runs until `close`; without it the joins
      // below would not return.
      while (std::optional<int> item = handOver.take()) {
        std::lock_guard<std::mutex> lock(mutex);
        ++seen[*item];
      }
    });
  }
  for (int i = 0; i < kItems; ++i) handOver.give(i);
  handOver.close();
  for (std::thread& taker : takers) taker.join();
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(seen[i], 1) << i;
}

TEST(HandOverTest, GivingWaitsUntilTheItemIsTaken) {
  HandOver<int> handOver;
  std::atomic<bool> given{false};
  std::thread giver([&] {
    handOver.give(7);
    given = true;
  });
  // Gives the other thread time to reach `give`, so a version that did not wait would have set the
  // flag by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(given.load());
  EXPECT_EQ(handOver.take(), std::optional<int>(7));
  giver.join();
  EXPECT_TRUE(given.load());
  handOver.close();
  EXPECT_EQ(handOver.take(), std::nullopt);
}

}  // namespace
}  // namespace talmor
