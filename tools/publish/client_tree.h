#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace talmor::publish {

/// One file found in a client folder.
struct ClientFile {
  std::string path;        // relative, "/"-separated
  std::string fullPath;    // where to read it
  bool executable = false; // any execute bit set
};

/// Every file below `clientFolder`, sorted by path in byte order. A link to a file counts as
/// that file. Fails with a sentence naming the path for anything the launcher could not take:
/// a name that is not UTF-8, a link to a folder, a broken link, a device, pipe or socket, a
/// path that is not a safe relative path, a file above 8 GiB, or two paths that are one on a
/// Mac because they differ only in letter case or in Unicode normalisation (NFC and NFD).
Result<std::vector<ClientFile>> listClientFiles(const std::string& clientFolder);

}  // namespace talmor::publish
