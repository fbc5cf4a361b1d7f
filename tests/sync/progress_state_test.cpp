/*
 * Checks the progress line and percentage that ProgressState builds from a phase, byte counts and
 * file counts. The tests feed it through beginTransfer, write and the setters, then ask for the
 * text at a chosen time, so speed and remaining time come out exact without sleeping. A transfer
 * shows bytes, files and, once there is enough to measure, speed and time left; a check shows
 * files alone; a phase without a known total shows just its name and a percentage of -1. Starting
 * a new phase drops the counters of the one before.
 */
#include "sync/progress_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace talmor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed time, so that elapsed times are plain offsets from it and do not depend on the running
// clock.
const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1000);

void expectText(const ProgressState& state, Clock::time_point now, const std::string& text,
                int64_t percent) {
  const ProgressText shown = state.progressText(now);
  EXPECT_EQ(shown.text, text);
  EXPECT_EQ(shown.percent, percent);
}

TEST(ProgressStateTest, StartsEmptyWithoutABar) {
  ProgressState state;
  expectText(state, kStart, "", -1);
  EXPECT_EQ(state.progressText().text, "");
}

TEST(ProgressStateTest, ShowsTheWorkedExampleOfADownload) {
  ProgressState state;
  state.beginTransfer("Загрузка", 340000000, 120, kStart);
  state.write(12000000);
  state.write(345678);
  state.setDoneFiles(5);
  // 12,345,678 of 340,000,000 bytes is 3.6%, cut to 3. Over 3 seconds that is 4.1 MB/s, and the
  // other 327,654,322 bytes take 79.6 seconds, cut to 1m19s.
  expectText(state, kStart + seconds(3),
             "Загрузка: 12 из 340 МБ (3%), файлов 5 из 120 · 4.1 МБ/с · осталось 1m19s", 3);
}

TEST(ProgressStateTest, ShowsSpeedOnlyAfterTwoSecondsAndTheFirstByte) {
  ProgressState state;
  state.beginTransfer("Обновление лаунчера", 10000000, 1, kStart);
  // Ten seconds have passed but no byte has come, so there is no speed to show and none to divide
  // by.
  expectText(state, kStart + seconds(10), "Обновление лаунчера: 0 из 10 МБ (0%), файлов 0 из 1",
             0);
  state.write(4000000);
  // Exactly two seconds is still too early; one millisecond more brings the speed. Then 4 MB in
  // 2.001 seconds rounds to 2.0 MB/s, and the 6 MB left take 3 seconds.
  expectText(state, kStart + seconds(2), "Обновление лаунчера: 4 из 10 МБ (40%), файлов 0 из 1",
             40);
  expectText(state, kStart + seconds(2) + milliseconds(1),
             "Обновление лаунчера: 4 из 10 МБ (40%), файлов 0 из 1 · 2.0 МБ/с · осталось 3s",
             40);
}

// Megabytes and percent round differently. A tie goes to the even number, so 1.5 and 2.5 MB both
// show 2, while one byte above 2.5 shows 3. The percentage is cut, so 9,999,999 of 10,000,000
// bytes shows 10 MB but 99%.
TEST(ProgressStateTest, RoundsMegabytesHalfToEven) {
  struct Case {
    int64_t doneBytes;
    const char* text;
  } cases[] = {
      {500000, "Загрузка: 0 из 10 МБ (5%), файлов 0 из 0"},
      {1500000, "Загрузка: 2 из 10 МБ (15%), файлов 0 из 0"},
      {2500000, "Загрузка: 2 из 10 МБ (25%), файлов 0 из 0"},
      {2500001, "Загрузка: 3 из 10 МБ (25%), файлов 0 из 0"},
      {499999, "Загрузка: 0 из 10 МБ (4%), файлов 0 из 0"},
      {9999999, "Загрузка: 10 из 10 МБ (99%), файлов 0 из 0"},
  };
  for (const Case& c : cases) {
    ProgressState state;
    state.beginTransfer("Загрузка", 10000000, 0, kStart);
    state.write(static_cast<size_t>(c.doneBytes));
    EXPECT_EQ(state.progressText(kStart).text, c.text);
  }
}

// 10^18 times 100 does not fit in 64 signed bits, so the percentage can't be had by multiplying
// the byte count first in that type.
TEST(ProgressStateTest, CountsHugeTransfersWithoutOverflow) {
  ProgressState state;
  state.beginTransfer("Загрузка", 4000000000000000000, 1, kStart);
  state.write(1000000000000000000);
  EXPECT_EQ(state.progressText(kStart).percent, 25);
}

// One byte in 3 seconds leaves about 2.8 * 10^19 seconds, more than a signed 64-bit count of
// nanoseconds holds. The text stops at that type's maximum, 9,223,372,036 whole seconds, or
// 2562047h47m16s.
TEST(ProgressStateTest, CapsARemainingTimeBeyondWhatNanosecondsHold) {
  ProgressState state;
  state.beginTransfer("Загрузка", INT64_MAX, 1, kStart);
  state.write(1);
  const std::string text = state.progressText(kStart + seconds(3)).text;
  EXPECT_EQ(text.substr(text.rfind("осталось ")), "осталось 2562047h47m16s");
}

// The percentage may pass 100, but the remaining time is held at zero instead of going negative.
TEST(ProgressStateTest, ShowsNothingLeftWhenMoreArrivedThanAnnounced) {
  ProgressState state;
  state.beginTransfer("Загрузка", 1000000, 1, kStart);
  state.write(3000000);
  expectText(state, kStart + seconds(3),
             "Загрузка: 3 из 1 МБ (300%), файлов 0 из 1 · 1.0 МБ/с · осталось 0s", 300);
}

TEST(ProgressStateTest, AddsBytesFromParallelWritersWithoutLosingAny) {
  ProgressState state;
  state.beginTransfer("Загрузка", 8 * 10000 * 1000, 8, kStart);
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&state] {
      for (int block = 0; block < 10000; ++block) state.write(1000);
    });
  }
  for (std::thread& writer : writers) writer.join();
  // The percentage is the sharp check: one lost block of 1000 bytes would still round to 80 MB but
  // show 99%.
  expectText(state, kStart, "Загрузка: 80 из 80 МБ (100%), файлов 0 из 8", 100);
}

TEST(ProgressStateTest, CountsFilesOnlyWhileCheckingThem) {
  ProgressState state;
  state.setPhase("Проверка файлов игры");
  state.setFileCounts(0, 250);
  expectText(state, kStart, "Проверка файлов игры: 0 из 250", 0);
  state.setFileCounts(100, 250);
  expectText(state, kStart, "Проверка файлов игры: 100 из 250", 40);
  state.setFileCounts(200, 250);
  expectText(state, kStart, "Проверка файлов игры: 200 из 250", 80);

  // The new phase must not inherit 200 of 250, so the bar goes away with the counts.
  state.setPhase("Проверка обновлений");
  expectText(state, kStart, "Проверка обновлений", -1);
}

TEST(ProgressStateTest, ShowsThePhaseAloneForAnUnannouncedLength) {
  ProgressState state;
  state.beginTransfer("Обновление лаунчера", 0, 1, kStart);
  state.write(5000000);
  expectText(state, kStart + seconds(5), "Обновление лаунчера", -1);
}

TEST(ProgressStateTest, ClearsCountersAndFinishesPasses) {
  ProgressState state;
  state.beginTransfer("Обновление лаунчера", 100, 1, kStart);
  state.write(50);
  // Clears the numbers but keeps the phase name, unlike finishPass below, which also changes the
  // phase.
  state.clearCounters();
  expectText(state, kStart + seconds(5), "Обновление лаунчера", -1);

  state.beginTransfer("Загрузка", 100, 3, kStart);
  state.write(10);
  state.setDoneFiles(2);
  state.finishPass();
  expectText(state, kStart + seconds(5), "Запуск игры", -1);
  state.setPhase("Проверка файлов игры");
  expectText(state, kStart, "Проверка файлов игры", -1);  // counters are gone too
}

// Zero units are left out only in front: 60 gives 1m0s and 3600 gives 1h0m0s. Hours do not turn
// into days, so 90061 is 25h1m1s, and a negative count shows as 0s.
TEST(DurationTextTest, RunsUnitsTogether) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},         {45, "45s"},         {59, "59s"},      {60, "1m0s"},
      {79, "1m19s"},     {3599, "59m59s"},    {3600, "1h0m0s"}, {3725, "1h2m5s"},
      {90061, "25h1m1s"}, {-5, "0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
  }
}

}  // namespace
}  // namespace talmor

namespace talmor {
namespace {

TEST(ProgressStateTest, BytesTakenFromTheDiskLeaveTheExpectedTotal) {
  ProgressState state;
  state.beginTransfer("Загрузка", 300000000, 2, kStart);
  state.write(10000000);
  // 250 MB of the files are found on the disk: the time left is that of the other 40 MB.
  state.changeExpected(-250000000);
  // 10 MB in 4 seconds is 2.5 MB/s, at which 40 MB take 16 seconds.
  expectText(state, kStart + seconds(4),
             "Загрузка: 10 из 50 МБ (20%), файлов 0 из 2 · 2.5 МБ/с · осталось 16s", 20);
  // They are expected again when building from the disk fails, and never fall below what came.
  state.changeExpected(250000000);
  expectText(state, kStart + seconds(1), "Загрузка: 10 из 300 МБ (3%), файлов 0 из 2", 3);
  // Taking 400 MB from 300 MB would leave a negative total; it stops at the 10 MB already written,
  // which reads as 100%.
  state.changeExpected(-400000000);
  expectText(state, kStart + seconds(1), "Загрузка: 10 из 10 МБ (100%), файлов 0 из 2", 100);
  // A transfer of unannounced length stays one.
  ProgressState unannounced;
  unannounced.beginTransfer("Загрузка", 0, 1, kStart);
  unannounced.changeExpected(-5);
  expectText(unannounced, kStart, "Загрузка", -1);
}

}  // namespace
}  // namespace talmor
