#pragma once

#include <string>
#include <vector>

namespace talmor::test {

/// One file as a mirror publishes it.
struct MirrorFile {
  std::string path;
  std::string content;
  bool exec = false;
  bool keep = false;
};

/// Writes the client part of a mirror root into `root`: "client/o/<digest>" for every content
/// and "client/<manifestName>" listing `files` in the order given.
void writeMirrorTree(const std::string& root, const std::vector<MirrorFile>& files,
                     const std::string& manifestName = "manifest-macos.json");

/// "/client/o/<digest of content>", as the mirror's access log shows a request for it.
std::string objectUri(const std::string& content);

}  // namespace talmor::test
