/*
 * Loads short Lua sources through NewContext and checks exit codes, log lines, kept results and
 * the refusal to read standard input. Many checks are asserts inside the Lua source: a failed one
 * becomes a load error, so testing that NewContext succeeded covers them. Errors carry the source
 * name twice, as in "run.lua: run.lua:1:", once from the loader's prefix and once from Lua's
 * position. Stop codes come back through a hook that runWithStop installs.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/script/host.h"
#include "internal/script/script.h"

namespace internal::script {
namespace {

// codes lists what the hook received, in order. err is empty after a normal load, "stopped" for
// ErrScriptStopped, and otherwise the whole error message.
struct stopRun {
  std::vector<int> codes;
  std::string err;
};

// Loads src as a standalone run with a stop hook.
stopRun runWithStop(const std::string& src, bool withStop = true) {
  stopRun out;
  std::vector<Option> opts = {WithSandbox(false), WithRun(::internal::script::Run{}), WithSource("run.lua", src)};
  // The hook writes to out by reference. out is declared before s, so it outlives the script that
  // may call the hook.
  if (withStop) opts.push_back(WithStop([&](int code) { out.codes.push_back(code); }));
  auto s = NewContext(base::Background(), std::move(opts));
  if (!s) {
    out.err = base::Is(s.error(), ErrScriptStopped) ? "stopped" : s.error().message();
  }
  return out;
}

TEST(RunTest, StopAndExitCodes) {
  struct Case {
    std::string src;
    std::vector<int> codes;
    std::string err;
  };
  // An empty codes list means the argument was refused before the hook ran. -2147483648 is the
  // lowest code that fits and 2147483648 is one too high. The pcall case expects just 2: catching
  // the stop does not undo it, and the later 5 is not reported.
  std::vector<Case> cases = {
      {"jov.stop()", {0}, "stopped"},
      {"jov.stop(0)", {0}, "stopped"},
      {"jov.stop(3)", {3}, "stopped"},
      {"jov.stop(-2147483648)", {-2147483648}, "stopped"},
      {"jov.stop(2147483648)", {}, "run.lua: run.lua:1: jov.stop: code must be an integer, got 2147483648"},
      {"jov.stop(2.5)", {}, "run.lua: run.lua:1: jov.stop: code must be an integer, got 2.5"},
      {"jov.stop(0/0)", {}, "run.lua: run.lua:1: jov.stop: code must be an integer, got nan"},
      {"jov.stop('3')", {}, "run.lua: run.lua:1: jov.stop: code must be an integer, got string"},
      {"jov.stop(true)", {}, "run.lua: run.lua:1: jov.stop: code must be an integer, got boolean"},
      {"pcall(jov.stop, 2)\njov.stop(5)", {2}, "stopped"},
      {"os.exit()", {0}, "stopped"},
      {"os.exit(true)", {0}, "stopped"},
      {"os.exit(false)", {1}, "stopped"},
      {"os.exit(7)", {7}, "stopped"},
      {"os.exit(1.5)", {}, "run.lua: run.lua:1: os.exit: code must be an integer or a boolean, got 1.5"},
      {"os.exit('x')", {}, "run.lua: run.lua:1: os.exit: code must be an integer or a boolean, got string"},
  };
  for (const auto& c : cases) {
    stopRun r = runWithStop(c.src);
    EXPECT_EQ(r.codes, c.codes) << c.src;
    EXPECT_EQ(r.err, c.err) << c.src;
  }
  // Without a stop hook nothing ends and there is no jov.stop.
  stopRun refused = runWithStop("assert(jov.stop == nil)\nos.exit(0)", false);
  EXPECT_EQ(refused.err,
            "run.lua: run.lua:2: os.exit: this script cannot end the program that runs it, so return or call "
            "error() instead");
  // Here there is no run either. The refusal is an ordinary Lua error: pcall catches it and the
  // script goes on to its last line.
  auto on = NewContext(base::Background(), WithSandbox(false),
                       WithSource("init.lua", "ok = pcall(os.exit, 0)\nassert(not ok)\nassert(1 + 1 == 2)"));
  EXPECT_TRUE(on) << on.error().message();
}

TEST(RunTest, LogLevelsAndTexts) {
  auto sink = std::make_shared<base::MemorySink>();
  // The debug level lets every message through, and leaving out timestamps makes the lines
  // comparable as exact text.
  base::Logger logger(base::LoggerOptions{.sink = sink, .level = base::Level::kDebug, .timestamps = false});
  auto s = NewContext(base::Background(), WithLogger(logger), WithSource("log.lua", R"(
    jov.log('x')
    jov.log('warn')
    jov.log('warn', 'a', 1, nil)
    jov.log('debug', setmetatable({}, {__tostring = function() return 'meta' end}))
    jov.log()
    bad1 = select(2, pcall(jov.log, 1, 'x'))
    bad2 = select(2, pcall(jov.log, 'INFO', 'x'))
    assert(bad1 == 'log.lua:7: jov.log: level must be debug, info, warn or error, got "1"', bad1)
    assert(bad2 == 'log.lua:8: jov.log: level must be debug, info, warn or error, got "INFO"', bad2)
  )"));
  ASSERT_TRUE(s) << s.error().message();
  // The text format quotes messages with tabs and empty ones.
  EXPECT_EQ(sink->Lines(),
            (std::vector<std::string>{"INFO x", "INFO warn", R"(WARN "a\t1\tnil")", "DEBUG meta", R"(INFO "")"}));
  // Without a logger nothing is examined.
  auto quiet = NewContext(base::Background(), WithSource("log.lua", "jov.log('bogus', 'x')"));
  EXPECT_TRUE(quiet) << quiet.error().message();
}

// Loads two sources per case to show that the result comes from the last one. Returning true and
// returning nothing both give an empty result, while false is kept as "false".
TEST(RunTest, ARunKeepsItsLastResultAndLoadsUnderItsIDs) {
  auto sid = ::sdk::apitypes::NewSessionID();
  struct Case {
    std::string src;
    std::string result;
  };
  for (const auto& c : std::vector<Case>{{"return {a = 1}", R"({"a":1})"},
                                         {"return true", ""},
                                         {"return false", "false"},
                                         {"", ""},
                                         {"return jov.json.decode('[1]')", "[1]"}}) {
    auto s = NewContext(base::Background(), WithSandbox(false), WithRun(::internal::script::Run{.SessionID = sid}),
                        WithSource("a.lua", "x = 1"), WithSource("b.lua", c.src));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Result(), c.result) << c.src;
  }
  // Without run facts there is no result.
  auto plain = NewContext(base::Background(), WithSource("b.lua", "return {a = 1}"));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Result(), "");
  // A queued client action during a run's own load is refused.
  auto queued = NewContext(base::Background(), WithSandbox(false),
                           WithRun(::internal::script::Run{.ClientID = ::sdk::apitypes::NewClientID()}),
                           WithSource("q.lua", "jov.client.queue('x')"));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().message(), "q.lua: q.lua:1: jov.client.queue: " + std::string(errQueueDuringRun.message()));
  // The message gains prefixes on its way out, yet the original error must still be found by
  // base::Is, so callers can test for it without comparing text.
  EXPECT_TRUE(base::Is(queued.error(), errQueueDuringRun));
}

TEST(RunTest, AScriptWithoutTheSandboxCannotReadTheServersStandardInput) {
  // A writable array and not a string constant, because mkdtemp replaces the X characters in
  // place.
  char dir[] = "/tmp/jovstdin.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string data = std::string(dir) + "/data.txt";
  {
    FILE* f = std::fopen(data.c_str(), "w");
    std::fputs("first\nsecond\n", f);
    // Closing flushes the two lines to disk, which has to happen before the script opens the file.
    std::fclose(f);
  }
  std::string src = R"(
    local function msg(f, ...) local ok, e = pcall(f, ...); assert(not ok); return e end
    r = {}
    r.dofile = msg(dofile)
    r.loadfile = msg(loadfile)
    r.loadfile_empty = select(2, loadfile(''))
    r.read = msg(io.read)
    r.lines = msg(io.lines)
    r.stdin_read = msg(function() return io.stdin:read() end)
    r.stdin_lines = msg(function() return io.stdin:lines() end)
    local n = 0
    for l in io.lines(DATA) do n = n + 1 end
    r.lines_file = n
    io.input(DATA)
    r.read_after = io.read()
  )";
  // The path is put between quotes by hand to form a JSON string, which works because it holds no
  // character that JSON would need escaped.
  auto texts = NewContext(base::Background(), WithSandbox(false), WithGlobalJSON("data", "\"" + data + "\""),
                          WithSource("init.lua", "DATA = jov.data\n" + src + R"(
    local want = {
      dofile = "init.lua:3: dofile: a file name is required, because this script cannot read stdin",
      loadfile = "init.lua:3: loadfile: a file name is required, because this script cannot read stdin",
      read = "init.lua:3: io.read: this script cannot read stdin, so open a file with io.open or io.input first",
      lines = "init.lua:3: io.lines: a file name is required, because this script cannot read stdin",
      stdin_read = "init.lua:10: io.stdin:read: this script cannot read stdin",
      stdin_lines = "init.lua:11: io.stdin:lines: this script cannot read stdin",
    }
    for k, v in pairs(want) do assert(r[k] == v, k .. ": " .. tostring(r[k])) end
    assert(r.loadfile_empty ~= nil and not r.loadfile_empty:find("cannot read stdin"), tostring(r.loadfile_empty))
    assert(r.lines_file == 2, r.lines_file)
    assert(r.read_after == "first", r.read_after)
  )"));
  // EXPECT and not ASSERT, so that a failure still reaches the cleanup. The file goes first, since
  // rmdir removes only an empty directory.
  EXPECT_TRUE(texts) << texts.error().message();
  std::remove(data.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace internal::script
