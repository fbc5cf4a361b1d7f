#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmor::publish {

/// A failure as a check shows it: the launcher's sentence, then in brackets what caused it when
/// the error knows (a certificate that expired, a refused connection, a status).
std::string reasonOf(const Error& error);

/// What a check of a live mirror found, told as it goes: every finding a line on standard
/// output, every fault also kept for the summary. On a terminal a progress line on standard
/// error stands below the findings and is redrawn after each. Safe for concurrent use.
class CheckReport {
 public:
  /// `progressOnTerminal`: whether to draw the progress line (only when standard error is a
  /// terminal).
  explicit CheckReport(bool progressOnTerminal);

  /// A finding that is no fault.
  void note(const std::string& line);
  /// A fault: what was asked for (`url`) and why a launcher would not get it (`reason`).
  void fail(const std::string& url, const std::string& reason);
  /// Replaces the progress line; an empty text takes it away.
  void progress(const std::string& line);

  size_t faults() const;
  /// The last line of a check: the entries and bytes looked at and every fault with its URL and
  /// reason (the first few in full, the count of the rest).
  std::string summary(size_t entries, size_t objects, int64_t bytes) const;

 private:
  void print(const std::string& line);  // requires mutex_ held

  struct Fault {
    std::string url;
    std::string reason;
  };
  const bool terminal_;
  mutable std::mutex mutex_;
  std::string progress_;
  std::vector<Fault> faults_;
};

}  // namespace talmor::publish
