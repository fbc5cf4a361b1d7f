/*
 * Checks how a request works through a list of mirrors joined by "|": which replies move it on to
 * the next mirror, which end it, and which error text the caller then sees. The usual path is to
 * install a list with ScopedSettings, call fetch, and compare the error, the delivered body and
 * the hit counts of local servers, so that asking a mirror that should be left alone shows up as a
 * hit. Bases are also tried singly through syncRequestFrom, which reports whether a retry is due.
 * lastGoodMirror is shared between requests: it names the entry a request starts at, and a test
 * that needs another start stores it after installing its settings.
 */
#include "sync/mirror_request.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/raw_tls_server.h"
#include "support/silent_server.h"
#include "sync/fake_mirror.h"

namespace talmor {
namespace {

using test::FakeMirror;
using test::mirrorSettings;

// What syncRequest delivered.
struct Fetched {
  // Carries two errors: requestError for a request that got no usable reply, bodyError for a body
  // that broke off after a good head.
  MirrorResult result;
  std::string body;
};

// The sink appends each block and returns true to keep the transfer going. Whatever arrived before
// a failure stays in body, so a test can tell a partial body from none.
Fetched fetch(const std::string& path = "obj") {
  Fetched fetched;
  fetched.result = syncRequest(path, [&](const char* data, size_t size) {
    fetched.body.append(data, size);
    return true;
  });
  return fetched;
}

// A base whose port has no listener, so that connecting fails at once instead of running into a
// time limit.
std::string unreachableBase() {
  return "https://127.0.0.1:" + std::to_string(test::closedLoopbackPort()) + "/client/";
}

TEST(MirrorRequestTest, A5xxMovesOnAndTheNextRequestStartsAtTheMirrorThatAnswered) {
  FakeMirror first;
  FakeMirror second;
  first.reply("obj", 503);
  second.reply("obj", 200, "from second");
  ScopedSettings settings(mirrorSettings(first.base() + "|" + second.base()));

  Fetched fetched = fetch();
  EXPECT_TRUE(fetched.result.ok()) << fetched.result.requestError.text();
  EXPECT_EQ(fetched.body, "from second");
  EXPECT_EQ(lastGoodMirror.load(), 1);

  // The first mirror would now answer too. The body still comes from the second, and the first
  // stays at one hit, because the request starts at index 1 and not at the head of the list.
  first.reply("obj", 200, "from first");
  EXPECT_EQ(fetch().body, "from second");
  EXPECT_EQ(first.hits("obj"), 1);
  EXPECT_EQ(second.hits("obj"), 2);
}

// Only a 5xx passes a request on; these statuses end it at the first mirror. 204 is among them
// although it is a 2xx, and 302 is reported as it stands instead of being followed.
TEST(MirrorRequestTest, OtherRefusalsStopTheRotation) {
  for (int status : {404, 302, 204, 403}) {
    FakeMirror first;
    FakeMirror second;
    first.handle("obj", [status](const httplib::Request&, httplib::Response& reply) {
      reply.status = status;
      if (status == 302) reply.set_header("Location", "/client/elsewhere");
      if (status != 204) reply.set_content("body of the refusal", "text/plain");
    });
    second.reply("obj", 200, "never");
    ScopedSettings settings(mirrorSettings(first.base() + "|" + second.base()));
    Fetched fetched = fetch();
    EXPECT_EQ(fetched.result.requestError.text(),
              "Сервер обновлений ответил " + std::to_string(status));
    // The refusal's own text must not reach the sink, where it would be taken for the object's
    // content.
    EXPECT_EQ(fetched.body, "");
    EXPECT_EQ(second.totalHits(), 0) << status;
    EXPECT_EQ(first.hits("elsewhere"), 0) << "a redirect was followed";
    EXPECT_EQ(lastGoodMirror.load(), 0);
  }
}

// The error comes from the mirror tried last, not from the gravest one: busy then unreachable
// reports an unreachable server, while the reverse order reports 503. A success later in the list
// wipes out the earlier failure.
TEST(MirrorRequestTest, TheLastMirrorsErrorWinsWhenAllFail) {
  FakeMirror answering;
  answering.reply("obj", 200, "here");
  FakeMirror busy;
  busy.reply("obj", 503);
  struct Case {
    std::string bases;
    std::string error;  // empty: success
  } cases[] = {
      {unreachableBase() + "|" + answering.base(), ""},
      {unreachableBase() + "|" + unreachableBase(), "Сервер обновлений недоступен"},
      {unreachableBase() + "|" + busy.base(), "Сервер обновлений ответил 503"},
      {busy.base() + "|" + unreachableBase(), "Сервер обновлений недоступен"},
      {busy.base(), "Сервер обновлений ответил 503"},
  };
  for (const Case& c : cases) {
    ScopedSettings settings(mirrorSettings(c.bases));
    Fetched fetched = fetch();
    EXPECT_EQ(fetched.result.requestError.text(), c.error) << c.bases;
    EXPECT_EQ(fetched.body, c.error.empty() ? "here" : "") << c.bases;
  }
}

// An unreadable status line is treated like a failed connection, so the rotation goes on. Alone in
// the list, the same server gives the text for an unreachable one.
TEST(MirrorRequestTest, AReplyThatIsNoHttpIsNoResponseAndTheNextMirrorIsAsked) {
  FakeMirror answering;
  answering.reply("obj", 200, "here");
  const char* replies[] = {
      "ICY 200 OK\r\n\r\nhello",            // a streaming server's status line
      "HTTP/1.1 abc\r\n\r\n",                // no status code
      "hello world\n",                        // HTTP/0.9-style bytes
      "HTTP/3.0 200 OK\r\n\r\n",             // a version HTTP/1.1 does not know
      "HTTP/1.1 2000 Too Much\r\n\r\n",      // a status code of four digits
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    test::RawTlsServer broken(reply);
    {
      // The inner scope ends these settings before the next ones are installed, so the two never
      // overlap. One request at the broken server proves that it was really asked and not skipped.
      ScopedSettings settings(mirrorSettings(broken.url("/client/") + "|" + answering.base()));
      Fetched fetched = fetch();
      EXPECT_TRUE(fetched.result.ok()) << fetched.result.requestError.text();
      EXPECT_EQ(fetched.body, "here");
      EXPECT_EQ(broken.requests(), 1);
    }
    ScopedSettings settings(mirrorSettings(broken.url("/client/")));
    EXPECT_EQ(fetch().result.requestError.text(), "Сервер обновлений недоступен");
  }
}

// An entry is judged when its turn comes, not when the list is read. In the first case the 503
// leads to the empty middle entry, which ends the request although a good mirror follows; a
// trailing "|" makes such an empty entry too. In the last case the start at 1 meets the plain http
// entry first, so the good mirror at index 0 is not asked.
TEST(MirrorRequestTest, AnUnusableEntryEndsTheRotationWhereItIsReached) {
  FakeMirror busy;
  busy.reply("obj", 503);
  FakeMirror answering;
  answering.reply("obj", 200, "here");
  const std::string http = "http://127.0.0.1:" + std::to_string(answering.port()) + "/client/";
  struct Case {
    std::string bases;
    int32_t start;
  } cases[] = {
      {busy.base() + "|" + "|" + answering.base(), 0},
      {busy.base() + "|", 0},
      {busy.base() + "|" + http + "|" + answering.base(), 0},
      {answering.base() + "|" + http, 1},
  };
  for (const Case& c : cases) {
    ScopedSettings settings(mirrorSettings(c.bases));
    lastGoodMirror.store(c.start);
    EXPECT_EQ(fetch().result.requestError.text(), "Канал обновлений не настроен") << c.bases;
  }
  EXPECT_EQ(answering.totalHits(), 0);
}

TEST(MirrorRequestTest, RefusesBasesThatAreNoPlainHttpsUrls) {
  FakeMirror mirror;
  mirror.reply("obj", 200, "here");
  const std::string hostPort = "127.0.0.1:" + std::to_string(mirror.port());
  ScopedSettings settings(mirrorSettings(mirror.base()));
  for (const std::string& base :
       {std::string(), std::string("client/"), "http://" + hostPort + "/client/",
        "ftp://" + hostPort + "/client/", "https://user@" + hostPort + "/client/",
        "https://user:secret@" + hostPort + "/client/", "https://@" + hostPort + "/client/",
        std::string("https:///client/"), "https:/" + hostPort + "/client/",
        std::string("https://"), std::string("https://?x"),
        "https://" + hostPort + ":99999/client/"}) {
    // The sink is left empty, as only the outcome counts here. The retry flag must be false, or a
    // rotation would step over the bad entry.
    MirrorAttempt attempt = syncRequestFrom(base, "obj", {});
    EXPECT_EQ(attempt.result.requestError.text(), "Канал обновлений не настроен") << base;
    EXPECT_FALSE(attempt.retry) << base;
  }
  // Several of these bases point at the running mirror's port, so zero hits show that they were
  // refused before a request went out.
  EXPECT_EQ(mirror.totalHits(), 0);

  // The scheme is compared without regard to case, and the trailing slash is optional.
  for (const std::string& base : {"HTTPS://" + hostPort + "/client/",
                                  "hTTpS://" + hostPort + "/client"}) {
    MirrorAttempt attempt = syncRequestFrom(base, "obj", {});
    EXPECT_TRUE(attempt.result.ok()) << base << ": " << attempt.result.requestError.text();
  }
  // Both spellings reached the same object, so a base without its trailing slash gets one before
  // the name is added.
  EXPECT_EQ(mirror.hits("obj"), 2);
}

// Asks the linked libcurl for its wording, so that the test doesn't depend on one release's text.
// With flags 0 a space in the URL is an error. The code is a plain value and stays usable after
// the handle is freed.
std::string libcurlUrlError(const std::string& text) {
  CURLU* url = curl_url();
  CURLUcode code = curl_url_set(url, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(url);
  return code == CURLUE_OK ? "accepted" : curl_url_strerror(code);
}

TEST(MirrorRequestTest, AUrlThatCannotBeBuiltGivesLibcurlsText) {
  FakeMirror mirror;
  // Two entries give the rotation somewhere to go, yet no hit is expected: a bad name would fail
  // at the next mirror as well.
  ScopedSettings settings(mirrorSettings(mirror.base() + "|" + mirror.base()));
  Fetched fetched = fetch("a name with spaces");
  EXPECT_EQ(fetched.result.requestError.text(),
            libcurlUrlError(mirror.base() + "a name with spaces"));
  EXPECT_NE(fetched.result.requestError.text(), "accepted");
  EXPECT_EQ(mirror.totalHits(), 0);
}

TEST(MirrorRequestTest, SendsSyncAuthAsBasicAuthenticationSplitAtTheFirstColon) {
  FakeMirror mirror;
  mirror.reply("obj", 200, "here");
  {
    ScopedSettings settings(mirrorSettings(mirror.base(), "player:pa:ss"));
    EXPECT_TRUE(fetch().result.ok());
  }
  {
    ScopedSettings settings(mirrorSettings(mirror.base()));
    EXPECT_TRUE(fetch().result.ok());
  }
  {
    ScopedSettings settings(mirrorSettings(mirror.base(), "no-colon"));
    EXPECT_EQ(fetch().result.requestError.text(), "Канал обновлений не настроен");
  }
  // base64("player:pa:ss"): user "player", password "pa:ss".
  EXPECT_EQ(mirror.authorizations(),
            (std::vector<std::string>{"Basic cGxheWVyOnBhOnNz", ""}));
}

TEST(MirrorRequestTest, ABodyThatBreaksOffIsABodyErrorAndNotRetried) {
  FakeMirror first;
  FakeMirror second;
  first.handle("obj", [](const httplib::Request&, httplib::Response& reply) {
    // Promises 100 bytes, sends 7 on the first call and gives up on the second, which leaves the
    // 93 bytes named in the expected error.
    reply.set_content_provider(100, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 sink.write("partial", 7);
                                 return true;
                               });
  });
  second.reply("obj", 200, "never");
  ScopedSettings settings(mirrorSettings(second.base() + "|" + first.base()));
  // Starts at the second entry, the one that breaks off. The good mirror at index 0 would be next
  // if the request were retried, which would append a whole body to the 7 bytes already delivered.
  lastGoodMirror.store(1);
  Fetched fetched = fetch();
  EXPECT_TRUE(fetched.result.requestError.ok());
  EXPECT_EQ(fetched.result.bodyError.text(), "transfer closed with 93 bytes remaining to read");
  EXPECT_EQ(fetched.body, "partial");
  EXPECT_EQ(second.totalHits(), 0);
  EXPECT_EQ(lastGoodMirror.load(), 1);
}

}  // namespace
}  // namespace talmor
