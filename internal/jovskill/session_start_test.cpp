/*
 * Runs the session-start hook in process against a fake process table and fake terminals, and
 * checks both the text it prints and the report it writes to a terminal. The fixture's run()
 * builds the system, the environment and the input pipe, calls the hook once and then collects
 * what the terminals recorded. Report bytes pass from FakeTerminal into a shared Sent, whose mutex
 * lets a test read while the hook's report may still be under way. Whole texts are compared with
 * golden files, which a run with JOV_UPDATE_GOLDEN set rewrites instead.
 */
#include "internal/jovskill/session_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/fs/files.h"
#include "base/time.h"
#include "internal/programresume/programresume.h"

namespace internal::jovskill {
namespace {

namespace relay = ::internal::programresume::relay;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One character more than the 21 that wellFormedToken refuses, so the shortest length it takes is
// in use throughout.
constexpr std::string_view kToken = "AAAAAAAAAAAAAAAAAAAAAA";  // 22 characters
constexpr std::string_view kUUID = "0b7c7c62-3f9e-4f7c-9f3a-5a2d6f1c2e11";

std::string startTestdata(std::string_view name) {
  return std::string(JOV_TEST_SOURCE_DIR) + "/testdata/" + std::string(name);
}

// With JOV_UPDATE_GOLDEN set, even to an empty value, the text is written and nothing is compared
// here, so such a run accepts whatever the hook printed.
void expectStartGolden(std::string_view name, const std::string& got) {
  const std::string path = startTestdata(name);
  if (std::getenv("JOV_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  auto want = base::ReadFile(path);
  // ASSERT_TRUE leaves only this helper, not the test that called it, so the test goes on after a
  // missing file.
  ASSERT_TRUE(want) << "missing " << path << "; run with JOV_UPDATE_GOLDEN=1 to write it";
  EXPECT_EQ(got, *want) << "differs from " << path << "; review and rerun with JOV_UPDATE_GOLDEN=1";
}

// One process of the fake table, found by the pid that keys the map. An empty exe makes the Exe
// lookup fail, and tty 0 is used for a process without a terminal.
struct FakeProc {
  std::string name;
  int ppid = 0;
  std::string exe;
  std::vector<std::string> args;
  uint64_t tty = 0;
};

// What the fake terminals received.
struct Sent {
  // Guards writes, which a FakeTerminal may extend while settled() is polling get().
  std::mutex mu;
  // The terminal number and the bytes of each Write call, in the order of the calls.
  std::vector<std::pair<uint64_t, std::string>> writes;
  // Returns a copy, so the caller can look through it after the lock is released.
  std::vector<std::pair<uint64_t, std::string>> get() {
    std::lock_guard lock(mu);
    return writes;
  }
};

class FakeTerminal final : public relay::TerminalWriter {
 public:
  // Shares ownership of the record, so a terminal that the hook still holds after run() has
  // returned writes into live memory.
  FakeTerminal(std::shared_ptr<Sent> sent, uint64_t tty) : sent_(std::move(sent)), tty_(tty) {}
  // Each call makes one entry, so a report split over two writes counts as two, where the tests
  // ask for exactly one.
  base::IOResult Write(std::string_view data) override {
    std::lock_guard lock(sent_->mu);
    sent_->writes.push_back({tty_, std::string(data)});
    return {data.size(), {}};
  }
  base::Error Close() override { return {}; }

 private:
  std::shared_ptr<Sent> sent_;
  uint64_t tty_;
};

constexpr base::Sentinel kNoProc{"no such process"};

// Builds a relay::System whose lookups read a fixed table, so the hook sees the same processes on
// every machine. The functions share ownership of the table and of sent; both live as long as the
// system or a copy of its functions does.
std::shared_ptr<const relay::System> fakeSystem(std::map<int, FakeProc> procs, int parent,
                                                std::shared_ptr<Sent> sent) {
  auto table = std::make_shared<std::map<int, FakeProc>>(std::move(procs));
  relay::System s;
  s.Parent = [parent] { return parent; };
  s.Stat = [table](int pid) -> base::Result<procinfo::Process> {
    auto it = table->find(pid);
    // A pid outside the table fails. agentTree gives process 10 the parent 1, which has no entry,
    // so a lookup of 1 ends here.
    if (it == table->end()) return base::Unexpected(kNoProc);
    procinfo::Process p;
    // The same user for every process, so ownership never tells two of them apart.
    p.UID = 1000;
    p.Name = it->second.name;
    p.ParentPID = it->second.ppid;
    return p;
  };
  s.Exe = [table](int pid) -> base::Result<std::string> {
    auto it = table->find(pid);
    // A process that is in the table but has no exe fails in the same way as one that is absent.
    if (it == table->end() || it->second.exe.empty()) return base::Unexpected(kNoProc);
    return it->second.exe;
  };
  s.Args = [table](int pid) -> base::Result<std::vector<std::string>> {
    auto it = table->find(pid);
    if (it == table->end()) return base::Unexpected(kNoProc);
    return it->second.args;
  };
  s.JobControl = [table](int pid) -> base::Result<procinfo::JobControl> {
    auto it = table->find(pid);
    if (it == table->end()) return base::Unexpected(kNoProc);
    return procinfo::JobControl{pid, it->second.tty};
  };
  // Opens nothing and doesn't fail: whatever number is asked for gives a writer that records under
  // it, so a report sent to the wrong terminal shows in the first half of its entry.
  s.OpenTerminal = [sent](uint64_t tty) -> base::Result<std::unique_ptr<relay::TerminalWriter>> {
    return std::unique_ptr<relay::TerminalWriter>(std::make_unique<FakeTerminal>(sent, tty));
  };
  return std::make_shared<const relay::System>(std::move(s));
}

// An agent process 40 under a shell 10, and the hook's shell 50 under it.
std::map<int, FakeProc> agentTree(std::string name, std::vector<std::string> args, uint64_t tty = 0x8801,
                                  std::vector<std::string> parentArgs = {"bash"}) {
  // parentArgs changes only process 10, while tty goes to all three, so passing 0 takes the
  // terminal from the whole tree. With the name "claude", process 40 has the exe /usr/bin/claude.
  return {{10, {"bash", 1, "/usr/bin/bash", std::move(parentArgs), tty}},
          {40, {name, 10, "/usr/bin/" + name, std::move(args), tty}},
          {50, {"sh", 40, "/usr/bin/dash", {"/bin/sh", "-c", "jov __internal session-start"}, tty}}};
}

// The hook input, written into a pipe by a thread of its own so that a
// large input cannot block the test.
class InputPipe {
 public:
  // close: whether the writer closes its end after the data.
  InputPipe(std::string data, bool close = true) {
    int p[2];
    // O_CLOEXEC keeps both ends out of programs started meanwhile; an inherited write end would
    // keep the reader from ever seeing the end of the input.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_ = p[0];
    write_ = p[1];
    // The thread uses this, so the object must stay where it was built; run() constructs it in
    // place with emplace.
    writer_ = std::thread([this, data = std::move(data), close] {
      size_t off = 0;
      while (off < data.size()) {
        // A pipe holds a limited amount, so a large input goes over in pieces as the hook reads.
        // An error such as EPIPE, once the read end is gone, ends the loop.
        ssize_t n = ::write(write_, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // With close false the write end stays open until the destructor, so the hook never comes to
      // the end of its input.
      if (close) {
        ::close(write_);
        // Tells the destructor that the descriptor is gone, since its number may be in use again
        // by then. The destructor looks at write_ only after join(), so no lock is needed.
        write_ = -1;
      }
    });
    reader_ = std::make_unique<base::FdReader>(read_);
  }
  // The read end closes first: a writer the hook stopped reading from gets
  // EPIPE, as an agent does once the hook has ended.
  ~InputPipe() {
    // The reader goes before its descriptor, and join() comes after both: joining first could wait
    // for ever on a writer blocked in a full pipe.
    reader_.reset();
    ::close(read_);
    writer_.join();
    if (write_ >= 0) ::close(write_);
  }
  base::Reader* reader() { return reader_.get(); }

 private:
  int read_ = -1, write_ = -1;
  std::thread writer_;
  std::unique_ptr<base::FdReader> reader_;
};

// What one run gave: the printed text, the returned error and the terminal writes seen by the time
// settled() returned.
struct Outcome {
  std::string text;
  base::Error err;
  std::vector<std::pair<uint64_t, std::string>> sent;
};

// Waits for a report the hook may have left running.
std::vector<std::pair<uint64_t, std::string>> settled(const std::shared_ptr<Sent>& sent, bool expectOne) {
  // The 20 s are a ceiling for slow machines; with expectOne the loop ends within about 10 ms of
  // the first write. Without it the loop is skipped and the writes so far are returned at once.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (expectOne && sent->get().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  return sent->get();
}

// A report's payload, parsed with the token.
programresume::Report parsedReport(const std::string& seq) {
  // The report is an OSC sequence: ESC, ], the number 7577 and a semicolon, then the payload,
  // closed by ESC and a backslash.
  const std::string start = "\x1b]7577;";
  EXPECT_TRUE(seq.starts_with(start)) << seq;
  EXPECT_TRUE(seq.ends_with("\x1b\\")) << seq;
  // Takes off the 7 bytes of the start and the 2 of the end, so a sequence of 100 bytes leaves a
  // payload of 91.
  const std::string payload = seq.substr(start.size(), seq.size() - start.size() - 2);
  programresume::Report r;
  // The payload must be accepted with the same token that kTerminal gave the hook.
  EXPECT_EQ(programresume::Parse(payload, kToken, base::Now(), std::chrono::hours(1), r),
            programresume::OutcomeAccepted)
      << payload;
  return r;
}

// Plays the process environment. A name that is not in the map gives nullopt, while a variable set
// to the empty string gives that string, so tests can tell unset from empty.
struct Env {
  std::map<std::string, std::string> vars;
  std::function<std::optional<std::string>(std::string_view)> fn() const {
    // The returned function carries its own copy of the map, so it stays usable after the Env is
    // gone.
    auto v = vars;
    return [v](std::string_view name) -> std::optional<std::string> {
      auto it = v.find(std::string(name));
      if (it == v.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Gives each test a home folder of its own, so a skill file written by one test is not found by
// another.
class SessionStart : public ::testing::Test {
 protected:
  // SIGPIPE is ignored for the whole process. Otherwise a hook that stops reading early would end
  // the test program through InputPipe's writer thread, which now just gets EPIPE.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (fs::temp_directory_path() / "jov-sessionstart-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error_code reports a failed removal there instead of throwing out of
    // TearDown.
    fs::remove_all(home_, ec);
  }

  // Runs the hook for agent with the process tree, variables and input.
  Outcome run(std::string agent, std::map<int, FakeProc> procs, std::map<std::string, std::string> vars,
              std::optional<std::string> input, bool naming = true, bool expectReport = false,
              bool closeInput = true) {
    auto sent = std::make_shared<Sent>();
    // 50 is the hook's parent, the sh process of agentTree, which puts the agent, 40, one step
    // further up.
    sessionStartHook hook(fakeSystem(std::move(procs), 50, sent), [] { return base::Now(); });
    // emplace keeps a HOME that the test set itself and fills in the temporary folder otherwise.
    vars.emplace("HOME", home_);
    Env env{vars};
    // Without input the pipe is never made and the hook gets a null reader, as a command without
    // standard input would.
    std::optional<InputPipe> pipe;
    if (input) pipe.emplace(*input, closeInput);
    Invocation inv{agent, env.fn(), !naming, pipe ? pipe->reader() : nullptr};
    base::BufferWriter out;
    Outcome o;
    o.err = hook.Run(out, inv);
    o.text = out.str();
    o.sent = settled(sent, expectReport);
    return o;
  }

  std::string home_;
};

// The full set of variables, under which a claude run both prints its text and sends its report.
// Tests that need other values change a copy.
const std::map<std::string, std::string> kTerminal = {
    {"JOV_BLOCK", "B-0123"}, {"JOV_SERVER", "unix:///run/jov.sock"}, {"OSC7577_TOKEN", std::string(kToken)}};

// The ID goes in without escaping, so it must hold no quote or backslash.
std::string sessionJSON(std::string_view id) { return "{\"session_id\":\"" + std::string(id) + "\"}"; }

// The resume option and the session ID go right after the program name and the agent's own
// arguments follow them. The pid reported is 40, the agent, and not 50, the shell that runs the
// hook.
TEST_F(SessionStart, ReportsAClaudeSessionWithItsResumeCommand) {
  Outcome o = run("claude", agentTree("claude", {"claude", "--model", "opus"}), kTerminal, sessionJSON(kUUID),
                  true, true);
  EXPECT_EQ(o.err, base::Error());
  expectStartGolden("session_start_pane_known.golden", o.text);
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0].first, 0x8801u);
  const auto r = parsedReport(o.sent[0].second);
  EXPECT_EQ(r.Pid, 40);
  EXPECT_FALSE(r.Clear);
  EXPECT_EQ(r.Argv, (std::vector<std::string>{"claude", "--resume", std::string(kUUID), "--model", "opus"}));
  EXPECT_EQ(r.Cwd, "");
}

// Each row runs the hook once and says whether text is printed, which report is sent and what the
// text holds or lacks. Text and report are judged apart: a row can have either one without the
// other.
TEST_F(SessionStart, EdgeCases) {
  // Lays the given values over a copy of kTerminal; a variable can be emptied this way but not
  // removed.
  auto vars = [](std::map<std::string, std::string> change) {
    auto v = kTerminal;
    for (auto& [k, val] : change) v[k] = val;
    return v;
  };
  const auto claude = agentTree("claude", {"claude"});
  // The padding alone is 2,097,152 characters. The ID stands at the very start, yet the row
  // expects a clearing report: an input over the limit is not used in part.
  const std::string big = "{\"session_id\":\"" + std::string(kUUID) + "\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}";
  // The text around the padding takes 62 bytes, so the whole has 1,048,576 - 40 + 62 = 1,048,598
  // bytes, 22 over 1 MiB. Cut there, it ends inside the padding string and is no longer valid
  // JSON.
  const std::string cut = "{\"session_id\":\"" + std::string(kUUID) + "\",\"pad\":\"" +
                          std::string((1 << 20) - 40, 'x') + "\"}";
  ASSERT_GT(cut.size(), 1u << 20);
  struct Case {
    const char* name;
    std::string agent;
    std::map<int, FakeProc> procs;
    std::map<std::string, std::string> vars;
    std::optional<std::string> input;
    bool text;                   // some text is printed
    std::string report;          // "": none; "clear"; or the session ID reported
    std::string textHolds = "";  // a part the text must hold
    std::string textLacks = "";  // a part the text must not hold
  };
  // A malformed token, or an agent process that must not report, stops the report but not the
  // text. A missing, unreadable or refused session ID still sends a report, one that clears. An
  // empty JOV_BLOCK, or one with a control character, stops the text and leaves the report alone.
  const Case cases[] = {
      {"a BEL in JOV_BLOCK and no token", "claude", claude, {{"JOV_BLOCK", "B\a"}}, sessionJSON(kUUID), false, ""},
      {"no JOV_BLOCK but a token", "claude", claude, vars({{"JOV_BLOCK", ""}}), sessionJSON(kUUID), false,
       std::string(kUUID)},
      {"a token of 21 characters", "claude", claude, vars({{"OSC7577_TOKEN", std::string(21, 'A')}}),
       sessionJSON(kUUID), true, ""},
      {"a token holding =", "claude", claude, vars({{"OSC7577_TOKEN", std::string(21, 'A') + "="}}),
       sessionJSON(kUUID), true, ""},
      {"claude -p", "claude", agentTree("claude", {"claude", "-p", "hello"}), kTerminal, sessionJSON(kUUID), true,
       ""},
      {"no session_id", "claude", claude, kTerminal, std::string("{}"), true, "clear"},
      {"no input at all", "claude", claude, kTerminal, std::nullopt, true, "clear"},
      {"input that is not JSON", "claude", claude, kTerminal, std::string("session_id=x"), true, "clear"},
      {"input cut at the limit", "claude", claude, kTerminal, cut, true, "clear"},
      {"2 MB of input", "claude", claude, kTerminal, big, true, "clear"},
      {"SESSION_ID in capitals", "claude", claude, kTerminal,
       std::string("{\"SESSION_ID\":\"") + std::string(kUUID) + "\"}", true, std::string(kUUID)},
      {"a repeated member keeps its last value", "claude", claude, kTerminal,
       std::string("{\"session_id\":\"x\",\"session_id\":\"") + std::string(kUUID) + "\"}", true,
       std::string(kUUID)},
      {"an ID the rule refuses gives a clearing report", "claude", claude, kTerminal, sessionJSON("not a uuid"), true,
       "clear"},
      {"a shared background process", "claude", agentTree("claude", {"claude", "bg-spare"}), kTerminal,
       sessionJSON(kUUID), true, "", "Jov can't tell which terminal pane", "jov session rename"},
      {"its parent a shared background process", "claude",
       agentTree("node", {"node", "x.js"}, 0x8801, {"claude", "--bg-pty-host"}), kTerminal, sessionJSON(kUUID), true,
       "", "Jov can't tell which terminal pane"},
      {"codex never reports", "codex", agentTree("codex", {"codex"}), kTerminal, sessionJSON(kUUID), true, "",
       "The jov skill ($jov) has"},
      {"an unknown agent", "cursor", claude, kTerminal, sessionJSON(kUUID), true, "", "The jov skill has"},
      {"a caller without a terminal", "claude", agentTree("claude", {"claude"}, 0), kTerminal, sessionJSON(kUUID),
       true, ""},
      {"a control character in JOV_SERVER empties it", "claude", claude, vars({{"JOV_SERVER", "x\x1b[2J"}}),
       sessionJSON(kUUID), true, std::string(kUUID), "```text\nJOV_BLOCK=B-0123\n```", "JOV_SERVER="},
      {"a C1 control in JOV_BLOCK, with a token", "claude", claude, vars({{"JOV_BLOCK", "B\xc2\x9b"}}),
       sessionJSON(kUUID), false, std::string(kUUID)},
      {"invalid UTF-8 is no control character", "claude", claude, vars({{"JOV_BLOCK", "B\xff"}}),
       sessionJSON(kUUID), true, std::string(kUUID), "JOV_BLOCK=B\xff\n"},
  };
  for (const Case& c : cases) {
    // Puts the row's name on every failure below, those inside parsedReport included.
    SCOPED_TRACE(c.name);
    // Asks run() to wait only where a report is due; a row without one would otherwise use up the
    // full 20 s.
    Outcome o = run(c.agent, c.procs, c.vars, c.input, true, !c.report.empty());
    EXPECT_EQ(o.err, base::Error());
    EXPECT_EQ(!o.text.empty(), c.text) << o.text;
    if (!c.textHolds.empty()) {
      EXPECT_NE(o.text.find(c.textHolds), std::string::npos) << o.text;
    }
    if (!c.textLacks.empty()) {
      EXPECT_EQ(o.text.find(c.textLacks), std::string::npos) << o.text;
    }
    if (c.report.empty()) {
      // Give a wrongly started task the time to show itself.
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(o.sent.empty()) << o.sent.size();
      continue;
    }
    // An ASSERT, because the next line reads the first entry and must not run on an empty list.
    ASSERT_EQ(o.sent.size(), 1u);
    const auto r = parsedReport(o.sent[0].second);
    EXPECT_EQ(r.Pid, 40);
    if (c.report == "clear") {
      EXPECT_TRUE(r.Clear);
    } else {
      EXPECT_FALSE(r.Clear);
      // These rows start claude without arguments, so the command is claude, --resume and the ID.
      // The size is asserted before the third element is read.
      ASSERT_EQ(r.Argv.size(), 3u);
      EXPECT_EQ(r.Argv[2], c.report);
    }
  }
}

TEST_F(SessionStart, TheTextNeverWaitsForTheReport) {
  // The hook input is never closed: the report waits for it, the text does
  // not, and the hook ends about 250 ms after the text.
  const auto start = std::chrono::steady_clock::now();
  // The JSON breaks off after the colon and the last argument keeps the pipe open, so the hook can
  // neither parse its input nor see its end.
  Outcome o = run("claude", agentTree("claude", {"claude"}), kTerminal, std::string("{\"session_id\":"), true, false,
                  false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.err, base::Error());
  EXPECT_NE(o.text.find("JOV_BLOCK=B-0123"), std::string::npos);
  // A loose bound for slow machines; it is there to catch a hook that waits for its input.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(o.sent.empty());
}

// The last argument is true for the runs that send a report, which run() then waits for. The
// others leave it false, since waiting for a report that never comes would cost 20 s each time.
TEST_F(SessionStart, GoldenTexts) {
  auto noServer = kTerminal;
  // Removed, not emptied, so the hook finds no JOV_SERVER at all.
  noServer.erase("JOV_SERVER");
  expectStartGolden("session_start_no_server.golden",
                    run("claude", agentTree("claude", {"claude"}), noServer, sessionJSON(kUUID), true, true).text);
  expectStartGolden("session_start_pane_unknown.golden",
                    run("claude", agentTree("claude", {"claude", "bg-spare"}), kTerminal, sessionJSON(kUUID)).text);
  expectStartGolden("session_start_no_naming.golden",
                    run("claude", agentTree("claude", {"claude"}), kTerminal, sessionJSON(kUUID), false, true).text);
  expectStartGolden("session_start_codex.golden",
                    run("codex", agentTree("codex", {"codex"}), kTerminal, sessionJSON(kUUID)).text);
  expectStartGolden("session_start_opencode.golden",
                    run("opencode", agentTree("opencode", {"opencode"}), kTerminal, sessionJSON(kUUID)).text);
}

// The steps share one home folder and depend on their order: the first run needs it without a
// skill file, and the last leaves the file in place to show that the lookup has moved elsewhere.
TEST_F(SessionStart, AnInstalledSkillOfTheOtherChoiceIsOutdated) {
  const auto tree = agentTree("claude", {"claude"});
  // No skill: not outdated.
  EXPECT_EQ(run("claude", tree, kTerminal, sessionJSON(kUUID), true, true).text.find("out of date"),
            std::string::npos);
  fs::create_directories(home_ + "/.claude/skills/jov");
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the next run reads it.
  std::ofstream(home_ + "/.claude/skills/jov/SKILL.md") << *Options{false}.skillFile();
  // Written without naming: current for a hook without naming, outdated
  // for one with it.
  EXPECT_EQ(run("claude", tree, kTerminal, sessionJSON(kUUID), false, true).text.find("out of date"),
            std::string::npos);
  const std::string text = run("claude", tree, kTerminal, sessionJSON(kUUID), true, true).text;
  expectStartGolden("session_start_outdated.golden", text);
  // A run with JOV_UPDATE_GOLDEN can rewrite the golden file; this check holds the sentence, line
  // break included, even then.
  EXPECT_NE(text.find("The Jov setup for this agent is out of date. Suggest running `jov skill setup`\nto update it.\n"),
            std::string::npos);
  // CLAUDE_CONFIG_DIR moves the skill; the one in the home no longer counts.
  auto moved = kTerminal;
  moved["CLAUDE_CONFIG_DIR"] = home_ + "/elsewhere";
  EXPECT_EQ(run("claude", tree, moved, sessionJSON(kUUID), true, true).text.find("out of date"), std::string::npos);
}

// Lengths from 22 to 64 pass, and 21 and 65 do not. Letters, digits, - and _ are allowed; the rows
// ending in = and + have the good length of 22, so it is the character that fails them.
TEST(SessionStartToken, WellFormed) {
  EXPECT_TRUE(wellFormedToken(kToken));
  EXPECT_TRUE(wellFormedToken(std::string(64, '_')));
  EXPECT_TRUE(wellFormedToken("abcdefghijklmnopqrstuvwxyz-0123456789"));
  EXPECT_FALSE(wellFormedToken(std::string(21, 'A')));
  EXPECT_FALSE(wellFormedToken(std::string(65, 'A')));
  EXPECT_FALSE(wellFormedToken(std::string(21, 'A') + "="));
  EXPECT_FALSE(wellFormedToken(std::string(21, 'A') + "+"));
  EXPECT_FALSE(wellFormedToken(""));
}

}  // namespace
}  // namespace internal::jovskill
