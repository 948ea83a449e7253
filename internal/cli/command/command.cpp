/*
 * Implements a tree of commands with options and runs a command line against it. Execute leads the
 * way: Find follows command names down the tree and returns the remaining words, ParseOptions
 * stores option values and returns the operands, then option groups and the argument rule are
 * checked before the command runs. Children and options may be supplied by callbacks that run when
 * first needed, so even const lookups can change the tree. Streams are read from the root, which
 * is therefore the command to call Execute on.
 */
#include "internal/cli/command/command.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "base/text/format.h"
#include "internal/cli/command/complete.h"
#include "internal/cli/command/help.h"

namespace internal::cli::command {

// ---- options ----

Option& OptionSet::Add(std::string name, char shorthand, std::string usage, std::unique_ptr<Value> value) {
  auto opt = std::make_unique<Option>();
  opt->name = std::move(name);
  opt->shorthand = shorthand;
  opt->usage = std::move(usage);
  // Taken before any parsing, so this is the default: the typed methods below store def in the
  // target before they call Add.
  opt->default_text = value->String();
  const std::string type = value->Type();
  // A non-empty no_value_text lets the option stand alone and keeps it from taking the next word;
  // ParseOptions passes this text to Set instead. A bool thus needs the = form to be given another
  // value.
  if (type == "bool") opt->no_value_text = "true";
  if (type == "count") {
    // Each occurrence passes "+1" to Set, so -vv does so twice.
    opt->no_value_text = "+1";
    opt->repeatable = true;
  }
  if (type == "stringArray") opt->repeatable = true;
  // Moved last, because String and Type are read from value above.
  opt->value = std::move(value);
  options_.push_back(std::move(opt));
  // Options are held by pointer, so the reference stays valid when more are added.
  return *options_.back();
}

// As with the other typed methods, the value keeps the pointer and parsing writes through it, so
// target must outlive the set.
Option& OptionSet::Bool(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  *target = def;
  return Add(std::move(name), shorthand, std::move(usage), std::make_unique<BoolValue>(target));
}
Option& OptionSet::String(std::string* target, std::string name, char shorthand, std::string def, std::string usage) {
  *target = std::move(def);
  return Add(std::move(name), shorthand, std::move(usage), std::make_unique<StringValue>(target));
}
Option& OptionSet::Int(int64_t* target, std::string name, char shorthand, int64_t def, std::string usage) {
  *target = def;
  return Add(std::move(name), shorthand, std::move(usage), std::make_unique<IntValue>(target));
}
Option& OptionSet::Duration(std::chrono::nanoseconds* target, std::string name, char shorthand,
                            std::chrono::nanoseconds def, std::string usage) {
  *target = def;
  return Add(std::move(name), shorthand, std::move(usage), std::make_unique<DurationValue>(target));
}
Option& OptionSet::Count(int* target, std::string name, char shorthand, std::string usage) {
  *target = 0;
  return Add(std::move(name), shorthand, std::move(usage), std::make_unique<CountValue>(target));
}
Option& OptionSet::StringArray(std::vector<std::string>* target, std::string name, char shorthand,
                               std::vector<std::string> def, std::string usage) {
  *target = std::move(def);
  return Add(std::move(name), shorthand, std::move(usage), std::make_unique<StringArrayValue>(target));
}
// For a value type of the caller's own. Its Type() decides how it parses: unless that is "bool" or
// "count", the option requires a value.
Option& OptionSet::Var(std::unique_ptr<Value> value, std::string name, char shorthand, std::string usage) {
  return Add(std::move(name), shorthand, std::move(usage), std::move(value));
}

// name comes without dashes. Add does not reject duplicates; the option added first is the one
// found.
Option* OptionSet::Find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

Option* OptionSet::FindShort(char shorthand) const {
  // 0 marks an option without a shorthand; without this check it would match the first such
  // option.
  if (shorthand == 0) return nullptr;
  for (const auto& o : options_) {
    if (o->shorthand == shorthand) return o.get();
  }
  return nullptr;
}

std::vector<const Option*> OptionSet::Ordered() const {
  std::vector<const Option*> out;
  for (const auto& o : options_) out.push_back(o.get());
  if (sorted) {
    std::stable_sort(out.begin(), out.end(), [](const Option* a, const Option* b) { return a->name < b->name; });
  } else {
    // -h/--help is added when help is first needed, after the command's own options.
    std::stable_partition(out.begin(), out.end(), [](const Option* o) { return o->name != "help"; });
  }
  return out;
}

// Takes the value's name from a part of the usage in backquotes: "write to `file` now" gives the
// name "file" and the usage "write to file now". A single backquote is left as it stands, and the
// name then follows from the type; a bool gets none.
UsageParts SplitUsage(const Option& opt) {
  UsageParts parts;
  const std::string& u = opt.usage;
  const size_t open = u.find('`');
  const size_t close = open == std::string::npos ? std::string::npos : u.find('`', open + 1);
  if (close != std::string::npos) {
    parts.value_name = u.substr(open + 1, close - open - 1);
    parts.usage = u.substr(0, open) + parts.value_name + u.substr(close + 1);
    return parts;
  }
  parts.usage = u;
  const std::string type = opt.value->Type();
  if (type == "bool") return parts;
  if (type == "int64") {
    parts.value_name = "int";
  } else if (type == "stringArray" || type == "stringSlice") {
    parts.value_name = "strings";
  } else {
    parts.value_name = type;
  }
  return parts;
}

// ---- argument rules ----

namespace {
base::Error ArgCountError(std::string message) { return base::New(std::move(message)); }
}  // namespace

// The message speaks of a command, not a count, because Find leaves a word that names no child as
// an operand.
ArgRule NoArgs() {
  return [](const Command& cmd, const Args& args) -> base::Error {
    if (args.empty()) return {};
    return base::New(fmt::format("unknown command {} for {}", base::QuoteExcerpt(args[0]), base::Quote(cmd.CommandPath())));
  };
}
ArgRule ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Error { return {}; };
}
ArgRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Error {
    if (static_cast<int>(args.size()) == n) return {};
    return ArgCountError(fmt::format("accepts {} arg(s), received {}", n, args.size()));
  };
}
ArgRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Error {
    if (static_cast<int>(args.size()) <= n) return {};
    return ArgCountError(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
  };
}
ArgRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Error {
    if (static_cast<int>(args.size()) >= n) return {};
    return ArgCountError(fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
  };
}
// Both bounds are included.
ArgRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> base::Error {
    const int got = static_cast<int>(args.size());
    if (got >= min && got <= max) return {};
    return ArgCountError(fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
  };
}

// ---- tree ----

void Command::addPendingChildren() const {
  auto* self = const_cast<Command*>(this);
  // The callback is taken out and cleared before it runs: it adds children through Add, which
  // would otherwise start it again without end. The explicit nullptr is needed because a
  // moved-from std::function may still hold something.
  std::function<void(Command&)> add = std::move(self->add_children);
  self->add_children = nullptr;
  add(*self);
}

void Command::addPendingOptions() const {
  auto* self = const_cast<Command*>(this);
  // Cleared before the call for the same reason: the callback may look at the options it is
  // filling.
  std::function<void(Command&)> add = std::move(self->add_options);
  self->add_options = nullptr;
  add(*self);
}

Command& Command::Add(std::unique_ptr<Command> child) {
  // Pending children go in first, so they keep their place ahead of this one. During the callback
  // itself add_children is already empty.
  if (add_children) addPendingChildren();
  // A plain pointer: a command with children must stay at its address.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// The first word of use: "help [command]" gives "help".
std::string Command::Name() const {
  const size_t sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

bool Command::HasAlias(std::string_view word) const {
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Options() comes first because it also runs a pending options callback. Inherited options count
  // too, so a command without any of its own can still show [flags].
  bool has_options = !Options().all().empty() || !persistent_.all().empty();
  for (const OptionSet* set : InheritedOptionSets()) has_options = has_options || !set->all().empty();
  if (has_options && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAvailableChildren() const {
  const auto& children = Children();
  // The help command does not count, so a command whose only child is help is treated as having
  // none.
  return std::any_of(children.begin(), children.end(),
                     [](const auto& c) { return c->IsAvailable() && !c->IsHelpCommand(); });
}

// Works together with HasAvailableChildren: a command that cannot run itself is available only if
// some child is, down the tree. A hidden command is unavailable whatever lies below it.
bool Command::IsAvailable() const {
  if (hidden) return false;
  return Runnable() || HasAvailableChildren();
}

// Nearest parent first, without the command's own persistent set. FindOption and FindShort rely on
// this order to let a closer option shadow a farther one.
std::vector<const OptionSet*> Command::InheritedOptionSets() const {
  std::vector<const OptionSet*> out;
  for (const Command* c = parent_; c; c = c->parent_) out.push_back(&c->persistent_);
  return out;
}

// Looks in the command's own options, then its persistent ones, then those inherited. An
// ancestor's options that are not persistent are not found from here.
Option* Command::FindOption(std::string_view name) const {
  if (Option* o = Options().Find(name)) return o;
  if (Option* o = persistent_.Find(name)) return o;
  for (const OptionSet* set : InheritedOptionSets()) {
    if (Option* o = set->Find(name)) return o;
  }
  return nullptr;
}

Option* Command::FindShort(char shorthand) const {
  if (Option* o = Options().FindShort(shorthand)) return o;
  if (Option* o = persistent_.FindShort(shorthand)) return o;
  for (const OptionSet* set : InheritedOptionSets()) {
    if (Option* o = set->FindShort(shorthand)) return o;
  }
  return nullptr;
}

void Command::RegisterCompleter(std::string option, Completer completer) {
  completers_.emplace_back(std::move(option), std::move(completer));
}

// The nearest command that registered a completer for the option wins, so a subcommand can replace
// its parent's. Null when there is none.
const Completer* Command::CompleterFor(std::string_view option) const {
  for (const Command* c = this; c; c = c->parent_) {
    c->ownOptions();  // completers may be registered with the options
    for (const auto& [name, fn] : c->completers_) {
      if (name == option) return &fn;
    }
  }
  return nullptr;
}

namespace {
// The -h/--help switch stores its own value: nothing outside reads it.
class OwnedBoolValue : public Value {
 public:
  // Borrows BoolValue's parsing through a temporary bound to v_, so this switch accepts the same
  // texts as other bools.
  base::Error Set(std::string_view text) override { return BoolValue(&v_).Set(text); }
  std::string String() const override { return v_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool v_ = false;
};
}  // namespace

void Command::EnsureHelpOption() {
  // Also finds an inherited help option, so calling this again, or below a command with a
  // persistent one, adds nothing.
  if (FindOption("help")) return;
  // If -h already means something else here, help is left with its long name only.
  Options().Add("help", FindShort('h') ? 0 : 'h', "help for " + Name(), std::make_unique<OwnedBoolValue>());
}

base::Writer& Command::Out() const {
  static base::FdWriter fallback(1);
  // Execute stores the streams on the command it is called on. Without a writer there, output goes
  // to the process's standard output.
  base::Writer* w = Root().streams_.out;
  return w ? *w : fallback;
}

base::Writer& Command::Err() const {
  static base::FdWriter fallback(2);
  base::Writer* w = Root().streams_.err;
  return w ? *w : fallback;
}

base::Error Command::ShowHelp() {
  EnsureHelpOption();
  for (Command* c = this; c; c = c->parent_) {
    // The nearest help hook is used, but it receives the command that was asked about, not the one
    // that defines the hook.
    if (c->help) return c->help(*this);
  }
  return base::WriteString(Out(), DefaultHelp());
}

std::string Command::DefaultHelp() const { return FormatHelp(*this, false); }

void Command::EnsureGeneratedCommands() {
  // Only a root with children gets these commands; on a root without any, "help" stays an ordinary
  // operand. generated_ is set only past this check, so children added later still bring them in.
  if (parent_ || generated_ || Children().empty()) return;
  generated_ = true;
  auto help_cmd = std::make_unique<Command>("help [command]", "Help about any command");
  help_cmd->long_text = "Help provides help for any command in the application.\nSimply type " + Name() +
                        " help [path to command] for full details.";
  help_cmd->is_help_ = true;
  help_cmd->group = help_group_;
  help_cmd->run = [](Command& self, const Args& args) -> base::Error {
    Command& root = self.Root();
    // Words left over mean the path named no command: for `help session nope`, Find stops at
    // session with "nope" left, and the error quotes both words. Without words the target is the
    // root itself.
    auto [target, rest] = root.Find(args);
    if (!rest.empty() || target == nullptr) {
      return base::New(fmt::format("unknown help topic {}", base::QuoteExcerpt(fmt::format("{}", fmt::join(args, " ")))));
    }
    return target->ShowHelp();
  };
  help_cmd->complete_args = [](Command& self, const Args& args, std::string_view to_complete) {
    Completion out;
    out.directive = kDirectiveNoFileComp;
    auto [target, rest] = self.Root().Find(args);
    // An earlier word matched no command, so there are no children to offer.
    if (!rest.empty()) return out;
    for (const auto& c : target->Children()) {
      if (!c->IsAvailable() || c->IsHelpCommand()) continue;
      if (c->Name().starts_with(to_complete)) out.candidates.push_back({c->Name(), c->short_text});
    }
    return out;
  };
  Add(std::move(help_cmd));
  AddCompletionRequestCommands(*this);
}

// ---- parsing ----

namespace {

// Whether a word is an option that takes the next word as its value.
bool TakesNextWord(const Command& cmd, const std::string& word) {
  // Must agree with ParseOptions on which options take a separate value; otherwise Find would read
  // that value as a command name. An unknown option takes none.
  if (word.starts_with("--")) {
    if (word.find('=') != std::string::npos) return false;
    const Option* o = cmd.FindOption(std::string_view(word).substr(2));
    return o != nullptr && o->no_value_text.empty();
  }
  // -abc: the value starts after the first option that takes one.
  for (size_t i = 1; i < word.size(); ++i) {
    const Option* o = cmd.FindShort(word[i]);
    if (o == nullptr) return false;
    // With a switch q and an n that needs a value, -qn takes the next word because n is the last
    // letter, while -qn5 already carries its value.
    if (o->no_value_text.empty()) return i + 1 == word.size();
  }
  return false;
}

Command* FindChild(const Command& cmd, std::string_view word) {
  for (const auto& c : cmd.Children()) {
    // Name and aliases are checked child by child, so an earlier child's alias wins over a later
    // child's name.
    if (c->Name() == word || c->HasAlias(word)) return c.get();
  }
  return nullptr;
}

}  // namespace

// Returns the deepest command named and the words that are not command names, in order. If the
// root has a --name that takes a value, {"--name", "n1", "ls", "x"} gives ls and {"--name", "n1",
// "x"}.
std::pair<Command*, Args> Command::Find(const Args& words) {
  EnsureGeneratedCommands();
  Command* cur = this;
  Args rest;
  size_t i = 0;
  // Command names may follow options of the commands found so far, never
  // operands: after the first operand the command is settled.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The dashes stay in rest, where ParseOptions needs them to end option parsing. A single "-"
    // is no option and is tried as a command name.
    if (w == "--") break;
    if (w.size() > 1 && w[0] == '-') {
      // Options are only set aside here and parsed later for the final command, so one placed
      // before a subcommand must be known to that subcommand, for example as a persistent option.
      rest.push_back(w);
      // A missing value is not an error yet; ParseOptions reports it.
      if (TakesNextWord(*cur, w) && i + 1 < words.size()) rest.push_back(words[++i]);
      continue;
    }
    Command* child = FindChild(*cur, w);
    if (child == nullptr) break;
    cur = child;
  }
  rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {cur, rest};
}

namespace {

base::Error SetOption(Option& opt, std::string_view value, std::string_view label) {
  if (base::Error err = opt.value->Set(value)) {
    return base::New(fmt::format("invalid value {} for option {}: {}", base::QuoteExcerpt(value), label, err.message()));
  }
  // Set only once the value is accepted. CheckGroups uses it to tell an option that was passed
  // from one that holds its default.
  opt.given = true;
  return {};
}

std::string ShortLabel(char c) {
  std::string out = "-";
  out += c;
  return out;
}

}  // namespace

base::Result<Args> Command::ParseOptions(const Args& words, bool* help_requested) {
  EnsureHelpOption();
  Args operands;
  // -1 means no "--" was seen.
  args_len_at_dash_ = -1;
  *help_requested = false;
  // The command gets its words untouched, --help and "--" included, and has to deal with them
  // itself.
  if (disable_option_parsing) return words;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // For `a -- b c` this is 1: the operands are a, b and c, and those from index 1 on followed
      // the dashes.
      args_len_at_dash_ = static_cast<int>(operands.size());
      operands.insert(operands.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    // An empty word and a single "-" are operands.
    if (w.size() < 2 || w[0] != '-') {
      operands.push_back(w);
      continue;
    }
    if (w.starts_with("--")) {
      const std::string_view body = std::string_view(w).substr(2);
      // Split at the first '=' only, so --name=a=b sets "a=b" and --name= sets an empty value.
      // Without '=', substr takes the whole body as the name.
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Option* opt = FindOption(name);
      const std::string label = "--" + std::string(name);
      if (opt == nullptr) {
        // Only this word is dropped; a separate value after it is treated as a word of its own.
        if (ignore_unknown_options) continue;
        return base::Unexpected(base::New(fmt::format("unknown option {}", base::QuoteExcerpt(label))));
      }
      if (eq != std::string_view::npos) {
        JOV_CHECK_ERR(SetOption(*opt, body.substr(eq + 1), label));
      } else if (!opt->no_value_text.empty()) {
        JOV_CHECK_ERR(SetOption(*opt, opt->no_value_text, label));
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like: `--name -q` sets "-q".
        JOV_CHECK_ERR(SetOption(*opt, words[++i], label));
      } else {
        return base::Unexpected(base::New(fmt::format("option {} needs a value", label)));
      }
      // Parsing stops here, so mistakes after --help do not prevent the help, while an earlier one
      // has already returned its error.
      if (opt->name == "help") {
        *help_requested = true;
        return operands;
      }
      continue;
    }
    // One or more shorthands: -q, -qA, -vv, -nvalue, -n value, -n=value.
    for (size_t j = 1; j < w.size(); ++j) {
      const char c = w[j];
      Option* opt = FindShort(c);
      if (opt == nullptr) {
        if (ignore_unknown_options) break;
        std::string message = "unknown shorthand option " + base::QuoteExcerpt(ShortLabel(c));
        if (w.size() > 2) message += " in " + base::QuoteExcerpt(w);
        return base::Unexpected(base::New(std::move(message)));
      }
      const std::string label = ShortLabel(c);
      // Tested before the attached form, or -n=5 would set "=5". With j at 1, the value starts at
      // index 3. This form also lets a switch be given a value.
      if (j + 1 < w.size() && w[j + 1] == '=') {
        JOV_CHECK_ERR(SetOption(*opt, std::string_view(w).substr(j + 2), label));
        j = w.size();
      } else if (!opt->no_value_text.empty()) {
        JOV_CHECK_ERR(SetOption(*opt, opt->no_value_text, label));
      } else if (j + 1 < w.size()) {
        // The rest of the word is the value, even if its letters are shorthands too: in -nq, an n
        // that needs a value gets "q". Setting j to the size ends the loop over this word.
        JOV_CHECK_ERR(SetOption(*opt, std::string_view(w).substr(j + 1), label));
        j = w.size();
      } else if (i + 1 < words.size()) {
        // Reached only for the last letter of the word, as in -qn 5.
        JOV_CHECK_ERR(SetOption(*opt, words[++i], label));
      } else {
        return base::Unexpected(base::New(fmt::format("option {} needs a value", label)));
      }
      if (opt->name == "help") {
        *help_requested = true;
        return operands;
      }
    }
  }
  return operands;
}

base::Error Command::CheckGroups() const {
  // The groups may be declared with the options they name.
  ownOptions();
  auto given = [this](const std::string& name) {
    const Option* o = FindOption(name);
    return o != nullptr && o->given;
  };
  // Gives "--a or --b" for two names and "--a, --b, or --c" for three.
  auto names = [](const std::vector<std::string>& group) {
    std::string out;
    for (size_t i = 0; i < group.size(); ++i) {
      if (i) out += i + 1 == group.size() ? (group.size() > 2 ? ", or " : " or ") : ", ";
      out += "--" + group[i];
    }
    return out;
  };
  for (const auto& group : exclusive_) {
    std::vector<std::string> set;
    for (const auto& n : group) {
      if (given(n)) set.push_back("--" + n);
    }
    // Names only the options that were passed, not the whole group. Defaults do not count.
    if (set.size() > 1) {
      return base::New(fmt::format("options {} cannot be used together", fmt::join(set, " and ")));
    }
  }
  // At least one must be passed; more are fine unless an exclusive group also forbids it.
  for (const auto& group : one_required_) {
    if (std::none_of(group.begin(), group.end(), given)) {
      return base::New(fmt::format("one of the options {} is required", names(group)));
    }
  }
  return {};
}

Outcome Command::Execute(const base::Context& ctx, const Args& words, Streams streams) {
  ctx_ = ctx;
  streams_ = streams;
  auto [cmd, rest] = Find(words);
  bool help_requested = false;
  auto operands = cmd->ParseOptions(rest, &help_requested);
  // Comes before the group and argument checks, so --help works on a command line that lacks
  // required parts.
  if (help_requested) return {cmd, cmd->ShowHelp()};
  if (!operands) return {cmd, operands.error()};
  if (base::Error err = cmd->CheckGroups()) return {cmd, err};
  // A command that only groups others has no use for operands, so the first one is reported as an
  // unknown command; without operands it shows its help.
  if (!cmd->Runnable()) {
    if (!operands->empty()) {
      return {cmd, base::New(fmt::format("unknown command {} for {}", base::QuoteExcerpt((*operands)[0]),
                                         base::Quote(cmd->CommandPath())))};
    }
    return {cmd, cmd->ShowHelp()};
  }
  if (cmd->args) {
    if (base::Error err = cmd->args(*cmd, *operands)) return {cmd, err};
  }
  // Only the nearest hook runs, starting with the command itself: one on a subcommand replaces its
  // parents' hooks instead of adding to them. It receives the command being run, and its error
  // keeps run from being called.
  for (Command* c = cmd; c; c = c->parent_) {
    if (c->persistent_pre_run) {
      if (base::Error err = c->persistent_pre_run(*cmd, *operands)) return {cmd, err};
      break;
    }
  }
  return {cmd, cmd->run(*cmd, *operands)};
}

}  // namespace internal::cli::command
