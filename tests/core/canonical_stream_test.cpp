#include "core/canonical_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace talmor {
namespace {

using State = CanonicalStream::State;
using Step = CanonicalJson::Step;

// A list of integers, [1,2,3], whose pieces are the opening and each number with the comma or
// bracket after it.
class Numbers final : public CanonicalPieces {
 public:
  Step next(CanonicalJson& json) override {
    if (!open_) {
      const Step step = json.literal("[");
      open_ = step == Step::Done;
      return step;
    }
    int64_t value = 0;
    Step step = json.integer(&value);
    if (step != Step::Done) return step;
    bool last = false;
    if ((step = json.literal(",")) == Step::Other) {
      if ((step = json.literal("]")) != Step::Done) return step;
      last = true;
    } else if (step == Step::More) {
      return step;
    }
    taken.push_back(value);
    closed_ = last;
    return Step::Done;
  }
  bool complete() const override { return closed_; }

  std::vector<int64_t> taken;

 private:
  bool open_ = false;
  bool closed_ = false;
};

struct StreamCase {
  const char* name;
  std::string text;
  size_t longestPiece;
  State state;
  std::vector<int64_t> taken;
  std::string unread;
};

// Whatever the blocks the text comes in, the same pieces are taken and the same bytes are
// handed on: from the first byte not taken, or those after the value.
TEST(CanonicalStreamTest, TakesThePiecesAndHandsOnTheRestWhateverTheBlocks) {
  const StreamCase cases[] = {
      {"a whole value", "[12,-3,456]", 16, State::Complete, {12, -3, 456}, ""},
      {"bytes after the value", "[7]\x01{", 16, State::Complete, {7}, "\x01{"},
      {"another form", "[1,2, 3]", 16, State::Departed, {1, 2}, " 3]"},
      {"cut short", "[1,22", 16, State::Departed, {1}, "22"},
      {"a piece of exactly the limit", "[1,1234567,2]", 8, State::Complete, {1, 1234567, 2}, ""},
  };
  for (const StreamCase& c : cases) {
    for (size_t block = 1; block <= c.text.size(); ++block) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
      CanonicalStream stream(c.longestPiece);
      Numbers numbers;
      State state = State::Reading;
      // Once the stream stops taking bytes, the rest of the text goes where the unread ones go.
      std::string handedOn;
      for (size_t at = 0; at < c.text.size() && state == State::Reading; at += block) {
        state = stream.feed(c.text.data() + at, std::min(block, c.text.size() - at), numbers);
        if (state != State::Reading) {
          handedOn = stream.takeUnread() + c.text.substr(std::min(at + block, c.text.size()));
        }
      }
      if (state == State::Reading) {
        state = stream.finish(numbers);
        handedOn = stream.takeUnread();
      }
      EXPECT_EQ(state, c.state);
      EXPECT_EQ(numbers.taken, c.taken);
      EXPECT_EQ(handedOn, c.unread);
      EXPECT_EQ(stream.takeUnread(), "");
    }
  }
}

// Only the piece not yet complete is kept, and no more of it than the limit: one that goes on
// beyond it departs as soon as it does, and nothing fed after that is kept.
TEST(CanonicalStreamTest, APieceThatGoesOnBeyondTheLimitDepartsAtOnce) {
  CanonicalStream stream(8);
  Numbers numbers;
  const std::string text = "[1,12345678";
  for (char c : text) EXPECT_EQ(stream.feed(&c, 1, numbers), State::Reading);
  EXPECT_EQ(stream.feed("9", 1, numbers), State::Departed);
  EXPECT_EQ(stream.feed("0,2]", 4, numbers), State::Departed);
  EXPECT_EQ(stream.finish(numbers), State::Departed);
  EXPECT_EQ(numbers.taken, std::vector<int64_t>{1});
  EXPECT_EQ(stream.takeUnread(), "123456789");
}

}  // namespace
}  // namespace talmor
