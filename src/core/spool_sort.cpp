#include "core/spool_sort.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace talmor {
namespace {

constexpr size_t kSortChunk = 1 << 20;  // bytes of records sorted in memory at a time
constexpr size_t kSpoolBlock = 65536;
constexpr size_t kRunBlock = 32768;     // one for every run at once

// Sorts the records from `sortedEnd` on that `keep` accepts, a chunk at a time, into runs of
// `runs`; gives where each run ends.
std::vector<uint64_t> spillRuns(const SpoolFile& spool, uint64_t sortedEnd,
                                const SpoolRecordLayout& layout,
                                const std::function<bool(std::string_view, uint64_t)>& keep,
                                SpoolFile& runs, bool* complete) {
  std::vector<uint64_t> runEnds;
  std::string chunk;
  std::vector<uint32_t> starts;
  const auto spill = [&] {
    std::sort(starts.begin(), starts.end(), [&](uint32_t a, uint32_t b) {
      return layout.key(chunk.data() + a) < layout.key(chunk.data() + b);
    });
    for (uint32_t start : starts) {
      runs.append(chunk.data() + start, layout.recordSize(chunk.data() + start));
    }
    runEnds.push_back(runs.size());
    chunk.clear();
    starts.clear();
  };
  SpoolRecordReader tail(spool, sortedEnd, spool.size(), kSpoolBlock, layout);
  while (tail.next()) {
    if (!keep(tail.key(), tail.offset())) continue;
    starts.push_back(static_cast<uint32_t>(chunk.size()));
    chunk.append(tail.bytes());
    if (chunk.size() >= kSortChunk) spill();
  }
  if (!starts.empty()) spill();
  *complete = tail.complete();
  return runEnds;
}

}  // namespace

bool forEachRecordInKeyOrder(const SpoolFile& spool, uint64_t sortedEnd,
                             const SpoolRecordLayout& layout,
                             const std::function<bool(std::string_view key, uint64_t offset)>& keep,
                             const std::function<void(std::string_view record)>& visit) {
  SpoolFile runs(spool.place());
  bool tailRead = false;
  const std::vector<uint64_t> runEnds = spillRuns(spool, sortedEnd, layout, keep, runs, &tailRead);

  struct Source {
    std::unique_ptr<SpoolRecordReader> reader;
    bool filtered;  // holds records that `keep` has not seen yet
  };
  std::vector<Source> sources;
  sources.push_back(
      {std::make_unique<SpoolRecordReader>(spool, 0, sortedEnd, kSpoolBlock, layout), true});
  uint64_t runStart = 0;
  for (uint64_t runEnd : runEnds) {
    sources.push_back(
        {std::make_unique<SpoolRecordReader>(runs, runStart, runEnd, kRunBlock, layout), false});
    runStart = runEnd;
  }
  const auto advance = [&](Source& source) {
    while (source.reader->next()) {
      if (!source.filtered || keep(source.reader->key(), source.reader->offset())) return true;
    }
    return false;
  };
  // A heap of the sources that hold a record, the least key on top. No two records share a
  // key, so no two sources ever hold the same one.
  std::vector<size_t> heap;
  const auto after = [&](size_t a, size_t b) {
    return sources[a].reader->key() > sources[b].reader->key();
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    if (advance(sources[i])) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    Source& least = sources[heap.back()];
    visit(least.reader->bytes());
    if (advance(least)) {
      std::push_heap(heap.begin(), heap.end(), after);
    } else {
      heap.pop_back();
    }
  }
  bool allRead = tailRead;
  for (const Source& source : sources) allRead = allRead && source.reader->complete();
  return allRead && runs.error().ok();
}

}  // namespace talmor
