/*
 * Prints findings to standard output around a redrawable progress row on standard error, and
 * gathers faults for a closing summary. Both note and fail go through print, which wipes the row,
 * writes the finding and draws the row again. One non-recursive mutex guards the row and the fault
 * list, so the public methods lock it and print must not.
 */
#include "check_report.h"

#include <iostream>

namespace talmor::publish {
namespace {

// Faults named in full in the summary; the lines above name every one.
constexpr size_t kFaultsInSummary = 3;

}  // namespace

std::string reasonOf(const Error& error) {
  // A cause equal to the text is dropped, so the result never reads "X (X)".
  if (error.cause().empty() || error.cause() == error.text()) return error.text();
  return error.text() + " (" + error.cause() + ")";
}

CheckReport::CheckReport(bool progressOnTerminal) : terminal_(progressOnTerminal) {}

void CheckReport::print(const std::string& line) {
  if (terminal_ && !progress_.empty()) std::cerr << "\r\033[K" << std::flush;
  // Flushed before the redraw: the two streams share a screen but not a buffer, and the finding
  // could otherwise land after the progress text.
  std::cout << line << '\n' << std::flush;
  if (terminal_ && !progress_.empty()) std::cerr << progress_ << std::flush;
}

void CheckReport::note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  print(line);
}

void CheckReport::fail(const std::string& url, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({url, reason});
  print("ОШИБКА " + url + ": " + reason);
}

void CheckReport::progress(const std::string& line) {
  if (!terminal_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = line;
  std::cerr << "\r\033[K" << progress_ << std::flush;
}

size_t CheckReport::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_.size();
}

std::string CheckReport::summary(size_t entries, size_t objects, int64_t bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string line = "Итог: записей " + std::to_string(entries) + ", объектов " +
                     std::to_string(objects) + ", байт " + std::to_string(bytes);
  if (faults_.empty()) return line + ", ошибок нет";
  line += ", ошибок " + std::to_string(faults_.size()) + ": ";
  for (size_t i = 0; i < faults_.size() && i < kFaultsInSummary; ++i) {
    if (i > 0) line += "; ";
    line += faults_[i].url + " — " + faults_[i].reason;
  }
  // With 5 faults the loop names 3 and this adds the other 2; with exactly 3 it adds nothing.
  if (faults_.size() > kFaultsInSummary) {
    line += "; и ещё " + std::to_string(faults_.size() - kFaultsInSummary) + " (выше)";
  }
  return line;
}

}  // namespace talmor::publish
