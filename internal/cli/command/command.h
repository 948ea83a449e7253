// A tree of commands and its parser: nested commands, options, help,
// argument rules, option groups and shell completion requests.
//
// This library knows nothing of jov. A program builds its root Command, adds
// children in the order help shall list them, defines options on each
// command, and calls Execute with the words after the program name:
//
//   command::Command root("app [command]");
//   auto& ls = root.Add(std::make_unique<command::Command>("ls"));
//   ls.args = command::NoArgs();
//   ls.run = [&](command::Command& c, const command::Args& a) { ... };
//   ls.Options().Bool(&quiet, "quiet", 'q', false, "print IDs only");
//   auto outcome = root.Execute(ctx, words, streams);
//
// Options may stand anywhere until "--"; a command's persistent options are
// inherited by every command below it. "-h"/"--help" anywhere shows the
// chosen command's help. The hidden command "__complete" answers completion
// requests (complete.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/cli/command/value.h"

namespace internal::cli::command {

class Command;
using Args = std::vector<std::string>;

// One option. `given` tells whether the run named it.
struct Option {
  std::string name;       // without "--"
  char shorthand = 0;     // 0: none
  std::string usage;      // may hold a value name between backquotes
  std::unique_ptr<Value> value;
  std::string default_text;  // value->String() when defined
  // The text a use without "=value" sets; empty means the option needs a value.
  std::string no_value_text;
  bool hidden = false;
  bool repeatable = false;  // completion offers it again after a use
  bool given = false;
};

// The options of one command, in the order defined.
class OptionSet {
 public:
  // Help lists sorted options by name; unsorted ones in definition order.
  bool sorted = true;

  Option& Add(std::string name, char shorthand, std::string usage, std::unique_ptr<Value> value);
  // Define and set the target to the default.
  Option& Bool(bool* target, std::string name, char shorthand, bool def, std::string usage);
  Option& String(std::string* target, std::string name, char shorthand, std::string def, std::string usage);
  Option& Int(int64_t* target, std::string name, char shorthand, int64_t def, std::string usage);
  Option& Duration(std::chrono::nanoseconds* target, std::string name, char shorthand, std::chrono::nanoseconds def,
                   std::string usage);
  Option& Count(int* target, std::string name, char shorthand, std::string usage);
  Option& StringArray(std::vector<std::string>* target, std::string name, char shorthand,
                      std::vector<std::string> def, std::string usage);
  // Any Value; its current String() is the default.
  Option& Var(std::unique_ptr<Value> value, std::string name, char shorthand, std::string usage);

  Option* Find(std::string_view name) const;
  Option* FindShort(char shorthand) const;
  const std::vector<std::unique_ptr<Option>>& all() const { return options_; }
  // In help order.
  std::vector<const Option*> Ordered() const;

 private:
  std::vector<std::unique_ptr<Option>> options_;
};

// The value name help shows after an option's label, and its usage text
// without the backquotes: "connect to `SERVER`" gives {"SERVER", "connect to SERVER"}.
struct UsageParts {
  std::string value_name;
  std::string usage;
};
UsageParts SplitUsage(const Option& opt);

// Candidates of a completion request and the directive bits for the shell.
enum Directive : int {
  kDirectiveDefault = 0,
  kDirectiveError = 1,
  kDirectiveNoSpace = 2,
  kDirectiveNoFileComp = 4,
  kDirectiveFilterFileExt = 8,
  kDirectiveFilterDirs = 16,
  kDirectiveKeepOrder = 32,
};
struct Candidate {
  std::string value;
  std::string description;
};
struct Completion {
  std::vector<Candidate> candidates;
  int directive = kDirectiveDefault;
};
// cmd, the operands typed so far, the word being completed.
using Completer = std::function<Completion(Command& cmd, const Args& args, std::string_view to_complete)>;

// Checks a command's operands before it runs.
using ArgRule = std::function<base::Error(const Command& cmd, const Args& args)>;
ArgRule NoArgs();
ArgRule ArbitraryArgs();
ArgRule ExactArgs(int n);
ArgRule MaximumNArgs(int n);
ArgRule MinimumNArgs(int n);
ArgRule RangeArgs(int min, int max);

struct Group {
  std::string id;
  std::string title;
};

// The streams a run reads and writes; the parser itself writes only help
// and completion answers.
struct Streams {
  base::Reader* in = nullptr;
  base::Writer* out = nullptr;
  base::Writer* err = nullptr;
};

// What Execute did: the command that ran, or that refused its words, and
// its error (none after help or a successful run).
struct Outcome {
  Command* command = nullptr;
  base::Error err;
};

class Command {
 public:
  explicit Command(std::string use_text, std::string short_text = {}) : use(std::move(use_text)), short_text(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;         // first word is the name
  std::string short_text;  // one line for lists
  std::string long_text;   // the help's description; short_text when empty
  std::vector<std::string> aliases;
  std::string group;  // the id of one of the parent's groups; empty: none
  bool hidden = false;
  // Every word after the command is an operand, options included.
  bool disable_option_parsing = false;
  // Options the command does not know are stepped over instead of refused:
  // for commands that other programs run, which a newer caller may give
  // options this version lacks. An unknown option takes no value.
  bool ignore_unknown_options = false;
  ArgRule args;  // unset: any operands for a runnable command
  std::function<base::Error(Command&, const Args&)> run;
  // Run before run by the command itself and every command below it; the
  // nearest one going up from the command that runs is used.
  std::function<base::Error(Command&, const Args&)> persistent_pre_run;
  // Replaces the built-in help of this command and of those below it; its
  // error is the run's (a failed write of the help text).
  std::function<base::Error(Command&)> help;
  // Offers operands in completion requests.
  Completer complete_args;

  // Defines the command's own options the first time anything asks for
  // them, as add_children does for children: a run that never reaches the
  // command does not build its option set.
  std::function<void(Command&)> add_options;

  OptionSet& Options() { return ownOptions(); }
  OptionSet& PersistentOptions() { return persistent_; }
  const OptionSet& Options() const { return ownOptions(); }
  const OptionSet& PersistentOptions() const { return persistent_; }
  // The persistent options of the commands above, nearest first.
  std::vector<const OptionSet*> InheritedOptionSets() const;
  // Own and persistent options, then inherited ones: the first of a name wins.
  Option* FindOption(std::string_view name) const;
  Option* FindShort(char shorthand) const;

  // Adds the children the first time anything asks for them (Children,
  // Add, a parse that reaches this command), instead of at once: a run then
  // builds only the part of a large tree that its words reach, and help,
  // completion and parsing see the same tree either way.
  std::function<void(Command&)> add_children;

  // Adds a child; children keep the order in which they were added.
  Command& Add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Children() const {
    if (add_children) addPendingChildren();
    return children_;
  }
  Command* Parent() const { return parent_; }
  Command& Root();
  void AddGroup(std::string id, std::string title) { groups_.push_back({std::move(id), std::move(title)}); }
  const std::vector<Group>& Groups() const { return groups_; }
  // The group the generated help command joins.
  void SetHelpCommandGroup(std::string id) { help_group_ = std::move(id); }

  // Options that may not be given together, and sets of which one is needed.
  void MarkExclusive(std::vector<std::string> names) { exclusive_.push_back(std::move(names)); }
  void MarkOneRequired(std::vector<std::string> names) { one_required_.push_back(std::move(names)); }
  void RegisterCompleter(std::string option, Completer completer);
  const Completer* CompleterFor(std::string_view option) const;

  std::string Name() const;
  bool HasAlias(std::string_view word) const;
  // "app sub cmd"
  std::string CommandPath() const;
  // The parent's path and the use text, with " [flags]" when the command
  // has options and its use text does not say so.
  std::string UseLine() const;
  bool Runnable() const { return static_cast<bool>(run); }
  // Not hidden, and runnable or with available children; the help command is not.
  bool IsAvailable() const;
  bool HasAvailableChildren() const;
  bool IsHelpCommand() const { return is_help_; }
  // How many operands stood before "--" in the last parse; -1 without one.
  int ArgsLenAtDash() const { return args_len_at_dash_; }
  // Adds -h/--help ("help for NAME") when the command lacks it.
  void EnsureHelpOption();
  // Adds the help command and the completion-request commands to a root
  // with children; Execute does it, help and scripts may need it earlier.
  void EnsureGeneratedCommands();

  // The run's context and streams, set by Execute.
  const base::Context& context() const { return Root().ctx_; }
  base::Writer& Out() const;
  base::Writer& Err() const;
  base::Reader* In() const { return Root().streams_.in; }

  // Shows the help of this command (its own help function, an ancestor's,
  // or the built-in one); the error of writing it.
  base::Error ShowHelp();
  // The built-in help text.
  std::string DefaultHelp() const;

  // Parses words (the arguments after the program name) and runs the chosen
  // command. Only the root executes.
  Outcome Execute(const base::Context& ctx, const Args& words, Streams streams);

  // Finds the command words name, and returns it with the remaining words.
  // Options are stepped over with their values.
  std::pair<Command*, Args> Find(const Args& words);
  // Parses words as this command's options and operands.
  base::Result<Args> ParseOptions(const Args& words, bool* help_requested);

 private:
  Command& Root() const { return const_cast<Command*>(this)->Root(); }
  void addPendingChildren() const;
  OptionSet& ownOptions() const {
    if (add_options) addPendingOptions();
    return const_cast<Command*>(this)->options_;
  }
  void addPendingOptions() const;
  base::Error CheckGroups() const;

  OptionSet options_;
  OptionSet persistent_;
  std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  std::vector<Group> groups_;
  std::string help_group_;
  std::vector<std::vector<std::string>> exclusive_;
  std::vector<std::vector<std::string>> one_required_;
  std::vector<std::pair<std::string, Completer>> completers_;
  bool is_help_ = false;
  bool generated_ = false;
  int args_len_at_dash_ = -1;
  base::Context ctx_;
  Streams streams_;
};

}  // namespace internal::cli::command
