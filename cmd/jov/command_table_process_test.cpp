// The workspace commands' every output, error and exit status, through the
// built program against a real server, compared byte for byte with what an
// earlier build printed for the same rows (testdata/command_table.txt).
//
// The rows run in order against one server, each seeing what the ones
// before it made. IDs differ from run to run, so every ID the outputs show
// is replaced by its kind and the order in which it first appeared, and so
// are the six and eight last hex digits of one already seen.
//
// JOV_COMMAND_TABLE_RECORD=PATH writes the table that the build under test
// prints to PATH instead of comparing; JOV_COMMAND_TABLE_JOV=PROGRAM runs
// another build instead of this one, such as the one the table came from.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/removetree.h"
#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

// One command line of the test. In the table file the name is both the heading and the key, so it
// has to be unique and fit on one line: parseTable keeps one outcome per name, and a repeated name
// would also upset the row count checked at the end.
struct tableRow {
  std::string name;
  // The arguments without the program, which jov() puts in front.
  std::vector<std::string> args;
  std::string in;  // standard input; empty: /dev/null
  // The output settles after earlier rows (a terminal's echo): wait for it.
  bool settle = false;
};

// What one run left behind. It holds the raw outputs when jov() returns it, and the outputs with
// placeholders once the test has named the IDs.
struct tableOutcome {
  int status = -1;
  std::string out, err;
  // Status and both outputs must all match; the wait for a settled row ends on this comparison.
  bool operator==(const tableOutcome&) const = default;
};

// What an ID looks like in full (with or without its kind) in any output.
const std::regex kFullID(R"(\b(?:(session|window|block|client):)?([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{12})\b)");

// The IDs seen so far, each with its placeholder.
class idNames {
 public:
  // Replaces full IDs first and short forms afterwards. The first session ID seen, written
  // "session:" and its digits, becomes "<session#1>", and the same digits without the prefix
  // become "<session#1 bare>". Each call adds to the names, so the order of calls decides the
  // numbers.
  std::string apply(const std::string& text) {
    std::string out;
    auto begin = std::sregex_iterator(text.begin(), text.end(), kFullID);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const std::smatch& m = *it;
      out.append(text, last, size_t(m.position()) - last);
      // An ID first met without its kind is named "id#N" and keeps that name even if a later
      // output shows the kind, because nameOf looks up the digits alone.
      const std::string kind = m[1].matched ? m[1].str() : "id";
      // The key is all 32 digits without the dashes, so its last eight or six come from the final
      // group.
      const std::string hex = m[2].str() + m[3].str() + m[4].str() + m[5].str() + m[6].str();
      const std::string name = nameOf(kind, hex);
      // The "bare" mark keeps the two spellings apart, so an output that gains or loses the kind
      // prefix still differs from the table.
      out += m[1].matched ? "<" + name + ">" : "<" + name + " bare>";
      last = size_t(m.position() + m.length());
    }
    // The rest after the last match, or the whole text when nothing matched.
    out.append(text, last, std::string::npos);
    // By now every ID in this text has a name, so a short form is found even where it stands
    // before the full ID in the same output.
    return shortened(out);
  }

 private:
  std::string nameOf(const std::string& kind, const std::string& hex) {
    auto it = names_.find(hex);
    if (it != names_.end()) return it->second;
    // Each kind counts on its own from 1, so the first window is window#1 however many sessions
    // came before it.
    const std::string name = kind + "#" + std::to_string(++counts_[kind]);
    names_[hex] = name;
    order_.push_back(hex);
    return name;
  }
  // The ends of known IDs as words of their own: a table's short ID, a
  // default window label, a message's block.
  std::string shortened(const std::string& text) const {
    std::string out = text;
    for (const std::string& hex : order_) {
      // For session#1 with digits ending in 89abcdef, the word "89abcdef" becomes "<session#1:8>"
      // and "abcdef" becomes "<session#1:6>".
      for (size_t n : {size_t(8), size_t(6)}) {
        const std::string tail = hex.substr(hex.size() - n);
        // The character before the tail is captured because this regex grammar has no lookbehind,
        // and $1 puts it back. What follows is only looked at, so one space can end one match and
        // begin the next. Excluding "#" keeps the number in a placeholder from being taken for a
        // tail.
        const std::regex word("(^|[^0-9a-zA-Z#])" + tail + "(?![0-9a-zA-Z])");
        out = std::regex_replace(out, word, "$1<" + names_.at(hex) + ":" + std::to_string(n) + ">");
      }
    }
    return out;
  }
  // Placeholder by the 32 digits of the ID.
  std::map<std::string, std::string> names_;
  std::map<std::string, int> counts_;
  // The digits in order of first appearance. Going through names_ instead would follow the digits'
  // own order, which changes from run to run, and so could the winner when two IDs share a tail.
  std::vector<std::string> order_;
};

// The rows, in the order they run.
std::vector<tableRow> tableRows() {
  // Later rows lean on earlier ones: "session rename" turns work into job, so the rows after it
  // pass "-s job", and w2 is w3 once "window rename" has run. A row added or moved in the middle
  // can also shift the placeholder numbers of the rows below it.
  return {
      {"ls empty", {"ls"}},
      {"new", {"new", "work", "--", "cat"}},
      {"block ls -q", {"block", "ls", "-s", "work", "-q"}},
      {"window ls -q", {"window", "ls", "-s", "work", "-q"}},
      {"send", {"send", "-s", "work", "hello"}},
      {"send-key", {"send-key", "-s", "work", "enter"}},
      {"capture", {"capture", "-s", "work", "--trim"}, "", true},
      {"send from stdin", {"send", "-s", "work"}, "piped\n"},
      {"capture after stdin", {"capture", "-s", "work", "--trim"}, "", true},
      {"capture html", {"capture", "-s", "work", "--trim", "--format", "html"}, "", true},
      {"capture vt", {"capture", "-s", "work", "--trim", "--format", "vt"}, "", true},
      {"block send", {"block", "send", "-s", "work", "-b", "shell", "x"}},
      {"block send-key", {"block", "send-key", "-s", "work", "-b", "shell", "--action", "press", "backspace"}},
      {"block capture", {"block", "capture", "-s", "work", "-b", "shell", "--trim", "--unwrap"}, "", true},
      {"send to a missing session", {"send", "-s", "nope", "x"}},
      {"send to a missing block", {"send", "-b", "nope", "x"}},
      {"send to a missing block in a session", {"send", "-s", "work", "-b", "nope", "x"}},
      {"send nothing", {"send", "-s", "work", ""}},
      {"send an empty pipe", {"send", "-s", "work"}},
      {"send two texts", {"send", "-s", "work", "a", "b"}},
      {"send a blank block", {"send", "-b", " ", "x"}},
      {"send a scope with a tab", {"send", "-s", "a\tb", "x"}},
      {"send-key a bad key", {"send-key", "-s", "work", "bogus+key"}},
      {"send-key a bad action", {"send-key", "--action", "bad", "enter"}},
      {"send-key no key", {"send-key", "-s", "work"}},
      {"send-key a missing block", {"send-key", "-s", "work", "-b", "nope", "enter"}},
      {"capture a bad format", {"capture", "--format", "HTML"}},
      {"capture a missing block", {"capture", "-s", "work", "-b", "nope"}},
      {"capture a missing session", {"capture", "-s", "nope"}},
      {"capture a word", {"capture", "extra"}},
      {"files block", {"api", "call", "-s", "work", "session.new_block",
                       R"({"flavor":"com.brindlewharf.fs.fs","label":"files"})"}},
      {"send to a files block", {"send", "-s", "work", "-b", "files", "x"}},
      {"send-key to a files block", {"send-key", "-s", "work", "-b", "files", "enter"}},
      {"capture a files block", {"capture", "-s", "work", "-b", "files"}},
      {"run", {"run", "-s", "work", "--label", "side", "--", "cat"}},
      {"split", {"split", "-s", "work", "--label", "third", "--", "cat"}},
      {"split a missing block", {"split", "-s", "work", "-b", "nope", "--", "cat"}},
      {"run a missing session", {"run", "-s", "nope", "--", "cat"}},
      {"run without a command", {"run", "-s", "work"}},
      {"window ls -q after run", {"window", "ls", "-s", "work", "-q"}},
      {"block ls", {"block", "ls", "-s", "work"}},
      {"window ls", {"window", "ls", "-s", "work"}},
      {"block inspect", {"block", "inspect", "-s", "work", "third"}},
      {"window inspect", {"window", "inspect", "-s", "work", "1"}},
      {"block call", {"block", "call", "-s", "work", "-b", "side", "write", R"({"data":"x"})"}},
      {"block call a missing method", {"block", "call", "-s", "work", "-b", "side", "nosuch"}},
      {"block call bad args", {"block", "call", "-s", "work", "-b", "side", "write", "[1]"}},
      {"focus", {"focus", "-s", "work", "side"}},
      {"focus a direction", {"focus", "-s", "work", "right"}},
      {"focus a missing block", {"focus", "-s", "work", "nope"}},
      {"block focus", {"block", "focus", "-s", "work", "third"}},
      {"zoom", {"zoom", "-s", "work", "side"}},
      {"zoom off", {"zoom", "-s", "work", "--off", "side"}},
      {"zoom on and off", {"zoom", "-s", "work", "--on", "--off", "side"}},
      {"zoom a missing block", {"zoom", "-s", "work", "nope"}},
      {"block zoom", {"block", "zoom", "-s", "work", "-b", "third"}},
      {"block rename", {"block", "rename", "-s", "work", "side", "left"}},
      {"block rename a missing block", {"block", "rename", "-s", "work", "nope", "x"}},
      {"block rename an empty label", {"block", "rename", "-s", "work", "left", ""}},
      {"window new", {"window", "new", "-s", "work", "w2", "--", "cat"}},
      {"window new a missing session", {"window", "new", "-s", "nope", "w9", "--", "cat"}},
      {"window rename", {"window", "rename", "-s", "work", "w2", "w3"}},
      {"window rename a missing window", {"window", "rename", "-s", "work", "nope", "x"}},
      {"window focus", {"window", "focus", "-s", "work", "1"}},
      {"window focus next", {"window", "focus", "-s", "work", "next"}},
      {"window focus a missing window", {"window", "focus", "-s", "work", "9"}},
      {"window move", {"window", "move", "-s", "work", "w3", "--index", "1"}},
      {"window move a missing window", {"window", "move", "-s", "work", "nope", "--index", "1"}},
      {"window ls after changes", {"window", "ls", "-s", "work"}},
      {"session rename", {"session", "rename", "work", "job"}},
      {"session rename a missing session", {"session", "rename", "nope", "x"}},
      {"ls after rename", {"ls"}},
      {"window close", {"window", "close", "-s", "job", "w3"}},
      {"window close a missing window", {"window", "close", "-s", "job", "nope"}},
      {"block close", {"block", "close", "-s", "job", "third"}},
      {"block close a missing block", {"block", "close", "-s", "job", "nope"}},
      {"block ls after closing", {"block", "ls", "-s", "job"}},
      {"new another", {"new", "other", "--", "cat"}},
      {"kill a missing session", {"kill", "nope"}},
      {"kill one of two missing", {"kill", "other", "nope"}},
      {"ls before kill", {"ls"}},
      {"kill", {"kill", "job", "other"}},
      {"ls at the end", {"ls"}},
  };
}

// One table as its file holds it: for each row, its name, status and the
// two outputs, each with its length so that any byte compares.
std::string formatTable(const std::vector<std::pair<std::string, tableOutcome>>& rows) {
  // An output of "ab\n" is written as "stdout 3", the three bytes, and one more newline that the
  // count leaves out.
  std::string t;
  for (const auto& [name, o] : rows) {
    t += "### " + name + "\n";
    t += "status " + std::to_string(o.status) + "\n";
    t += "stdout " + std::to_string(o.out.size()) + "\n" + o.out + "\n";
    t += "stderr " + std::to_string(o.err.size()) + "\n" + o.err + "\n";
  }
  return t;
}

// Reads back what formatTable wrote. Bodies are taken by their length and not by searching, so an
// output that itself contains a line starting with "### " is not mistaken for a new row.
std::map<std::string, tableOutcome> parseTable(const std::string& text) {
  std::map<std::string, tableOutcome> rows;
  // The read position, shared and moved on by both lambdas below.
  size_t at = 0;
  auto line = [&]() {
    size_t nl = text.find('\n', at);
    // A last line without a newline runs to the end of the text; the position then lies past the
    // end, which stops the loop.
    if (nl == std::string::npos) nl = text.size();
    std::string l = text.substr(at, nl - at);
    at = nl + 1;
    return l;
  };
  auto block = [&](const std::string& head) {
    const std::string l = line();
    EXPECT_TRUE(l.starts_with(head + " ")) << l;
    // Skips the word and its space: for "stdout 3" the number starts at index 7.
    const size_t n = std::stoul(l.substr(head.size() + 1));
    std::string body = text.substr(at, n);
    // The extra one steps over the newline that formatTable puts after the body.
    at += n + 1;
    return body;
  };
  while (at < text.size()) {
    const std::string head = line();
    // Without a heading the position can't be trusted any more, so reading stops and the rows read
    // so far are returned, with the failure already noted.
    if (!head.starts_with("### ")) {
      ADD_FAILURE() << "bad table line: " << head;
      break;
    }
    tableOutcome o;
    const std::string status = line();
    // "status " is seven characters long; a negative status parses too.
    o.status = std::stoi(status.substr(7));
    o.out = block("stdout");
    o.err = block("stderr");
    rows[head.substr(4)] = o;
  }
  return rows;
}

// A file that can't be opened reads as an empty string, which the test catches for the table by
// requiring at least one row.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char t[] = "/tmp/jovtable.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    sock_ = dir_ + "/server.sock";
  }
  void TearDown() override {
    // Without a started server there is no pid to signal, and kill with 0 or a negative number
    // would reach whole groups of processes. The server is waited for before its directory is
    // removed.
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGTERM);
      (void)server_.wait(20s);
    }
    (void)base::RemoveTree(dir_);
  }
  // The server and every row get this same list, so they agree on the address and the directories,
  // all below the test's own. The fixed locale and terminal type keep the caller's settings out of
  // the outputs.
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin",
            "HOME=" + dir_,
            "SHELL=/bin/sh",
            "TERM=xterm-256color",
            "LANG=C.UTF-8",
            "JOV_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_RUNTIME_DIR=" + dir_,
            "XDG_STATE_HOME=" + dir_ + "/state",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "JOV_SERVER=" + sock_,
            "JOV_AUTOSTART=false",
            "ASAN_OPTIONS=detect_leaks=0"};
  }
  // A variable set to nothing counts as unset. The server and the rows both come from here, so
  // they are always the same build.
  static std::string program() {
    const char* other = std::getenv("JOV_COMMAND_TABLE_JOV");
    return other != nullptr && *other != '\0' ? other : JOV_BINARY;
  }
  tableOutcome jov(const tableRow& row) {
    std::vector<std::string> argv = row.args;
    argv.insert(argv.begin(), program());
    // Counts every run, probes and repeats included, so no run writes over the files of another.
    const std::string base = dir_ + "/row." + std::to_string(++n_);
    const std::string inPath = base + ".in";
    {
      // The inner scope closes the file, so its bytes are written out before the child opens it. A
      // row without input gets an empty file and reads end of file at once.
      std::ofstream in(inPath, std::ios::binary);
      in << row.in;
    }
    jovproc::fileChild c;
    c.outPath = base + ".out";
    c.errPath = base + ".err";
    EXPECT_EQ(jovproc::spawnChild(c.pid, argv, env(),
                                  {{0, -1, inPath, O_RDONLY},
                                   {1, -1, c.outPath, O_WRONLY | O_CREAT | O_TRUNC},
                                   {2, -1, c.errPath, O_WRONLY | O_CREAT | O_TRUNC}}),
              0);
    tableOutcome o;
    // The outputs are read only after this wait, once the child has had its time to finish
    // writing.
    o.status = c.wait(60s);
    o.out = readFile(c.outPath);
    o.err = readFile(c.errPath);
    return o;
  }
  void startServer() {
    server_.start({program(), "server", "run", "--listen", sock_}, env(), dir_ + "/server");
    // 600 tries with 50 ms between them allow at least 30 seconds. The probes' outputs are dropped
    // and never reach idNames, so their number doesn't affect the placeholders.
    for (int i = 0; i < 600; ++i) {
      if (jov({"probe", {"ls", "-q"}}).status == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never answered";
  }

  std::string dir_, sock_;
  int n_ = 0;
  jovproc::fileChild server_;
};

TEST_F(CommandTable, OutputsErrorsAndStatusesStayAsRecorded) {
  const char* record = std::getenv("JOV_COMMAND_TABLE_RECORD");
  std::map<std::string, tableOutcome> want;
  // When recording, no table is read and want stays empty.
  if (record == nullptr) {
    want = parseTable(readFile(std::string(JOV_SOURCE_DIR) + "/cmd/jov/testdata/command_table.txt"));
    ASSERT_FALSE(want.empty());
  }
  // A fatal failure inside startServer returns only from that function; this makes the test stop
  // as well.
  ASSERT_NO_FATAL_FAILURE(startServer());
  idNames ids;
  std::vector<std::pair<std::string, tableOutcome>> got;
  for (const tableRow& row : tableRows()) {
    SCOPED_TRACE(row.name);
    tableOutcome o;
    // A row that waits for a terminal's echo is run again until it prints
    // what was recorded; names are given only to the outcome kept.
    for (int attempt = 0;; ++attempt) {
      // A recording has no outcome to wait for, so it gives the echo half a second and runs the
      // row once.
      if (row.settle && record != nullptr) std::this_thread::sleep_for(500ms);
      o = jov(row);
      // Names are given in a copy, because an attempt that is thrown away must not use up numbers.
      idNames trial = ids;
      // Braces evaluate from left to right, so IDs in standard output are numbered before those in
      // standard error.
      tableOutcome named{o.status, trial.apply(o.out), trial.apply(o.err)};
      // contains comes first because want[...] would add an empty row and spoil the count at the
      // end. After attempt 50, about 5 seconds of pauses, the last outcome is kept and compared
      // below, so the failure shows what was printed.
      const bool done = !row.settle || record != nullptr || (want.contains(row.name) && want[row.name] == named) ||
                        attempt >= 50;
      if (done) {
        ids = trial;
        o = named;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    got.emplace_back(row.name, o);
    if (record == nullptr) {
      // Stops at a row the table lacks, before the lookup below could insert one.
      ASSERT_TRUE(want.contains(row.name)) << "no recorded outcome for this row";
      const tableOutcome& w = want[row.name];
      // These don't end the test: all three differences are shown and the later rows still run.
      EXPECT_EQ(o.status, w.status);
      EXPECT_EQ(o.out, w.out);
      EXPECT_EQ(o.err, w.err);
    }
  }
  if (record != nullptr) {
    // Opened only after every row has run. Binary mode keeps the bytes equal to the lengths
    // written beside them.
    std::ofstream f(record, std::ios::binary);
    f << formatTable(got);
  } else {
    // Every row run was found in the table, so a different count means the table holds rows that
    // were not run.
    EXPECT_EQ(got.size(), want.size()) << "the recorded table has rows this test no longer runs";
  }
}

}  // namespace
