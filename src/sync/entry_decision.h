#pragma once

#include <cstdint>

namespace talmor {

/// What looking at a manifest entry's file found.
enum class EntryLook : uint8_t {
  Unreadable,  // no status
  Kept,        // a kept entry whose file exists
  Wrong,       // not a regular file, or not of the entry's size
  Confirmed,   // the index confirmed it when looked at
  Hashed,      // hashed when looked at
};

/// Everything a pass knows about one entry when its turn comes.
struct EntryFacts {
  EntryLook look = EntryLook::Unreadable;
  bool indexChanged = false;  // this pass changed the index after the look
  bool confirmedNow = false;  // the index as it stands confirms the file (read when it changed)
  bool hashed = false;        // a digest of the file is at hand: the look's, or one made since
  bool hashFailed = false;    // ... or the file could not be read to its end
  bool digestMatches = false;  // ... and it is the entry's
};

/// What to do with the entry.
enum class EntryDecision : uint8_t {
  Fetch,     // download it
  Leave,     // the file is right, and the index knows it
  HashHere,  // the look's confirmation no longer holds: hash the file now, then decide again
  Record,    // the file is right: put it into the index
};

/// The decision for one entry, in manifest order against the index as it stands: an entry
/// this pass confirmed counts for a later entry of the same key.
EntryDecision decideEntry(const EntryFacts& facts);

}  // namespace talmor
