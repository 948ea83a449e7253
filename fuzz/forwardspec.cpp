// Forward arguments as people type them after -L and -R, and bind addresses.
//
// The first byte picks what is parsed: bit 0 the direction, bit 1 a bind
// address instead of a whole forward; the rest is the text. Paths on this
// machine resolve against a fixed working and home directory.
// Checked: a refusal carries the "forward %q: " prefix (a bind address: a
// message); an accepted forward prints as text that parses back to the same
// forward, and its block label stays within 128 characters; an accepted bind
// address prints as one that parses back to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text/format.h"
#include "base/text/utf8.h"
#include "fuzz/oracle.h"
#include "internal/cli/tunnel/spec.h"

namespace tunnel = internal::cli::tunnel;

namespace {

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The text form has no quoting: a host that keeps a bracket after its
// brackets came off, a path with a bracket or colon, and the server's home
// directory itself ("~", which has no slash) print as text that reads
// differently. No person types these; they are left out of the round trip.
bool printable(const tunnel::Spec& s) {
  if (hasAny(s.Host, "[]")) return false;
  for (const std::string& p : {s.ListenPath, s.TargetPath}) {
    if (hasAny(p, "[]:") || p == "~") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tunnel::Direction dir = (data[0] & 1) ? tunnel::Remote : tunnel::Local;
  const bool bind = (data[0] & 2) != 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  if (bind) {
    auto addr = tunnel::ParseBind(text);
    if (!addr) {
      FUZZ_CHECK(!addr.error().message().empty(), "refusal of bind {} has no message", fuzz::Show(text));
      return 0;
    }
    auto again = tunnel::ParseBind(addr->String());
    FUZZ_CHECK(again.has_value() && *again == *addr, "bind {} prints as {}, which reads differently",
               fuzz::Show(text), fuzz::Show(addr->String()));
    return 0;
  }

  tunnel::LocalEnv env;
  env.Getwd = [] { return base::Result<std::string>("/work/dir"); };
  env.Home = [] { return base::Result<std::string>("/home/me"); };
  auto spec = tunnel::ParseSpec(dir, text, env);
  if (!spec) {
    const std::string prefix = "forward " + base::Quote(text) + ": ";
    FUZZ_CHECK(spec.error().message().starts_with(prefix), "refusal of {} reads {}", fuzz::Show(text),
               fuzz::Show(spec.error().message()));
    return 0;
  }
  FUZZ_CHECK(spec->Direction == dir && !spec->SSHAgent, "{} parsed to {}", fuzz::Show(text), spec->String());
  FUZZ_CHECK(spec->Listen.IsValid() != !spec->ListenPath.empty(), "{} has no single listening side",
             fuzz::Show(text));
  FUZZ_CHECK((spec->Port != 0) == spec->TargetPath.empty(), "{} has no single target", fuzz::Show(text));
  const std::string label = tunnel::forwardLabel(*spec).String();
  FUZZ_CHECK(base::RuneCount(label) <= 128, "label of {} is {} characters", fuzz::Show(text),
             base::RuneCount(label));
  if (!printable(*spec)) return 0;

  const std::string printed = spec->String();
  const std::string flag = std::string(dir.Flag()) + " ";
  FUZZ_CHECK(printed.starts_with(flag), "{} prints as {}", fuzz::Show(text), fuzz::Show(printed));
  auto again = tunnel::ParseSpec(dir, std::string_view(printed).substr(flag.size()), env);
  FUZZ_CHECK(again.has_value(), "{} prints as {}, which fails: {}", fuzz::Show(text), fuzz::Show(printed),
             again.error().message());
  FUZZ_CHECK(*again == *spec, "{} prints as {}, which parses to {}", fuzz::Show(text), fuzz::Show(printed),
             fuzz::Show(again->String()));
  return 0;
}
