// The skill guide teaches agents this command line; every jov command in
// its command blocks must parse as this version's, so the guide cannot
// drift from the commands.
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/cli/app.h"
#include "internal/cli/test_world.h"
#include "internal/jovskill/jovskill.h"

namespace internal::cli {
namespace {

// Shell words of a line as sh would split them, quotes removed; variables
// and substitutions are left as written.
std::vector<std::string> guideShellWords(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
      continue;
    }
    any = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      cur.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      const size_t end = line.find('"', i + 1);
      cur.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else {
      cur.push_back(c);
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// The jov command lines of the guide's command blocks: whole lines that
// start with "jov", and "$(jov ...)" inside others, cut at a pipe.
std::vector<std::string> guideCommandLines(const std::string& guide) {
  std::vector<std::string> out;
  std::istringstream in(guide);
  bool fenced = false;
  bool shell = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("```")) {
      fenced = !fenced;
      shell = fenced && line == "```sh";
      continue;
    }
    if (!fenced || !shell) continue;
    std::string_view rest = line;
    for (;;) {
      size_t at = rest.starts_with("jov ") ? 0 : rest.find("$(jov ");
      if (at == std::string_view::npos) break;
      if (at != 0) at += 2;
      std::string_view cmd = rest.substr(at);
      size_t end = cmd.find(" | ");
      if (const size_t close = cmd.find(')'); at != 0 && close < end) end = close;
      out.emplace_back(cmd.substr(0, end));
      if (end == std::string_view::npos) break;
      rest = cmd.substr(end);
    }
  }
  return out;
}

// Commands that are in the tree but not built yet: the guide may show
// their planned options. Each must still be a bare placeholder.
const std::set<std::string> kGuidePlaceholders = {
    "jov block new",
    "jov resize",
};

TEST(SkillGuide, EveryCommandLineParsesAsThisVersions) {
  App app;
  app.World = std::make_shared<FakeWorld>();
  std::set<std::string> seen;
  for (bool naming : {true, false}) {
    const std::string guide = jovskill::SkillOutput(naming);
    const auto lines = guideCommandLines(guide);
    ASSERT_GT(lines.size(), 60u);
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      // A tree per line: parsing sets the options' values.
      auto root = app.newRootCommand("jov");
      root->EnsureGeneratedCommands();
      auto words = guideShellWords(line);
      ASSERT_EQ(words.front(), "jov");
      words.erase(words.begin());
      auto [cmd, rest] = root->Find(words);
      ASSERT_NE(cmd, root.get()) << "names no command";
      seen.insert(cmd->CommandPath());
      if (kGuidePlaceholders.contains(cmd->CommandPath())) {
        // A placeholder has no options of its own (help aside) and no
        // children; once it is built its options are checked like the rest.
        cmd->EnsureHelpOption();
        size_t own = 0;
        for (const auto& o : cmd->Options().all()) own += o->name != "help";
        EXPECT_TRUE(own == 0 && cmd->Children().empty())
            << cmd->CommandPath() << " is built now; take it out of the placeholder list";
        continue;
      }
      bool help = false;
      auto operands = cmd->ParseOptions(rest, &help);
      ASSERT_TRUE(operands) << operands.error().message();
      EXPECT_FALSE(help);
      if (!cmd->Runnable()) {
        EXPECT_TRUE(operands->empty()) << "unknown command " << (*operands)[0] << " for " << cmd->CommandPath();
      }
    }
  }
  // The guide's main commands are all there.
  for (const char* path : {"jov new", "jov run", "jov split", "jov capture", "jov send", "jov send-key", "jov zoom",
                           "jov block call", "jov api describe", "jov open", "jov cp", "jov session rename"}) {
    EXPECT_TRUE(seen.contains(path)) << path;
  }
}

TEST(SkillGuide, ShellWords) {
  EXPECT_EQ(guideShellWords("jov send -b \"$b\" 'ls -la'  x"),
            (std::vector<std::string>{"jov", "send", "-b", "$b", "ls -la", "x"}));
  EXPECT_EQ(guideCommandLines("```sh\nid=$(jov new --json | jq -r .id)\njov capture -b \"$id\"\n```\n"
                              "```text\njov nope\n```\n"),
            (std::vector<std::string>{"jov new --json", "jov capture -b \"$id\""}));
}

}  // namespace
}  // namespace internal::cli
