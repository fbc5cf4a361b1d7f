/*
 * Calls ControlServer::handle in the test's own process with hand-built ControlRequest values and
 * compares status, headers and body, so no socket or HTTP parser takes part. A test installs build
 * settings with ScopedSettings, fills a ControlActions in which nearly every action left
 * unreplaced fails the test, builds a server from both and sends it routes. The window and
 * progress state is shared by the whole process: the fixture resets it around a test, but servers
 * built within one test see what the earlier ones left there. Work that outlives a reply, such as
 * a relaunch or an exit, is observed through promises with a time limit.
 */
#include "control/control_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "control/page_assets.h"
#include "control/window_state.h"
#include "control_test_support.h"
#include "core/settings.h"
#include "sync/progress_state.h"

namespace talmor {
namespace {

using test::kPrefix;

constexpr char kAddress[] = "127.0.0.1:4242";
// The scheme and kAddress with no trailing slash; the same origin with a slash added gets 403.
constexpr char kOrigin[] = "http://127.0.0.1:4242";
// Also the root that the localClient and syncClient actions are expected to receive, and the "dir"
// value of the progress reply.
constexpr char kGameFolder[] = "/home/player/Library/Application Support/Talmor";
// Spelled out instead of taken from the server's code, so that a change of the policy has to be
// made here as well.
constexpr char kCspValue[] =
    "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "frame-ancestors 'none'; base-uri 'none'";

// The last member is the parent of the install directory: the install action is later expected to
// receive this path with "/Talmor" appended.
ControlContext testContext() {
  return {kAddress, kPrefix, kOrigin, kGameFolder, "/home/player/Library/Caches"};
}

// An empty route asks for the page itself. With origin and marker left at their defaults the
// request is a plain navigation, which is enough for the page and the images and gets 403
// elsewhere.
ControlRequest request(const std::string& method, const std::string& route,
                       const std::string& origin = "", const std::string& marker = "") {
  return {method, kPrefix + route, kAddress, origin, marker};
}

// A request exactly as the page sends it.
ControlRequest pagePost(const std::string& route) {
  return request("POST", route, kOrigin, "1");
}

// Checks position as well as value: these three come before any header that a route adds. The size
// is asserted first because the indexing below would otherwise run past the end; a failed ASSERT
// leaves only this helper, and the calling test goes on.
void expectCommonHeadersFirst(const ControlReply& reply) {
  ASSERT_GE(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>("Cache-Control", "no-store")));
  EXPECT_EQ(reply.headers[1],
            (std::pair<std::string, std::string>("Referrer-Policy", "no-referrer")));
  EXPECT_EQ(reply.headers[2],
            (std::pair<std::string, std::string>("Content-Security-Policy", kCspValue)));
}

// An error body is the message plus one line feed, and nosniff is set. Both set it apart from the
// plain replies that expectText checks.
void expectError(const ControlReply& reply, int status, const std::string& message) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, message + "\n");
  expectCommonHeadersFirst(reply);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  // The handler leaves the length out; it is added when the connection layer frames the reply.
  EXPECT_EQ(reply.header("Content-Length"), "");
}

// Unlike an error, the text has no line feed at its end and no nosniff header. The status is a
// parameter for the update route, which answers 202.
void expectText(const ControlReply& reply, const std::string& text, int status = 200) {
  EXPECT_EQ(reply.status, status);
  EXPECT_EQ(reply.body, text);
  expectCommonHeadersFirst(reply);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "");
}

// Ignores the root it is given and returns a command that would really run and succeed, though the
// tests that use it replace runAndWait or never reach it.
Result<Command> validClient(const std::string&) {
  return Command{"/bin/sh", {"sh", "-c", "exit 0"}, "", false};
}

class ControlServerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the reset happens before the body and
  // again after the body's locals, servers included, are gone.
  test::WindowStateGuard window_;
};

TEST_F(ControlServerTest, WrongHostOrPathIsNotFoundAndLeavesNoActivity) {
  ScopedSettings build(test::buildSettings(true));
  ControlServer server(testContext(), test::unexpectedActions());
  std::string bare = kPrefix.substr(0, kPrefix.size() - 1);
  std::string upper = kPrefix;
  // Index 0 is the leading slash, so this turns the first digit, '0', into 'A' and leaves a prefix
  // of the right length that differs in one character.
  upper[1] = 'A';
  // The first four spoil only the host, the rest only the path. The two POST requests carry a
  // valid origin and marker, which must not turn the 404 into another answer.
  std::vector<ControlRequest> refused = {
      {"GET", kPrefix, "localhost:4242", "", ""},
      {"GET", kPrefix, "127.0.0.1:4243", "", ""},
      {"GET", kPrefix, "127.0.0.1", "", ""},
      {"GET", kPrefix, "", "", ""},
      {"GET", bare, kAddress, "", ""},
      {"GET", "/", kAddress, "", ""},
      {"GET", "/ping", kAddress, "", ""},
      {"POST", upper + "ping", kAddress, kOrigin, "1"},
      {"POST", "", kAddress, kOrigin, "1"},
  };
  for (const ControlRequest& each : refused) {
    SCOPED_TRACE(each.host + " " + each.path);
    expectError(server.handle(each), 404, "404 page not found");
  }
  // The fixture set this to 0, so a value still at 0 proves that no refused request counted as
  // activity of the page.
  EXPECT_EQ(windowState().lastActivity.load(), 0);

  // The stored time must lie between two readings of the same clock. Both bounds are inclusive
  // because the clock need not advance between the calls.
  int64_t before = awakeSinceStart();
  EXPECT_EQ(server.handle(request("GET", "")).status, 200);
  EXPECT_GE(windowState().lastActivity.load(), before);
  EXPECT_LE(windowState().lastActivity.load(), awakeSinceStart());
}

TEST_F(ControlServerTest, PageAndImagesAnswerAnyMethodWithoutGuards) {
  for (bool personal : {true, false}) {
    ScopedSettings build(test::buildSettings(personal));
    ControlServer server(testContext(), test::unexpectedActions());
    std::string page(pageHtml());
    // A personal build serves the page with its footer hidden. The 8 is the length of "<footer>";
    // if the tag were missing from the page, find would give npos and replace would throw, which
    // fails the test.
    if (personal) page.replace(page.find("<footer>"), 8, "<footer hidden>");
    // None of these requests has an origin or a marker, and even DELETE gets the full body, HEAD
    // included: leaving the body out is the connection layer's work.
    for (const char* method : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(std::string(method) + (personal ? " personal" : " non-personal"));
      ControlReply reply = server.handle(request(method, ""));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(reply.body, page);
      expectCommonHeadersFirst(reply);
      reply = server.handle(request(method, "icon"));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Content-Type"), "image/png");
      EXPECT_EQ(reply.body, iconPng());
      expectCommonHeadersFirst(reply);
      reply = server.handle(request(method, "art"));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Content-Type"), "image/webp");
      EXPECT_EQ(reply.body, artWebp());
      expectCommonHeadersFirst(reply);
    }
  }
}

// The page served is the sign that a launcher came up; only then may the bundle an update
// replaced go, and only in a personal build, which updates itself.
TEST_F(ControlServerTest, TheFirstPageServedTellsThatTheLauncherCameUp) {
  for (bool personal : {true, false}) {
    ScopedSettings build(test::buildSettings(personal));
    ControlActions actions = test::unexpectedActions();
    // Starts at 0 for each server, so the final check sees the calls of one build kind only.
    int served = 0;
    actions.pageServed = [&] { ++served; };
    ControlServer server(testContext(), actions);
    EXPECT_EQ(server.handle(request("GET", "icon")).status, 200);
    EXPECT_EQ(server.handle(pagePost("ping")).status, 204);
    // An icon or a ping is not a sign of the page, so neither may trigger the action.
    EXPECT_EQ(served, 0);
    EXPECT_EQ(server.handle(request("GET", "")).status, 200);
    EXPECT_EQ(server.handle(request("GET", "")).status, 200);
    // Two page requests make one call in a personal build and none in the other.
    EXPECT_EQ(served, personal ? 1 : 0) << personal;
  }
}

TEST_F(ControlServerTest, EveryOtherRouteDemandsPostOriginAndMarker) {
  for (bool personal : {true, false}) {
    ScopedSettings build(test::buildSettings(personal));
    ControlServer server(testContext(), test::unexpectedActions());
    // "nosuch" shows that an unknown route is refused with 403 before it is looked up, and "Icon"
    // that the exemption for images is case-sensitive.
    for (const char* route : {"ping", "progress", "exit", "play", "status", "nosuch", "Icon"}) {
      // Each request breaks one condition and keeps the other two valid: first the method, then
      // the marker, then the origin. The marker "11" rules out a prefix match, and the origin
      // ending in a slash rules out a loose comparison.
      std::vector<ControlRequest> denied = {
          request("GET", route, kOrigin, "1"),
          request("PUT", route, kOrigin, "1"),
          request("POST", route, kOrigin, ""),
          request("POST", route, kOrigin, "2"),
          request("POST", route, kOrigin, "11"),
          request("POST", route, "", "1"),
          request("POST", route, "http://localhost:4242", "1"),
          request("POST", route, "http://127.0.0.1:4242/", "1"),
          request("POST", route, "null", "1"),
      };
      for (const ControlRequest& each : denied) {
        SCOPED_TRACE(each.method + " " + route + " origin=" + each.origin + " marker=" +
                     each.marker);
        // The actions are the failing ones, so this also proves that a denied play, status or exit
        // started nothing.
        expectError(server.handle(each), 403, "Denied");
      }
    }
  }
}

TEST_F(ControlServerTest, PingAnswersEmpty) {
  ScopedSettings build(test::buildSettings(true));
  ControlServer server(testContext(), test::unexpectedActions());
  ControlReply reply = server.handle(pagePost("ping"));
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  // Equality with the whole list means that a reply without a body has no Content-Type either.
  EXPECT_EQ(reply.headers, commonHeaders());
}

TEST_F(ControlServerTest, ProgressIsOneEscapedJsonLine) {
  {
    // The block ends this build's settings before the non-personal ones below are installed.
    ScopedSettings build(test::buildSettings(true));
    ControlServer server(testContext(), test::unexpectedActions());
    ControlReply reply = server.handle(pagePost("progress"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    expectCommonHeadersFirst(reply);
    // With no phase set, pct is -1 and text is empty. The slashes and the space of the folder stay
    // as they are, and the object ends with a line feed.
    EXPECT_EQ(reply.body, std::string("{\"dir\":\"") + kGameFolder + "\",\"pct\":-1,\"text\":\"\"}\n");

    progressState().setPhase("Игра <запущена> & \"идёт\"\n");
    EXPECT_EQ(server.handle(pagePost("progress")).body,
              std::string("{\"dir\":\"") + kGameFolder +
                  "\",\"pct\":-1,\"text\":\"Игра \\u003cзапущена\\u003e \\u0026 "
                  "\\\"идёт\\\"\\n\"}\n");
  }
  ScopedSettings build(test::buildSettings(false));
  ControlContext context = testContext();
  context.gameFolder = "";
  ControlServer server(context, test::unexpectedActions());
  // The phase belongs to the process, not to a server, so the text set above would still appear in
  // this reply.
  progressState().setPhase("");
  EXPECT_EQ(server.handle(pagePost("progress")).body, "{\"dir\":\"\",\"pct\":-1,\"text\":\"\"}\n");
}

TEST_F(ControlServerTest, PersonalUpdate) {
  ScopedSettings build(test::buildSettings(true));
  struct Case {
    SelfUpdateResult result;
    int status;
  };
  // No outcome here may relaunch: nothing new, a failure, and a replaced bundle reported together
  // with an error. The page gets the same empty 204 for all three, without the error text.
  for (const Case& each : {Case{{false, Error()}, 204}, Case{{false, Error("сбой")}, 204},
                           Case{{true, Error("сбой")}, 204}}) {
    ControlActions actions = test::unexpectedActions();
    // Leaves a phase behind as a running download would, so that the check after the reply proves
    // the handler clears it.
    actions.selfUpdate = [&] {
      progressState().setPhase("Загрузка");
      return each.result;
    };
    actions.restartSelf = [] {
      ADD_FAILURE() << "relaunched without an update";
      return Error("no bundle");
    };
    ControlServer server(testContext(), actions);
    ControlReply reply = server.handle(pagePost("update"));
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers, commonHeaders());
    EXPECT_EQ(progressState().progressText().text, "");
  }

  // A replaced bundle: 202 at once, the relaunch a moment later; when that fails the phase
  // tells the player the update waits for the next start.
  ControlActions actions = test::unexpectedActions();
  // Only this pair, replaced and without an error, leads to the relaunch.
  actions.selfUpdate = [] { return SelfUpdateResult{true, Error()}; };
  std::promise<void> relaunched;
  // A promise can be set once, so a second relaunch would throw here. The error returned stands
  // for a failed relaunch, which has to lead to the phase checked at the end.
  actions.restartSelf = [&] {
    relaunched.set_value();
    return Error("no bundle");
  };
  ControlServer server(testContext(), actions);
  expectText(server.handle(pagePost("update")), "Лаунчер обновлён, перезапуск…", 202);
  ASSERT_EQ(relaunched.get_future().wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  // The promise is set before restartSelf returns, and the phase can change only after that, so
  // the test polls for it, for at least 5 seconds (500 waits of 10 ms) before giving up.
  for (int i = 0; i < 500 && progressState().progressText().text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(progressState().progressText().text, "Лаунчер обновится при следующем запуске");
}

TEST_F(ControlServerTest, PersonalStatus) {
  ScopedSettings build(test::buildSettings(true));
  ControlActions actions = test::unexpectedActions();
  // The reply joins this text and the result of the local check with " · ".
  actions.serverStatus = []() -> Result<std::string> { return std::string("TALMOR онлайн · каналов: 2"); };
  actions.localClient = validClient;
  ControlServer online(testContext(), actions);
  expectText(online.handle(pagePost("status")),
             "TALMOR онлайн · каналов: 2 · Локальный клиент найден. Играть →");

  // A missing client is not an error of the status route: its message takes the place of the
  // second half and the reply stays 200.
  actions.localClient = [](const std::string& root) -> Result<Command> {
    EXPECT_EQ(root, kGameFolder);
    return Error("Клиент не найден.");
  };
  ControlServer noClient(testContext(), actions);
  expectText(noClient.handle(pagePost("status")), "TALMOR онлайн · каналов: 2 · Клиент не найден.");

  // When the server cannot be reached the reply is 503 with this message alone; the result of the
  // local check is not appended.
  actions.serverStatus = []() -> Result<std::string> { return Error("Нет соединения с TALMOR"); };
  ControlServer offline(testContext(), actions);
  expectError(offline.handle(pagePost("status")), 503, "Нет соединения с TALMOR");
}

TEST_F(ControlServerTest, PersonalRepair) {
  ControlActions actions = test::unexpectedActions();
  actions.localClient = [](const std::string&) -> Result<Command> {
    return Error("Клиент не найден.");
  };
  {
    // syncClient is still the failing action here, so a repair without mirrors must not attempt a
    // pass.
    ScopedSettings build(test::buildSettings(true));  // no mirrors: only the local check
    ControlServer server(testContext(), actions);
    expectText(server.handle(pagePost("repair")), "Клиент не найден.");
  }
  // The address only makes the list of mirrors non-empty. It is not contacted, since syncClient is
  // replaced.
  ScopedSettings build(test::buildSettings(true, "https://127.0.0.1:1/client/"));
  actions.syncClient = [](const std::string& root, const Reporter&) {
    EXPECT_EQ(root, kGameFolder);
    // The number becomes the count in the reply: 3 gives "Обновлено: 3".
    return SyncResult{3, Error()};
  };
  ControlServer synced(testContext(), actions);
  expectText(synced.handle(pagePost("repair")), "Файлы проверены. Обновлено: 3");

  actions.syncClient = [](const std::string&, const Reporter&) {
    // One file was updated before the failure, but an error decides the outcome: the reply is 503
    // and does not mention the count.
    return SyncResult{1, Error("зеркала недоступны")};
  };
  ControlServer failed(testContext(), actions);
  expectError(failed.handle(pagePost("repair")), 503,
              "Обновление не завершено: зеркала недоступны");
}

TEST_F(ControlServerTest, PersonalPlayRunsTheClientAndWaits) {
  ScopedSettings build(test::buildSettings(true, "https://127.0.0.1:1/client/"));
  ControlActions actions = test::unexpectedActions();
  // A failed pass must not keep the player from the game; its error is only put in front of the
  // reply, which stays 200.
  actions.syncClient = [](const std::string&, const Reporter&) {
    return SyncResult{0, Error("зеркала недоступны")};
  };
  actions.localClient = validClient;
  std::string phaseDuringRun;
  // The phase exists only while the game runs, so it is copied here and compared after the reply.
  // The command must be the one localClient returned, unchanged.
  actions.runAndWait = [&](const Command& command) {
    EXPECT_EQ(command, validClient("").value());
    phaseDuringRun = progressState().progressText().text;
    return Error();
  };
  ControlServer server(testContext(), actions);
  expectText(server.handle(pagePost("play")),
             "Обновление не удалось (зеркала недоступны). Игра закрыта");
  EXPECT_EQ(phaseDuringRun, "Игра запущена");
  EXPECT_EQ(progressState().progressText().text, "");

  // The failed pass still shows in front of a failed local check.
  actions.localClient = [](const std::string&) -> Result<Command> {
    return Error("Клиент не найден.");
  };
  ControlServer noClient(testContext(), actions);
  expectText(noClient.handle(pagePost("play")),
             "Обновление не удалось (зеркала недоступны). Клиент не найден.");
}

TEST_F(ControlServerTest, PersonalPlayReportsHowTheClientEnded) {
  ScopedSettings build(test::buildSettings(true));  // no mirrors: no pass
  ControlActions actions = test::unexpectedActions();
  // The real function, so the cases below start real processes and check how their end is turned
  // into a reply.
  actions.runAndWait = talmor::runAndWait;
  struct Case {
    const char* script;
    int status;
    const char* body;
  };
  // A clean exit gives 200 and any other end 500, with the exit status or the signal in the text.
  // In the last script $$ is the shell's own process id, so the shell kills itself. The error
  // bodies are compared raw and therefore include their line feed.
  for (const Case& each :
       {Case{"exit 0", 200, "Игра закрыта"},
        Case{"exit 3", 500, "Ошибка запуска DaZedi: exit status 3\n"},
        Case{"kill -9 $$", 500, "Ошибка запуска DaZedi: signal: killed\n"}}) {
    SCOPED_TRACE(each.script);
    actions.localClient = [&](const std::string&) -> Result<Command> {
      return Command{"/bin/sh", {"sh", "-c", each.script}, "", false};
    };
    ControlServer server(testContext(), actions);
    ControlReply reply = server.handle(pagePost("play"));
    EXPECT_EQ(reply.status, each.status);
    EXPECT_EQ(reply.body, each.body);
    EXPECT_EQ(progressState().progressText().text, "");
  }
  // A program that cannot be started gets the same 500 and the same opening words, followed by the
  // path and the system's error text.
  actions.localClient = [](const std::string&) -> Result<Command> {
    return Command{"/nonexistent/DaZedi", {"DaZedi"}, "", false};
  };
  ControlServer server(testContext(), actions);
  ControlReply reply = server.handle(pagePost("play"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            "Ошибка запуска DaZedi: fork/exec /nonexistent/DaZedi: No such file or directory\n");
}

TEST_F(ControlServerTest, PersonalUnknownRoutesRunTheLocalCheck) {
  ScopedSettings build(test::buildSettings(true, "https://127.0.0.1:1/client/"));
  ControlActions actions = test::unexpectedActions();
  actions.localClient = validClient;
  ControlServer server(testContext(), actions);
  // Routes match exactly: another case or a trailing slash makes a route unknown. "EXIT" must not
  // end the process and "Play" must not start a pass or the game, although mirrors are configured;
  // the unreplaced actions would report either.
  for (const char* route : {"whatever", "Play", "play/", "status/", "ping/", "icon/", "EXIT"}) {
    SCOPED_TRACE(route);
    expectText(server.handle(pagePost(route)), "Локальный клиент найден. Играть →");
  }
}

TEST_F(ControlServerTest, NonPersonalRoutesCheckTheSignedRelease) {
  ScopedSettings build(test::buildSettings(false, "https://127.0.0.1:1/client/"));
  ControlActions actions = test::unexpectedActions();
  // Without a release record every route below fails the same way, before anything is installed.
  actions.latest = []() -> Result<Release> { return Error("Канал обновлений ещё не подключён"); };
  ControlServer offline(testContext(), actions);
  for (const char* route : {"update", "status", "repair", "play", "whatever"}) {
    SCOPED_TRACE(route);
    expectError(offline.handle(pagePost(route)), 503, "Канал обновлений ещё не подключён");
  }

  // The first and last members are what the status route shows: "Версия 7 · Новый сезон".
  Release release{7, std::string(64, 'a'), "DaZedi.exe", "Новый сезон"};
  actions.latest = [&]() -> Result<Release> { return release; };
  // Keeps the calls in order, so that the test can prove both which routes install and with which
  // play flag.
  std::vector<std::pair<std::string, bool>> installs;
  actions.install = [&](const std::string& dir, const Release& record, bool play) {
    EXPECT_EQ(dir, "/home/player/Library/Caches/Talmor");
    EXPECT_EQ(record, release);
    installs.emplace_back(dir, play);
    // Failing only when play is set separates the two routes: repair succeeds with the same record
    // with which play answers 503.
    return play ? Error("Клиент требует Windows") : Error();
  };
  ControlServer server(testContext(), actions);
  expectText(server.handle(pagePost("status")), "Версия 7 · Новый сезон");
  expectText(server.handle(pagePost("update")), "Проверка завершена");
  expectText(server.handle(pagePost("whatever")), "Проверка завершена");
  // Status, update and an unknown route have all been answered by now, so they only read the
  // release record.
  EXPECT_TRUE(installs.empty());
  expectText(server.handle(pagePost("repair")), "Проверка завершена");
  expectError(server.handle(pagePost("play")), 503, "Клиент требует Windows");
  EXPECT_EQ(installs, (std::vector<std::pair<std::string, bool>>{
                          {"/home/player/Library/Caches/Talmor", false},
                          {"/home/player/Library/Caches/Talmor", true}}));
}

TEST_F(ControlServerTest, ExitAnswersThenKillsTheBrowserAndEnds) {
  for (bool personal : {true, false}) {
    ScopedSettings build(test::buildSettings(personal));
    // A real process, because the test has to see it killed. Its 30 seconds outlast the 10-second
    // wait below, so it cannot end by itself in time.
    Result<std::shared_ptr<Process>> browser =
        Process::start({"/bin/sleep", {"sleep", "30"}, "", false});
    ASSERT_TRUE(browser.ok());
    windowState().browser = browser.value();
    ControlActions actions = test::unexpectedActions();
    // Longer than the usual 10 ms, so that the elapsed time measured below shows the delay was
    // kept.
    actions.delay = std::chrono::milliseconds(300);
    std::promise<int> ended;
    // Replaces the end of the process, which would take the test program with it. If the browser
    // were still running, the wait inside would block and the future below would time out.
    actions.endProcess = [&](int status) {
      // The browser is killed before the end.
      EXPECT_EQ(windowState().browser->wait(), Error("signal: killed"));
      ended.set_value(status);
    };
    ControlServer server(testContext(), actions);
    auto asked = std::chrono::steady_clock::now();
    expectText(server.handle(pagePost("exit")), "Закрыто");
    std::future<int> status = ended.get_future();
    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
    EXPECT_EQ(status.get(), 0);
    // Cleared only after the status has arrived, because endProcess reads this pointer before it
    // sets the promise. The next round then stores its own browser.
    windowState().browser.reset();
  }
}

// A play holds the operation lock for the whole game; every other action is refused at once,
// while the page's polls are answered. The lock is free again as soon as the reply exists.
TEST_F(ControlServerTest, OperationLockRefusesASecondActionWhilePlayRuns) {
  for (bool personal : {true, false}) {
    ScopedSettings build(test::buildSettings(personal));
    ControlActions actions = test::unexpectedActions();
    // One promise reports that the play has reached its action and so holds the lock; the other
    // keeps it there until the test lets the game end.
    std::promise<void> running;
    std::promise<void> gameEnds;
    std::shared_future<void> end = gameEnds.get_future().share();
    if (personal) {
      actions.localClient = validClient;
      actions.runAndWait = [&](const Command&) {
        running.set_value();
        end.wait();
        return Error();
      };
    } else {
      // In a non-personal build install is the long step, so the play is held there instead.
      actions.latest = []() -> Result<Release> { return Release{1, "", "", ""}; };
      actions.install = [&](const std::string&, const Release&, bool) {
        running.set_value();
        end.wait();
        return Error();
      };
    }
    ControlServer server(testContext(), actions);
    // The async policy forces a thread of its own. A deferred call would run only at get(), and
    // the wait for running would time out.
    std::future<ControlReply> play =
        std::async(std::launch::async, [&] { return server.handle(pagePost("play")); });
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // A second play is among them: if it got past the lock, it would set the running promise again
    // and throw. An unknown route is refused too, since it also counts as an action.
    for (const char* route : {"play", "status", "exit", "repair", "update", "whatever"}) {
      SCOPED_TRACE(route);
      expectError(server.handle(pagePost(route)), 409, "Операция уже выполняется");
    }
    EXPECT_EQ(server.handle(pagePost("ping")).status, 204);
    ControlReply progress = server.handle(pagePost("progress"));
    EXPECT_EQ(progress.status, 200);
    if (personal) EXPECT_NE(progress.body.find("Игра запущена"), std::string::npos);
    EXPECT_EQ(server.handle(request("GET", "")).status, 200);
    // The lock does not weaken the guards: a ping by GET is still denied, not answered.
    EXPECT_EQ(server.handle(request("GET", "ping")).status, 403);

    gameEnds.set_value();
    ControlReply reply = play.get();
    EXPECT_EQ(reply.body, personal ? "Игра закрыта" : "Проверка завершена");
    // Sent right after the reply with no retry, so a lock released any later than the reply would
    // show up here as a 409.
    EXPECT_EQ(server.handle(pagePost("whatever")).status, 200);
  }
}

}  // namespace
}  // namespace talmor
