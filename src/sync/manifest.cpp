#include "sync/manifest.h"

#include <algorithm>
#include <cstring>

#include "core/canonical_stream.h"
#include "core/digest.h"
#include "core/json_canonical.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/safe_path.h"
#include "core/settings.h"
#include "sync/mirror_request.h"

namespace talmor {
namespace {

constexpr size_t kLongestStoredPath = 255;    // far beyond any safe path
constexpr const char* kInvalid = "Неверный список файлов";
// A piece of the streamed form that does not end within this many bytes is not that form.
constexpr size_t kLongestPiece = 65536;

// An entry whose path is far too long to keep is taken as unrepresentable by add() itself.
void addDecoded(ManifestFiles& files, const manifestFile& entry) {
  Sha256Digest digest;
  if (!parseDigest(entry.Hash, &digest)) {
    files.addUnrepresentable(entry.Size);
  } else {
    files.add(entry.Path, entry.Size, digest, entry.Keep, entry.Exec);
  }
}

// Reads the files array item by item, so that a manifest of many entries never stands in
// memory as one tree and one decoder serves every entry.
class FilesReader {
 public:
  explicit FilesReader(const ManifestFiles& like) : reading_(like.emptyLike()) {
    entry_.text("p", &scratch_.Path)
        .integer("s", &scratch_.Size)
        .text("h", &scratch_.Hash)
        .boolean("keep", &scratch_.Keep)
        .boolean("x", &scratch_.Exec);
  }
  FilesReader(const FilesReader&) = delete;
  FilesReader& operator=(const FilesReader&) = delete;

  bool add(const JsonValue& item) {
    scratch_ = manifestFile{};
    if (!entry_.decode(item)) return false;
    addDecoded(reading_, scratch_);
    return true;
  }

  // The array just read replaces any earlier one: a member given twice counts with its last
  // value.
  void finish(ManifestFiles* files) {
    ManifestFiles next = reading_.emptyLike();
    *files = std::move(reading_);
    reading_ = std::move(next);
  }

 private:
  manifestFile scratch_;
  JsonObjectDecoder entry_;
  ManifestFiles reading_;
};

bool acceptable(const ManifestFiles::Entry& entry) {
  return entry.representable && entry.size >= 0 && entry.size <= kLargestManifestFile &&
         valid(entry.path);
}

Result<manifest> validated(manifest decoded) {
  decoded.Files.seal();
  if (decoded.Files.error().failed()) return decoded.Files.error();
  if (decoded.Files.empty()) return Error(kInvalid);
  ManifestFiles::Reader reader(decoded.Files, 0, decoded.Files.size());
  ManifestFiles::Entry entry;
  size_t checked = 0;
  for (; reader.next(&entry); ++checked) {
    if (!acceptable(entry)) return Error(kInvalid);
  }
  if (checked != decoded.Files.size()) return Error(kInvalid);
  return decoded;
}

// The general reader: every form JSON allows.
Result<manifest> decodeTree(std::string_view body, const SpoolPlace& place = {}) {
  manifest decoded{0, ManifestFiles(place)};
  FilesReader files(decoded.Files);
  const JsonObjectDecoder document =
      JsonObjectDecoder()
          .integer("version", &decoded.Version)
          .custom("files", [&](const JsonValue& value) {
            // Arrays arrive here with their items already read; anything else has the wrong
            // type.
            if (value.kind != JsonValue::Kind::Array) return false;
            files.finish(&decoded.Files);
            return true;
          });
  const JsonItemVisitor addEntry = [&](JsonValue& item) { return files.add(item); };
  const bool fits = forEachJsonMember(
      body,
      [&](const std::string& name) {
        return document.routesTo(name, "files") ? addEntry : JsonItemVisitor();
      },
      [&](std::string& name, JsonValue& value) { return document.decodeMember(name, value); });
  if (!fits) return Error(kInvalid);
  return validated(std::move(decoded));
}

// An entry in the spool: its size, its digest, its flags, its path's length, then the path.
constexpr size_t kEntryHead = 8 + 32 + 1 + 1;
constexpr uint8_t kKeep = 1;
constexpr uint8_t kExec = 2;
constexpr uint8_t kUnrepresentable = 4;

void decodeHead(const char* head, ManifestFiles::Entry* entry, size_t* pathLength) {
  std::memcpy(&entry->size, head, 8);
  std::memcpy(entry->hash.bytes.data(), head + 8, 32);
  const auto flags = static_cast<uint8_t>(head[40]);
  entry->keep = flags & kKeep;
  entry->exec = flags & kExec;
  entry->representable = !(flags & kUnrepresentable);
  *pathLength = static_cast<uint8_t>(head[41]);
}

}  // namespace

ManifestFiles::Reader::Reader(const ManifestFiles& files, size_t first, size_t last)
    : cursor_(files.spool_, files.offsetOf(first), files.offsetOf(std::min(last, files.size())),
              static_cast<size_t>(std::clamp<uint64_t>(
                  files.offsetOf(std::min(last, files.size())) - files.offsetOf(first), 1,
                  65536))),
      next_(first), last_(std::min(last, files.size())) {}

bool ManifestFiles::Reader::next(Entry* entry) {
  if (next_ >= last_) return false;
  const char* head = cursor_.take(kEntryHead);
  if (head == nullptr) return false;
  size_t pathLength = 0;
  decodeHead(head, entry, &pathLength);
  const char* path = cursor_.take(pathLength);
  if (path == nullptr) return false;
  entry->path = {path, pathLength};
  ++next_;
  return true;
}

manifestFile ManifestFiles::operator[](size_t i) const {
  Reader reader(*this, i, i + 1);
  Entry entry;
  if (!reader.next(&entry)) return {};
  return {std::string(entry.path), entry.size,
          entry.representable ? entry.hash.hex() : std::string(), entry.keep, entry.exec};
}

manifestFile ManifestFiles::at(size_t i) const {
  (void)offsets_.at(i);
  return (*this)[i];
}

void ManifestFiles::add(std::string_view path, int64_t size, const Sha256Digest& hash, bool keep,
                        bool exec) {
  if (path.size() > kLongestStoredPath) {
    addUnrepresentable(size);
    return;
  }
  char head[kEntryHead];
  std::memcpy(head, &size, 8);
  std::memcpy(head + 8, hash.bytes.data(), 32);
  head[40] = static_cast<char>((keep ? kKeep : 0) | (exec ? kExec : 0));
  head[41] = static_cast<char>(static_cast<uint8_t>(path.size()));
  offsets_.push_back(static_cast<uint32_t>(spool_.append(head, sizeof head)));
  spool_.append(path.data(), path.size());
}

void ManifestFiles::addUnrepresentable(int64_t size) {
  char head[kEntryHead] = {};
  std::memcpy(head, &size, 8);
  head[40] = static_cast<char>(kUnrepresentable);
  offsets_.push_back(static_cast<uint32_t>(spool_.append(head, sizeof head)));
}

// The streamed form, exactly as talmor-publish writes it:
//   {"version":N,"files":[{"p":"..","s":N,"h":".."[,"x":true][,"keep":true]},...]}
// read piece by piece as the bytes come. At the first byte that departs from it, the pieces
// read so far are written out again (giving back exactly the bytes they were read from) and
// everything from there on goes to the general reader.
struct ManifestDecoder::State final : CanonicalPieces {
  explicit State(const SpoolPlace& where)
      : place(where), decoded{0, ManifestFiles(where)} {}

  enum class Stage { Head, Entries, Close, Done };
  Stage stage = Stage::Head;
  CanonicalStream stream{kLongestPiece};
  SpoolPlace place;
  manifest decoded;
  std::string path;         // scratch
  bool general = false;     // the general reader has taken over
  std::string generalText;  // the whole text, once it has
  Error lost;               // entries read as pieces that could not be kept

  CanonicalJson::Step next(CanonicalJson& json) override {
    CanonicalJson::Step step = CanonicalJson::Step::Other;
    switch (stage) {
      case Stage::Head:
        step = head(json);
        if (step == CanonicalJson::Step::Done) stage = Stage::Entries;
        break;
      case Stage::Entries: step = entry(json); break;
      case Stage::Close:
        step = json.literal("}");
        if (step == CanonicalJson::Step::Done) stage = Stage::Done;
        break;
      case Stage::Done: break;
    }
    return step;
  }
  bool complete() const override { return stage == Stage::Done; }

  // Whatever follows a value read as pieces is not examined; at a departure the general
  // reader takes everything over.
  void settle(CanonicalStream::State state) {
    if (state == CanonicalStream::State::Complete) (void)stream.takeUnread();
    if (state == CanonicalStream::State::Departed) handOver();
  }

  CanonicalJson::Step head(CanonicalJson& json) {
    using Step = CanonicalJson::Step;
    Step step = json.literal("{\"version\":");
    if (step != Step::Done) return step;
    int64_t version = 0;
    if ((step = json.integer(&version)) != Step::Done) return step;
    if ((step = json.literal(",\"files\":[")) != Step::Done) return step;
    decoded.Version = version;
    return Step::Done;
  }

  // One entry and the comma or bracket after it.
  CanonicalJson::Step entry(CanonicalJson& json) {
    using Step = CanonicalJson::Step;
    int64_t size = 0;
    Sha256Digest hash;
    Step step = json.literal("{\"p\":");
    if (step != Step::Done) return step;
    if ((step = json.string(&path)) != Step::Done) return step;
    if (path.size() > kLongestStoredPath) return Step::Other;
    if ((step = json.literal(",\"s\":")) != Step::Done) return step;
    if ((step = json.integer(&size)) != Step::Done) return step;
    if ((step = json.literal(",\"h\":")) != Step::Done) return step;
    if ((step = json.digest(&hash)) != Step::Done) return step;
    bool exec = false;
    bool keep = false;
    for (auto [text, flag] : {std::pair{",\"x\":true", &exec}, std::pair{",\"keep\":true", &keep}}) {
      step = json.literal(text);
      if (step == Step::More) return step;
      *flag = step == Step::Done;
    }
    if ((step = json.literal("}")) != Step::Done) return step;
    if ((step = json.literal(",")) == Step::Other) {
      if ((step = json.literal("]")) != Step::Done) return step;
      stage = Stage::Close;
    } else if (step == Step::More) {
      return step;
    }
    decoded.Files.add(path, size, hash, keep, exec);
    return Step::Done;
  }

  // The pieces read so far, written again, and the bytes not read as pieces.
  void handOver() {
    if (stage != Stage::Head) {
      JsonWriter out;
      out.beginObject().key("version").integer(decoded.Version).key("files").beginArray();
      generalText = out.take();
      decoded.Files.seal();
      lost = decoded.Files.error();
      ManifestFiles::Reader reader(decoded.Files, 0, decoded.Files.size());
      ManifestFiles::Entry read;
      size_t i = 0;
      for (; reader.next(&read); ++i) {
        JsonWriter one;
        one.beginObject()
            .key("p")
            .string(read.path)
            .key("s")
            .integer(read.size)
            .key("h")
            .string(read.hash.hex());
        if (read.exec) one.key("x").boolean(true);
        if (read.keep) one.key("keep").boolean(true);
        generalText += one.endObject().text();
        generalText += stage == Stage::Close && i + 1 == decoded.Files.size() ? ']' : ',';
      }
      if (lost.ok() && i != decoded.Files.size()) lost = Error(kInvalid);
      decoded = manifest{0, decoded.Files.emptyLike()};
    }
    generalText += stream.takeUnread();
    general = true;
  }
};

ManifestDecoder::ManifestDecoder(const SpoolPlace& place)
    : state_(std::make_unique<State>(place)) {}
ManifestDecoder::~ManifestDecoder() = default;

void ManifestDecoder::feed(const char* data, size_t size) {
  State& s = *state_;
  if (s.general) {
    s.generalText.append(data, size);
  } else {
    s.settle(s.stream.feed(data, size, s));
  }
}

Result<manifest> ManifestDecoder::finish() {
  State& s = *state_;
  if (!s.general) s.settle(s.stream.finish(s));
  if (s.lost.failed()) return s.lost;
  if (s.general) return decodeTree(s.generalText, s.place);
  return validated(std::move(s.decoded));
}

Result<manifest> parseManifest(std::string_view body) {
  ManifestDecoder decoder;
  decoder.feed(body.data(), body.size());
  return decoder.finish();
}

Result<manifest> parseManifestTree(std::string_view body) { return decodeTree(body); }

Result<manifest> fetchManifest(const SpoolPlace& place) {
  // The value must be complete within the read limit; nothing beyond it is ever read.
  ManifestDecoder decoder(place);
  size_t read = 0;
  MirrorResult fetched = syncRequest(settings().manifestName, [&](const char* data, size_t size) {
    const size_t taken = std::min(size, kManifestReadLimit - read);
    decoder.feed(data, taken);
    read += taken;
    return read < kManifestReadLimit;
  });
  if (fetched.requestError.failed()) return fetched.requestError;
  if (fetched.bodyError.failed()) return Error(kInvalid);
  return decoder.finish();
}

}  // namespace talmor
