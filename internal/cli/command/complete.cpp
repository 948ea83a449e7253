#include "internal/cli/command/complete.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace internal::cli::command {
namespace {

// Descriptions are one line; a tab would end the value field early.
std::string OneLine(std::string_view text) {
  std::string out(text.substr(0, text.find('\n')));
  for (char& c : out) {
    if (c == '\t' || c == '\r') c = ' ';
  }
  return out;
}

// The option a completion of its value is asked for, and the text before the value.
struct ValueRequest {
  const Option* option = nullptr;
  std::string prefix;  // "--name=" when completing inside one word
  std::string to_complete;
};

bool NeedsValue(const Option* o) { return o != nullptr && o->no_value_text.empty(); }

// The option the word names when it takes the next word as its value.
const Option* OptionWantingNext(const Command& cmd, const std::string& w) {
  if (w.size() < 2 || w[0] != '-' || w == "--") return nullptr;
  if (w.starts_with("--")) {
    if (w.find('=') != std::string::npos) return nullptr;
    const Option* o = cmd.FindOption(std::string_view(w).substr(2));
    return NeedsValue(o) ? o : nullptr;
  }
  for (size_t i = 1; i < w.size(); ++i) {
    const Option* o = cmd.FindShort(w[i]);
    if (o == nullptr) return nullptr;
    if (NeedsValue(o)) return i + 1 == w.size() ? o : nullptr;
  }
  return nullptr;
}

}  // namespace

Completion Complete(Command& root, const Args& words) {
  Completion out;
  const std::string to_complete = words.empty() ? std::string() : words.back();
  Args prior(words.begin(), words.empty() ? words.end() : words.end() - 1);

  auto [cmd, rest] = root.Find(prior);
  cmd->EnsureHelpOption();
  const bool after_dash = std::find(rest.begin(), rest.end(), "--") != rest.end();

  ValueRequest value;
  if (!after_dash && !rest.empty()) {
    if (const Option* o = OptionWantingNext(*cmd, rest.back())) {
      value.option = o;
      value.to_complete = to_complete;
      rest.pop_back();
    }
  }
  if (!after_dash && value.option == nullptr && to_complete.starts_with("--")) {
    const size_t eq = to_complete.find('=');
    if (eq != std::string::npos) {
      const Option* o = cmd->FindOption(std::string_view(to_complete).substr(2, eq - 2));
      if (o == nullptr) {
        out.directive = kDirectiveError;
        return out;
      }
      value.option = o;
      value.prefix = to_complete.substr(0, eq + 1);
      value.to_complete = to_complete.substr(eq + 1);
    }
  }

  bool help = false;
  auto operands = cmd->ParseOptions(rest, &help);
  if (!operands) {
    out.directive = kDirectiveError;
    return out;
  }

  if (value.option != nullptr) {
    const Completer* fn = cmd->CompleterFor(value.option->name);
    if (fn == nullptr) return out;  // file names
    Completion got = (*fn)(*cmd, *operands, value.to_complete);
    for (auto& c : got.candidates) c.value = value.prefix + c.value;
    return got;
  }

  if (!after_dash && to_complete.starts_with("-")) {
    std::set<std::string> seen;
    auto offer = [&](const Option& o) {
      if (o.hidden || (o.given && !o.repeatable) || !seen.insert(o.name).second) return;
      const std::string desc = OneLine(SplitUsage(o).usage);
      const std::string long_form = "--" + o.name;
      if (long_form.starts_with(to_complete)) out.candidates.push_back({long_form, desc});
      if (o.shorthand && !to_complete.starts_with("--")) {
        const std::string short_form = std::string("-") + o.shorthand;
        if (short_form.starts_with(to_complete)) out.candidates.push_back({short_form, desc});
      }
    };
    for (const auto& o : cmd->Options().all()) offer(*o);
    for (const auto& o : cmd->PersistentOptions().all()) offer(*o);
    for (const OptionSet* set : cmd->InheritedOptionSets()) {
      for (const auto& o : set->all()) offer(*o);
    }
    out.directive = kDirectiveNoFileComp;
    return out;
  }

  bool offered_commands = false;
  if (operands->empty() && !cmd->Children().empty()) {
    for (const auto& c : cmd->Children()) {
      if (c->hidden || (!c->IsAvailable() && !c->IsHelpCommand())) continue;
      if (c->Name().starts_with(to_complete)) out.candidates.push_back({c->Name(), OneLine(c->short_text)});
    }
    offered_commands = true;
  }
  if (cmd->complete_args) {
    Completion got = cmd->complete_args(*cmd, *operands, to_complete);
    out.candidates.insert(out.candidates.end(), got.candidates.begin(), got.candidates.end());
    out.directive = got.directive;
    return out;
  }
  if (offered_commands) out.directive = kDirectiveNoFileComp;
  return out;
}

std::string FormatCompletion(const Completion& c, bool descriptions) {
  std::string out;
  for (const Candidate& cand : c.candidates) {
    out += OneLine(cand.value);
    if (descriptions && !cand.description.empty()) out += "\t" + OneLine(cand.description);
    out += "\n";
  }
  out += ":" + std::to_string(c.directive) + "\n";
  return out;
}

void AddCompletionRequestCommands(Command& root) {
  for (const bool descriptions : {true, false}) {
    auto cmd = std::make_unique<Command>(std::string(descriptions ? kCompleteCommand : kCompleteNoDescCommand) +
                                         " [command-line]");
    cmd->short_text = "Request shell completion choices for the specified command-line";
    cmd->hidden = true;
    cmd->disable_option_parsing = true;
    cmd->args = ArbitraryArgs();
    cmd->run = [descriptions](Command& self, const Args& args) -> base::Error {
      const Completion c = Complete(self.Root(), args);
      return base::WriteString(self.Out(), FormatCompletion(c, descriptions));
    };
    root.Add(std::move(cmd));
  }
}

}  // namespace internal::cli::command
