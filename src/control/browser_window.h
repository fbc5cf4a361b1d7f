#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/process.h"

namespace talmor {

/// Idle limits of the watchdog: with the app window, and with the default browser.
inline constexpr std::chrono::seconds kAppWindowIdleLimit{150};
inline constexpr std::chrono::seconds kDefaultBrowserIdleLimit{600};

/// What openBrowser starts once it knows how the page is shown. The defaults start the
/// browser-exit watcher and the idle watchdog as tasks of their own; tests record the calls.
struct WindowWatchers {
  std::function<void(const std::shared_ptr<Process>& browser)> browserExit;
  std::function<void(std::chrono::seconds limit)> idle;

  WindowWatchers();
};

/// Opens `url` as an app window of the first Chromium-family browser that is installed, with
/// the private profile <configuration folder>/Talmor/window, stores its process in
/// windowState().browser and starts the browser-exit watcher and the 150-second watchdog.
/// Without such a browser (or without a configuration folder) it starts the 600-second
/// watchdog and hands the URL to the default browser's command, without waiting for it.
/// Fails only when that command cannot be started; the error is the system's.
/// Called once, before serving starts and before anything reads windowState().browser.
Error openBrowser(const std::string& url, const WindowWatchers& watchers = {});

}  // namespace talmor
