#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check_report.h"
#include "sync/manifest.h"
#include "update/ready_record.h"

namespace talmor::publish {

// Each check asks a live server as a launcher built with the active settings asks it, with
// the launcher's own requests, decoders and rules, and tells every fault to `report` with the
// URL and the reason. Run them after the settings are in place and before any other task.

/// The manifest `manifestName` at the mirror base `syncBases` (one base): it must answer, decode
/// within 32 MiB and pass every entry's rule. The manifest, or nothing after a fault; `digest`,
/// when given, gets the SHA-256 of the manifest's bytes.
std::optional<manifest> checkManifest(CheckReport& report, std::string* digest = nullptr);

/// What the objects of a manifest add up to.
struct ObjectTotals {
  size_t objects = 0;  // distinct contents asked for
  int64_t bytes = 0;   // their sizes together
};

/// Every distinct object of `listed` from the mirror base, eight at a time: status 200, exactly
/// the size the manifest gives and the SHA-256 of its name, read through the launcher's limit
/// of one byte past that size.
ObjectTotals checkObjects(const manifest& listed, CheckReport& report);

/// The update base beside the mirror base: ready.json, when there is one, must decode, and the
/// package it announces must download within 64 MiB with its digest and unpack by the
/// launcher's rules into a bundle with an arm64 executable. A missing ready.json (404) is no
/// fault: launchers then find no update. The record, when it decoded.
std::optional<readyInfo> checkUpdate(CheckReport& report);

/// The client that `listed` describes, judged by the launcher's own checks of a client folder
/// (checkStartableClient) on a stand-in made of its names and its executable, fetched from the
/// mirror base: what no launcher could start is a fault at the manifest's URL.
void checkClient(const manifest& listed, CheckReport& report);

/// The signed release channel `releaseBase`: release.json must verify against `releaseKey`,
/// and the archive it names must download with that digest and unpack by the launcher's rules
/// with its entry executable.
void checkRelease(CheckReport& report);

}  // namespace talmor::publish
