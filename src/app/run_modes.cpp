/*
 * Turns the command line into one run of the launcher and its exit status. The launch flags are
 * stored before a mode is chosen, so the mode functions start with them in place. Playing and
 * synchronising follow the same chain, from game root through the sync pass to the client command,
 * but only playing starts that command. Failures leave through abortWith with status 2, except in
 * the diagnosis, which prints its failure to standard output and gives 1.
 */
#include "app/run_modes.h"

#include <cstdio>
#include <iostream>

#include "client/game_root.h"
#include "client/local_client.h"
#include "client/server_status.h"
#include "control/interface_mode.h"
#include "core/run_state.h"
#include "core/settings.h"
#include "release/release_record.h"
#include "sync/sync_client.h"

namespace talmor {
namespace {

constexpr int kAbort = 2;

int abortWith(const Error& error) {
  std::cerr << error.text() << '\n' << std::flush;
  return kAbort;
}

// Returns 0 as soon as the process has started; the game's own exit status is not looked at.
int playMode() {
  Result<std::string> root = gameRoot();
  if (!root.ok()) return abortWith(root.error());
  // A failed pass does not stop the play: the local check decides.
  if (!settings().syncBases.empty()) syncClient(root.value(), [](const std::string&) {});
  // Built after the pass, so it judges the folder as the pass left it.
  Result<Command> client = localClient(root.value());
  if (!client.ok()) return abortWith(client.error());
  Result<std::shared_ptr<Process>> started = Process::start(client.value());
  if (!started.ok()) return abortWith(started.error());
  return 0;
}

// Unlike in playMode, a failed pass ends the run. localClient serves only as a check here, and its
// command is dropped.
int syncMode() {
  Result<std::string> root = gameRoot();
  if (!root.ok()) return abortWith(root.error());
  SyncResult pass = syncClient(root.value(), [](const std::string& line) {
    std::cout << line << '\n' << std::flush;
  });
  if (pass.error.failed()) return abortWith(pass.error);
  Result<Command> client = localClient(root.value());
  if (!client.ok()) return abortWith(client.error());
  std::cout << "OK: " << root.value() << ", обновлено файлов: " << pass.count << '\n'
            << std::flush;
  return 0;
}

int diagnoseMode() {
  // Such a build is for tests and the demo; whoever runs it on a player's Mac learns it first.
  if (!settings().testCaPem.empty()) {
    std::cout << "Тестовая сборка: доверяет центру сертификации из TALMOR_TEST_CA_FILE, "
                 "не для игроков\n";
  }
  Result<std::string> status = serverStatus();
  if (!status.ok()) {
    std::cout << status.error().text() << '\n' << std::flush;
    return 1;
  }
  std::cout << status.value() << '\n' << std::flush;
  return 0;
}

int verifyMode() {
  Result<Release> release = latest();
  if (!release.ok()) return abortWith(release.error());
  return 0;
}

}  // namespace

int runLauncher(const std::vector<std::string>& args) {
  LaunchOptions options = parseLaunchOptions(args);
  setLaunchFlags(options.updated, options.movedPath);
  if (options.rest.empty()) {
    // The interface mode ends the process itself; returning means it could not start.
    return abortWith(runInterface());
  }
  const std::string& mode = options.rest.front();
  // In a build that is not personal, --play and --sync do nothing and still give 0, as an unknown
  // mode does.
  bool personal = settings().isPersonal();
  if (mode == "--play") return personal ? playMode() : 0;
  if (mode == "--sync") return personal ? syncMode() : 0;
  if (mode == "--diagnose") return diagnoseMode();
  if (mode == "--verify") return verifyMode();
  return 0;
}

}  // namespace talmor
