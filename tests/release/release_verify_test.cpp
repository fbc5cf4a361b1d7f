/*
 * Checks which signed release records verify() accepts, and that latest() fetches a record and
 * holds it to the same signature check. Records are written as JSON text, signed and wrapped in an
 * envelope by an OpensslSigner, then passed to verify() with the raw key bytes. latest() takes its
 * base address and hexadecimal key from the active Settings, so its tests set those around each
 * call and serve the envelope from a local ReleaseServer. A bad record, envelope or key gives one
 * common error text; an empty base has a text of its own.
 */
#include "release/release_verify.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "release/release_record.h"
#include "support/release_channel.h"
#include "support/tls_fixture.h"

namespace talmor {
namespace {

const char kRefused[] = "Неверная подпись или формат обновления";
// 64 lower-case hexadecimal digits, the written length of a SHA-256. These tests have no file to
// compare it with, so its form is what matters.
const std::string kDigest(64, 'a');

// Each pair of digits gives one byte, so "0aff" becomes 0a ff. An odd last digit is dropped, and
// std::stoi throws on a pair that does not start with a digit.
std::string keyBytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// Created on first use and kept until the process ends, so every call signs with the same key and
// publicKeyHex() matches earlier envelopes.
const test::OpensslSigner& signer() {
  static const test::OpensslSigner* shared = new test::OpensslSigner();
  return *shared;
}

// The version is spliced in without quotes so that cases can pass other JSON forms, such as 1e2 or
// a quoted "1". Nothing is escaped: an entry must already be valid inside a JSON string.
std::string record(const std::string& version, const std::string& digest,
                   const std::string& entry) {
  return "{\"Version\":" + version + ",\"SHA256\":\"" + digest + "\",\"Entry\":\"" + entry +
         "\",\"News\":\"Новое\"}";
}

TEST(ReleaseVerifyTest, RecordRules) {
  struct Case {
    std::string message;
    bool accepted;
  };
  // Accepted cases show that member names match in any letter case, unknown members are ignored
  // and News may be null. The largest version is 2^63 - 1; the next number is refused rather than
  // wrapped round.
  const Case cases[] = {
      {record("3", kDigest, "bin/Game.EXE"), true},
      {record("1", kDigest, "game.exe"), true},
      {record("9223372036854775807", kDigest, "ИГРА.EXE"), true},
      {"{\"version\":2,\"sha256\":\"" + kDigest + "\",\"ENTRY\":\"g.exe\",\"x\":[1,{}]}", true},
      {"{\"Version\":2,\"SHA256\":\"" + kDigest + "\",\"Entry\":\"g.exe\",\"News\":null}", true},
      {record("0", kDigest, "game.exe"), false},
      {record("-1", kDigest, "game.exe"), false},
      {"{\"SHA256\":\"" + kDigest + "\",\"Entry\":\"game.exe\"}", false},
      {record("1.0", kDigest, "game.exe"), false},
      {record("1e2", kDigest, "game.exe"), false},
      {record("\"1\"", kDigest, "game.exe"), false},
      {record("9223372036854775808", kDigest, "game.exe"), false},
      {record("1", kDigest, "../game.exe"), false},
      {record("1", kDigest, "/game.exe"), false},
      {record("1", kDigest, "game.bin"), false},
      {record("1", kDigest, "bin\\\\game.exe"), false},
      {record("1", kDigest, "bin/Game.ЕХЕ"), false},  // Cyrillic letters that only look alike
      {record("1", kDigest, ""), false},
      {record("1", std::string(64, 'A'), "game.exe"), false},
      {record("1", std::string(63, 'a'), "game.exe"), false},
      {record("1", "", "game.exe"), false},
      {"{\"Version\":1,\"SHA256\":\"" + kDigest + "\",\"Entry\":\"game.exe\",\"News\":5}", false},
      {record("1", kDigest, "game.exe") + "x", false},
      {"[1]", false},
      {"null", false},
  };
  const std::string key = keyBytes(signer().publicKeyHex());
  for (const Case& c : cases) {
    // Every message is properly signed with the matching key, so a refusal comes from the record's
    // content and not from its signature.
    Result<Release> verified = verify(signer().envelope(c.message), key);
    EXPECT_EQ(verified.ok(), c.accepted) << c.message;
    if (!c.accepted) EXPECT_EQ(verified.error().text(), kRefused) << c.message;
  }
}

TEST(ReleaseVerifyTest, ReturnsTheSignedFields) {
  Result<Release> verified = verify(signer().envelope(record("3", kDigest, "bin/Game.EXE")),
                                    keyBytes(signer().publicKeyHex()));
  ASSERT_TRUE(verified.ok());
  // Compares the whole Release; the entry keeps the letter case in which it was signed.
  EXPECT_EQ(verified.value(), (Release{3, kDigest, "bin/Game.EXE", "Новое"}));
}

TEST(ReleaseVerifyTest, SignatureCoversTheExactMessageBytes) {
  const std::string key = keyBytes(signer().publicKeyHex());
  const std::string message = record("3", kDigest, "game.exe");
  // The signature is made over the raw message; base64 is applied to both afterwards, for
  // transport.
  const std::string signature = signer().sign(message);
  const std::string goodMessage = signer().base64(message);
  const std::string goodSignature = signer().base64(signature);
  auto envelope = [](const std::string& m, const std::string& s) {
    return "{\"Message\":\"" + m + "\",\"Signature\":\"" + s + "\"}";
  };
  // The control case: an envelope put together by hand is accepted, so each refusal below is due
  // to the one thing changed in it.
  ASSERT_TRUE(verify(envelope(goodMessage, goodSignature), key).ok());
  EXPECT_TRUE(verify("{\"message\":\"" + goodMessage + "\",\"extra\":1,\"SIGNATURE\":\"" +
                         goodSignature + "\"}",
                     key)
                  .ok());

  test::OpensslSigner otherSigner;
  // This and the next text hold the same fields as the signed message but different bytes. A check
  // that parsed the record and signed a rewritten form would let them pass.
  const std::string respaced =
      "{ \"Version\": 3, \"SHA256\": \"" + kDigest + "\", \"Entry\": \"game.exe\", \"News\": \"Новое\" }";
  const std::string reordered =
      "{\"News\":\"Новое\",\"Entry\":\"game.exe\",\"SHA256\":\"" + kDigest + "\",\"Version\":3}";
  // Besides wrong signers and altered messages, the list has signatures one byte short and one
  // byte long, and base64 with a character cut off, a newline added or a leading space, which a
  // lenient decoder might accept.
  const std::string refusedEnvelopes[] = {
      envelope(signer().base64(respaced), goodSignature),
      envelope(signer().base64(reordered), goodSignature),
      otherSigner.envelope(message),
      envelope(goodMessage, signer().base64(signature.substr(0, 63))),
      envelope(goodMessage, signer().base64(signature + "x")),
      envelope(goodMessage, ""),
      envelope(goodMessage.substr(0, goodMessage.size() - 1), goodSignature),
      envelope(goodMessage + "\\n", goodSignature),
      envelope(" " + goodMessage, goodSignature),
      envelope(goodMessage, goodSignature) + "{}",
      "{\"Message\":\"" + goodMessage + "\",\"Signature\":7}",
      "{\"Message\":\"" + goodMessage + "\"}",
      "[\"" + goodMessage + "\",\"" + goodSignature + "\"]",
      "not json",
      "",
  };
  for (const std::string& data : refusedEnvelopes) {
    EXPECT_EQ(verify(data, key).error().text(), kRefused) << data;
  }
  const std::string good = envelope(goodMessage, goodSignature);
  // The envelope is good; keys of 0, 31 and 33 bytes must give the ordinary refusal.
  for (const std::string& wrongKey : {std::string(), key.substr(0, 31), key + "x"}) {
    EXPECT_EQ(verify(good, wrongKey).error().text(), kRefused);
  }
}

// The record is put on the server before it starts, and each test then calls latest() through
// latestWithKey() with a key of its choice.
class LatestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.put("release.json", signer().envelope(record("7", kDigest, "bin/Game.EXE")));
    server.start();
  }
  // The settings stay active until `active` is destroyed, which is after latest() has returned, so
  // one call's key does not carry over to the next. The CA is set because the server uses the TLS
  // fixture's certificate.
  Result<Release> latestWithKey(const std::string& key) {
    Settings s;
    s.releaseBase = server.base();
    s.releaseKey = key;
    s.testCaPem = test::testTls().caPem;
    ScopedSettings active(s);
    return latest();
  }
  test::ReleaseServer server;
};

TEST_F(LatestTest, FetchesAndVerifiesEveryTime) {
  std::string upper = signer().publicKeyHex();
  // std::toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& key : {signer().publicKeyHex(), upper}) {
    Result<Release> found = latestWithKey(key);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(found.value(), (Release{7, kDigest, "bin/Game.EXE", "Новое"}));
  }
  // Two calls, two requests: the second result may not come from a stored copy of the first.
  EXPECT_EQ(server.requests(), 2);
}

TEST_F(LatestTest, KeyThatIsNoHexOf32BytesRefusesEveryRecord) {
  const std::string key = signer().publicKeyHex();
  // The first five keys have the wrong length: 0, 62, 63, 65 and 66 digits. The last three have
  // the right 64 characters but not all are hexadecimal digits, so checking the length alone would
  // miss them.
  for (const std::string& bad :
       {std::string(), key.substr(0, 62), key.substr(0, 63), key + "0", key + "00",
        "zz" + key.substr(2), " " + key.substr(1), "0x" + key.substr(2)}) {
    EXPECT_EQ(latestWithKey(bad).error().text(), kRefused) << bad;
  }
}

TEST(LatestWithoutChannelTest, EmptyBaseIsNotConnected) {
  // Default settings leave the base empty. That is told apart from a refused record, and no server
  // is needed.
  ScopedSettings active(Settings{});
  EXPECT_EQ(latest().error().text(), "Канал обновлений ещё не подключён");
}

}  // namespace
}  // namespace talmor
