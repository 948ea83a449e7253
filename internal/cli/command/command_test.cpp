/*
 * Exercises parsing, help text and completion by building command trees, running word lists
 * through them and comparing exact strings. The Tree fixture binds its options to its own members,
 * and its commands' run callbacks write what they saw into one string, so a test reads the effect
 * of a parse from the fixture after Execute returns. Completion tests mostly skip Execute and pass
 * the words to Complete, then compare what FormatCompletion prints; the layout test calls
 * FormatHelp directly. Option targets keep what a parse wrote, so the table tests build a fresh
 * tree for every case.
 */
#include "internal/cli/command/command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/cli/command/complete.h"
#include "internal/cli/command/help.h"

namespace internal::cli::command {
namespace {

// A small tree with every kind of option and argument rule.
struct Tree {
  // The options are given the addresses of the members below and the callbacks capture `this`, so
  // a Tree has to stay where it was constructed. Moving one would leave its commands writing into
  // the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>("app [command]", "An app.");
  std::string server;
  int verbose = 0;
  // Some targets serve several commands: `quiet` belongs to run, ls and tolerant, and `a` to pick
  // and twig. Defining an option sets its target to the default, so the definitions sharing a
  // target must agree on that default, or the last one defined would decide the starting value.
  bool quiet = false, all = false, x = false, json = false, a = false, b = false;
  std::string name;
  std::vector<std::string> tags;
  std::chrono::nanoseconds wait{};
  int64_t count = 0;
  std::string ran;  // what the run saw

  // Adds a child of the root whose run records its path, operands and "--" position. The reference
  // returned stays valid while more children are added, because the parent holds them through
  // unique_ptr. An empty `ran` after Execute means that no recording callback was reached.
  Command& Child(std::string use, ArgRule rule) {
    auto& c = root->Add(std::make_unique<Command>(std::move(use)));
    c.args = std::move(rule);
    c.run = [this](Command& self, const Args& args) -> base::Error {
      ran = fmt::format("{} [{}] dash={}", self.CommandPath(), fmt::join(args, ","), self.ArgsLenAtDash());
      return {};
    };
    return c;
  }

  // With lazy_group set, the leaves under "group", and the option of twig, are left to the
  // add_children and add_options callbacks. Everything else is built here either way, so two trees
  // that differ only in this flag should answer alike.
  explicit Tree(bool lazy_group = false) {
    // With no operands allowed, a first word that names no child is refused as an unknown command,
    // as the "frobnicate" case expects, although the root itself is runnable.
    root->args = NoArgs();
    root->run = [](Command&, const Args&) -> base::Error { return {}; };
    root->PersistentOptions().sorted = false;
    root->PersistentOptions().String(&server, "server", 'S', "", "connect to `SERVER`");
    root->PersistentOptions().Count(&verbose, "verbose", 'v', "more output");
    Command& run = Child("run [flags] -- COMMAND...", ArbitraryArgs());
    run.Options().Bool(&quiet, "quiet", 'q', false, "quiet");
    run.Options().Bool(&all, "all", 'A', false, "all");
    // The default is true, and defining the option writes it to the target. That is why State
    // shows x=true and wait=1000 even in cases that run another command and never mention these
    // options.
    run.Options().Bool(&x, "x", 0, true, "x");
    run.Options().String(&name, "name", 'n', "", "a name");
    run.Options().StringArray(&tags, "tag", 't', {}, "a tag");
    run.Options().Duration(&wait, "wait", 0, std::chrono::seconds(1), "wait");
    run.Options().Int(&count, "count", 'c', 0, "count");
    Command& ls = Child("ls", NoArgs());
    ls.aliases = {"list"};
    ls.Options().Bool(&json, "json", 0, false, "json");
    ls.Options().Bool(&quiet, "quiet", 'q', false, "quiet");
    ls.MarkExclusive({"json", "quiet"});
    Command& pick = Child("pick", NoArgs());
    pick.Options().Bool(&a, "a", 0, false, "a");
    pick.Options().Bool(&b, "b", 0, false, "b");
    pick.MarkOneRequired({"a", "b"});
    Command& tolerant = Child("tolerant", ArbitraryArgs());
    // Lets the cases mix unknown options with known ones. As the command is also hidden, the
    // completion list for an empty first word must leave it out.
    tolerant.ignore_unknown_options = true;
    tolerant.hidden = true;
    tolerant.Options().Bool(&quiet, "quiet", 'q', false, "quiet");
    Child("max", MaximumNArgs(1));
    Child("exact", ExactArgs(2));
    Child("range", RangeArgs(1, 2));
    Child("min", MinimumNArgs(1));
    // This command gets no run and no argument rule, so it can only lead to its children. Its
    // availability in help and completion therefore depends on them, which is what makes it a
    // useful subject for building children late.
    auto& group = root->Add(std::make_unique<Command>("group [command]"));
    // Captures by value because in the lazy case the tree calls this after the constructor has
    // returned; a reference to `lazy_group` would then dangle.
    auto add_leaves = [this, lazy_group](Command& g) {
      for (const char* use : {"leaf", "twig [NAME]"}) {
        auto& leaf = g.Add(std::make_unique<Command>(use));
        // Name() is the first word of the use text, so "twig [NAME]" compares equal to "twig".
        if (leaf.Name() == "twig") {
          leaf.short_text = "a twig";
          auto add_options = [this](Command& self) { self.Options().Bool(&a, "a", 0, false, "a"); };
          if (lazy_group) {
            // Stored for later, not called: the option comes into being when something first asks
            // twig for its options. The other branch runs the same callback at once, so both trees
            // get an identical definition.
            leaf.add_options = add_options;
          } else {
            add_options(leaf);
          }
        }
        leaf.run = [this](Command& self, const Args& args) -> base::Error {
          ran = fmt::format("{} [{}] dash={}", self.CommandPath(), fmt::join(args, ","), self.ArgsLenAtDash());
          return {};
        };
      }
    };
    if (lazy_group) {
      group.add_children = add_leaves;
    } else {
      add_leaves(group);
    }
  }

  // Puts the targets into one line so that a case can compare them all together. Tags are joined
  // with "|" to show that a comma inside a tag did not split it: "a,b|c" is two tags. The wait is
  // cut to whole milliseconds, so 1.5s, or 1500000000 ns, prints as 1500. The targets json, a and
  // b are not part of the text.
  std::string State() const {
    return fmt::format("S={} v={} q={} A={} x={} n={} t=[{}] wait={} c={}", server, verbose, quiet, all, x, name,
                       fmt::join(tags, "|"), wait.count() / 1000000, count);
  }
};

TEST(Parse, Words) {
  struct Case {
    std::vector<std::string> words;
    std::string ran;    // empty: the run must not happen
    std::string state;  // empty: not checked
    std::string err;    // exact error text; empty: none
  };
  // What the definitions alone leave behind, before any word is parsed.
  const std::string defaults = "S= v=0 q=false A=false x=true n= t=[] wait=1000 c=0";
  // Some cases turn on who claims a word. In "-S ls ls" the first ls is the value of -S and the
  // second names the command. In "-qnval" q is a boolean, so the scan goes on to n, which takes
  // the rest, "val", as its value. "--verbose=3 -v" sets the count to 3 and then adds one, giving
  // 4. In the tolerant case "--newer" takes no value, so the x after it remains an operand.
  const Case cases[] = {
      {{"run", "a", "b"}, "app run [a,b] dash=-1", defaults, ""},
      // Options anywhere until "--"; the position of "--" is kept.
      {{"run", "a", "-q", "--", "-A", "b"}, "app run [a,-A,b] dash=1", "S= v=0 q=true A=false x=true n= t=[] wait=1000 c=0", ""},
      {{"run", "--", "x"}, "app run [x] dash=0", "", ""},
      {{"run", "a", "--"}, "app run [a] dash=1", "", ""},
      // Grouped booleans and counts.
      {{"-vv", "run", "-qA"}, "app run [] dash=-1", "S= v=2 q=true A=true x=true n= t=[] wait=1000 c=0", ""},
      {{"run", "--verbose=3", "-v"}, "app run [] dash=-1", "S= v=4 q=false A=false x=true n= t=[] wait=1000 c=0", ""},
      // A boolean takes a value only after "=".
      {{"run", "--x=false"}, "app run [] dash=-1", "S= v=0 q=false A=false x=false n= t=[] wait=1000 c=0", ""},
      {{"run", "--x", "false"}, "app run [false] dash=-1", defaults, ""},
      {{"run", "-q=false"}, "app run [] dash=-1", defaults, ""},
      // Values: --n=v, --n v, -n v, -nv, -n=v, values that begin with "-".
      {{"run", "--name=a=b"}, "app run [] dash=-1", "S= v=0 q=false A=false x=true n=a=b t=[] wait=1000 c=0", ""},
      {{"run", "--name", "-5"}, "app run [] dash=-1", "S= v=0 q=false A=false x=true n=-5 t=[] wait=1000 c=0", ""},
      {{"run", "-n", "--"}, "app run [] dash=-1", "S= v=0 q=false A=false x=true n=-- t=[] wait=1000 c=0", ""},
      {{"run", "-qnval"}, "app run [] dash=-1", "S= v=0 q=true A=false x=true n=val t=[] wait=1000 c=0", ""},
      {{"run", "-n=v"}, "app run [] dash=-1", "S= v=0 q=false A=false x=true n=v t=[] wait=1000 c=0", ""},
      {{"run", "-c", "-7", "--wait", "1.5s"}, "app run [] dash=-1", "S= v=0 q=false A=false x=true n= t=[] wait=1500 c=-7", ""},
      // A repeatable text is kept whole, commas and all.
      {{"run", "-t", "a,b", "--tag=c"}, "app run [] dash=-1", "S= v=0 q=false A=false x=true n= t=[a,b|c] wait=1000 c=0", ""},
      // "-" alone is an operand.
      {{"run", "-"}, "app run [-] dash=-1", "", ""},
      // Global options before the subcommand are stepped over with their values.
      {{"-S", "ls", "ls"}, "app ls [] dash=-1", "S=ls v=0 q=false A=false x=true n= t=[] wait=1000 c=0", ""},
      {{"--server", "work", "-v", "list"}, "app ls [] dash=-1", "S=work v=1 q=false A=false x=true n= t=[] wait=1000 c=0", ""},
      {{"-Swork", "group", "-v", "leaf", "z"}, "app group leaf [z] dash=-1", "", ""},
      // Errors of options.
      {{"run", "--bogus"}, "", "", "unknown option \"--bogus\""},
      {{"run", "-qZ"}, "", "", "unknown shorthand option \"-Z\" in \"-qZ\""},
      {{"run", "--name"}, "", "", "option --name needs a value"},
      {{"run", "-n"}, "", "", "option -n needs a value"},
      {{"run", "--x=maybe"}, "", "", "invalid value \"maybe\" for option --x: want true or false"},
      {{"run", "--count", "1e3"}, "", "", "invalid value \"1e3\" for option --count: want a whole number"},
      {{"run", "--wait", "soon"}, "", "", "invalid value \"soon\" for option --wait: time: invalid duration \"soon\""},
      // A command that tolerates unknown options steps over them, alone,
      // and still reads the options it knows.
      {{"tolerant", "--new=1", "--newer", "x", "-Zq", "-q"}, "app tolerant [x] dash=-1",
       "S= v=0 q=true A=false x=true n= t=[] wait=1000 c=0", ""},
      {{"tolerant", "--", "--new"}, "app tolerant [--new] dash=0", "", ""},
      // Groups are refused before the run.
      {{"ls", "--json", "-q"}, "", "", "options --json and --quiet cannot be used together"},
      {{"pick"}, "", "", "one of the options --a or --b is required"},
      {{"pick", "--b"}, "app pick [] dash=-1", "", ""},
      // Argument rules.
      {{"max", "a", "b"}, "", "", "accepts at most 1 arg(s), received 2"},
      {{"exact", "a"}, "", "", "accepts 2 arg(s), received 1"},
      {{"range"}, "", "", "accepts between 1 and 2 arg(s), received 0"},
      {{"range", "a", "b", "c"}, "", "", "accepts between 1 and 2 arg(s), received 3"},
      {{"min"}, "", "", "requires at least 1 arg(s), only received 0"},
      {{"frobnicate"}, "", "", "unknown command \"frobnicate\" for \"app\""},
      {{"ls", "extra"}, "", "", "unknown command \"extra\" for \"app ls\""},
      {{"group", "nope"}, "", "", "unknown command \"nope\" for \"app group\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    Tree t;
    base::BufferWriter out, err;
    // The input stream may be null because none of these commands reads. The outcome's command
    // points into the tree, so it must not be used after `t` is gone.
    const Outcome o = t.root->Execute(base::Background(), c.words, {nullptr, &out, &err});
    // Turning "no error" into an empty string lets one comparison cover both directions, and an
    // unexpected error shows its text in the failure.
    EXPECT_EQ(o.err ? o.err.message() : "", c.err);
    // Checked in error cases too: an empty `ran` there proves that the words were refused before
    // the command's callback was called.
    EXPECT_EQ(t.ran, c.ran);
    if (!c.state.empty()) {
      EXPECT_EQ(t.State(), c.state);
    }
    // Errors are handed back in the Outcome and not printed to the output stream; showing them is
    // left to the caller.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(Parse, HelpAnywhereShowsThatCommandsHelp) {
  // The forms differ in how help is reached: a separate option, an option after an operand, an h
  // at the end of grouped shorthands, and the generated help command. Every entry needs at least
  // two words, since the loop looks at words[1].
  const std::vector<std::vector<std::string>> cases = {
      {"run", "-h"}, {"run", "a", "--help"}, {"-S", "x", "run", "-qh"}, {"help", "run"}, {"run", "--bogus", "-h"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    Tree t;
    base::BufferWriter out;
    const Outcome o = t.root->Execute(base::Background(), words, {nullptr, &out, &out});
    // "--bogus" stands before -h: the parser stops at the first refusal.
    if (words[1] == "--bogus") {
      EXPECT_TRUE(o.err);
      continue;
    }
    EXPECT_FALSE(o.err) << o.err.message();
    EXPECT_EQ(t.ran, "");
    // The text opens with the usage block because this command has neither a short nor a long
    // description to print before it. Its use text already says "[flags]", so the usage line does
    // not add that again.
    EXPECT_TRUE(out.str().starts_with("Usage:\n  app run [flags] -- COMMAND...\n")) << out.str();
  }
  // After "--" it is an operand.
  Tree t;
  base::BufferWriter out;
  // The "--" turns the following "-h" into an ordinary operand, so the command runs and reports
  // one operand with the dash at position 0.
  EXPECT_FALSE(t.root->Execute(base::Background(), {"run", "--", "-h"}, {nullptr, &out, &out}).err);
  EXPECT_EQ(t.ran, "app run [-h] dash=0");
}

TEST(Help, GroupsSortingValueNamesAndDefaults) {
  Command root("app [command]", "An app.");
  std::string s;
  bool flag = false;
  int64_t n = 0;
  std::vector<std::string> list;
  root.run = [](Command&, const Args&) -> base::Error { return {}; };
  // Affects only where these options are listed as inherited. In the help of sub they keep
  // definition order, zone before all. In the root's own help they are merged with its other
  // options and listed by name: all, help, level, zone.
  root.PersistentOptions().sorted = false;
  root.PersistentOptions().String(&s, "zone", 'z', "here", "the `ZONE`");
  root.PersistentOptions().Bool(&flag, "all", 0, false, "everything");
  root.Options().Int(&n, "level", 0, 3, "a level");
  // The ids and titles deliberately disagree with the alphabet: "Second" must be printed before
  // "First" because groups appear in the order added. "Empty" has no members, so its title must
  // not appear.
  root.AddGroup("b", "Second");
  root.AddGroup("a", "First");
  root.AddGroup("e", "Empty");
  root.SetHelpCommandGroup("a");
  // Passes `use` as a copy because the same call also builds the description from it. The children
  // need a run, since a command with neither a run nor available children does not count as
  // available.
  auto add = [&](Command& parent, std::string use, std::string group) -> Command& {
    auto& c = parent.Add(std::make_unique<Command>(use, "does " + use));
    c.group = std::move(group);
    c.run = [](Command&, const Args&) -> base::Error { return {}; };
    return c;
  };
  add(root, "zeta", "b").aliases = {"z", "zz"};
  add(root, "version", "a");
  add(root, "alpha", "b");
  add(root, "hidden", "b").hidden = true;
  // The expected root help lists neither this child, which names no group, nor the hidden one.
  add(root, "nogroup", "");
  Command& sub = add(root, "sub", "a");
  sub.Options().sorted = false;
  sub.Options().StringArray(&list, "tag", 't', {}, "tags");
  // Defining this sets the shared `flag` to true after "--all" was defined with false. Help for
  // "--all" must still show no default, because the default text is taken when an option is
  // defined and not read from the target later.
  sub.Options().Bool(&flag, "bee", 0, true, "bee");
  // Execute would normally do this preparation, but FormatHelp is called directly here. Without
  // these calls the help command and the -h lines would be missing from the expected text. The
  // help command is printed first in its group although the other children were added before it.
  root.EnsureGeneratedCommands();
  root.EnsureHelpOption();
  sub.EnsureHelpOption();

  // The label column is as wide as the longest label plus two spaces: "zeta, z, zz" has 11
  // characters, so "alpha" is followed by 8 spaces. Options without a shorthand are indented to
  // line up with the long names of the others. Defaults that are false or empty are left out,
  // while 3 and "here" are shown.
  EXPECT_EQ(FormatHelp(root, false),
            "An app.\n"
            "\n"
            "Usage:\n"
            "  app [command] [flags]\n"
            "\n"
            "Second:\n"
            "  zeta, z, zz  does zeta\n"
            "  alpha        does alpha\n"
            "\n"
            "First:\n"
            "  help     Help about any command\n"
            "  version  does version\n"
            "  sub      does sub\n"
            "\n"
            "Options:\n"
            "      --all        everything\n"
            "  -h, --help       help for app\n"
            "      --level int  a level (default 3)\n"
            "  -z, --zone ZONE  the ZONE (default here)\n");
  EXPECT_EQ(FormatHelp(sub, false),
            "does sub\n"
            "\n"
            "Usage:\n"
            "  app sub [flags]\n"
            "\n"
            "Options:\n"
            "  -t, --tag strings  tags\n"
            "      --bee          bee (default true)\n"
            "  -h, --help         help for sub\n"
            "\n"
            "Global options:\n"
            "  -z, --zone ZONE  the ZONE (default here)\n"
            "      --all        everything\n");
  // Colour: titles bold, labels cyan, padding counted without the escapes.
  const std::string colored = FormatHelp(root, true);
  EXPECT_NE(colored.find("\n\x1b[1mUsage:\x1b[0m\n  app [command] [flags]\n"), std::string::npos) << colored;
  // The padding stays at 8 spaces after "alpha", as in the plain text. Counting the escape
  // characters as width would push the descriptions out of line.
  EXPECT_NE(colored.find("\n\x1b[1mSecond:\x1b[0m\n  \x1b[36mzeta, z, zz\x1b[0m  does zeta\n  \x1b[36malpha\x1b[0m        does"),
            std::string::npos) << colored;
  // For options the colour starts before the two-space indent, whereas for commands it starts
  // after it.
  EXPECT_NE(colored.find("\x1b[36m  -z, --zone ZONE\x1b[0m  the ZONE"), std::string::npos) << colored;
}

// A group whose children (and a child's options) are added at first need
// answers every parse, help text and completion as one built at once, and a
// run elsewhere leaves them unbuilt.
TEST(Tree, ChildrenAddedAtFirstNeedAnswerAsAddedAtOnce) {
  const std::vector<std::vector<std::string>> runs = {
      {"group", "twig", "-a", "x"}, {"group", "leaf", "n"}, {"group"}, {"group", "--help"}, {"help", "group"},
      {"help", "group", "twig"},    {"group", "nope"},      {"--help"}, {"group", "leaf", "--bogus"}};
  for (const auto& words : runs) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    // Two separate trees, because a parse writes into the members of the tree it runs on and would
    // otherwise disturb the comparison.
    Tree eager(false), lazy(true);
    base::BufferWriter eager_out, lazy_out;
    const Outcome e = eager.root->Execute(base::Background(), words, {nullptr, &eager_out, &eager_out});
    const Outcome l = lazy.root->Execute(base::Background(), words, {nullptr, &lazy_out, &lazy_out});
    EXPECT_EQ(l.err ? l.err.message() : "", e.err ? e.err.message() : "");
    // Compares paths and not pointers, since the two trees own different Command objects.
    EXPECT_EQ(l.command ? l.command->CommandPath() : "", e.command ? e.command->CommandPath() : "");
    EXPECT_EQ(lazy_out.str(), eager_out.str());
    EXPECT_EQ(lazy.ran, eager.ran);
    EXPECT_EQ(lazy.State(), eager.State());
  }
  // These requests need the pending parts at different depths. The empty word and "t" ask for the
  // children of group, "-" asks for the options of twig, and "gr" has to know whether group is
  // available, which for a command without a run depends on its children.
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"group", ""}, {"group", "t"}, {"group", "twig", "-"}, {"gr"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    Tree eager(false), lazy(true);
    EXPECT_EQ(FormatCompletion(Complete(*lazy.root, words), true), FormatCompletion(Complete(*eager.root, words), true));
  }
  Tree lazy(true);
  base::BufferWriter out;
  ASSERT_FALSE(lazy.root->Execute(base::Background(), {"ls"}, {nullptr, &out, &out}).err);
  auto [group, rest] = lazy.root->Find({"group"});
  ASSERT_NE(group, nullptr);
  // A set add_children means the children are still pending. So neither the run of ls nor finding
  // group by name has built them.
  EXPECT_TRUE(static_cast<bool>(group->add_children));
  // A child added before the first need still comes after the pending ones.
  group->Add(std::make_unique<Command>("late"));
  std::vector<std::string> names;
  for (const auto& c : group->Children()) names.push_back(c->Name());
  // Add must bring in the pending children before it appends its own. The exact list also shows
  // that the callback ran once, with no repeated leaf or twig after the later Children call.
  EXPECT_EQ(fmt::format("{}", fmt::join(names, " ")), "leaf twig late");
}

// Option groups and completers declared with options defined at first need
// hold however the command is first reached.
TEST(Tree, OptionsAddedAtFirstNeedBringTheirGroupsAndCompleters) {
  // One command whose options, exclusive set and completer all come from add_options. The callback
  // captures `this`, so the object must stay in place; Command cannot be copied or moved, which
  // ensures that here. Each block below makes a new Leaf so that a different call is the first to
  // need the options.
  struct Leaf {
    Command root{"app [command]"};
    Command* leaf = nullptr;
    std::string mode;
    bool on = false, off = false;
    Leaf() {
      leaf = &root.Add(std::make_unique<Command>("leaf"));
      leaf->args = NoArgs();
      leaf->run = [](Command&, const Args&) -> base::Error { return {}; };
      leaf->add_options = [this](Command& self) {
        self.Options().String(&mode, "mode", 0, "", "a mode");
        self.Options().Bool(&on, "on", 0, false, "on");
        self.Options().Bool(&off, "off", 0, false, "off");
        // Declared inside the callback, so this rule does not exist until the options do. The
        // group check in the last block can hold only if it sees the rules registered on the way.
        self.MarkExclusive({"on", "off"});
        self.RegisterCompleter("mode", [](Command&, const Args&, std::string_view) {
          Completion c;
          c.candidates.push_back({"fast", ""});
          c.directive = kDirectiveNoFileComp;
          return c;
        });
      };
    }
  };
  {
    Leaf t;
    // Nothing has touched the options before this call, so the lookup itself has to trigger their
    // definition.
    EXPECT_NE(t.leaf->CompleterFor("mode"), nullptr);
  }
  {
    Leaf t;
    // The empty last word is the value being completed for "--mode". A candidate without a
    // description is printed without a tab, and the 4 is kDirectiveNoFileComp.
    EXPECT_EQ(FormatCompletion(Complete(t.root, {"leaf", "--mode", ""}), true), "fast\n:4\n");
  }
  {
    Leaf t;
    base::BufferWriter out;
    const Outcome o = t.root.Execute(base::Background(), {"leaf", "--on", "--off"}, {nullptr, &out, &out});
    EXPECT_EQ(o.err ? o.err.message() : "", "options --on and --off cannot be used together");
  }
}

TEST(Complete, Requests) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  // An answer has one line per candidate, with a tab before its description if it has one, and
  // ends with a colon and the directive number. 4 stops the shell from offering files, 0 leaves it
  // to its default, and 1 reports an error, as for an unknown option before the word being
  // completed. A single dash offers long and short forms; two dashes offer only long ones.
  const Case cases[] = {
      {{""}, "run\nls\npick\nmax\nexact\nrange\nmin\ngroup\nhelp\tHelp about any command\n:4\n"},
      {{"ra"}, "range\n:4\n"},
      {{"--se"}, "--server\tconnect to SERVER\n:4\n"},
      {{"-"}, "--help\thelp for app\n-h\thelp for app\n--server\tconnect to SERVER\n-S\tconnect to SERVER\n"
              "--verbose\tmore output\n-v\tmore output\n:4\n"},
      // Used options are not offered again, repeatable ones are.
      {{"ls", "--json", "--"}, "--quiet\tquiet\n--help\thelp for ls\n--server\tconnect to SERVER\n--verbose\tmore output\n:4\n"},
      // The value of an option without a completer: file names.
      {{"-S", ""}, ":0\n"},
      {{"run", "a", ""}, ":0\n"},
      {{"group", ""}, "leaf\ntwig\ta twig\n:4\n"},
      {{"--bogus", ""}, ":1\n"},
      {{"--bogus=", ""}, ":1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    Tree t;
    EXPECT_EQ(FormatCompletion(Complete(*t.root, c.words), true), c.want);
  }
}

TEST(Complete, CompletersAndHiddenOptions) {
  Tree t;
  // Index 0 is run because children keep the order added and the fixture adds it first.
  Command& run = *t.root->Children()[0];
  // Otherwise "--c" would match "--count". Hidden, it leaves the last request below with no
  // candidates.
  run.Options().Find("count")->hidden = true;
  // Registered on the root, where the option is defined, while the requests complete it below run.
  // The lookup therefore has to reach completers of the commands above.
  t.root->RegisterCompleter("server", [](Command&, const Args&, std::string_view prefix) {
    Completion c;
    for (std::string v : {"work", "home", "wide"}) {
      if (v.starts_with(prefix)) c.candidates.push_back({v, "a server"});
    }
    // The directives are bits and combine: 4 for no file names plus 32 for keeping the order gives
    // the ":36" expected below. Keeping the order matters as "work" comes before "wide" here.
    c.directive = kDirectiveNoFileComp | kDirectiveKeepOrder;
    return c;
  });
  run.complete_args = [](Command&, const Args& args, std::string_view) {
    Completion c;
    // Puts the operand count into the candidate. For "x", "y" and an empty last word it gives
    // "arg2", which shows that the word being completed is not counted as an operand.
    c.candidates.push_back({"arg" + std::to_string(args.size()), ""});
    c.directive = kDirectiveNoSpace;
    return c;
  };
  EXPECT_EQ(FormatCompletion(Complete(*t.root, {"run", "-S", "w"}), true), "work\ta server\nwide\ta server\n:36\n");
  // With the value attached by "=", the completer gets only "h", and "--server=" is put back
  // before its answer so that the candidate replaces the whole word.
  EXPECT_EQ(FormatCompletion(Complete(*t.root, {"run", "--server=h"}), true), "--server=home\ta server\n:36\n");
  EXPECT_EQ(FormatCompletion(Complete(*t.root, {"run", "--server=h"}), false), "--server=home\n:36\n");
  EXPECT_EQ(FormatCompletion(Complete(*t.root, {"run", "x", "y", ""}), true), "arg2\n:2\n");
  const std::string opts = FormatCompletion(Complete(*t.root, {"run", "--c"}), true);
  EXPECT_EQ(opts, ":4\n");
}

TEST(Complete, RequestCommandTakesEveryWordAsIs) {
  Tree t;
  base::BufferWriter out;
  // "--js" is no complete option name, yet it must reach the completion code unchanged instead of
  // being refused by the parser.
  const Outcome o = t.root->Execute(base::Background(), {"__complete", "ls", "--js"}, {nullptr, &out, &out});
  EXPECT_FALSE(o.err);
  EXPECT_EQ(out.str(), "--json\tjson\n:4\n");
  // The buffer gathers everything written, so it is emptied before the second request. Running
  // again on the same tree also shows that the generated commands still work after the first
  // Execute.
  out.clear();
  EXPECT_FALSE(t.root->Execute(base::Background(), {"__completeNoDesc", "ls", "--js"}, {nullptr, &out, &out}).err);
  EXPECT_EQ(out.str(), "--json\n:4\n");
}

}  // namespace
}  // namespace internal::cli::command
