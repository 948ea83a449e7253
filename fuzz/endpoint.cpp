// Endpoint texts as people and servers write them.
//
// The first byte picks the grammar (client or listen); the rest is the text.
// Checked: an accepted text prints as a canonical text that the same grammar
// accepts again as the very same endpoint, with the same hash; a Unix socket
// path always fits a socket address; a refusal carries a message.
#include <cstdint>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/server/lifecycle/endpoint.h"

namespace lifecycle = internal::server::lifecycle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool listen = data[0] & 1;
  std::string_view text = fuzz::AsText(data + 1, size - 1);
  auto parse = [&](std::string_view t) {
    return listen ? lifecycle::ParseListenEndpoint(t) : lifecycle::ParseEndpoint(t);
  };
  auto ep = parse(text);
  if (!ep) {
    FUZZ_CHECK(!ep.error().message().empty(), "refusal of {} has no message", fuzz::Show(text));
    return 0;
  }
  std::string canonical = ep->String();
  auto again = parse(canonical);
  FUZZ_CHECK(again.has_value(), "{} prints as {}, which fails: {}", fuzz::Show(text), fuzz::Show(canonical),
             again.error().message());
  FUZZ_CHECK(*again == *ep, "{} prints as {}, which parses to {}", fuzz::Show(text), fuzz::Show(canonical),
             fuzz::Show(again->String()));
  FUZZ_CHECK(again->hash() == ep->hash(), "hash of {} changed on re-parse", fuzz::Show(canonical));
  if (ep->IsUnix()) {
    FUZZ_CHECK(ep->Address().size() <= lifecycle::kMaxUnixSocketPath, "{} keeps a socket path too long to dial",
               fuzz::Show(text));
  }
  return 0;
}
