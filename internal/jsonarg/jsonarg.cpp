/*
 * Turns a command's JSON argument into the text of one object, whether it stands in the argument,
 * on standard input or in a file. Read() chooses the source by how the argument begins and reads
 * streams under the size bound. All three then pass the same checks, and the text comes back as
 * written, only trimmed.
 */
#include "internal/jsonarg/jsonarg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/io/readlimit.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::jsonarg {

namespace {

// A file read through the same bound as standard input: "@/dev/zero" must end.
class jsonargFileReader : public base::Reader {
 public:
  jsonargFileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Owns the descriptor, so jsonargReadFile closes it on success and on failure alike.
  ~jsonargFileReader() override { ::close(fd_); }
  base::IOResult Read(std::span<char> buf) override {
    // Goes round again only when a signal interrupted the read; data, end of file and other errors
    // return at once.
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {size_t(n), {}};
      if (n == 0) return {0, base::ErrEOF};
      if (errno != EINTR) return {0, base::MakePathError("read", path_, errno)};
    }
  }

 private:
  int fd_;
  std::string path_;
};

base::Result<std::string> jsonargReadFile(const std::string& path) {
  JOV_ASSIGN_OR_RETURN(const int fd, base::Open(path, O_RDONLY));
  jsonargFileReader r(fd, path);
  return base::ReadAllAtMost(r, kMaxInputBytes);
}

}  // namespace
base::Result<std::string> Read(std::string_view arg, base::Reader* input) {
  if (arg.empty()) return base::Unexpected(base::New("JSON argument must not be empty"));
  std::string source;
  base::Result<std::string> text;
  // Only a lone "-" means standard input; "-x" falls through to the literal branch and fails there
  // as invalid JSON.
  if (arg == "-") {
    if (input == nullptr) return base::Unexpected(base::New("reading JSON from stdin: stdin is unavailable"));
    source = "stdin";
    text = base::ReadAllAtMost(*input, kMaxInputBytes);
  } else if (arg.front() == '@') {
    if (arg.size() == 1) return base::Unexpected(base::New("JSON file path after @ must not be empty"));
    const std::string path(arg.substr(1));
    source = "file " + base::Quote(path);
    text = jsonargReadFile(path);
  } else {
    source = "argument";
    // No size bound applies here, as the text is already in memory.
    text = std::string(arg);
  }
  if (!text) return base::Unexpected(base::Errorf("reading JSON from {}: {}", source, text.error()));

  const std::string_view trimmed = base::TrimSpace(*text);
  if (trimmed.empty()) return base::Unexpected(base::New(fmt::format("JSON from {} must not be empty", source)));
  // The reader's own message would only repeat an offset into text the user
  // can see; the source is what tells them where to look.
  base::json::Raw value;
  if (base::json::Unmarshal(trimmed, value)) {
    return base::Unexpected(base::New(fmt::format("invalid JSON in {}", source)));
  }
  // The text is known to be valid JSON and not empty, so its first character alone tells whether
  // it is an object.
  if (trimmed.front() != '{') return base::Unexpected(base::New(fmt::format("JSON from {} must be an object", source)));
  return std::string(trimmed);
}

}  // namespace internal::jsonarg
