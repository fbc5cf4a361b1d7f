#include "client_skeleton.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "client/client_folder.h"
#include "core/file_system.h"
#include "core/system_error.h"

namespace talmor::publish {
namespace {

// The data checks look at most four names deep below the executable's folder
// (Data/Local/Eng/<name>).
constexpr size_t kDepth = 4;

// The first `depth` names of `path`, and whether that is all of it.
std::pair<std::string_view, bool> leading(std::string_view path, size_t depth) {
  size_t end = 0;
  for (size_t names = 0; names < depth; ++names) {
    end = path.find('/', end == 0 ? 0 : end + 1);
    if (end == std::string_view::npos) return {path, true};
  }
  return {path.substr(0, end), false};
}

// A name the manifest also lists as another entry's folder (or the other way round) is left as
// the first made it: the launcher could not have both either.
Error makeEmptyFile(const std::string& path) {
  Error made = makeFolders(parentFolder(path), 0700);
  if (made.failed()) return Error::none();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST || errno == EISDIR ? Error::none()
                                                        : systemError("open", path, errno);
  ::close(fd);
  return Error::none();
}

}  // namespace

Error buildClientSkeleton(const ManifestFiles& files, const std::string& folder,
                          const ExecutableFetch& fetch) {
  const std::string_view executable = kClientExecutable;
  const std::string_view workingFolder = executable.substr(0, executable.rfind('/') + 1);
  ManifestFiles::Reader reader(files, 0, files.size());
  ManifestFiles::Entry entry;
  while (reader.next(&entry)) {
    if (!entry.representable) continue;
    const std::string path(entry.path);
    if (entry.path == executable) {
      Error fetched = fetch(entry.hash.hex(), joinPath(folder, path));
      if (fetched.failed()) return fetched;
      Error moded = ::chmod(joinPath(folder, path).c_str(), entry.exec ? 0700 : 0600) == 0
                        ? Error::none()
                        : systemError("chmod", joinPath(folder, path), errno);
      if (moded.failed()) return moded;
    } else if (entry.path.starts_with(workingFolder)) {
      auto [kept, whole] = leading(entry.path.substr(workingFolder.size()), kDepth);
      const std::string made = joinPath(folder, std::string(workingFolder) + std::string(kept));
      Error done = whole ? makeEmptyFile(made) : makeFolders(made, 0700);
      if (done.failed() && whole) return done;
    } else if (entry.path.ends_with("/" + std::string(executable)) &&
               entry.path.find('/') == entry.path.size() - executable.size() - 1) {
      Error done = makeEmptyFile(joinPath(folder, path));
      if (done.failed()) return done;
    }
  }
  // The reader stops early only when an entry cannot be read back.
  return reader.place() < files.size() ? files.readError() : Error::none();
}

}  // namespace talmor::publish
