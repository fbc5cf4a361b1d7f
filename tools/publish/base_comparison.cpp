/*
 * Compares what several mirror bases serve and reports those that differ from the newest.
 * Manifests and updates are compared separately, each in two passes: newest() picks a reference,
 * then the other bases are held against it and a fault is filed at the differing base's own URL.
 * The references may be different bases, since one can have the newest manifest and another the
 * newest update.
 */
#include "base_comparison.h"

namespace talmor::publish {
namespace {

// The first base with the highest version among those for which `has` holds, if any.
template <typename Has, typename Version>
const BaseFindings* newest(const std::vector<BaseFindings>& bases, Has has, Version version) {
  // Points into `bases` itself, not at a copy, so callers can recognise the reference by its
  // address.
  const BaseFindings* best = nullptr;
  for (const BaseFindings& found : bases) {
    // The strict comparison keeps the earlier base on a tie: versions 5, 7, 7 give the second one.
    if (has(found) && (best == nullptr || version(found) > version(*best))) best = &found;
  }
  return best;
}

void compareManifests(const std::vector<BaseFindings>& bases, CheckReport& report) {
  const BaseFindings* reference =
      newest(bases, [](const BaseFindings& f) { return f.listed; },
             [](const BaseFindings& f) { return f.manifestVersion; });
  // With no manifest on any base there is nothing to lag behind, so no fault is added here.
  if (reference == nullptr) return;
  const std::string theirs = " на " + reference->base + " (версии " +
                             std::to_string(reference->manifestVersion) + ", sha256 " +
                             reference->manifestDigest + ")";
  for (const BaseFindings& found : bases) {
    // An equal digest settles it, as the bytes are the same. With a reference of version 7, a base
    // at 6 lags, and one at 7 with another digest falls to the last branch.
    if (&found == reference || (found.listed && found.manifestDigest == reference->manifestDigest)) {
      continue;
    }
    if (!found.listed) {
      report.fail(found.manifestUrl, "нет списка файлов, который есть" + theirs +
                                         ": лаунчеры, которым ответит это зеркало, клиент не "
                                         "получат");
    } else if (found.manifestVersion < reference->manifestVersion) {
      report.fail(found.manifestUrl, "список файлов версии " +
                                         std::to_string(found.manifestVersion) +
                                         " отстаёт от списка" + theirs +
                                         ": лаунчеры, которым ответит это зеркало, получат "
                                         "старый клиент");
    } else {
      report.fail(found.manifestUrl, "список файлов той же версии отличается от списка" +
                                         theirs + ": лаунчеры получат разные клиенты");
    }
  }
}

void compareUpdates(const std::vector<BaseFindings>& bases, CheckReport& report) {
  const BaseFindings* reference =
      newest(bases, [](const BaseFindings& f) { return f.ready; },
             [](const BaseFindings& f) { return f.readyVersion; });
  if (reference == nullptr) return;
  const std::string theirs = " на " + reference->readyUrl + " (версии " +
                             std::to_string(reference->readyVersion) + ")";
  for (const BaseFindings& found : bases) {
    // An empty readyUrl means the update was not asked for, which must not be reported as a
    // missing ready.json.
    if (&found == reference || found.readyUrl.empty()) continue;
    // The version alone is not enough: two bases may announce the same version with different
    // packages.
    if (found.ready && found.readyVersion == reference->readyVersion &&
        found.packageDigest == reference->packageDigest) {
      continue;
    }
    if (!found.ready) {
      report.fail(found.readyUrl, "нет ready.json, который есть" + theirs);
    } else if (found.readyVersion < reference->readyVersion) {
      report.fail(found.readyUrl, "ready.json версии " + std::to_string(found.readyVersion) +
                                      " отстаёт от ready.json" + theirs);
    } else {
      report.fail(found.readyUrl,
                  "ready.json той же версии объявляет другой пакет, чем ready.json" + theirs);
    }
  }
}

}  // namespace

std::string findingsLine(const BaseFindings& found) {
  std::string line = "Зеркало " + found.base + ": ";
  line += found.listed ? "список файлов версии " + std::to_string(found.manifestVersion) +
                             ", sha256 " + found.manifestDigest
                       : "списка файлов нет";
  // Stops after the manifest part, so an update that was not asked for is not described as absent.
  if (found.readyUrl.empty()) return line;
  return line + (found.ready ? "; ready.json версии " + std::to_string(found.readyVersion)
                             : "; ready.json нет");
}

void compareBases(const std::vector<BaseFindings>& bases, CheckReport& report) {
  compareManifests(bases, report);
  compareUpdates(bases, report);
}

}  // namespace talmor::publish
