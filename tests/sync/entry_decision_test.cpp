/*
 * Checks `decideEntry` as a plain table: each row gives the facts known about one file and the
 * decision they must lead to, with no disk or mirror involved. The decisions are to fetch the
 * file, leave it, hash it on the spot, or record it in the index.
 */
#include "sync/entry_decision.h"

#include <gtest/gtest.h>

namespace talmor {
namespace {

using Look = EntryLook;
using Decision = EntryDecision;

// The rows follow a confirmed entry through two calls: once the index no longer confirms it the
// answer is HashHere, and with the hash filled in, a match gives Record while a mismatch or a
// failed read gives Fetch.
TEST(EntryDecisionTest, DecidesEveryCaseAgainstTheIndexAsItStands) {
  struct Case {
    const char* name;
    // When the index changed after the look, its present confirmation outranks the hash: changed
    // and confirmed now gives Leave even where the digest does not match. If it changed without
    // confirming, the hash decides. A Kept entry is left although the index changed.
    EntryFacts facts;
    Decision expected;
  };
  // facts: look, index changed since the look, confirmed now, hashed, hash failed, matches
  const Case cases[] = {
      {"no status", {Look::Unreadable, false, false, false, false, false}, Decision::Fetch},
      {"no regular file or another size", {Look::Wrong, false, false, false, false, false},
       Decision::Fetch},
      {"a kept entry that exists", {Look::Kept, true, false, false, false, false},
       Decision::Leave},
      {"confirmed by the index", {Look::Confirmed, false, false, false, false, false},
       Decision::Leave},
      {"confirmed, the index changed and still confirms",
       {Look::Confirmed, true, true, false, false, false}, Decision::Leave},
      {"confirmed, then invalidated", {Look::Confirmed, true, false, false, false, false},
       Decision::HashHere},
      {"confirmed, then invalidated, hashed here to the entry's digest",
       {Look::Confirmed, true, false, true, false, true}, Decision::Record},
      {"confirmed, then invalidated, hashed here to another digest",
       {Look::Confirmed, true, false, true, false, false}, Decision::Fetch},
      {"confirmed, then invalidated, unreadable here",
       {Look::Confirmed, true, false, true, true, false}, Decision::Fetch},
      {"hashed to the entry's digest", {Look::Hashed, false, false, true, false, true},
       Decision::Record},
      {"hashed to another digest", {Look::Hashed, false, false, true, false, false},
       Decision::Fetch},
      {"could not be hashed", {Look::Hashed, false, false, true, true, false}, Decision::Fetch},
      {"the index changed since the look and now confirms it",
       {Look::Hashed, true, true, true, false, false}, Decision::Leave},
      {"the index changed since the look but does not confirm it",
       {Look::Hashed, true, false, true, false, true}, Decision::Record},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(decideEntry(c.facts), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace talmor
