#pragma once

#include <string>
#include <vector>

namespace talmor::test {

/// A fresh folder under the system's temporary folder, removed with its contents at the end.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Writes `data` to `path`, creating parent folders; fails the test on error.
void writeTestFile(const std::string& path, const std::string& data, int mode = 0644);
/// The whole content of `path`, or "<missing>" when it cannot be read.
std::string readTestFile(const std::string& path);
/// True when something exists at `path` (links not followed).
bool pathExists(const std::string& path);
/// Names in `folder`, sorted.
std::vector<std::string> listFolder(const std::string& folder);

/// Sets or unsets an environment variable for the lifetime of this object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

}  // namespace talmor::test
