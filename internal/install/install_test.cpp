/*
 * Checks the path a server flag takes through a systemd unit: it is quoted into a command line,
 * rendered into the unit text, written to disk, then read back and split into the same flag.
 * Golden texts pin the rendered units byte for byte, a seeded random test covers odd characters,
 * and systemd's own checker judges the result on machines that have it. The later tests feed units
 * read back this way into the choice of flags for a new install, and pin the JSON form of the
 * result records.
 */
#include "internal/install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/fs/files.h"

namespace internal::install {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns one scratch directory for the life of the object. mkdtemp writes the chosen name over the
// six X characters in place, so the template has to be a mutable string.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "jov-install-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(QuoteArgTest, Forms) {
  struct Case {
    std::string in, want;
  };
  // Words of plain characters stay bare; others go in double quotes with % and $ doubled, because
  // systemd would expand them. In %h$$ the percent becomes %% and each dollar becomes $$, which
  // gives %%h$$$$. A semicolon that is a whole word takes a backslash instead, since systemd reads
  // a bare one as the break between two commands. The empty word must be quoted or it would vanish
  // from the line.
  const Case cases[] = {
      {"--config", "--config"},
      {"/usr/bin/jov", "/usr/bin/jov"},
      {"a@b+c=d:e,f.g/h_i-j", "a@b+c=d:e,f.g/h_i-j"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"100%", "\"100%%\""},
      {"$HOME/x", "\"$$HOME/x\""},
      {"%h$$", "\"%%h$$$$\""},
      {";", "\\;"},
      {"a;b", "\"a;b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"l1\nl2\tx", "\"l1\\nl2\\tx\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"it's", "\"it's\""},
      {"ünï", "\"ünï\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArg(c.in), c.want) << c.in;
  }
}

TEST(CommandLineTest, ExecutableAlwaysQuoted) {
  std::vector<std::string> args{"server", "run"};
  EXPECT_EQ(commandLine("/usr/bin/jov", args), "\"/usr/bin/jov\" server run");
  EXPECT_EQ(commandLine("/opt/my jov/100%/jov", {}), "\"/opt/my jov/100%%/jov\"");
}

TEST(SplitCommandLineTest, SystemdRules) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // Both \x41 and \101 stand for A. Quotes join rather than split, so pre"mid dle"post is one
  // word, and an empty pair of quotes still makes a word, so two pairs give two empty words.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a  b\tc", {"a", "b", "c"}},
      {"\"a b\" 'c d'", {"a b", "c d"}},
      {"'say \"hi\"' \"it's\"", {"say \"hi\"", "it's"}},
      {"\"\" ''", {"", ""}},
      {"\"a\\nb\\t\\x41\\101\\\\\\\"\"", {"a\nb\tAA\\\""}},
      {"100%% $$HOME", {"100%", "$HOME"}},
      {"a \\; b", {"a", ";", "b"}},
      {"pre\"mid dle\"post", {"premid dlepost"}},
  };
  for (const auto& c : cases) {
    auto got = splitCommandLine(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Each of these must be refused as a whole: an unclosed quote, a backslash with nothing after
  // it, a bare semicolon that would begin a second command, an unknown escape, a hex escape with
  // one digit, and an escaped zero byte. The last is four characters of text here, not a real zero
  // byte.
  for (std::string bad : {"\"open", "'open", "a\\", "a ; b", "\\q", "\"\\x4\"", "\\x00"}) {
    EXPECT_FALSE(splitCommandLine(bad).has_value()) << bad;
  }
}

// Whatever a flag holds, the unit gives it back unchanged.
TEST(SplitCommandLineTest, RoundTripsRandomArguments) {
  // The fixed seed makes a failure repeat, and taking remainders of rng() directly keeps the
  // sequence the same across standard libraries, which the standard distributions would not
  // promise.
  std::mt19937 rng(20261217);
  // Whole escape sequences are mixed in as plain text: the entry \\x41 is four literal characters
  // and must not come back as the letter A.
  const std::vector<std::string> pieces{" ",  "\t", "\n", "\"", "'",  "\\", "%",  "$",  ";",  "%h", "$HOME",
                                        "${X}", "\\;", "a",  "Z",  "0",  "-",  "/",  "=",  "é",  "日本", "\x01",
                                        "\x7f", "\r", "@",  "%%", "$$", "\\x41", "\\n"};
  for (int round = 0; round < 2000; round++) {
    std::string exe = "/opt/j ov%$/jov";
    std::vector<std::string> args;
    int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; i++) {
      std::string a;
      int len = static_cast<int>(rng() % 6);
      for (int k = 0; k < len; k++) a += pieces[rng() % pieces.size()];
      // A lone semicolon has its own escape and would seldom come up by joining pieces, so about
      // one argument in eight is forced to it.
      if (rng() % 8 == 0) a = ";";
      args.push_back(a);
    }
    std::string line = commandLine(exe, args);
    auto got = splitCommandLine(line);
    ASSERT_TRUE(got.has_value()) << line << ": " << got.error().message();
    std::vector<std::string> want{exe};
    want.insert(want.end(), args.begin(), args.end());
    ASSERT_EQ(*got, want) << line;
    // A raw newline would end the ExecStart line in a unit file and cut the command short, so it
    // has to appear in escaped form.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// The service text up to ExecStart, the one line that depends on the flags. It is compared byte
// for byte, so a change to the rendered unit has to be made here as well.
const char kServiceHead[] =
    "# Written by jov server install. jov server uninstall removes it.\n"
    "[Unit]\n"
    "Description=Jov terminal workspace server\n"
    "Requires=jov.socket\n"
    "After=jov.socket\n"
    "\n"
    "[Service]\n"
    "Type=notify\n";
const char kServiceTail[] =
    "Environment=JOV_CGROUP_DELEGATED=1\n"
    "Delegate=yes\n"
    "KillMode=mixed\n"
    "TimeoutStopSec=30s\n"
    "Restart=on-failure\n"
    "RestartSec=10s\n";

TEST(RenderUnitsTest, Goldens) {
  const char socket[] =
      "# Written by jov server install. jov server uninstall removes it.\n"
      "[Unit]\n"
      "Description=Jov terminal workspace server socket\n"
      "\n"
      "[Socket]\n"
      "ListenStream=%t/jov/server.sock\n"
      "SocketMode=0600\n"
      "DirectoryMode=0700\n"
      "\n"
      "[Install]\n"
      "WantedBy=sockets.target\n";
  struct Case {
    std::vector<std::string> flags;
    std::string exec;
  };
  const Case cases[] = {
      {{}, "ExecStart=\"/usr/bin/jov\" server run\n"},
      {{"--exit-empty", "--log-level=debug"}, "ExecStart=\"/usr/bin/jov\" server run --exit-empty --log-level=debug\n"},
      {{"--config", "/a b/100%.lua"}, "ExecStart=\"/usr/bin/jov\" server run --config \"/a b/100%%.lua\"\n"},
      {{"--state-dir", "$HOME/x"}, "ExecStart=\"/usr/bin/jov\" server run --state-dir \"$$HOME/x\"\n"},
      {{"--config", "/home/zoë/日本/init.lua"}, "ExecStart=\"/usr/bin/jov\" server run --config \"/home/zoë/日本/init.lua\"\n"},
      {{"--config", ";"}, "ExecStart=\"/usr/bin/jov\" server run --config \\;\n"},
  };
  for (const auto& c : cases) {
    auto units = renderUnits("/usr/bin/jov", c.flags);
    // The order is fixed as socket, then service. Other tests pick units by index 0 and 1, so they
    // depend on it.
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].Name, "jov.socket");
    EXPECT_EQ(units[0].Text, socket);
    EXPECT_EQ(units[1].Name, "jov.service");
    EXPECT_EQ(units[1].Text, std::string(kServiceHead) + c.exec + kServiceTail);
    EXPECT_TRUE(isOurUnit(units[1].Text));
    auto exec = execStart(units[1].Text);
    ASSERT_TRUE(exec.has_value());
    // Reads the flags back out of the text just rendered. The second value tells a command with no
    // flags after server run, as in the first case, from one that lacks server run.
    auto [flags, found] = parseServerArgs(*exec, "run");
    EXPECT_TRUE(found);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(UnitDirTest, ConfigHomeThenHome) {
  // The inner lambda holds its own copy of the map, so the lookup stays valid after env returns.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(unitDir(env({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})).value(), "/c/systemd/user");
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME, and a relative HOME counts as
  // none, which leaves no directory and gives the error below.
  EXPECT_EQ(unitDir(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})).value(), "/h/.config/systemd/user");
  EXPECT_EQ(unitDir(env({{"HOME", "/h"}})).value(), "/h/.config/systemd/user");
  auto none = unitDir(env({{"HOME", "rel"}}));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().message().find("neither XDG_CONFIG_HOME nor HOME"), std::string::npos);
}

TEST(WriteUnitsTest, WritesExactTextsUnderConfigHome) {
  TempDir tmp;
  std::string config = tmp.path() + "/config";
  auto dir = unitDir([&](std::string_view k) -> std::optional<std::string> {
    if (k == "XDG_CONFIG_HOME") return config;
    if (k == "HOME") return tmp.path();
    return std::nullopt;
  });
  ASSERT_TRUE(dir.has_value());
  auto units = renderUnits("/usr/bin/jov", std::vector<std::string>{"--config", "/a b/100%.lua"});
  std::vector<std::string> written;
  ASSERT_FALSE(writeUnits(*dir, units, written));
  ASSERT_EQ(written, (std::vector<std::string>{config + "/systemd/user/jov.socket",
                                               config + "/systemd/user/jov.service"}));
  for (size_t i = 0; i < units.size(); i++) {
    EXPECT_EQ(slurp(written[i]), units[i].Text);
    struct stat st{};
    ASSERT_EQ(::stat(written[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // Nothing but the two units is left in the directory.
  size_t entries = 0;
  // Regular files are counted, so a temporary file left behind by the writing would raise the
  // count to three.
  for (const auto& e : fs::directory_iterator(*dir)) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2u);

  auto cmd = unitCommand(written[1]);
  ASSERT_TRUE(cmd.has_value());
  ASSERT_TRUE(cmd->has_value());
  EXPECT_EQ((*cmd)->source, "The unit " + written[1]);
  EXPECT_EQ((*cmd)->subcommand, "run");
  EXPECT_EQ(parseServerArgs((*cmd)->command, "run").first, (std::vector<std::string>{"--config", "/a b/100%.lua"}));

  // A file without the marker is not ours, and a missing one is no error.
  std::ofstream(*dir + "/other.service") << "[Service]\nExecStart=/usr/bin/jov server run --x\n";
  // This unit has a usable server run command, so the missing marker is what makes the answer
  // empty.
  auto other = unitCommand(*dir + "/other.service");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
  auto missing = unitCommand(*dir + "/missing.service");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// systemd's own checker, when this machine has it, on every golden.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
    ASSERT_EQ(::mkdir((tmp_.path() + "/run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((tmp_.path() + "/units").c_str(), 0700), 0);
    char self[4096];
    // readlink does not end the buffer with a zero byte, so exe_ is built from the returned
    // length. The test program's own path is used because the checker complains when the program
    // in ExecStart does not exist.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    exe_.assign(self, static_cast<size_t>(n));
  }

  // systemd-analyze's exit status and standard error on text as jov.service
  // beside a rendered jov.socket.
  std::pair<int, std::string> verify(const std::string& serviceText) {
    std::string dir = tmp_.path() + "/units";
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before the command starts.
    std::ofstream(dir + "/jov.socket") << renderUnits(exe_, {})[0].Text;
    std::ofstream(dir + "/jov.service") << serviceText;
    std::string err = tmp_.path() + "/stderr";
    // env -i drops the caller's environment, and HOME and the XDG directories point into the
    // scratch directory, so the units and settings of the account running the test stay out of the
    // verdict.
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME='" + tmp_.path() + "' XDG_CONFIG_HOME='" + tmp_.path() +
                      "/config' XDG_RUNTIME_DIR='" + tmp_.path() + "/run' SYSTEMD_LOG_COLOR=0 " +
                      "systemd-analyze --user --man=no verify '" + dir + "/jov.socket' '" + dir +
                      "/jov.service' >/dev/null 2>'" + err + "'";
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(err)};
  }

  TempDir tmp_;
  std::string exe_;
};

TEST_F(VerifyTest, GoldensPass) {
  const std::vector<std::vector<std::string>> flagSets{
      {},
      {"--exit-empty", "--log-level=debug"},
      {"--config", "/a b/100%.lua"},
      {"--state-dir", "$HOME/x"},
      {"--config", "/home/zoë/日本/init.lua"},
      {"--config", ";"},
      {"--config", "/x/%Z"},
      {"--config", "tab\there \"q\" 'q' back\\slash\nline"},
  };
  for (const auto& flags : flagSets) {
    auto units = renderUnits(exe_, flags);
    auto [rc, err] = verify(units[1].Text);
    EXPECT_EQ(rc, 0) << units[1].Text << err;
    // Standard error must be empty too, because a warning need not change the exit status.
    EXPECT_EQ(err, "") << units[1].Text;
  }
}

// Shows that the checker does notice a missing escape, without which a pass in the test above
// would prove little.
TEST_F(VerifyTest, UnescapedSpecifierFails) {
  auto units = renderUnits(exe_, std::vector<std::string>{"--config", "/x/%Z"});
  std::string text = units[1].Text;
  auto at = text.find("%%Z");
  ASSERT_NE(at, std::string::npos);
  // Erasing one character turns /x/%%Z into /x/%Z, which systemd reads as a specifier it does not
  // know.
  text.erase(at, 1);
  auto [rc, err] = verify(text);
  EXPECT_NE(err.find("Failed to resolve unit specifiers"), std::string::npos) << rc << " " << err;
}

TEST(ResolveServerArgsTest, Table) {
  TempDir tmp;
  std::string unit = tmp.path() + "/jov.service";
  std::ofstream(unit) << renderUnits("/usr/bin/jov", std::vector<std::string>{"--config", "/a b/c.lua"})[1].Text;
  auto marked = unitCommand(unit).value().value();
  existingCommand noRun{"The unit /x/jov.service", "\"/usr/bin/jov\" server start --config /y", "run"};
  // If the leading word were taken for the server subcommand, --bad would reach the validator and
  // make the case fail, so an empty answer proves it was not.
  existingCommand firstWord{"The unit /z/jov.service", "server run --bad", "run"};

  std::vector<std::string> seen;
  auto validate = [&](std::string_view sub, std::span<const std::string> flags) -> base::Error {
    seen.assign(flags.begin(), flags.end());
    if (!flags.empty() && flags[0] == "--bad") return base::Errorf("unknown flag {}", flags[0]);
    EXPECT_EQ(sub, "run");
    return {};
  };
  struct Case {
    const char* name;
    std::vector<existingCommand> existing;
    Options options;
    std::vector<std::string> want;
  };
  // An empty ServerArgs has two meanings, told apart by ServerArgsGiven: when that is unset, the
  // flags of the existing unit carry over; when it is set, they are cleared.
  std::vector<Case> cases = {
      {"carried over from the marked unit", {marked}, {}, {"--config", "/a b/c.lua"}},
      {"a unit without server run gives none", {noRun}, {}, {}},
      {"\"server\" as the first word does not count", {firstWord}, {}, {}},
      {"the second command is used when the first lacks it", {noRun, marked}, {}, {"--config", "/a b/c.lua"}},
      {"-- alone clears", {marked}, {.ServerArgsGiven = true}, {}},
      {"given flags win", {marked}, {.ServerArgs = {"--exit-empty"}, .ServerArgsGiven = true}, {"--exit-empty"}},
  };
  for (auto& c : cases) {
    c.options.ValidateServerArgs = validate;
    // A marker value that survives when the validator is not called. With no flags to check, seen
    // must still hold untouched; with --exit-empty it must hold that flag.
    seen = {"untouched"};
    auto got = resolveServerArgs("run", c.existing, c.options);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(seen, c.want.empty() ? std::vector<std::string>{"untouched"} : c.want) << c.name;
  }

  std::ofstream(unit) << renderUnits("/usr/bin/jov", std::vector<std::string>{"--bad"})[1].Text;
  Options opts{.ValidateServerArgs = validate};
  auto bad = resolveServerArgs("run", std::vector<existingCommand>{unitCommand(unit).value().value()}, opts);
  ASSERT_FALSE(bad.has_value());
  auto* e = dynamic_cast<const ServerArgsError*>(bad.error().node());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Source, "The unit " + unit);
  EXPECT_EQ(bad.error().message(), "The unit " + unit +
                                       " gives the server flags that \"jov server run\" does not accept: unknown flag "
                                       "--bad. Give the flags you want after --, or -- alone for none. Nothing was "
                                       "changed");

  // With flags given on the command line no unit is to blame, so the message names the flags after
  // -- instead.
  opts.ServerArgs = {"--bad"};
  opts.ServerArgsGiven = true;
  bad = resolveServerArgs("run", {}, opts);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "The server flags after -- would stop \"jov server run\" from starting: unknown flag --bad. Nothing was "
            "changed");
}

TEST(RecordsTest, JSONLeavesEmptyMembersOut) {
  // executable and disabled are written even when empty or false; the other members are left out.
  EXPECT_EQ(base::json::Marshal(Result{}).value(), "{\"executable\":\"\"}");
  EXPECT_EQ(base::json::Marshal(RemoveResult{}).value(), "{\"disabled\":false}");
  // Designated initializers must follow the order in which the struct declares its members, here
  // and in the records below.
  Result r{.Manager = std::string(kManagerSystemdUser),
           .Units = std::string(kUnitsPackaged),
           .UnitDir = "/h/.config/systemd/user",
           .Executable = "/usr/bin/jov",
           .Written = {"/h/.config/systemd/user/jov.socket"},
           .Removed = {"/h/.config/systemd/user/old"},
           .Socket = std::string(kSocketStarted),
           .Server = std::string(kServerKept),
           .ServerPID = 42,
           .ServerReason = "2 clients are attached",
           .Linger = std::string(kLingerRefused),
           .LingerReason = "no polkit"};
  EXPECT_EQ(base::json::Marshal(r).value(),
            "{\"manager\":\"systemd_user\",\"units\":\"packaged\",\"unit_dir\":\"/h/.config/systemd/user\","
            "\"executable\":\"/usr/bin/jov\",\"written\":[\"/h/.config/systemd/user/jov.socket\"],"
            "\"removed\":[\"/h/.config/systemd/user/old\"],\"socket\":\"started\",\"server\":\"kept\","
            "\"server_pid\":42,\"server_reason\":\"2 clients are attached\",\"linger\":\"refused\","
            "\"linger_reason\":\"no polkit\"}");
  Result w{.Manager = std::string(kManagerWindowsService),
           .Executable = "C:\\jov.exe",
           .Service = WindowsService{.Name = "JovServer-S-1", .DisplayName = "Jov Server", .Account = "PC\\me",
                                     .Command = "\"C:\\jov.exe\" server run"},
           .RemovedRunValue = RunValue{.Key = std::string(kRunKeyPath), .Name = "Jov Server", .Command = "x"},
           .LogonRight = "granted"};
  std::string wj = base::json::Marshal(w).value();
  EXPECT_EQ(wj,
            "{\"manager\":\"windows_service\",\"executable\":\"C:\\\\jov.exe\",\"service\":{\"name\":\"JovServer-S-1\","
            "\"display_name\":\"Jov Server\",\"account\":\"PC\\\\me\",\"command\":\"\\\"C:\\\\jov.exe\\\" server run\"},"
            "\"removed_run_value\":{\"key\":\"HKCU\\\\Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run\","
            "\"name\":\"Jov Server\",\"command\":\"x\"},\"logon_right\":\"granted\"}");
  // Reading the text back must give an equal record, which covers the nested objects, the escapes
  // and the members the JSON left out.
  Result back;
  ASSERT_FALSE(base::json::Unmarshal(wj, back));
  EXPECT_EQ(back, w);

  RemoveResult rr{.Manager = std::string(kManagerSystemdUser),
                  .Disabled = true,
                  .Server = std::string(kServerStopped),
                  .Removed = {"/a"},
                  .Kept = {"/b"},
                  .LingerOn = true};
  EXPECT_EQ(base::json::Marshal(rr).value(),
            "{\"manager\":\"systemd_user\",\"disabled\":true,\"server\":\"stopped\",\"removed\":[\"/a\"],"
            "\"kept\":[\"/b\"],\"linger_on\":true}");
}

}  // namespace
}  // namespace internal::install
