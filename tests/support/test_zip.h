#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talmor::test {

/// Writes real ZIP archives with libzip, entry by entry, with the maker system and external
/// attributes each entry should carry. Data is streamed from files or made up as zeros, so an
/// archive can announce and deliver large entries without the test holding them.
class TestZip {
 public:
  static constexpr uint8_t kUnix = 3;
  static constexpr uint8_t kMsDos = 0;
  static constexpr uint8_t kAmiga = 1;

  /// A folder entry; `name` should end in "/".
  TestZip& folder(const std::string& name, uint32_t unixMode = 040755);
  /// A file entry holding `data`, with the Unix mode (type bits included) in the upper half.
  TestZip& file(const std::string& name, const std::string& data, uint32_t unixMode = 0100644);
  /// A file entry streamed from `source`.
  TestZip& fileFrom(const std::string& name, const std::string& source,
                    uint32_t unixMode = 0100755);
  /// A deflated file entry of `size` zero bytes.
  TestZip& zeros(const std::string& name, uint64_t size, uint32_t unixMode = 0100644);
  /// Overrides the maker system and the whole external attributes of the last entry.
  TestZip& attributes(uint8_t system, uint32_t external);

  /// Writes the archive; fails the test on error.
  void write(const std::string& path) const;

 private:
  struct Entry {
    std::string name;
    enum { Folder, Data, File, Zeros } kind = Data;
    std::string data;  // Data: the bytes; File: the source path
    uint64_t size = 0;
    uint8_t system = kUnix;
    uint32_t external = 0;
  };
  std::vector<Entry> entries_;
};

/// Replaces every occurrence of `from` in the file at `path` by `to` (of the same length), for
/// names no archive writer would store, such as one holding a NUL byte; fails the test when
/// `from` does not occur.
void replaceBytes(const std::string& path, const std::string& from, const std::string& to);

/// A launcher package: Talmor.app with its folders, an Info.plist, and `executable` copied to
/// Contents/MacOS/Talmor with mode 0755.
TestZip launcherPackage(const std::string& executable);

/// The real Mach-O fixtures made at build time.
std::string arm64Fixture();
std::string x86_64Fixture();
std::string universalFixture();

}  // namespace talmor::test
