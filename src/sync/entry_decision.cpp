#include "sync/entry_decision.h"

namespace talmor {

EntryDecision decideEntry(const EntryFacts& facts) {
  switch (facts.look) {
    case EntryLook::Unreadable:
    case EntryLook::Wrong:
      return EntryDecision::Fetch;
    case EntryLook::Kept:
      return EntryDecision::Leave;
    case EntryLook::Confirmed:
    case EntryLook::Hashed:
      break;
  }
  // The index as it stands decides: what the look saw holds only while nothing changed it.
  const bool confirmed =
      facts.indexChanged ? facts.confirmedNow : facts.look == EntryLook::Confirmed;
  if (confirmed) return EntryDecision::Leave;
  if (!facts.hashed) return EntryDecision::HashHere;
  if (facts.hashFailed || !facts.digestMatches) return EntryDecision::Fetch;
  return EntryDecision::Record;
}

}  // namespace talmor
