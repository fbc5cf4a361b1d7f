#pragma once

#include <cstddef>
#include <string>

#include "core/digest.h"

namespace talmor::test {

/// `size` bytes of a fixed pseudo-random sequence.
std::string randomBytes(size_t size, unsigned seed);

/// The SHA-256 of `data` as its bytes.
Sha256Digest digestOf(const std::string& data);

/// A block list (side file) whose header names the object `named` and whose blocks are those
/// of `listed`: the sound list of an object when both are the same.
std::string blockList(const std::string& named, const std::string& listed);
inline std::string blockList(const std::string& object) { return blockList(object, object); }

}  // namespace talmor::test
