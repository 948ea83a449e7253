// What a peer sends the askpass server as its question.
//
// Checked: the value read is the input's first object or array, less the
// white space before it, and at most 65,536 bytes; a question read from it
// writes out and reads back as itself.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/sshaskpass/sshaskpass.h"

namespace ska = internal::sshaskpass;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const int fd = ::memfd_create("question", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  auto got = ska::readJSONValue(fd, std::chrono::seconds(1), 65536);
  ::close(fd);
  if (!got) return 0;
  const size_t start = text.find_first_not_of(" \t\r\n");
  FUZZ_CHECK(start != std::string_view::npos, "a value from blanks: %s", fuzz::Show(*got).c_str());
  FUZZ_CHECK(text.substr(start, got->size()) == *got, "not the input's first value: %s", fuzz::Show(*got).c_str());
  FUZZ_CHECK(got->size() <= 65536, "value of %zu bytes", got->size());
  FUZZ_CHECK(got->front() == '{' || got->front() == '[', "starts with %c", got->front());
  ska::Question q;
  if (base::json::Unmarshal(*got, q)) return 0;
  auto again = base::json::Marshal(q);
  FUZZ_CHECK(again.has_value(), "a read question does not write: %s", fuzz::Show(*got).c_str());
  ska::Question back;
  FUZZ_CHECK(!base::json::Unmarshal(*again, back), "written question does not read: %s", fuzz::Show(*again).c_str());
  FUZZ_CHECK(back.Prompt == q.Prompt && back.Kind == q.Kind && back.PID == q.PID, "round trip changed %s",
             fuzz::Show(*again).c_str());
  return 0;
}
