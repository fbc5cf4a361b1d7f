/*
 * Checks how the mirror's file list is decoded from strings, from streamed blocks and over HTTP,
 * and how its entries are stored and read back. Decoding gives either a manifest or one fixed
 * error sentence, while a failed request keeps its own text. parseManifestTree is the reference
 * for ManifestDecoder, which takes its feed calls in body order and then one finish. The HTTP
 * tests point scoped settings at a FakeMirror. The last test uses ManifestFiles directly: entries
 * are added, sealed and only then read.
 */
#include "sync/manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/digest.h"

#include "sync/fake_mirror.h"

namespace talmor {
namespace {

using test::FakeMirror;
using test::mirrorSettings;

const std::string kDigest(64, 'a');
// Carries its own JSON quotes, so it is spliced in as a complete value; kDigest is the bare text
// that decoding must return.
const std::string kHash = "\"" + kDigest + "\"";

// Leaves out the version, so a body built here also relies on that member being optional.
std::string withEntry(const std::string& members) {
  return "{\"files\":[{" + members + "}]}";
}

TEST(ManifestTest, DecodesEntriesWithTheirDefaults) {
  // The second entry shows that names match in either case and that null leaves a default. In the
  // third, the repeated path is settled before it is checked: \"../first\" would be refused, but
  // \"last\" replaces it. Decoding stops at the closing brace, so the unbalanced one after it does
  // no harm.
  Result<manifest> parsed = parseManifest(
      "{\"version\":7,\"extra\":{\"a\":[1,2]},\"files\":["
      "{\"p\":\"Main.app/Contents/MacOS/Main\",\"s\":8589934592,\"h\":" + kHash +
      ",\"keep\":true,\"x\":true,\"other\":\"ignored\"},"
      "{\"P\":\"data/one.pak\",\"S\":0,\"H\":" + kHash + ",\"KEEP\":null,\"x\":null},"
      "{\"p\":\"../first\",\"p\":\"last\",\"h\":" + kHash + ",\"s\":null}"
      "]} and whatever follows is not examined {");
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const manifest& m = parsed.value();
  EXPECT_EQ(m.Version, 7);
  ASSERT_EQ(m.Files.size(), 3u);
  EXPECT_EQ(m.Files[0].Path, "Main.app/Contents/MacOS/Main");
  // 8 GiB, the largest size accepted, which does not fit in 32 bits.
  EXPECT_EQ(m.Files[0].Size, 8589934592);
  EXPECT_EQ(m.Files[0].Hash, kDigest);
  EXPECT_TRUE(m.Files[0].Keep);
  EXPECT_TRUE(m.Files[0].Exec);
  EXPECT_EQ(m.Files[1].Path, "data/one.pak");
  EXPECT_EQ(m.Files[1].Size, 0);
  EXPECT_FALSE(m.Files[1].Keep);
  EXPECT_FALSE(m.Files[1].Exec);
  EXPECT_EQ(m.Files[2].Path, "last");
  EXPECT_EQ(m.Files[2].Size, 0);
}

TEST(ManifestTest, AcceptsTheEdgesOfEachRule) {
  // These sit right at the limits that the next test steps over: a size of 8589934592 passes and
  // 8589934593 fails, a path of 220 bytes passes and 221 fails. An empty files array is no flaw if
  // a later one replaces it.
  for (const std::string& body : {
           withEntry("\"p\":\"a\",\"s\":8589934592,\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"s\":0,\"h\":" + kHash),
           withEntry("\"p\":\"" + std::string(220, 'n') + "\",\"h\":" + kHash),
           "{\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}]}",  // no version
           "{\"files\":[],\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}]}",
       }) {
    EXPECT_TRUE(parseManifest(body).ok()) << body;
  }
}

TEST(ManifestTest, RejectsEveryFlawWithOneSentence) {
  for (const std::string& body : {
           // An empty list is refused as firmly as a missing one, also when it replaces a good
           // array. Numbers must be written as plain integers: 1.0 and 1e3 fail although their
           // values are whole. Digests must be 64 lowercase hex digits, so both 'A' and a length
           // of 63 fail.
           std::string(), std::string("{"), std::string("[]"), std::string("null"),
           std::string("{}"), std::string("{\"files\":null}"), std::string("{\"files\":[]}"),
           std::string("{\"files\":{}}"), std::string("{\"files\":\"a\"}"),
           std::string("{\"files\":[1]}"), std::string("{\"files\":[null]}"),
           "{\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}],\"files\":[]}",
           "{\"version\":\"1\",\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}]}",
           "{\"version\":1.0,\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}]}",
           withEntry("\"p\":\"a\",\"s\":-1,\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"s\":8589934593,\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"s\":99999999999999999999,\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"s\":\"1\",\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"s\":1.5,\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"s\":1e3,\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"h\":\"" + std::string(64, 'A') + "\""),
           withEntry("\"p\":\"a\",\"h\":\"" + std::string(63, 'a') + "\""),
           withEntry("\"p\":\"a\""),
           withEntry("\"p\":\"a\",\"h\":1"),
           withEntry("\"p\":\"../x\",\"h\":" + kHash),
           withEntry("\"p\":\"/abs\",\"h\":" + kHash),
           withEntry("\"p\":\"dir/\",\"h\":" + kHash),
           withEntry("\"p\":\"" + std::string(221, 'n') + "\",\"h\":" + kHash),
           withEntry("\"h\":" + kHash),
           withEntry("\"p\":[\"a\"],\"h\":" + kHash),
           withEntry("\"p\":\"a\",\"h\":" + kHash + ",\"keep\":\"true\""),
           withEntry("\"p\":\"a\",\"h\":" + kHash + ",\"x\":1"),
           "{\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}, {\"p\":\"..\",\"h\":" + kHash + "}]}",
       }) {
    Result<manifest> parsed = parseManifest(body);
    // Stops the test here on an accepted body, since the next line needs an error to read.
    ASSERT_FALSE(parsed.ok()) << body;
    EXPECT_EQ(parsed.error().text(), "Неверный список файлов") << body;
  }
}

// The files array is read entry by entry; these are the documents where that differs most from
// decoding the whole tree first.
TEST(ManifestTest, TheLastFilesArrayCountsAndEveryEntryIsChecked) {
  const auto entry = [](const std::string& path) {
    return "{\"p\":\"" + path + "\",\"h\":" + kHash + "}";
  };
  // Flattens a result to the version followed by the paths, or to the error text alone, so one
  // comparison covers success and failure. A missing version shows up as \"0\".
  const auto pathsOf = [](const std::string& body) {
    Result<manifest> parsed = parseManifest(body);
    std::vector<std::string> paths;
    if (!parsed.ok()) return std::vector<std::string>{parsed.error().text()};
    paths.push_back(std::to_string(parsed.value().Version));
    for (const manifestFile& file : parsed.value().Files) paths.push_back(file.Path);
    return paths;
  };
  using Paths = std::vector<std::string>;
  // FILES counts as the same member as files, so \"c\" replaces \"a\" and \"b\", while the version
  // read between the two arrays stays.
  EXPECT_EQ(pathsOf("{\"files\":[" + entry("a") + "," + entry("b") + "],\"version\":3,\"FILES\":[" +
                    entry("c") + "]}"),
            (Paths{"3", "c"}));
  // null leaves the earlier array in place, unlike an empty array, which would replace it and fail
  // the document.
  EXPECT_EQ(pathsOf("{\"version\":4,\"files\":[" + entry("a") + "],\"files\":null}"),
            (Paths{"4", "a"}));
  // A replaced array's unsafe path no longer counts; its wrong types still fail the document.
  EXPECT_EQ(pathsOf("{\"files\":[" + entry("..") + "],\"files\":[" + entry("a") + "]}"),
            (Paths{"0", "a"}));

  std::string many;
  // Each entry brings its trailing comma, so a last element can be appended directly. The thousand
  // good entries put the flaw far into the array: having accepted many entries must not save the
  // document.
  for (int i = 0; i < 1000; ++i) many += entry("f" + std::to_string(i)) + ",";
  for (const std::string& body : {
           "{\"files\":[" + many + "{\"p\":\"z\",\"s\":\"1\",\"h\":" + kHash + "}]}",
           "{\"files\":[" + many + "7]}",
           "{\"files\":[{\"p\":1,\"h\":" + kHash + "}],\"files\":[" + entry("a") + "]}",
           "{\"files\":[" + entry("a") + "],\"files\":5}",
           "{\"files\":[" + entry("a") + "],\"version\":\"x\"}",
           "{\"files\":[" + many + entry("a") + "],\"version\":1,\"x\":tru}",
           "{\"files\":[" + many + entry("a"),
       }) {
    EXPECT_EQ(pathsOf(body), Paths{"Неверный список файлов"}) << body.substr(body.size() - 120);
  }
}

// The body as it streams in, in blocks of every size, decodes exactly as the general reader
// decodes it whole: the form talmor-publish writes, departures from it at every place, and
// flawed documents.
TEST(ManifestTest, StreamingAgreesWithTheGeneralReaderOnEveryBody) {
  // The members stand in the order p, s, h, and the optional flags follow through `more`.
  const auto entry = [](const std::string& path, int64_t size, const std::string& more = "") {
    return "{\"p\":\"" + path + "\",\"s\":" + std::to_string(size) + ",\"h\":" + kHash + more + "}";
  };
  std::string many;
  // Gives roughly 300 kB, so even blocks of 4096 bytes cut the list in many places. Multiples of 3
  // get x, other multiples of 5 get keep, and the rest get neither; the tail entry carries both.
  for (int i = 0; i < 3000; ++i) {
    many += entry("Data/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin", i,
                  i % 3 == 0 ? ",\"x\":true" : i % 5 == 0 ? ",\"keep\":true" : "") + ",";
  }
  const std::string tail = entry("last", 1, ",\"x\":true,\"keep\":true");
  const std::string published = "{\"version\":5,\"files\":[" + many + tail + "]}";
  const std::vector<std::string> bodies = {
      published,
      published + "\n and whatever follows",
      "{\"version\":5,\"files\":[" + many + "{\"p\":\"a\", \"s\":1,\"h\":" + kHash + "}]}",
      "{\"version\":5,\"files\":[" + many + "{\"s\":1,\"p\":\"a\",\"h\":" + kHash + "}]}",
      "{\"version\":5,\"files\":[" + many + entry("a", 1, ",\"x\":false") + "]}",
      "{\"version\":5,\"files\":[" + many + entry("a", 1) + "],\"FILES\":[" + tail + "]}",
      "{\"version\":5,\"files\":[" + many + entry("..", 1) + "]}",
      "{\"version\":5,\"files\":[" + many + entry("a", -1) + "]}",
      "{\"version\":5,\"files\":[" + many + entry("a", 1) + "]",
      "{\"version\":5,\"files\":[" + many + entry("a", 1) + ",]}",
      "{\"version\":5,\"files\":[" + many + entry("\\u0041\\u00e9\\u003c\\ud83d\\ude00", 1) + "]}",
      "{\"version\":5,\"files\":[" + many + entry("\\u003c\\u0026\xd0\xb0\\n", 1) + "]}",
      "{\"version\":5,\"files\":[" + many + entry("a\xff", 1) + "]}",
      "{\"version\":05,\"files\":[" + entry("a", 1) + "]}",
      "{\"version\":-0,\"files\":[" + entry("a", 1) + "]}",
      "{\"version\":99999999999999999999,\"files\":[" + entry("a", 1) + "]}",
      "{\"version\":1,\"files\":[]}",
      "{\"version\":1,\"files\":[" + entry("a", 1) + "]}{",
      "\xef\xbb\xbf{\"version\":1,\"files\":[" + entry("a", 1) + "]}",
      "{\"version\":1,\"files\":[" + entry("a", 1) + "," + entry("b", 2) + "]} ",
  };
  // Puts the version and each field of each entry into one text, so a difference in order, flags
  // or error message shows up as a plain string difference.
  const auto described = [](const Result<manifest>& parsed) {
    if (!parsed.ok()) return parsed.error().text();
    std::string text = std::to_string(parsed.value().Version);
    for (const manifestFile& file : parsed.value().Files) {
      text += "|" + file.Path + " " + std::to_string(file.Size) + " " + file.Hash +
              (file.Keep ? " keep" : "") + (file.Exec ? " x" : "");
    }
    return text;
  };
  for (const std::string& body : bodies) {
    const std::string whole = described(parseManifestTree(body));
    // Blocks of one byte put a boundary at every position, inside names, escapes and numbers
    // alike. The last size feeds the body in one call; it must not be zero, or the loop below
    // would never advance, so no body here is empty.
    for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, body.size()}) {
      ManifestDecoder decoder;
      for (size_t at = 0; at < body.size(); at += block) {
        decoder.feed(body.data() + at, std::min(block, body.size() - at));
      }
      const std::string streamed = described(decoder.finish());
      // Finds the first differing byte, so a failure prints a short excerpt from 40 bytes before
      // it instead of two huge texts: a difference at 100 shows bytes 60 to 179. Both ends are
      // passed because the texts may differ in length.
      const size_t differs = static_cast<size_t>(
          std::mismatch(streamed.begin(), streamed.end(), whole.begin(), whole.end()).first -
          streamed.begin());
      ASSERT_TRUE(streamed == whole)
          << "blocks of " << block << ", body ending ..."
          << body.substr(body.size() - std::min<size_t>(body.size(), 100)) << "\nstreamed ..."
          << streamed.substr(differs > 40 ? differs - 40 : 0, 120) << "\ngeneral ..."
          << whole.substr(differs > 40 ? differs - 40 : 0, 120);
    }
  }
  // Agreement alone would also hold if both readers refused everything; this shows that the
  // published form is accepted, with version 5.
  EXPECT_EQ(described(parseManifest(published)).substr(0, 2), "5|");
}

// Serves a body of `total` bytes made on the fly: `head`, then `fill` up to `valueEnd` less
// the size of `tail`, then `tail`, then spaces to the end.
void serveGenerated(FakeMirror& mirror, const std::string& path, std::string head, char fill,
                    std::string tail, size_t valueEnd, size_t total) {
  // Captures by value, since the handler runs after this function has returned and its parameters
  // are gone.
  mirror.handle(path, [=](const httplib::Request&, httplib::Response& reply) {
    reply.set_content_provider(
        total, "application/json", [=](size_t offset, size_t length, httplib::DataSink& sink) {
          // Starts as spaces, which is already right for the bytes past the value. A call makes at
          // most 64 KiB, so a body of 40 MiB never sits in memory whole.
          std::string chunk(std::min<size_t>(length, 65536), ' ');
          for (size_t i = 0; i < chunk.size(); ++i) {
            size_t at = offset + i;
            if (at < head.size()) {
              chunk[i] = head[at];
            } else if (at + tail.size() < valueEnd) {
              chunk[i] = fill;
            } else if (at < valueEnd) {
              // With valueEnd 1000 and a tail of 2 bytes, position 998 gives tail[0] and 999 gives
              // tail[1]. Adding before subtracting keeps the unsigned index from wrapping.
              // valueEnd must leave room for head and tail, as head is tested first.
              chunk[i] = tail[at + tail.size() - valueEnd];
            }
          }
          return sink.write(chunk.data(), chunk.size());
        });
  });
}

TEST(ManifestTest, TheValueMustEndWithinTheFirst32MiB) {
  // 32 * 1024 * 1024. The first case puts the closing brace on the last byte within the limit, the
  // second one byte beyond it. In the third the value ends at byte 1000, so the spaces that run
  // past the limit do not count against it.
  constexpr size_t kLimit = 33554432;
  // The unknown member pad is ignored when decoding, so its string can stretch the value to any
  // length without changing the entry.
  const std::string head = "{\"files\":[{\"p\":\"a\",\"h\":" + kHash + "}],\"pad\":\"";
  const std::string tail = "\"}";
  FakeMirror mirror;
  ScopedSettings settings(mirrorSettings(mirror.base()));
  struct Case {
    size_t valueEnd;
    size_t total;
    bool valid;
  } cases[] = {
      {kLimit, kLimit + 8 * 1048576, true},
      {kLimit + 1, kLimit + 1, false},
      {1000, 40 * 1048576, true},
  };
  for (const Case& c : cases) {
    serveGenerated(mirror, "manifest-macos.json", head, 'x', tail, c.valueEnd, c.total);
    Result<manifest> fetched = fetchManifest();
    EXPECT_EQ(fetched.ok(), c.valid) << c.valueEnd;
    if (!c.valid) EXPECT_EQ(fetched.error().text(), "Неверный список файлов");
  }
}

TEST(ManifestTest, FetchesFromTheMirrorsAndPassesTheirErrorsOn) {
  FakeMirror mirror;
  ScopedSettings settings(mirrorSettings(mirror.base()));
  // Nothing is registered under the manifest's name yet, so the mirror's 404 comes through in its
  // own words, not as a flawed document.
  EXPECT_EQ(fetchManifest().error().text(), "Сервер обновлений ответил 404");

  mirror.reply("manifest-macos.json", 200, withEntry("\"p\":\"a\",\"s\":3,\"h\":" + kHash));
  Result<manifest> fetched = fetchManifest();
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  EXPECT_EQ(fetched.value().Files.at(0).Size, 3);

  // A body that breaks off is a flaw of the document.
  mirror.handle("manifest-macos.json", [](const httplib::Request&, httplib::Response& reply) {
    const std::string whole = withEntry("\"p\":\"a\",\"s\":3,\"h\":" + kHash);
    // Announces 10 bytes more than the JSON has and gives up on the second call. The value itself
    // arrives complete, so it is the broken transfer alone that makes the result fail.
    reply.set_content_provider(whole.size() + 10, "application/json",
                               [whole](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(whole.data(), whole.size());
                               });
  });
  EXPECT_EQ(fetchManifest().error().text(), "Неверный список файлов");
}

// Entries are kept out of memory and read back exactly, one at a time or a stretch at a time.
TEST(ManifestTest, EntriesReadBackExactlyOneByOneAndInStretches) {
  ManifestFiles files;
  std::vector<manifestFile> added;
  for (int i = 0; i < 3000; ++i) {
    if (i % 500 == 7) {
      // Such an entry still takes its place and keeps its size, so the indexes of those after it
      // do not shift.
      files.addUnrepresentable(i);
      added.push_back({"", i, "", false, false});
      continue;
    }
    // 255 bytes is the longest path that is stored; the one of 256 at index 11 reads back with an
    // empty path and hash but still with its size, 11000.
    const std::string path = i % 100 == 3 ? std::string(255, 'p')
                             : i == 11    ? std::string(256, 'q')
                                          : "Data/" + std::to_string(i) + std::string(i % 50, 'x');
    const std::string hash = sha256Hex(std::to_string(i));
    Sha256Digest digest;
    ASSERT_TRUE(parseDigest(hash, &digest));
    files.add(path, i * 1000LL, digest, i % 3 == 0, i % 5 == 0);
    if (path.size() > 255) {
      added.push_back({"", i * 1000LL, "", false, false});  // a path far too long to be safe
    } else {
      added.push_back({path, i * 1000LL, hash, i % 3 == 0, i % 5 == 0});
    }
  }
  // Comes after the last add and before the first read; the error is checked here, so a storage
  // failure is not mistaken for wrong entries.
  files.seal();
  ASSERT_TRUE(files.error().ok()) << files.error().text();
  ASSERT_EQ(files.size(), added.size());
  const auto same = [](const manifestFile& a, const manifestFile& b) {
    return a.Path == b.Path && a.Size == b.Size && a.Hash == b.Hash && a.Keep == b.Keep &&
           a.Exec == b.Exec;
  };
  for (size_t i = 0; i < added.size(); ++i) EXPECT_TRUE(same(files[i], added[i])) << i;
  // The end is exclusive: this stretch covers 1234 to 2344, which takes in unrepresentable entries
  // at 1507 and 2007 as well as paths of 255 bytes.
  ManifestFiles::Reader reader(files, 1234, 2345);
  ManifestFiles::Entry entry;
  size_t i = 1234;
  for (; reader.next(&entry); ++i) {
    EXPECT_EQ(entry.path, added[i].Path) << i;
    EXPECT_EQ(entry.size, added[i].Size) << i;
    // The digest is used only for a representable entry; for the others an empty text stands in,
    // as in the expected list.
    EXPECT_EQ(entry.representable ? entry.hash.hex() : "", added[i].Hash) << i;
  }
  // Without this, a reader that stopped early would pass, since the loop compares only what it was
  // given.
  EXPECT_EQ(i, 2345u);
  EXPECT_THROW(files.at(files.size()), std::out_of_range);
}

}  // namespace
}  // namespace talmor
