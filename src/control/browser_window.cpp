#include "control/browser_window.h"

#include <sys/stat.h>

#include <vector>

#include "control/detached_task.h"
#include "control/idle_watchdog.h"
#include "control/window_state.h"
#include "core/file_system.h"
#include "platform/platform.h"

namespace talmor {
namespace {

std::vector<std::string> appWindowArguments(const std::string& program, const std::string& url,
                                            const std::string& profile) {
  return {program,
          "--app=" + url,
          "--user-data-dir=" + profile,
          "--window-size=1180,780",
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-sync",
          "--disable-features=Translate",
          "--disable-extensions"};
}

bool isRegularFile(const std::string& path) {
  Result<struct stat> status = statFollow(path);
  return status.ok() && S_ISREG(status.value().st_mode);
}

// The profile folder; "" when the configuration folder is unknown.
std::string profileFolder() {
  Result<std::string> config = platform().configFolder();
  if (!config.ok()) return "";
  return joinPath(joinPath(config.value(), "Talmor"), "window");
}

}  // namespace

// A watcher that finds no thread to run on at start is left out; the launcher still ends
// through its other exits.
WindowWatchers::WindowWatchers()
    : browserExit([](const std::shared_ptr<Process>& browser) {
        startTask([browser] { watchBrowserExit(browser, launcherWatchTimes()); });
      }),
      idle([](std::chrono::seconds limit) {
        startTask([limit] { watchPage(launcherIdleLimit(limit), launcherWatchTimes()); });
      }) {}

Error openBrowser(const std::string& url, const WindowWatchers& watchers) {
  Result<std::string> home = platform().homeFolder();
  std::string profile = profileFolder();
  for (const std::string& candidate : platform().browserCandidates(home.ok() ? home.value() : "")) {
    if (!isRegularFile(candidate) || profile.empty()) continue;
    Command command{candidate, appWindowArguments(candidate, url, profile), "", false};
    Result<std::shared_ptr<Process>> started = Process::start(command);
    if (!started.ok()) continue;
    windowState().browser = started.value();
    watchers.browserExit(started.value());
    watchers.idle(kAppWindowIdleLimit);
    return Error::none();
  }
  watchers.idle(kDefaultBrowserIdleLimit);
  std::string opener = platform().defaultBrowserCommand();
  Result<std::shared_ptr<Process>> started = Process::start({opener, {opener, url}, "", true});
  if (!started.ok()) return started.error();
  // The opener is not kept, only reaped when it ends, so that it leaves nothing behind.
  startTask([opener = started.value()] { opener->wait(); });
  return Error::none();
}

}  // namespace talmor
