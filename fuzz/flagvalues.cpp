// Option values a person types: byte sizes and socket modes.
//
// Checked: an accepted size prints as a text that parses back to the same
// count; a refused one leaves the value alone and names the text. An
// accepted mode stays within the owner and group bits and prints as four
// octal digits that parse back to it.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/cli/byteflag/byteflag.h"
#include "internal/cli/modeflag/modeflag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  internal::cli::byteflag::Size s;
  s.bytes = 7;
  if (base::Error err = s.Set(text)) {
    FUZZ_CHECK(s.bytes == 7, "a refused size changed the value to {}", s.bytes);
    FUZZ_CHECK(err.message().starts_with("invalid byte size "), "message {}", err.message());
  } else {
    FUZZ_CHECK(s.bytes >= 0, "negative size {}", s.bytes);
    internal::cli::byteflag::Size back;
    FUZZ_CHECK(!back.Set(s.String()) && back.bytes == s.bytes, "{} does not parse back", s.String());
  }
  internal::cli::modeflag::SocketMode m;
  if (base::Error err = m.Set(text)) {
    FUZZ_CHECK(!m.IsSet() && m.String() == "0600", "a refused mode was kept");
  } else {
    FUZZ_CHECK((m.Perm() & ~0770u) == 0, "mode {:o} outside 0770", m.Perm());
    FUZZ_CHECK(m.String().size() == 4, "mode text {}", m.String());
    internal::cli::modeflag::SocketMode back;
    FUZZ_CHECK(!back.Set(m.String()) && back.Perm() == m.Perm(), "{} does not parse back", m.String());
  }
  return 0;
}
