/*
 * Drives the control server through a real HttpService over loopback sockets and checks the
 * replies: status, body and headers. A ServedControl listens, builds the ControlServer for the
 * port it got and serves on a thread of its own until its destructor stops it. Tests build raw
 * requests with its pagePost and get, or by hand for malformed ones, and send them through
 * test::exchange or over a RawConnection that they hold open. The tests of timing and size pass
 * their own HttpLimits, and only the play test replaces any actions.
 */
#include "control/http_service.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "control/page_assets.h"
#include "control_test_support.h"
#include "support/raw_http.h"

namespace talmor {
namespace {

using namespace std::chrono_literals;
using test::kPrefix;
using test::RawConnection;
using test::RawReply;

// The control server behind a real HttpService on a loopback port, served by its own task.
class ServedControl {
 public:
  // The order of the steps matters. The port is known only after listening, the host and origin
  // need the port, and the ControlServer needs both. The handler therefore reads server_ at call
  // time, while it is still null when service_ is built.
  explicit ServedControl(ControlActions actions, HttpLimits limits = {})
      : service_([this](const ControlRequest& request) { return server_->handle(request); },
                 limits) {
    Result<int> listening = service_.listenLoopback();
    // A failure here is recorded but does not stop the constructor. The port stays 0 and the
    // requests of the test then fail on their own.
    EXPECT_TRUE(listening.ok()) << listening.error().text();
    port = listening.ok() ? listening.value() : 0;
    host = "127.0.0.1:" + std::to_string(port);
    origin = "http://" + host;
    server_ = std::make_unique<ControlServer>(ControlContext{host, kPrefix, origin, "/game", "/cache"},
                                              std::move(actions));
    // The thread starts last, so server_ is set before any request can reach the handler.
    serving_ = std::thread([this] { served_ = service_.serve(); });
  }
  // stop() lets serve() return, and the join must come before the check, because the serving
  // thread writes served_. Without the join, destroying the running thread object would end the
  // whole test program.
  ~ServedControl() {
    service_.stop();
    serving_.join();
    EXPECT_EQ(served_, Error());
  }

  // A request as the page sends it.
  std::string pagePost(const std::string& route, bool keepAlive = false) const {
    return test::controlRequest("POST", kPrefix + route, host,
                                {{"Origin", origin}, {"X-Talmor", "1"}}, keepAlive);
  }
  // Sends neither Origin nor X-Talmor: the page and its pictures are served without them, while a
  // GET of an action route such as ping is refused.
  std::string get(const std::string& route, bool keepAlive = false) const {
    return test::controlRequest("GET", kPrefix + route, host, {}, keepAlive);
  }

  int port = 0;
  std::string host;
  std::string origin;

 private:
  std::unique_ptr<ControlServer> server_;
  HttpService service_;
  std::thread serving_;
  // What serve() returned. It needs no lock, since it is read only after the thread has been
  // joined.
  Error served_;
};

// The policy is compared as one whole string, so a change in the order of its parts or in its
// spacing fails here too.
void expectCommonHeaders(const RawReply& reply) {
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(reply.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "frame-ancestors 'none'; base-uri 'none'");
}

// The test bodies hold their ServedControl as a local, so its thread is joined before these
// members are torn down.
class HttpServiceTest : public ::testing::Test {
 protected:
  test::WindowStateGuard window_;
  ScopedSettings build_{test::buildSettings(true)};
};

TEST_F(HttpServiceTest, ServesThePageAndItsRoutesOverTheWire) {
  ServedControl control(test::unexpectedActions());
  RawReply page = test::exchange(control.port, control.get(""));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  expectCommonHeaders(page);
  EXPECT_NE(page.body.find("<footer hidden>"), std::string::npos);

  // The route is found on the decoded path: an escaped digit of the secret is the secret.
  std::string escaped = "/%30" + kPrefix.substr(2);
  // %30 decodes to the digit 0, and substr(2) drops the slash and the first digit, so this path
  // equals the prefix only while kPrefix begins with "/0".
  RawReply icon = test::exchange(control.port, test::controlRequest("GET", escaped + "icon", control.host));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  EXPECT_EQ(icon.body, iconPng());

  RawReply ping = test::exchange(control.port, control.pagePost("ping"));
  EXPECT_EQ(ping.status, 204);
  // HTTP allows no Content-Length on a 204, not even a zero.
  EXPECT_FALSE(ping.hasHeader("Content-Length"));
  EXPECT_EQ(ping.body, "");
  expectCommonHeaders(ping);

  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  // The 404 rows fail on the host or the path: a wrong name, a second Host line, an escaped colon,
  // a prefix short of its last character, a broken escape. The 403 rows get past those tests and
  // fail on the method or on Origin and X-Talmor. Header values are compared as sent, unlike the
  // path: "%31" is not taken for "1", nor "%3A" for a colon.
  const Case cases[] = {
      {test::controlRequest("GET", kPrefix, "localhost:" + std::to_string(control.port)), 404,
       "404 page not found\n"},
      {control.get("").insert(control.get("").find("\r\n") + 2, "Host: " + control.host + "\r\n"),
       404, "404 page not found\n"},
      {test::controlRequest("GET", kPrefix, "127.0.0.1%3A" + std::to_string(control.port)), 404,
       "404 page not found\n"},
      {test::controlRequest("GET", kPrefix.substr(0, kPrefix.size() - 1), control.host), 404,
       "404 page not found\n"},
      {test::controlRequest("GET", kPrefix + "%zz", control.host), 404, "404 page not found\n"},
      {control.get("ping"), 403, "Denied\n"},
      {test::controlRequest("POST", kPrefix + "ping", control.host, {{"Origin", control.origin}}),
       403, "Denied\n"},
      {test::controlRequest("POST", kPrefix + "ping", control.host,
                            {{"Origin", control.origin}, {"X-Talmor", "%31"}}),
       403, "Denied\n"},
      {test::controlRequest("POST", kPrefix + "ping", control.host,
                            {{"Origin", control.origin}, {"X-Talmor", "2"}}),
       403, "Denied\n"},
      {test::controlRequest("POST", kPrefix + "ping", control.host,
                            {{"Origin", "http://127.0.0.1%3A" + std::to_string(control.port)},
                             {"X-Talmor", "1"}}),
       403, "Denied\n"},
      {test::controlRequest("POST", kPrefix + "a%2Fb", control.host), 403, "Denied\n"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.request);
    RawReply reply = test::exchange(control.port, each.request);
    EXPECT_EQ(reply.status, each.status);
    EXPECT_EQ(reply.body, each.body);
    expectCommonHeaders(reply);
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(HttpServiceTest, RepliesOfTheHttpLayerCarryTheCommonHeadersToo) {
  ServedControl control(test::unexpectedActions());
  // Host and path are right, so the version alone earns the 400.
  RawReply reply = test::exchange(control.port, "GET " + kPrefix + " HTTP/7.1\r\nHost: " +
                                                    control.host + "\r\n\r\n");
  EXPECT_EQ(reply.status, 400);
  expectCommonHeaders(reply);
}

// Methods the HTTP library has never heard of reach the control server like any other: the
// page answers them, the action routes refuse them.
TEST_F(HttpServiceTest, UnknownMethodsGetTheControlServersOwnAnswer) {
  ServedControl control(test::unexpectedActions());
  struct Case {
    std::string method;
    std::string route;
    int status;
  };
  // Method names are case-sensitive, so "get" and "post" count as unknown too. Every row carries
  // the page's own headers, which leaves the method as the only reason for a 403.
  const Case cases[] = {
      {"PROPFIND", "", 200}, {"FOO", "", 200},      {"get", "", 200},  {"get", "art", 200},
      {"PROPFIND", "ping", 403}, {"FOO", "ping", 403}, {"post", "ping", 403},
      {"BREW", "exit", 403},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.method + " " + each.route);
    RawReply reply = test::exchange(
        control.port, test::controlRequest(each.method, kPrefix + each.route, control.host,
                                           {{"Origin", control.origin}, {"X-Talmor", "1"}}));
    EXPECT_EQ(reply.status, each.status);
    expectCommonHeaders(reply);
    // The art route also answers 200, but its body is not the page.
    if (each.status == 200 && each.route.empty()) {
      EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(reply.body.find("<footer hidden>"), std::string::npos);
    }
    if (each.status == 403) EXPECT_EQ(reply.body, "Denied\n");
  }
  // The host and path tests come first for them too, and a persistent connection goes on.
  RawConnection connection(control.port);
  // All three requests go out in one write and are answered in order. The 204 for the last one
  // shows that neither 404 closed the connection.
  ASSERT_TRUE(connection.send(
      test::controlRequest("FOO", kPrefix, "localhost:" + std::to_string(control.port), {}, true) +
      test::controlRequest("FOO", "/elsewhere/", control.host, {}, true) +
      control.pagePost("ping", true)));
  EXPECT_EQ(connection.receive().body, "404 page not found\n");
  EXPECT_EQ(connection.receive().body, "404 page not found\n");
  EXPECT_EQ(connection.receive().status, 204);
}

TEST_F(HttpServiceTest, RangeRequestsGetTheWholeReply) {
  ServedControl control(test::unexpectedActions());
  // A server that honoured the range would send 206 with four bytes.
  RawReply page = test::exchange(
      control.port, test::controlRequest("GET", kPrefix, control.host, {{"Range", "bytes=0-3"}}));
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(page.hasHeader("Content-Range"));
  EXPECT_NE(page.body.find("<footer hidden>"), std::string::npos);
}

// Each connection has a task of its own: a game that runs for hours holds one request open
// while the page's polls go on over other connections, and other actions are refused.
TEST_F(HttpServiceTest, PollsAreAnsweredWhileAPlayHoldsTheLock) {
  ControlActions actions = test::unexpectedActions();
  // Gives the play route a command to go on with. The program is not started, because runAndWait
  // below ignores its argument.
  actions.localClient = [](const std::string&) -> Result<Command> {
    return Command{"/bin/true", {"true"}, "", false};
  };
  // Both promises are declared before the ServedControl, so they outlive the requests whose
  // handler refers to them.
  std::promise<void> running;
  std::promise<void> gameEnds;
  std::shared_future<void> end = gameEnds.get_future().share();
  actions.runAndWait = [&](const Command&) {
    // A promise can be set only once, so a second run would throw. The second play below is
    // refused before it gets this far.
    running.set_value();
    end.wait();
    return Error();
  };
  ServedControl control(actions);
  RawConnection playing(control.port);
  ASSERT_TRUE(playing.send(control.pagePost("play")));
  // Without this wait the polls could arrive before the play has begun, and the test would prove
  // nothing.
  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);

  for (int round = 0; round < 3; ++round) {
    RawReply progress = test::exchange(control.port, control.pagePost("progress"));
    EXPECT_EQ(progress.status, 200);
    EXPECT_EQ(progress.body, "{\"dir\":\"/game\",\"pct\":-1,\"text\":\"Игра запущена\"}\n");
    EXPECT_EQ(test::exchange(control.port, control.pagePost("ping")).status, 204);
  }
  // Even exit is refused while the game runs; only ping and progress, asked above, get through.
  for (const char* route : {"play", "status", "exit"}) {
    RawReply refused = test::exchange(control.port, control.pagePost(route));
    EXPECT_EQ(refused.status, 409) << route;
    EXPECT_EQ(refused.body, "Операция уже выполняется\n") << route;
    expectCommonHeaders(refused);
  }
  // The play request has been open all along; its reply can come only once runAndWait returns.
  gameEnds.set_value();
  RawReply played = playing.receive();
  EXPECT_EQ(played.status, 200);
  EXPECT_EQ(played.body, "Игра закрыта");
  expectCommonHeaders(played);
}

TEST_F(HttpServiceTest, PersistentConnectionsServeRequestsUntilIdle) {
  // The limits are, in order, the time for a head, the idle time between requests and the size of
  // a head in bytes. Only the idle limit, 400 ms, is short here.
  ServedControl control(test::unexpectedActions(), HttpLimits{5000ms, 400ms, 64 * 1024});
  RawConnection connection(control.port);
  // Two requests in one write, then a third after a pause shorter than the idle limit.
  ASSERT_TRUE(connection.send(control.pagePost("ping", true) + control.get("icon", true)));
  EXPECT_EQ(connection.receive().status, 204);
  EXPECT_EQ(connection.receive().status, 200);
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(connection.send(control.pagePost("ping", true)));
  RawReply third = connection.receive();
  EXPECT_EQ(third.status, 204);
  auto idleFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.closedByPeer(5s));
  // The service may start its idle time before this side has read the reply, so the bound is 50 ms
  // below the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 350ms);
}

// The head's time counts from the start, however steadily its bytes trickle in.
TEST_F(HttpServiceTest, AHeadMustArriveWithinTheHeaderLimit) {
  // The idle limit of 20 s is far beyond the waits below, so a close within them comes from the
  // header limit.
  ServedControl control(test::unexpectedActions(), HttpLimits{400ms, 20000ms, 64 * 1024});
  RawConnection silent(control.port);
  RawConnection trickling(control.port);
  auto start = std::chrono::steady_clock::now();
  std::string request = control.get("");
  bool closed = false;
  for (char byte : request) {
    // The check for a close also paces the bytes. At up to 50 ms each, about eight bytes use up
    // the 400 ms, long before the head is complete.
    if (!trickling.send(std::string(1, byte)) || trickling.closedByPeer(50ms)) {
      closed = true;
      break;
    }
  }
  // A refusal sent before the close is as good as a bare close; only a served page would be wrong.
  EXPECT_TRUE(closed || trickling.receive(2s).status != 200);
  EXPECT_TRUE(silent.closedByPeer(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

TEST_F(HttpServiceTest, AnOversizedHeadIsRefused) {
  ServedControl control(test::unexpectedActions(), HttpLimits{5000ms, 20000ms, 4096});
  RawConnection connection(control.port);
  std::string request = control.get("");
  request.insert(request.find("\r\n") + 2, "X-Padding: " + std::string(5000, 'x') + "\r\n");
  // The result is not checked, because the service may refuse and close before it has taken all
  // the bytes.
  connection.send(request);
  RawReply reply = connection.receive(5s);
  EXPECT_NE(reply.status, 200);
  EXPECT_TRUE(connection.closedByPeer(5s));

  // The same request within the cap is served.
  request = control.get("");
  request.insert(request.find("\r\n") + 2, "X-Padding: " + std::string(3000, 'x') + "\r\n");
  EXPECT_EQ(test::exchange(control.port, request).status, 200);
}

// A head may hold many lines up to its cap, but no single line beyond the HTTP library's own
// limit of 8 KiB: a longer request line gets 414, a longer header line 400.
TEST_F(HttpServiceTest, OneLineOfAHeadHoldsAtMostEightKibibytes) {
  ServedControl control(test::unexpectedActions());
  // Puts the padding lines right after the request line, so the rest of the head stays valid.
  auto padded = [&](size_t lines, size_t each) {
    std::string request = control.get("");
    std::string padding;
    for (size_t i = 0; i < lines; ++i) padding += "X-Padding: " + std::string(each, 'x') + "\r\n";
    return request.insert(request.find("\r\n") + 2, padding);
  };
  // Twelve lines come to about 48,000 bytes, well over 8 KiB together, yet each is short enough.
  // With its name, the line of 8000 has 8011 characters and fits in 8192; the line of 8200 has
  // 8211 and does not.
  EXPECT_EQ(test::exchange(control.port, padded(12, 4000)).status, 200);
  EXPECT_EQ(test::exchange(control.port, padded(1, 8000)).status, 200);
  RawReply longHeader = test::exchange(control.port, padded(1, 8200));
  EXPECT_EQ(longHeader.status, 400);
  expectCommonHeaders(longHeader);
  RawReply longTarget = test::exchange(
      control.port, test::controlRequest("GET", kPrefix + std::string(8200, 'a'), control.host));
  EXPECT_EQ(longTarget.status, 414);
  expectCommonHeaders(longTarget);
}

TEST_F(HttpServiceTest, AnUnreadBodyEndsTheConnectionAfterTheReply) {
  ServedControl control(test::unexpectedActions());
  RawConnection connection(control.port);
  std::string request = test::controlRequest(
      "POST", kPrefix + "ping", control.host,
      {{"Origin", control.origin}, {"X-Talmor", "1"}, {"Content-Length", "27"}}, true);
  // The text after the head is exactly the 27 bytes announced as the body, and it looks like a
  // request. If the connection went on without reading the body, those bytes would be taken for
  // the next request, so the service closes although the client asked to persist.
  ASSERT_TRUE(connection.send(request + "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawReply reply = connection.receive();
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.header("Connection"), "close");
  EXPECT_TRUE(connection.closedByPeer(5s));
}

}  // namespace
}  // namespace talmor
