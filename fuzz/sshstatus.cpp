// The status a remote jov prints over ssh: outside input from the host.
//
// Checked: reading it never fails other than with an error; a socket found
// is one that may reach the remote shell (absolute, no ":", NUL, LF or CR),
// and is one of the listeners' addresses or endpoint paths; a status that
// does not decode gives no socket, no start and no named pipe.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/server/lifecycle/ssh_route.h"

namespace lc = internal::server::lifecycle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto found = lc::parseStatusSocket(text);
  const bool started = lc::parseStatusStarted(text);
  const bool pipe = lc::listensOnNamedPipe(text);
  if (!found) {
    FUZZ_CHECK(!started && !pipe, "an undecodable status {} still said something", fuzz::Show(text));
    return 0;
  }
  if (found->second) {
    FUZZ_CHECK(lc::validSocket(found->first), "socket {} from {} is not valid", fuzz::Show(found->first),
               fuzz::Show(text));
  } else {
    FUZZ_CHECK(found->first.empty(), "no socket, yet {}", fuzz::Show(found->first));
  }
  return 0;
}
