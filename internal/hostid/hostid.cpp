/*
 * Reads the identity from its file or, when there is none, makes a UUID, writes it to a temporary
 * file, syncs it and publishes it with a hard link. A caller that loses the race drops its own
 * UUID and reads the winner's. No lock or shared variable is involved; the file system alone
 * decides who is first.
 */
#include "internal/hostid/hostid.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs/files.h"
#include "base/encoding/hash.h"
#include "base/random.h"
#include "base/text/strings.h"
#include "base/encoding/uuid.h"

namespace internal::hostid {
namespace {

// Only kMissing lets ID create an identity. A file that is blank or cannot be read is kFailed, so
// it is never replaced by a new identity.
enum class ReadOutcome { kFound, kMissing, kFailed };

// Reads the identity file. kMissing leaves err as the bare "does not exist".
ReadOutcome ReadIdentity(const std::string& path, std::string& id, base::Error& err) {
  auto data = base::ReadFile(path);
  if (!data) {
    err = data.error();
    if (base::Is(err, base::ErrNotExist)) return ReadOutcome::kMissing;
    err = base::Errorf("reading host identity: {}", err);
    return ReadOutcome::kFailed;
  }
  const std::string_view trimmed = base::TrimSpace(*data);
  if (trimmed.empty()) {
    err = base::New(fmt::format("host identity file {} is empty", path));
    return ReadOutcome::kFailed;
  }
  id = std::string(trimmed);
  return ReadOutcome::kFound;
}

// write may take fewer bytes than asked: if it takes 4 of 10, the next round offers the other 6. A
// call interrupted by a signal is repeated.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::string> ID(const std::string& dir) {
  const std::string path = dir + "/" + kFileName;
  std::string id;
  base::Error err;
  switch (ReadIdentity(path, id, err)) {
    case ReadOutcome::kFound: return id;
    case ReadOutcome::kFailed: return base::Unexpected(err);
    case ReadOutcome::kMissing: break;
  }

  // Reached only when the file is missing, so an existing identity needs no right to write.
  if (base::Error mk = base::MkdirAll(dir, 0700)) {
    return base::Unexpected(base::Errorf("creating host identity directory: {}", mk));
  }
  const std::string fresh = base::NewV4().String();

  std::string temp;
  int fd = -1;
  // Only a name already in use is worth another try; any other error would come back, so it ends
  // the loop with errno intact for the message.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/host-id-" + base::HexEncode(base::RandomBytes(6)) + ".tmp";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return base::Unexpected(
        base::Errorf("creating host identity file: {}", base::MakePathError("open", temp, errno)));
  }
  // From here on the temporary file goes away on every path.
  struct Cleanup {
    // A reference, so that the -1 set after the explicit close keeps the destructor from closing
    // the descriptor twice.
    int& fd;
    const std::string& temp;
    ~Cleanup() {
      if (fd >= 0) close(fd);
      unlink(temp.c_str());
    }
  } cleanup{fd, temp};

  if (base::Error w = WriteAll(fd, fresh + "\n")) {
    return base::Unexpected(base::Errorf("writing host identity file: {}", base::MakeError<base::PathError>("write", temp, w)));
  }
  // The content must be on disk before the name is: an identity file that a
  // crash left empty would fail every later start.
  if (fsync(fd) != 0) {
    return base::Unexpected(
        base::Errorf("writing host identity file: {}", base::MakePathError("sync", temp, errno)));
  }
  const int closed = close(fd);
  // Set even when close failed, since the number may already belong to another file.
  fd = -1;
  if (closed != 0) {
    return base::Unexpected(
        base::Errorf("closing host identity file: {}", base::MakePathError("close", temp, errno)));
  }

  // Unlike rename, link never replaces an existing file, so the first identity stays.
  if (link(temp.c_str(), path.c_str()) == 0) {
    // Make the new name durable too; the identity is meant to last.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The identity is already published, so a failure here is not reported.
    if (dfd >= 0) {
      fsync(dfd);
      close(dfd);
    }
    return fresh;
  }
  // Saved before other calls can change errno.
  const int link_errno = errno;
  if (link_errno != EEXIST) {
    return base::Unexpected(base::Errorf("publishing host identity: {}",
                                         base::MakeError<base::PathError>("link", temp + " " + path,
                                                                          base::Errno(link_errno))));
  }
  // Another process published first: its identity is the answer.
  switch (ReadIdentity(path, id, err)) {
    case ReadOutcome::kFound: return id;
    case ReadOutcome::kFailed:
    case ReadOutcome::kMissing: return base::Unexpected(err);
  }
  return base::Unexpected(err);
}

}  // namespace internal::hostid
