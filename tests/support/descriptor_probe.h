#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace talmor::test {

/// One line of shell that writes the descriptors open in its shell, such as "0 1 2", into
/// `record` (whole or not at all): what a program started by the launcher inherited. It looks
/// at each descriptor without opening anything itself.
std::string descriptorProbe(const std::string& record);

/// A script that runs descriptorProbe(record) and then `then`.
std::string descriptorProbeScript(const std::string& record, const std::string& then = "");

/// What descriptorProbe wrote into `record`, waiting up to `seconds` for it; "<missing>" when
/// nothing came.
std::string probedDescriptors(const std::string& record, int seconds = 10);

/// The descriptors above 2 of the live process `pid` that a program it starts would inherit
/// (no close-on-exec), each as "<n> -> <what it is>".
std::vector<std::string> inheritableDescriptors(pid_t pid);

/// How many of the descriptors of `pid` are sockets.
int socketCount(pid_t pid);

}  // namespace talmor::test
