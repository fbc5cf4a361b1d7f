#pragma once

#include <string>

#include "support/temp_dir.h"

namespace talmor::test {

/// "whole" when the file at `path` holds exactly `expected`; else what is there instead
/// ("missing", or its size and whether its bytes differ), short enough for a failure message.
std::string whatIsLeft(const std::string& path, const std::string& expected);

/// A small ext4 file system on a loop device, for showing what a power cut leaves. It is
/// mounted with a journal commit every second, in a mount namespace of this process's own
/// (tasks started after it see it; nothing outside the process does, and a test that dies
/// takes the mounts with it). cut() takes the disk as a power cut at that moment would: the
/// image holds exactly what the file system has written out, and it is copied and mounted
/// again, its journal replayed, in a second place.
class PowerCutDisk {
 public:
  /// Why this machine cannot do it (not root, no CAP_SYS_ADMIN, no loop devices), or empty.
  static std::string missingFacility();

  PowerCutDisk();
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  /// Empty when the disk is mounted; else what failed.
  const std::string& error() const { return error_; }
  /// The mounted file system, to work in.
  const std::string& path() const { return live_; }

  /// Writes out everything done so far, as a start that a power cut cannot take back.
  void settle();

  /// Lets the journal commit what was done (a little over a second), then copies the disk as
  /// it stands and mounts the copy; returns the copy's mount point, or empty with error() set.
  std::string cut();

 private:
  ScopedTempDir work_;
  std::string live_;
  std::string after_;
  bool liveMounted_ = false;
  bool afterMounted_ = false;
  std::string error_;
};

}  // namespace talmor::test
