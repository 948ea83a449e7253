// The copy file relay-list.json: the last good list with its URL, ETag and
// fetch time, so that a restart or an outage does not lose it.
#include <fcntl.h>
#include <unistd.h>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/pairing/relaylist/source.h"

namespace internal::pairing::relaylist {

namespace {

struct copyFile {
  std::string url;
  std::string etag;
  base::Time fetched_at;
  base::json::Raw list;
  JOV_JSON_FIELDS(field(&copyFile::url, "url"), field(&copyFile::etag, "etag", omitempty),
                  field(&copyFile::fetched_at, "fetched_at"), field(&copyFile::list, "list"))
};

// An ETag is sent back in a header: one holding a line break or another
// control character (a tab aside) must not reach it.
bool SafeETag(std::string_view etag) {
  for (unsigned char c : etag) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// At most limit bytes of the file; nullopt when it is missing, unreadable or longer.
std::optional<std::string> ReadCapped(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > limit) {
      close(fd);
      return std::nullopt;
    }
  }
  close(fd);
  return data;
}

}  // namespace

std::string marshalCopy(std::string_view url, const snapshot& s) {
  copyFile f{.url = std::string(url), .etag = s.etag, .fetched_at = s.fetchedAt, .list = {s.body}};
  return base::json::Marshal(f).value_or("");
}

std::optional<snapshot> parseCopy(std::string_view data, std::string_view url) {
  copyFile f;
  if (base::json::Unmarshal(data, f) || f.list.empty()) return std::nullopt;
  auto list = Parse(f.list.text);
  if (!list) return std::nullopt;
  snapshot s;
  s.list = std::move(*list);
  s.body = std::move(f.list.text);
  if (SafeETag(f.etag)) s.etag = std::move(f.etag);
  s.fetchedAt = f.fetched_at;
  s.sameURL = f.url == url;
  return s;
}

std::optional<snapshot> Source::readCopy() const {
  auto data = ReadCapped(path_, kMaxCopyBytes);
  if (!data) return std::nullopt;
  return parseCopy(*data, url_);
}

void Source::loadNewer() {
  auto copy = readCopy();
  if (!copy) return;
  // A copy of another URL is held only when nothing is: it is never fresh
  // and never lends its ETag, but it beats having no list.
  if (!current_) {
    current_ = std::move(*copy);
  } else if (copy->sameURL && copy->fetchedAt.After(current_->fetchedAt)) {
    current_ = std::move(*copy);
  }
}

void Source::writeCopy() const {
  if (!current_) return;
  std::string text = marshalCopy(url_, *current_);
  if (text.empty()) return;
  base::AtomicWriteOptions options{.mode = 0644,
                                   .temp_prefix = "." + std::string(kCopyName) + "-",
                                   .temp_suffix = ".tmp",
                                   .sync = true,
                                   .dir_mode = 0755};
  // A copy that cannot be written only costs a fetch after a restart.
  (void)base::WriteFileAtomicFunc(
      path_, [&](base::Writer& w) { return base::WriteString(w, text); }, options);
}

}  // namespace internal::pairing::relaylist
