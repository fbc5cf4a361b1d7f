#pragma once

#include <cstdint>
#include <string>

namespace talmor::test {

/// Writes into `folder` the smallest client that every launcher starts: the arm64 Mach-O
/// fixture as Main.app/Contents/MacOS/Main with an execute bit, and one file for each of the
/// data patterns beside it (Data/Local/Eng/x.bmd, Data/World1/terrain.att, fonts/a.ttf).
void writeStartableClient(const std::string& folder);

/// An Info.plist as the build writes it, saying CFBundleVersion `version`.
std::string infoPlist(const std::string& version);

/// A launcher bundle at `bundle` that talmor-publish update takes: the arm64 fixture as
/// Contents/MacOS/Talmor (0755) and Contents/Info.plist saying `version`.
void writeLauncherBundle(const std::string& bundle, int64_t version);

}  // namespace talmor::test
