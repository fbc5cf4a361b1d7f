#pragma once

#include <gtest/gtest.h>

#include <string>

#include "control/control_server.h"
#include "control/window_state.h"
#include "core/settings.h"
#include "sync/progress_state.h"

namespace talmor::test {

/// A secret path prefix of the right form.
inline const std::string kPrefix = "/0123456789abcdef0123456789abcdef0123456789abcdef/";

/// Build settings for a personal or a non-personal build, with or without mirrors.
inline Settings buildSettings(bool personal, const std::string& syncBases = "") {
  Settings settings = builtInSettings();
  settings.personal = personal ? "yes" : "no";
  settings.syncBases = syncBases;
  return settings;
}

/// Actions that fail the test when they are called without the test having replaced them.
inline ControlActions unexpectedActions() {
  ControlActions actions;
  actions.selfUpdate = [] {
    ADD_FAILURE() << "selfUpdate called";
    return SelfUpdateResult{};
  };
  actions.restartSelf = [] { return Error("no bundle"); };
  actions.serverStatus = []() -> Result<std::string> {
    ADD_FAILURE() << "serverStatus called";
    return Error("unexpected");
  };
  actions.syncClient = [](const std::string&, const Reporter&) {
    ADD_FAILURE() << "syncClient called";
    return SyncResult{};
  };
  actions.localClient = [](const std::string&) -> Result<Command> {
    ADD_FAILURE() << "localClient called";
    return Error("unexpected");
  };
  actions.runAndWait = [](const Command&) {
    ADD_FAILURE() << "runAndWait called";
    return Error("unexpected");
  };
  actions.latest = []() -> Result<Release> {
    ADD_FAILURE() << "latest called";
    return Error("unexpected");
  };
  actions.install = [](const std::string&, const Release&, bool) {
    ADD_FAILURE() << "install called";
    return Error("unexpected");
  };
  actions.pageServed = [] {};
  actions.endProcess = [](int) { ADD_FAILURE() << "endProcess called"; };
  actions.delay = std::chrono::milliseconds(10);
  return actions;
}

/// Leaves the shared window values and the progress phase as a test found them.
class WindowStateGuard {
 public:
  WindowStateGuard() { reset(); }
  ~WindowStateGuard() {
    if (windowState().browser) {
      windowState().browser->kill();
      windowState().browser->wait();
    }
    reset();
  }

 private:
  static void reset() {
    windowState().browser.reset();
    windowState().restarting.store(false);
    windowState().lastActivity.store(0);
    progressState().setPhase("");
  }
};

}  // namespace talmor::test
