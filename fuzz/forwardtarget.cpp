// The one target of jov forward open and share as people type it: a URL,
// host:port or port, and whether an open argument names a terminal block.
//
// Checked: a refusal names the target ("target %q..."); an accepted target
// has a host and a port from 1 to 65535, and one that is no URL prints as
// http://, the host and its port; an argument that is not a block query and has no colon
// is a port that parses; every URL accepted prints as text that parses to
// the same host and port.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/net/url.h"
#include "fuzz/oracle.h"
#include "internal/cli/forward_parts.h"

namespace cli = internal::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const bool block = cli::isForwardBlockQuery(text);
  auto t = cli::parseForwardTarget(text);
  if (!block && text.find(':') == std::string_view::npos) {
    FUZZ_CHECK(t.has_value(), "{} is no block query, yet no port either", fuzz::Show(text));
  }
  if (!t) {
    FUZZ_CHECK(t.error().message().starts_with("target "), "refusal of {} reads {}", fuzz::Show(text),
               fuzz::Show(t.error().message()));
    return 0;
  }
  FUZZ_CHECK(!t->host.empty() && t->port != 0, "{} gave host {} port {}", fuzz::Show(text), fuzz::Show(t->host),
             t->port);
  const std::string printed = t->url.String();
  if (!t->isURL) {
    // A host is taken as typed; printing escapes what a URL cannot hold.
    FUZZ_CHECK(printed.starts_with("http://") && printed.ends_with(":" + std::to_string(t->port)), "{} prints as {}",
               fuzz::Show(text), fuzz::Show(printed));
    return 0;
  }
  auto again = cli::parseForwardURL(printed);
  FUZZ_CHECK(again.has_value() && again->host == t->host && again->port == t->port,
             "{} prints as {}, which reads differently", fuzz::Show(text), fuzz::Show(printed));
  return 0;
}
