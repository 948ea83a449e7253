// The trust policy over launch lines as the system keeps them
// (/proc/<pid>/cmdline: words ended by NUL).
//
// The input is a launch line. Against a fixed set of rules, checked:
//   - a trusted verdict of Check holds the reported pattern words and then
//     only words of the launch line, and the saved form of it is trusted at
//     restore with the same command;
//   - a trusted verdict of Detect holds the program word as the rule writes
//     it and then only launch-line words (or the rule's run), and the saved
//     form of it is trusted at restore.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/programresume/trust/policy.h"

namespace {

namespace trust = internal::programresume::trust;

const trust::Policy& policy() {
  static const trust::Policy p = [] {
    using trust::Action;
    using trust::Values;
    std::vector<trust::Rule> rules;
    trust::Rule claude;
    claude.Name = "claude";
    claude.Command = {trust::Literal("claude"), trust::Literal("--resume"), trust::MatchUUID()};
    claude.Flags = std::map<std::string, trust::Flag>{{"--model", {Action::keep, Values::one}},
                                                      {"--resume", {Action::drop, Values::one}},
                                                      {"--verbose", {Action::keep, Values::none}},
                                                      {"--color", {Action::keep, Values::optional}},
                                                      {"--add-dir", {Action::keep, Values::many}}};
    claude.Except = {"mcp"};
    claude.Detect = true;
    rules.push_back(claude);
    trust::Rule npm;
    npm.Name = "npm";
    npm.Command = {trust::OneOf({"npm", "pnpm"}), trust::Literal("run"), trust::MatchName()};
    npm.Flags = std::map<std::string, trust::Flag>{{"--port", {Action::keep, Values::one}},
                                                   {"--silent", {Action::drop, Values::none}}};
    npm.Detect = true;
    rules.push_back(npm);
    trust::Rule tool;
    tool.Name = "tool";
    tool.Command = {trust::Literal("tool"), trust::Literal("--dir"), trust::MatchUnder("/srv"), trust::MatchAny()};
    tool.Flags = std::map<std::string, trust::Flag>{{"-v", {Action::keep, Values::many}}};
    tool.Detect = true;
    rules.push_back(tool);
    trust::Rule bare;
    bare.Name = "bare";
    bare.Command = {trust::Literal("bare"), trust::MatchID().WithPrefix("T-")};
    rules.push_back(bare);
    trust::Rule srv;
    srv.Name = "srv";
    srv.Command = {trust::Literal("srv")};
    srv.Detect = true;
    srv.Run = std::vector<std::string>{"srv", "--restore"};
    rules.push_back(srv);
    return trust::Compile(rules, "/home/fuzz").policy;
  }();
  return p;
}

bool fromLine(const std::vector<std::string>& line, const std::string& w) {
  return std::find(line.begin(), line.end(), w) != line.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> line;
  for (size_t start = 0; !text.empty();) {
    const size_t nul = text.find('\0', start);
    line.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const trust::Policy& p = policy();

  // The report is the launch line itself, as a program that tells the truth
  // would send it, and also its first four words only.
  for (size_t cut : {line.size(), std::min<size_t>(line.size(), 4)}) {
    trust::Report report{std::vector<std::string>(line.begin(), line.begin() + long(cut)), "/srv/x", {}};
    int calls = 0;
    trust::Verdict v = p.Check(report, [&]() -> base::Result<std::vector<std::string>> {
      ++calls;
      return line;
    });
    FUZZ_CHECK(calls <= 1, "launch line read {} times", calls);
    if (!v.Trusted) continue;
    for (const auto& w : v.Command) FUZZ_CHECK(fromLine(line, w), "{} is not on the launch line", fuzz::Show(w));
    trust::Verdict saved = p.CheckSaved({v.Command, "/srv/x", v.Env});
    FUZZ_CHECK(saved.Trusted && saved.Command == v.Command, "trusted command not trusted when saved: {}",
               saved.Reason);
  }

  trust::Verdict d = p.Detect(line, "/srv", nullptr);
  if (d.Trusted) {
    const auto rule = p.Lookup(d.Rule);
    FUZZ_CHECK(rule.has_value(), "verdict names {}", d.Rule);
    if (!rule->Run) {
      FUZZ_CHECK(!d.Command.empty() && fromLine(rule->Command[0].alts, d.Command[0]), "command starts with {}",
                 fuzz::Show(d.Command.empty() ? "" : d.Command[0]));
      for (size_t i = 1; i < d.Command.size(); ++i) {
        FUZZ_CHECK(fromLine(line, d.Command[i]), "{} is not on the launch line", fuzz::Show(d.Command[i]));
      }
    }
    trust::Verdict saved = p.CheckSavedDetected({d.Command, "/srv", {}});
    FUZZ_CHECK(saved.Trusted, "detected command not trusted when saved: {} {}", saved.Rule, saved.Reason);
  }
  return 0;
}
