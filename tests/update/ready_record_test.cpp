/*
 * Pins down how the update record is read and what follows from it. parseReady turns the JSON text
 * into a version and two digests or into one of two error texts, needUpdate weighs that version
 * against the running one, and updateBases derives from the active settings where records are
 * looked for. The tests are tables of inputs and need no network.
 */
#include "update/ready_record.h"

#include <gtest/gtest.h>

#include "update/update_channel.h"
#include "core/settings.h"

namespace talmor {
namespace {

constexpr char kInvalidRecord[] = "Неверный ready.json";
constexpr char kInvalidDigest[] = "Неверная контрольная сумма в ready.json";
const std::string kDigestA(64, 'a');
// 64 characters like kDigestA but different from it, so a mix-up of the two digest fields would
// show.
const std::string kDigestB = std::string(63, '0') + "f";

// Null or absent digests read as empty and unknown keys are skipped. Of two equal keys the last
// wins: version 3 followed by 7 gives 7. The largest version taken is INT64_MAX.
TEST(ReadyRecordTest, ReadsTheRecordWithKeysInAnyCase) {
  const struct {
    std::string json;
    int64_t version;
    std::string sha256;
    std::string macos;
  } cases[] = {
      {R"({"version":7})", 7, "", ""},
      {R"({"version":7,"sha256":")" + kDigestA + R"(","macos":{"sha256":")" + kDigestB + "\"}}",
       7, kDigestA, kDigestB},
      {R"({"VERSION":9223372036854775807,"Sha256":"","MacOS":{"SHA256":")" + kDigestB + "\"}}",
       INT64_MAX, "", kDigestB},
      {R"({"version":7,"macos":{}})", 7, "", ""},
      {R"({"version":7,"macos":null,"sha256":null})", 7, "", ""},
      {R"({"version":7,"windows":{"sha256":"X"},"notes":[1,2]})", 7, "", ""},
      {R"( {"version":3,"version":7} )" "\n", 7, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Result<readyInfo> record = parseReady(c.json);
    ASSERT_TRUE(record.ok()) << record.error().text();
    EXPECT_EQ(record.value().version, c.version);
    EXPECT_EQ(record.value().sha256, c.sha256);
    EXPECT_EQ(record.value().macosSha256, c.macos);
  }
}

// The version must be a positive integer literal: 7.0 and 1e3 are refused although they are whole,
// and 9223372036854775808 is one above INT64_MAX. A digest needs exactly 64 lowercase hex digits,
// so kDigestA with a 0 added fails at 65. When version and digest are both bad, the record error
// wins.
TEST(ReadyRecordTest, RefusesBrokenRecords) {
  const std::string upper(64, 'A');
  const struct {
    std::string json;
    const char* error;
  } cases[] = {
      {"", kInvalidRecord},
      {"[7]", kInvalidRecord},
      {R"({"version":7)", kInvalidRecord},
      {R"({"version":7} {"version":8})", kInvalidRecord},
      {R"({"version":7}x)", kInvalidRecord},
      {R"({})", kInvalidRecord},
      {R"({"version":0})", kInvalidRecord},
      {R"({"version":-3})", kInvalidRecord},
      {R"({"version":"7"})", kInvalidRecord},
      {R"({"version":7.0})", kInvalidRecord},
      {R"({"version":1e3})", kInvalidRecord},
      {R"({"version":9223372036854775808})", kInvalidRecord},
      {R"({"version":7,"macos":"x"})", kInvalidRecord},
      {R"({"version":7,"macos":{"sha256":5}})", kInvalidRecord},
      {R"({"version":7,"sha256":true})", kInvalidRecord},
      {R"({"version":7,"macos":{"sha256":")" + upper + "\"}}", kInvalidDigest},
      {R"({"version":7,"sha256":")" + upper + "\"}", kInvalidDigest},
      {R"({"version":7,"sha256":")" + kDigestA + "0\"}", kInvalidDigest},
      {R"({"version":0,"sha256":"bad"})", kInvalidRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parseReady(c.json).error().text(), c.error);
  }
}

TEST(ReadyRecordTest, NeedsAnUpdateOnlyForANewerVersionWithAPackageDigest) {
  readyInfo record;
  // The digest fields of the record stay empty throughout: needUpdate goes by the digest passed to
  // it. Against version 8, a launcher at 7 updates, while 8 and 9 do not, nor do 0 and -1, which
  // are no valid versions.
  record.version = 8;
  const struct {
    int64_t current;
    std::string digest;
    bool need;
  } cases[] = {
      {7, kDigestA, true},  {8, kDigestA, false}, {9, kDigestA, false},
      {0, kDigestA, false}, {-1, kDigestA, false}, {7, "", false},
      {7, std::string(64, 'A'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.current) + " " + c.digest);
    EXPECT_EQ(needUpdate(c.current, record, c.digest), c.need);
  }
}

// The list is split at "|" and a piece counts only if it ends in exactly "/client/", which becomes
// "/updates/"; a missing last slash or "/CLIENT/" drops it. Order is kept and empty pieces are
// skipped. Any credentials in syncAuth leave no base at all.
TEST(UpdateChannelTest, DerivesOneUpdateBaseFromEachClientMirror) {
  const struct {
    std::string syncBases;
    std::string syncAuth;
    std::vector<std::string> bases;
  } cases[] = {
      {"https://a.example/client/|https://b.example/files/|https://10.0.0.1:8443/client/", "",
       {"https://a.example/updates/", "https://10.0.0.1:8443/updates/"}},
      {"https://a.example/mirror/client/", "", {"https://a.example/mirror/updates/"}},
      {"https://a.example/client/", "user:secret", {}},
      {"", "", {}},
      {"https://a.example/client|https://b.example/CLIENT/||", "", {}},
      {"|https://b.example/client/|", "", {"https://b.example/updates/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.syncBases);
    Settings s;
    s.syncBases = c.syncBases;
    s.syncAuth = c.syncAuth;
    // updateBases takes no arguments and reads the active settings, so this object has to live
    // through the call.
    ScopedSettings active(s);
    EXPECT_EQ(updateBases(), c.bases);
  }
}

}  // namespace
}  // namespace talmor
