// talmor-publish client: turns a game client folder into what a mirror serves under its base
// "/client/": "client/o/<digest>" for every distinct content and "client/<manifest>" listing
// every file, inside the mirror root whose "updates/" the update command fills beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "block_files.h"
#include "client_tree.h"
#include "commands.h"
#include "core/file_system.h"
#include "core/settings.h"
#include "core/temp_file.h"
#include "object_store.h"
#include "startable_client.h"
#include "sync/manifest.h"
#include "core/json_writer.h"

namespace talmor::publish {

// Has external linkage only because commands.h, included above, declares it extern; a const array
// at namespace scope is otherwise local to its file, and main.cpp could not link to it.
const char kClientUsage[] =
    "client <папка клиента> <корень зеркала> [--keep <путь>]... [--manifest-name <имя>] "
    "[--version <число>]";

namespace {

struct ClientOptions {
  std::string clientFolder;
  std::string mirrorRoot;
  std::set<std::string> keep;
  std::string manifestName;
  int64_t version = 0;
};

// One entry of the manifest. Files with equal content keep separate entries that carry the same
// digest and so share one object.
struct PublishedFile {
  std::string path;
  int64_t size = 0;
  std::string digest;
  bool exec = false;
  bool keep = false;
};

// Takes the text only if stoll consumes all of it: "12" passes, while "12a" stops after 2 of 3
// characters and fails. Text without digits or out of range throws, which also ends as false.
// `version` is written only on success.
bool parseVersion(const std::string& text, int64_t* version) {
  try {
    size_t used = 0;
    long long value = std::stoll(text, &used, 10);
    if (used != text.size()) return false;
    *version = value;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Sets the defaults first, so that options can override them. A repeated --keep adds to the set,
// while for --manifest-name and --version the last one wins. The default version is the current
// Unix time in seconds, which lets a later run get a higher number without being told one, as long
// as the clock does not go back.
bool parseOptions(const std::vector<std::string>& args, ClientOptions* options) {
  std::vector<std::string> positional;
  options->manifestName = settings().manifestName.empty() ? "manifest-macos.json"
                                                          : settings().manifestName;
  options->version = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--keep" && hasValue) {
      options->keep.insert(args[++i]);
    } else if (arg == "--manifest-name" && hasValue) {
      options->manifestName = args[++i];
    } else if (arg == "--version" && hasValue) {
      if (!parseVersion(args[++i], &options->version)) return false;
    } else if (arg.starts_with("--")) {
      // Also reached by a known option that stands last without its value, since hasValue is false
      // for it; it is refused instead of being taken for a folder.
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  // The name is joined to the client folder as it stands, so a slash would put the manifest
  // somewhere other than directly in that folder.
  if (positional.size() != 2 || options->manifestName.empty() ||
      options->manifestName.find('/') != std::string::npos) {
    return false;
  }
  options->clientFolder = positional[0];
  options->mirrorRoot = positional[1];
  return true;
}

// Whether `inner` is `outer` or lies below it, links resolved as far as the paths exist.
bool liesWithin(const std::string& inner, const std::string& outer) {
  std::error_code ec;
  // The weak form accepts a path whose tail does not exist yet, as with a mirror root that this
  // run is about to create.
  auto innerPath = std::filesystem::weakly_canonical(inner, ec);
  if (ec) return false;
  auto outerPath = std::filesystem::weakly_canonical(outer, ec);
  if (ec) return false;
  auto rest = innerPath.lexically_relative(outerPath);
  // For outer /a/b, inner /a/b/c gives "c" and /a/b gives ".", both within; /a/x gives "../x",
  // which is not. An empty result means no relative path exists, and it must be ruled out before
  // its first element is read.
  return !rest.empty() && *rest.begin() != "..";
}

// Entries keep the order of `files`, which arrives sorted by path, so the same tree and version
// give the same text. "x" and "keep" are written only when true.
std::string encodeManifest(int64_t version, const std::vector<PublishedFile>& files) {
  JsonWriter out;
  out.beginObject().key("version").integer(version).key("files").beginArray();
  for (const PublishedFile& file : files) {
    out.beginObject();
    out.key("p").string(file.path).key("s").integer(file.size).key("h").string(file.digest);
    if (file.exec) out.key("x").boolean(true);
    if (file.keep) out.key("keep").boolean(true);
    out.endObject();
  }
  out.endArray().endObject();
  return out.take();
}

// Written after every object, so that a mirror updated in place never lists a missing one.
Error writeManifest(const std::string& folder, const std::string& name, const std::string& text) {
  Result<TempFile> made = TempFile::create(folder, ".publish-", 0644);
  if (!made.ok()) return made.error();
  Error written = made.value().write(text.data(), text.size());
  if (written.failed()) return written;
  return made.value().commit(joinPath(folder, name));
}

// What the mirror base ".../client/" serves.
std::string clientBase(const ClientOptions& options) {
  return joinPath(options.mirrorRoot, "client");
}

// Three files of which two are equal, published to an empty mirror, give files 3, objects 2,
// written 2. A repeated run finds the objects in place, so `written` can be lower than `objects`.
struct PublishCounts {
  size_t files = 0;
  size_t objects = 0;
  size_t written = 0;
};

// Runs all checks of the arguments and the client before the first folder is made in the mirror,
// then stores objects, flushes them and writes the manifest last. A failure on the way returns at
// once; objects stored by then stay, but the new manifest is not written.
Result<PublishCounts> publishClient(const ClientOptions& options) {
  // A mirror inside the client folder would publish itself on the next run; a client folder
  // inside the mirror would be served as it stands, beside the objects.
  if (liesWithin(options.mirrorRoot, options.clientFolder)) {
    return Error("Папка зеркала не может лежать внутри папки клиента");
  }
  if (liesWithin(options.clientFolder, options.mirrorRoot)) {
    return Error("Папка клиента не может лежать внутри папки зеркала");
  }
  Result<std::vector<ClientFile>> listed = listClientFiles(options.clientFolder);
  if (!listed.ok()) return listed.error();
  if (listed.value().empty()) return Error("В папке клиента нет ни одного файла");

  // Starts from all requested paths and strikes out those found; whatever is left matches no file
  // exactly. The set is ordered, so the error names the first leftover in byte order.
  std::set<std::string> unknownKeep = options.keep;
  for (const ClientFile& file : listed.value()) unknownKeep.erase(file.path);
  if (!unknownKeep.empty()) {
    return Error("Файла " + *unknownKeep.begin() + " из --keep нет в папке клиента");
  }
  Error startable = checkStartableClient(options.clientFolder);
  if (startable.failed()) return startable;

  const std::string base = clientBase(options);
  const std::string objectsFolder = joinPath(base, "o");
  Error made = makeFolders(objectsFolder, 0755);
  if (made.failed()) return made;
  ObjectStore store(objectsFolder);

  PublishCounts counts;
  std::set<std::string> stored;
  std::vector<PublishedFile> published;
  for (const ClientFile& file : listed.value()) {
    FileContent content = hashFile(file.fullPath);
    if (content.error.failed()) return content.error;
    // The listing checked this limit too, but against an earlier stat; the size that goes into the
    // manifest is the one that came with the digest.
    if (content.size > kLargestManifestFile) {
      return Error("Файл " + file.path + " вырос во время публикации больше 8 ГиБ");
    }
    // True only for the first file with this digest. Later duplicates skip the storing and still
    // get their manifest entry below.
    if (stored.insert(content.digest).second) {
      bool written = false;
      Error kept = store.store(file.fullPath, content, &written);
      if (kept.failed()) return kept;
      bool listed = false;
      Error blocks = storeBlockFile(objectsFolder, content.digest, content.size, &listed);
      if (blocks.failed()) return blocks;
      ++counts.objects;
      if (written) ++counts.written;
    }
    published.push_back({file.path, content.size, content.digest, file.executable,
                         options.keep.count(file.path) > 0});
  }

  Error flushed = store.flush();
  if (flushed.failed()) return flushed;
  std::string text = encodeManifest(options.version, published);
  // Checked on the encoded text before writing, so a list too long for the launcher leaves the
  // manifest already in the mirror untouched.
  if (text.size() > kManifestReadLimit) {
    return Error("Список файлов занял бы " + std::to_string(text.size()) +
                 " байт, а лаунчер читает не больше 33554432");
  }
  Error written = writeManifest(base, options.manifestName, text);
  if (written.failed()) return written;
  counts.files = published.size();
  return counts;
}

}  // namespace

int clientCommand(const std::vector<std::string>& args) {
  ClientOptions options;
  if (!parseOptions(args, &options)) {
    std::cerr << "Использование: talmor-publish " << kClientUsage << '\n';
    return kUsage;
  }
  Result<PublishCounts> counts = publishClient(options);
  if (!counts.ok()) {
    std::cerr << counts.error().text() << '\n';
    return kFailed;
  }
  std::cout << "Опубликовано в " << clientBase(options) << ": файлов " << counts.value().files
            << ", объектов " << counts.value().objects << " (записано "
            << counts.value().written << "), список файлов " << options.manifestName << '\n';
  return kDone;
}

}  // namespace talmor::publish
