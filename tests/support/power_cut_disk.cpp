#include "support/power_cut_disk.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace talmor::test {
namespace {

constexpr char kImageSize[] = "48M";
constexpr int kSysAdminCapability = 21;
// The journal commits every second; a little more makes sure the last commit is out.
constexpr auto kCommitWait = std::chrono::milliseconds(1600);

bool hasSysAdmin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
    return (bits >> kSysAdminCapability) & 1;
  }
  return false;
}

// The system's own tools, wherever PATH points (tests put stand-ins first on it).
std::string systemTool(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(folder) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

Error run(std::vector<std::string> args) {
  Command command;
  command.program = systemTool(args.front());
  command.args = std::move(args);
  Error ran = runAndWait(command);
  if (ran.failed()) return Error(command.args.front() + ": " + ran.text());
  return Error::none();
}

Error makeImage(const std::string& image) {
  Error made = run({"truncate", "-s", kImageSize, image});
  if (made.failed()) return made;
  // No lazy initialisation: its background writes would land in the image at any moment.
  return run({"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image});
}

}  // namespace

std::string whatIsLeft(const std::string& path, const std::string& expected) {
  if (!pathExists(path)) return "missing";
  const std::string found = readTestFile(path);
  if (found == expected) return "whole";
  return std::to_string(found.size()) + " bytes of " + std::to_string(expected.size()) +
         (found.size() == expected.size() ? ", other content" : "");
}

std::string PowerCutDisk::missingFacility() {
#ifndef __linux__
  return "the disk is an ext4 image on a Linux loop device";
#endif
  if (::geteuid() != 0) return "mounting a loop device needs root";
  if (!hasSysAdmin()) return "mounting needs CAP_SYS_ADMIN, which this process lacks";
  if (::access("/dev/loop-control", F_OK) != 0) return "this machine has no loop devices";
  return "";
}

PowerCutDisk::PowerCutDisk() : live_(work_.sub("live")), after_(work_.sub("after")) {
  std::filesystem::create_directories(live_);
  std::filesystem::create_directories(after_);
#ifndef __linux__
  error_ = missingFacility();
#else
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error_ = std::string("private mount namespace: ") + std::strerror(errno);
    return;
  }
  Error made = makeImage(work_.sub("disk.img"));
  if (made.failed()) {
    error_ = made.text();
    return;
  }
  Error mounted = run({"mount", "-t", "ext4", "-o", "loop,commit=1", work_.sub("disk.img"), live_});
  if (mounted.failed()) {
    error_ = mounted.text();
    return;
  }
  liveMounted_ = true;
#endif
}

PowerCutDisk::~PowerCutDisk() {
#ifdef __linux__
  // Detached, so that a file still open somewhere does not keep the image busy; the loop
  // devices free themselves once their file system is gone.
  if (afterMounted_) ::umount2(after_.c_str(), MNT_DETACH);
  if (liveMounted_) ::umount2(live_.c_str(), MNT_DETACH);
#endif
}

void PowerCutDisk::settle() {
#ifdef __linux__
  int fd = ::open(live_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
#endif
}

std::string PowerCutDisk::cut() {
  std::this_thread::sleep_for(kCommitWait);
  std::error_code failed;
  std::filesystem::copy_file(work_.sub("disk.img"), work_.sub("after.img"), failed);
  if (failed) {
    error_ = "copy the disk: " + failed.message();
    return "";
  }
  // Read-write, so that the journal is replayed as at the next start after the cut.
  Error mounted = run({"mount", "-t", "ext4", "-o", "loop", work_.sub("after.img"), after_});
  if (mounted.failed()) {
    error_ = mounted.text();
    return "";
  }
  afterMounted_ = true;
  return after_;
}

}  // namespace talmor::test
