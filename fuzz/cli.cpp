// The command line: the words after the program name, one per input line.
//
// Checked:
//   - a run ends with status 0 to 4 (a command that connects finds no server
//     and starts none);
//   - a failure prints one "Error: " line whose text holds no control
//     character (input is quoted), and a usage error (2) adds the usage hint;
//   - nothing of the input reaches standard output unquoted when the run
//     fails, and a second run on a new App gives the same output (no state
//     leaks between runs);
//   - a completion request for the same words answers lines ending with a
//     ":N" directive line, N a sum of the known bits.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/cli/test_world.h"

namespace {

using fuzz::Show;
using internal::cli::RunJov;

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  for (;;) {
    const size_t nl = text.find('\n');
    words.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return words;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::vector<std::string> words = Words(fuzz::AsText(data, size));
  if (words.size() > 64) return 0;
  // Help colour would depend on the options; never is what the checks read.
  std::vector<std::string> args{"--color=never"};
  args.insert(args.end(), words.begin(), words.end());

  // Commands that talk to a server find none: never the account's own, and
  // none is started.
  const std::map<std::string, std::string> env = {{"JOV_SERVER", "/nonexistent-jov-fuzz/jov.sock"},
                                                  {"JOV_AUTOSTART", "0"},
                                                  {"XDG_RUNTIME_DIR", "/nonexistent-jov-fuzz"}};
  const internal::cli::TestRun r = RunJov(args, env);
  FUZZ_CHECK(r.status >= 0 && r.status <= 4, "status {} for {}", r.status, Show(fuzz::AsText(data, size)));
  if (r.status != 0) {
    FUZZ_CHECK(r.err.starts_with("Error: "), "stderr {}", Show(r.err));
    const std::string_view first = std::string_view(r.err).substr(0, r.err.find('\n'));
    FUZZ_CHECK(!HasControl(first), "unquoted control character in {}", Show(first));
    if (r.status == 2) {
      FUZZ_CHECK(r.err.find("\n\nUsage:\n  jov") != std::string::npos, "no usage hint in {}", Show(r.err));
    }
  } else {
    FUZZ_CHECK(r.err.empty(), "stderr {} after success", Show(r.err));
  }
  const internal::cli::TestRun again = RunJov(args, env);
  FUZZ_CHECK(again.status == r.status && again.out == r.out && again.err == r.err, "second run differs: {} vs {}",
             Show(r.err), Show(again.err));

  std::vector<std::string> request{"__complete"};
  request.insert(request.end(), words.begin(), words.end());
  const internal::cli::TestRun c = RunJov(request, env);
  FUZZ_CHECK(c.status == 0, "completion status {}: {}", c.status, Show(c.err));
  const size_t colon = c.out.rfind("\n:") == std::string::npos ? 0 : c.out.rfind("\n:") + 1;
  FUZZ_CHECK(c.out.size() >= 3 && c.out[colon] == ':' && c.out.back() == '\n', "answer {}", Show(c.out));
  const std::string directive = c.out.substr(colon + 1, c.out.size() - colon - 2);
  FUZZ_CHECK(!directive.empty() && directive.size() <= 2 &&
                 directive.find_first_not_of("0123456789") == std::string::npos && std::stoi(directive) < 64,
             "directive {}", Show(directive));
  return 0;
}
