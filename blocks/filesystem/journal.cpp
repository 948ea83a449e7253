#include "blocks/filesystem/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/fs/files.h"
#include "internal/processdir/processdir.h"
#include "internal/treecopy/treecopy.h"

namespace blocks::filesystem {
namespace {

constexpr auto kStaleAge = std::chrono::hours(24);

std::string recordPath(const std::string& dir, const std::string& staging) {
  return dir + "/" + base::Base(staging);
}

// Removes path and everything below it, never following a link.
base::Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::MakePathError("remove", path, ec.value());
  return {};
}

// One dead process's directory: every record naming a staging directory of
// its own name is acted on; a damaged or foreign one is left alone.
void removeRecorded(const std::string& dir, const base::Logger& logger) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    logger.Warn("reading stale fs staging records", base::Field("dir", dir),
                base::Err(base::MakePathError("open", dir, errno)));
    return;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) {
        logger.Warn("reading stale fs staging records", base::Field("dir", dir),
                    base::Err(base::MakePathError("readdirent", dir, err)));
        return;
      }
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& name : names) {
    auto staging = base::ReadFile(dir + "/" + name);
    if (!staging) continue;
    if (!internal::treecopy::IsStaging(*staging) || base::Base(*staging) != name) continue;
    if (base::Error err = removeAll(*staging)) {
      logger.Warn("removing a stale fs staging directory", base::Field("staging", *staging), base::Err(err));
    }
  }
}

}  // namespace

void journal::add(const std::string& staging) const {
  if (dir_.empty()) return;
  std::string path = recordPath(dir_, staging);
  base::Error err;
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    err = fd.error();
  } else {
    base::Fd f(*fd);
    size_t done = 0;
    while (!err && done < staging.size()) {
      ssize_t n = ::write(f.get(), staging.data() + done, staging.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = base::MakePathError("write", path, errno);
      else done += static_cast<size_t>(n);
    }
    if (!err && ::close(f.Release()) != 0 && errno != EINTR) err = base::MakePathError("close", path, errno);
  }
  if (err) logger_.Warn("recording an fs staging directory", base::Field("staging", staging), base::Err(err));
}

void journal::remove(const std::string& staging) const {
  if (dir_.empty()) return;
  ::unlink(recordPath(dir_, staging).c_str());
}

journal openJournal(const std::string& root, const base::Logger& logger) {
  if (root.empty()) return journal();
  auto dir = internal::processdir::Dir(root);
  base::Error err = dir ? base::MkdirAll(*dir, 0700) : dir.error();
  if (err) {
    logger.Warn("fs block will not record staging directories", base::Field("dir", root), base::Err(err));
    return journal();
  }
  return journal(*dir, logger);
}

void CleanStale(const std::string& root, const base::Logger& logger) {
  if (root.empty()) return;
  static std::mutex mu;
  static std::set<std::string>* cleaned = new std::set<std::string>();
  {
    std::lock_guard l(mu);
    if (!cleaned->insert(root).second) return;
  }
  base::Error err = internal::processdir::CleanStaleFunc(
      root, kStaleAge, [&](const std::string& dir) { removeRecorded(dir, logger); });
  if (err) logger.Warn("cleaning stale fs staging records", base::Field("dir", root), base::Err(err));
}

}  // namespace blocks::filesystem
