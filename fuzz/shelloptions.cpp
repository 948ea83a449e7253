// The shell flavor's creation options (ShellOptions and its env member).
//
// The input is the options' JSON text. Checked, for every text that decodes:
//   - validation never crashes, and options that validate apply their env
//     without leaving a removed name or a NUL byte in the environment;
//   - the options written back decode to the same env, and a number kept as
//     an unreadable value is written back as it came;
//   - the JSON budget prefix of the text is a prefix that fits.
#include <cstdint>
#include <string>

#include "blocks/terminal/largeresult.h"
#include "blocks/terminal/shell.h"
#include "fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace terminal = blocks::terminal;
  const std::string_view text = fuzz::AsText(data, size);

  std::string_view p = terminal::JsonPrefix(text, 64);
  FUZZ_CHECK(text.substr(0, p.size()) == p, "prefix of {}", fuzz::Show(text));
  FUZZ_CHECK(p.size() <= 64 * 1 + 4, "prefix {} of {}", fuzz::Show(p), fuzz::Show(text));

  terminal::ShellOptions opts;
  if (base::json::Unmarshal(text, opts)) return 0;
  if (!opts.Validate()) {
    auto env = terminal::ApplyEnv({"A=1", "PATH=/bin"}, opts.Env, false);
    for (const auto& name : terminal::RemovedNames(opts.Env)) {
      for (const auto& e : env) {
        FUZZ_CHECK(std::string_view(e).substr(0, e.find('=')) != name, "{} kept in {}", fuzz::Show(name),
                   fuzz::Show(text));
      }
    }
    for (const auto& e : env) FUZZ_CHECK(e.find('\0') == std::string::npos, "NUL in {}", fuzz::Show(text));
  }
  auto again = base::json::Marshal(opts);
  FUZZ_CHECK(again.has_value(), "writing {}", fuzz::Show(text));
  terminal::ShellOptions back;
  auto err = base::json::Unmarshal(*again, back);
  FUZZ_CHECK(!err, "reading back {} of {}", fuzz::Show(*again), fuzz::Show(text));
  // A value of a kind the option refuses is kept as JSON text, which the
  // writer may escape otherwise ("&" as "\u0026"): such values compare as
  // the JSON values they are.
  auto sameJSON = [](const std::string& a, const std::string& b) {
    if (a == b) return true;
    base::json::Value va, vb;
    return !base::json::Unmarshal(a, va) && !base::json::Unmarshal(b, vb) && va == vb;
  };
  bool same = back.Env.size() == opts.Env.size();
  for (auto i = opts.Env.begin(), j = back.Env.begin(); same && i != opts.Env.end(); ++i, ++j) {
    same = i->first == j->first && i->second.value == j->second.value && i->second.unset == j->second.unset &&
           sameJSON(i->second.invalid, j->second.invalid);
  }
  FUZZ_CHECK(same, "env of {} changed through {}", fuzz::Show(text), fuzz::Show(*again));
  return 0;
}
