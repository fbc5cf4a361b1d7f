#include "client/server_status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "client/channel_list.h"
#include "client/deadline_socket.h"
#include "core/settings.h"
#include "support/fake_game_server.h"
#include "support/launcher_run.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

using test::channelReply;
using test::FakeGameServer;
using test::GameServerScript;

// The greeting and this request have one shape: a kind byte, then the total length, here 4. The
// length is passed to the string constructor because the greetings contain zero bytes, at which a
// plain C string would end.
const std::string kRequest("\xC1\x04\xF4\x06", 4);
const std::string kNoAnswer = "Нет ответа ZezeRE. Повтори подключение позже.\n";
const std::string kNoConnection = "Нет соединения с TALMOR\n";

// The address reaches the launcher through its environment. The second argument must change
// nothing: another test runs --diagnose without it and expects the same output.
test::LauncherRun diagnose(const std::string& address) {
  return test::runTestLauncher({"--diagnose", "ignored"}, {{"TALMOR_TEST_SERVER_IP", address}});
}

// One scripted conversation and everything visible from outside it. The script holds the greeting
// as a list of segments, then the reply.
struct ExchangeCase {
  const char* name;
  GameServerScript script;
  std::string out;
  int exitStatus;
  std::string received;  // every byte the launcher sent
};

// A reply is accepted when its length is 7 plus 4 for each channel and the count is from 1 to 100.
// So 3 channels need 7 + 12 = 19, and 100 need 407. Count 101 fails both with its matching length
// 411 and with 407, which shows that the count is limited by itself and not just through the
// length. A rejected greeting leaves the received bytes empty, since the request goes out only
// after the greeting is accepted.
TEST(ServerStatusTest, DiagnoseReportsTheExchange) {
  const std::string greeting("\xC1\x04\x00\x01", 4);
  const ExchangeCase cases[] = {
      {"three channels", {{greeting}, channelReply(3)}, "TALMOR онлайн · каналов: 3\n", 0,
       kRequest},
      {"greeting in two segments",
       {{greeting.substr(0, 2), greeting.substr(2)}, channelReply(3)},
       "TALMOR онлайн · каналов: 3\n", 0, kRequest},
      {"wrong greeting", {{std::string("\xC1\x04\x00\x00", 4)}, channelReply(3)}, kNoAnswer, 1,
       ""},
      {"greeting cut short", {{greeting.substr(0, 3)}, ""}, kNoAnswer, 1, ""},
      {"count 0 with length 7", {{greeting}, channelReply(0, 7, 0)}, kNoAnswer, 1, kRequest},
      {"count 1 with length 11", {{greeting}, channelReply(1, 11, 4)},
       "TALMOR онлайн · каналов: 1\n", 0, kRequest},
      {"count 100 with length 407", {{greeting}, channelReply(100, 407, 400)},
       "TALMOR онлайн · каналов: 100\n", 0, kRequest},
      {"count 101", {{greeting}, channelReply(101, 411, 404)}, kNoAnswer, 1, kRequest},
      {"count 101 with the length of 100", {{greeting}, channelReply(101, 407, 400)}, kNoAnswer,
       1, kRequest},
      {"length one too long", {{greeting}, channelReply(2, 16, 8)}, kNoAnswer, 1, kRequest},
      {"length one too short", {{greeting}, channelReply(2, 14, 8)}, kNoAnswer, 1, kRequest},
      {"kind C1", {{greeting}, channelReply(3, 19, 12, 0xC1)}, kNoAnswer, 1, kRequest},
      {"code F5", {{greeting}, channelReply(3, 19, 12, 0xC2, 0xF5)}, kNoAnswer, 1, kRequest},
      {"sub-code 07", {{greeting}, channelReply(3, 19, 12, 0xC2, 0xF4, 0x07)}, kNoAnswer, 1,
       kRequest},
      {"header cut short", {{greeting}, channelReply(3).substr(0, 5)}, kNoAnswer, 1, kRequest},
      {"body cut short", {{greeting}, channelReply(3, 19, 11)}, kNoAnswer, 1, kRequest},
      {"extra bytes after the body",
       {{greeting}, channelReply(3, 19, 12, 0xC2, 0xF4, 0x06, std::string(64, '\x7F'))},
       "TALMOR онлайн · каналов: 3\n", 0, kRequest},
  };
  for (const ExchangeCase& c : cases) {
    // Each case gets its own server, so the received bytes belong to this exchange alone.
    FakeGameServer server(c.script);
    test::LauncherRun run = diagnose(server.address());
    EXPECT_EQ(run.out, c.out) << c.name;
    // Failures are reported on standard output too, so standard error stays empty in every case.
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.name;
    EXPECT_EQ(server.received(), c.received) << c.name;
  }
}

TEST(ServerStatusTest, SilentServerFailsAtTheDeadline) {
  GameServerScript silent;
  silent.silent = true;
  FakeGameServer server(silent);
  auto started = std::chrono::steady_clock::now();
  test::LauncherRun run = diagnose(server.address());
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.out, kNoAnswer);
  EXPECT_EQ(run.exitStatus, 1);
  // The floor sits just under five seconds to allow for timer rounding. It catches a launcher that
  // gives up early; there is no upper bound here.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_EQ(server.received(), "");
}

TEST(ServerStatusTest, ABuildThatTrustsATestAuthoritySaysSoFirst) {
  // Nothing listens at this address, so both runs end without a connection and their outputs can
  // differ only by the warning line.
  const std::string address = test::unusedLoopbackAddress();
  test::LauncherRun plain = diagnose(address);
  test::LauncherRun trusting = test::runTestLauncher(
      {"--diagnose"}, {{"TALMOR_TEST_SERVER_IP", address},
                       {"TALMOR_TEST_CA_FILE", test::testTls().caFile}});
  EXPECT_EQ(trusting.out, "Тестовая сборка: доверяет центру сертификации из "
                          "TALMOR_TEST_CA_FILE, не для игроков\n" + plain.out);
  EXPECT_EQ(trusting.exitStatus, plain.exitStatus);
}

TEST(ServerStatusTest, ClosedPortOrBadAddressMeansNoConnection) {
  // An address that does not parse must look the same to the player as a port that refuses.
  for (const std::string& address : {test::unusedLoopbackAddress(), std::string("127.0.0.x")}) {
    test::LauncherRun run = diagnose(address);
    EXPECT_EQ(run.out, kNoConnection) << address;
    EXPECT_EQ(run.exitStatus, 1) << address;
  }
}

// A peer that hangs up right after its greeting makes the request's write fail; that must be
// the no-answer failure, not a SIGPIPE that ends the launcher.
TEST(ServerStatusTest, PeerGoneBeforeTheRequest) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The greeting is written before the peer closes, so it stays readable in the socket buffer. The
  // read therefore succeeds and the first failure is the write of the request. All this happens in
  // the test process, which a SIGPIPE would end as well.
  ASSERT_EQ(::write(pair[1], "\xC1\x04\x00\x01", 4), 4);
  ::close(pair[1]);
  DeadlineSocket stream(pair[0]);
  stream.setDeadline(DeadlineSocket::Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(channelList(stream).error().text(), kNoAnswerText);
}

// A listener whose accept queue is full drops further connection attempts, so the connection
// is never made and the connect limit decides.
TEST(ServerStatusTest, ConnectionNotMadeWithinTheLimit) {
  std::string address = test::unusedLoopbackAddress();
  struct sockaddr_in where = {};
  where.sin_family = AF_INET;
  where.sin_port = htons(kGameServerPort);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  auto* raw = reinterpret_cast<struct sockaddr*>(&where);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, raw, sizeof where), 0);
  // Nothing here calls accept, so the filler connection keeps the queue full until the end of the
  // test.
  ASSERT_EQ(::listen(listener, 0), 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, raw, sizeof where), 0);

  Settings changed = settings();
  changed.serverIP = address;
  // serverStatus runs inside this process, so the address comes from the settings and not from the
  // environment. The override has to stay in scope until the call returns.
  ScopedSettings active(changed);
  auto started = std::chrono::steady_clock::now();
  Result<std::string> status = serverStatus();
  auto waited = std::chrono::steady_clock::now() - started;
  // The error text has no line end; the launcher's printed form of the same message has one.
  EXPECT_EQ(status.error().text(), "Нет соединения с TALMOR");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  ::close(filler);
  ::close(listener);
}

// The stand-in server that the demo uses, run as its own process.
class GameServerProcess {
 public:
  // Returns only after the server has printed its first line or its output has closed, so a test
  // can connect at once. If the pipe cannot be made, pid_ stays -1 and the first line stays empty.
  GameServerProcess(const std::string& address, int channels) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string count = std::to_string(channels);  // made before the fork: see spawnWithPipes
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(TALMOR_GAMESERVER_PATH, TALMOR_GAMESERVER_PATH, "--listen", address.c_str(),
              "--channels", count.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a child that fails to start ends this loop with
    // end of file instead of blocking it. The line is then empty and the caller's assertion
    // reports it.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') firstLine_ += c;
    ::close(out[0]);
  }
  ~GameServerProcess() {
    // A pid of -1 passed to kill would signal every process the user may signal, so a failed start
    // must stop here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& firstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  std::string firstLine_;
};

TEST(ServerStatusTest, StandInGameServerListsItsChannels) {
  struct {
    int channels;
    std::string out;
  } cases[] = {{3, "TALMOR онлайн · каналов: 3\n"}, {0, kNoAnswer}, {101, kNoAnswer}};
  for (const auto& c : cases) {
    std::string address = test::unusedLoopbackAddress();
    GameServerProcess server(address, c.channels);
    // Stops the test if the server did not come up; otherwise the two no-answer cases would be
    // judged against a server that never ran.
    ASSERT_EQ(server.firstLine(), "listening on " + address + ":44406");
    test::LauncherRun run = diagnose(address);
    EXPECT_EQ(run.out, c.out) << c.channels;
    // A second probe: the server serves connection after connection.
    EXPECT_EQ(diagnose(address).out, c.out) << c.channels;
  }
}

}  // namespace
}  // namespace talmor
