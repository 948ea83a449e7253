// jov.exec in real unsandboxed scripts, with real children.
#include "internal/script/command/library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/script/host.h"
#include "internal/script/script.h"

namespace internal::script::command {
namespace {

using namespace std::chrono_literals;

// Builds a script with the sandbox off and the exec library installed, then adds the options of
// more behind those two. A failed build is recorded as a test failure and gives null, so callers
// check the pointer with ASSERT_TRUE before using it.
std::shared_ptr<Script> execScript(std::vector<Option> more = {}) {
  std::vector<Option> opts = {WithSandbox(false), WithLibrary(NewLibrary())};
  for (auto& o : more) opts.push_back(std::move(o));
  auto s = NewContext(base::Background(), std::move(opts));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Runs code as a load of the script under its root context, so children
// it starts live until the script closes.
base::Error run(Script& s, const std::string& code) {
  // The chunk is named t.lua, which shows up in the positions of Lua errors; the output-callback
  // case in HandlesWaitKillAndWrite matches on it. Locals end with the chunk, so a test that needs
  // a value in a later run keeps it in a global.
  auto r = loadString(scriptTestAccess::core(s), base::Background(), "t.lua", code, true, nullptr, false);
  return r ? base::Error() : r.error();
}

// Runs code until it succeeds, for output that arrives on its own time.
base::Error eventually(Script& s, const std::string& code, std::chrono::seconds bound = 20s) {
  // Each try runs the whole chunk again, so code has to stand being repeated; the callers pass
  // bare assertions. Between tries the script's task is free, which lets queued output reach its
  // functions. When the bound passes, the error of the last try is returned, so the failure shows
  // the latest state.
  auto deadline = std::chrono::steady_clock::now() + bound;
  base::Error err;
  while (std::chrono::steady_clock::now() < deadline) {
    err = run(s, code);
    if (!err) return err;
    std::this_thread::sleep_for(20ms);
  }
  return err;
}

// A process counts as ended when its /proc entry is gone or when it is a zombie, which has exited
// but has not been reaped yet. Without the zombie case the answer would depend on how soon the
// parent collects it.
bool procEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself hold blanks or a ')', so the last ')' is
  // the one that ends it. The state letter follows one blank later: in "123 (sleep) S 1" the ')'
  // is at index 10 and the state at 12. A line too short to hold a state counts as ended.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool procEndsWithin(pid_t pid, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline && !procEnded(pid)) std::this_thread::sleep_for(20ms);
  // Looks once more after the loop, so a process that ends during the last sleep still counts.
  return procEnded(pid);
}

std::string tempFile() {
  // A writable array, because mkstemp replaces the X's in place with the name it picked. The file
  // is left behind empty for a child or script to fill, and the caller removes it.
  char tmpl[] = "/tmp/jov-exec-pid-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  return tmpl;
}

pid_t readPid(const std::string& path, std::chrono::seconds bound = 20s) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew on each try, since a stream that has hit the end of the file stays failed. An
    // empty file, as tempFile leaves it, gives no number and means another try.
    std::ifstream f(path);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  // Zero means that no process ID arrived in time. Callers assert a value above zero before going
  // on, because /proc paths and later checks need a real process.
  return 0;
}

TEST(ExecLibraryTest, ResultsAndOptions) {
  auto s = execScript();
  ASSERT_TRUE(s);
  // Each entry is a chunk of its own, run in one shared script. The text cases show that only the
  // pair \r\n is turned into \n: "a\r\nb\rc" arrives as "a\nb\rc", with the lone \r kept, while
  // text = false leaves the bytes alone. Numbers are accepted as arguments and environment values,
  // and HOME = false unsets the variable rather than emptying it.
  const char* cases[] = {
      // A program and its arguments.
      R"lua(local r = jov.exec{"printf", "%s-%s", "a", 2}
         assert(r.code == 0 and r.stdout == "a-2" and r.stderr == "" and r.ok == true, r.stdout)
         assert(r.signal == nil and r.timed_out == nil))lua",
      R"lua(local r = jov.exec{"true"}; assert(r.stdout == "" and r.ok))lua",
      R"lua(local r = jov.exec({"sh", "-c", "echo out; echo err >&2; exit 3"}, {stdout = false})
         assert(r.stdout == nil and r.stderr == "err\n" and r.code == 3 and r.ok == false))lua",
      R"lua(local r = jov.exec({"sh", "-c", "printf 'a\r\nb\rc'"}); assert(r.stdout == "a\nb\rc"))lua",
      R"lua(local r = jov.exec({"sh", "-c", "printf 'a\r\nb'"}, {text = false}); assert(r.stdout == "a\r\nb"))lua",
      R"lua(local r = jov.exec({"cat"}, {stdin = "fed"}); assert(r.stdout == "fed"))lua",
      R"lua(local r = jov.exec({"pwd"}, {cwd = "/tmp"}); assert(r.stdout == "/tmp\n", r.stdout))lua",
      R"lua(local r = jov.exec({"uname", "-s"}); assert(r.stdout == "Linux\n", r.stdout))lua",
      // The environment: the server's, merged with the changes.
      R"lua(local r = jov.exec({"sh", "-c", "echo \"$JOV_A-$JOV_B-${HOME+set}\""},
                            {env = {JOV_A = "x", JOV_B = 5, HOME = false}})
         assert(r.stdout == "x-5-\n", r.stdout))lua",
      R"lua(local r = jov.exec({"/usr/bin/env"}, {clear_env = true, env = {ONLY = "1"}}); assert(r.stdout == "ONLY=1\n", r.stdout))lua",
      // The time-out stops the command.
      R"lua(local r = jov.exec({"sleep", "30"}, {timeout = 0.2})
         assert(r.code == -1 and r.signal == "SIGTERM" and r.timed_out == true and r.ok == false))lua",
      // A very large time-out is none.
      R"lua(local r = jov.exec({"true"}, {timeout = 1e300}); assert(r.ok))lua",
  };
  // The streamed part is evaluated only when the expectation fails, so a failing case runs a
  // second time just to fetch its message. That message can differ from the first one if the case
  // depends on timing.
  for (const char* c : cases) EXPECT_FALSE(run(*s, c)) << c << "\n" << run(*s, c).message();
  EXPECT_FALSE(s->Close());
}

// Bad arguments do not raise: the call returns nil and a message. The whole text is compared, so
// rewording a message in the library means changing it here too.
TEST(ExecLibraryTest, RefusedArguments) {
  auto s = execScript();
  ASSERT_TRUE(s);
  struct refusal {
    const char* call;
    const char* message;
  };
  // The table with keys 1 and 3 has a hole and is refused like one with names. In the last two
  // rows \0 is a Lua escape that puts a NUL byte inside the string, which an argument or variable
  // handed to exec cannot carry, so the refusal comes from launching the program and not from
  // checking the options.
  const refusal cases[] = {
      {R"lua(jov.exec("ls"))lua", "argv must be a table of strings, got string"},
      {R"lua(jov.exec{"ls", x = 1})lua", "argv must be a list of strings, not a table with names"},
      {R"lua(jov.exec{[1] = "ls", [3] = "x"})lua", "argv must be a list of strings, not a table with names"},
      {R"lua(jov.exec{})lua", "argv is empty, but it needs at least the program to run"},
      {R"lua(jov.exec{"ls", true})lua", "argv item 2 must be a string, got boolean"},
      {R"lua(jov.exec{""})lua", "argv item 1 is empty, but it names the program to run"},
      {R"lua(jov.exec({"ls"}, 5))lua", "options must be a table, got number"},
      {R"lua(jov.exec({"ls"}, {cwd = 1}))lua", "cwd must be a string, got number"},
      {R"lua(jov.exec({"ls"}, {clear_env = "yes"}))lua", "clear_env must be a boolean, got string"},
      {R"lua(jov.exec({"ls"}, {env = "x"}))lua", "env must be a table, got string"},
      {R"lua(jov.exec({"ls"}, {env = {["A=B"] = "1"}}))lua", "env key A=B must be a variable name"},
      {R"lua(jov.exec({"ls"}, {env = {[1] = "1"}}))lua", "env key 1 must be a variable name"},
      {R"lua(jov.exec({"ls"}, {env = {A = true}}))lua", "env A must be a string, or false to unset it"},
      {R"lua(jov.exec({"ls"}, {env = {A = {}}}))lua", "env A must be a string, got table"},
      {R"lua(jov.exec({"ls"}, {stdin = true}))lua", "stdin = true needs jov.exec.start, which can write to it"},
      {R"lua(jov.exec({"ls"}, {stdin = 3}))lua", "stdin must be a string or true, got number"},
      {R"lua(jov.exec({"ls"}, {timeout = "1"}))lua", "timeout must be a number, got string"},
      {R"lua(jov.exec({"ls"}, {timeout = 0}))lua", "timeout must be more than zero, got 0"},
      {R"lua(jov.exec({"ls"}, {timeout = 0/0}))lua", "timeout must be more than zero, got nan"},
      {R"lua(jov.exec({"ls"}, {stdout = print}))lua",
       "stdout = function needs jov.exec.start, because jov.exec returns the output only when the command exits"},
      {R"lua(jov.exec({"ls"}, {stderr = 1}))lua", "stderr must be true, false or a function, got number"},
      {R"lua(jov.exec({"ls"}, {text = 1}))lua", "text must be a boolean, got number"},
      {R"lua(jov.exec({"ls"}, {detach = true}))lua", "detach = true needs jov.exec.start, because jov.exec waits for the command"},
      {R"lua(jov.exec.start({"ls"}, {detach = 1}))lua", "detach must be a boolean, got number"},
      {R"lua(jov.exec({"ls"}, {clear_env = true}))lua", "ls: executable file not found in PATH"},
      {R"lua(jov.exec({"/bin/echo", "a\0b"}))lua", "/bin/echo: fork/exec /bin/echo: invalid argument"},
      {R"lua(jov.exec({"/bin/echo"}, {env = {A = "\0"}}))lua", "/bin/echo: fork/exec /bin/echo: invalid argument"},
  };
  for (const auto& c : cases) {
    std::string want = c.message;
    // Messages about arguments carry the prefix "jov.exec: ", also when the call was
    // jov.exec.start. Failures to launch begin with the program instead, so rows starting with
    // "ls:" or "/bin" are compared as written.
    if (!want.starts_with("ls:") && !want.starts_with("/bin")) want = "jov.exec: " + want;
    // The long bracket [==[ takes the expected text literally, so quotes and backslashes in a
    // message need no escaping.
    std::string code = std::string("local r, err = ") + c.call + "\nassert(r == nil and err == [==[" + want +
                       "]==], tostring(err))";
    EXPECT_FALSE(run(*s, code)) << c.call << "\n" << run(*s, code).message();
  }
  EXPECT_FALSE(s->Close());
}

TEST(ExecLibraryTest, UnknownOptionsWarnAndTheCommandRuns) {
  auto s = NewContext(base::Background(), WithSandbox(false), WithLibrary(NewLibrary()),
                      WithSource("init.lua", "ran = jov.exec({'true'}, {colour = 1, [2] = 'x'}).ok\n"
                                             "local r, err = jov.exec{}\n"));
  ASSERT_TRUE(s) << s.error().message();
  const auto& diags = (*s)->Keymap().Diagnostics;
  // Two unknown options on the first line and the empty argv on the second make three. A refusal
  // while the script loads is thus both returned to the caller and recorded as a diagnostic.
  ASSERT_EQ(diags.size(), 3u);
  // The option "2" is expected ahead of "colour" although the call names colour first, so the
  // order of the warnings does not follow the order in the source.
  EXPECT_EQ(diags[0].Message, "jov.exec: option \"2\" is not supported by this version of Jov and was ignored");
  EXPECT_EQ(diags[1].Message, "jov.exec: option \"colour\" is not supported by this version of Jov and was ignored");
  EXPECT_EQ(diags[0].Source, "init.lua:1");
  EXPECT_EQ(diags[2].Message, "jov.exec: argv is empty, but it needs at least the program to run");
  EXPECT_EQ(diags[2].Severity, "warning");
  // The global ran was set while loading, from the result of the call with unknown options, which
  // proves the command was started and succeeded.
  EXPECT_FALSE(run(**s, "assert(ran == true)"));
  EXPECT_FALSE((*s)->Close());
}

TEST(ExecLibraryTest, HandlesWaitKillAndWrite) {
  auto s = execScript();
  ASSERT_TRUE(s);
  // Lua compares tables by identity, so h:wait() == a holds only if later waits return the very
  // same table and not an equal copy. The 0.05 second wait is well below the child's 0.5 second
  // sleep, so it has to run out first. In the failing-callback case the 0.2 second sleep splits
  // the output into two chunks; calls == 1 shows that the second was withheld.
  const char* cases[] = {
      // A wait limit leaves the command running; later waits give one table.
      R"lua(local h = jov.exec.start({"sh", "-c", "sleep 0.5; echo done"})
         assert(type(h.pid) == "number" and h.pid > 0 and h:running() == true)
         local r, err = h:wait(0.05)
         assert(r == nil and err == "timeout", tostring(err))
         local a = h:wait()
         assert(a.stdout == "done\n" and a.ok)
         assert(h:wait() == a and h:wait(0) == a)
         assert(h:running() == false))lua",
      R"lua(local h = jov.exec.start{"sleep", "30"}
         assert(h:kill() == true)
         local r = h:wait()
         assert(r.signal == "SIGTERM" and r.code == -1 and r.ok == false)
         assert(h:kill() == true))lua",
      R"lua(local h = jov.exec.start{"sleep", "30"}
         assert(h:kill("SIGKILL"))
         assert(h:wait().signal == "SIGKILL"))lua",
      R"lua(local h = jov.exec.start{"sleep", "30"}
         assert(h:kill("SIGBOGUS"))
         assert(h:wait().signal == "SIGKILL"))lua",
      R"lua(local h = jov.exec.start({"cat"}, {stdin = true})
         assert(h:write("one ") == true and h:write("two") == true)
         h:close_stdin(); h:close_stdin()
         local ok, err = h:write("late")
         assert(ok == nil and err == "h:write: stdin is closed", err)
         assert(h:wait().stdout == "one two"))lua",
      R"lua(local h = jov.exec.start{"true"}
         local ok, err = h:write("x")
         assert(ok == nil and err == "h:write: stdin is not open. Start the command with stdin = true to write to it")
         h:wait())lua",
      R"lua(local h = jov.exec.start{"true"}
         assert(h.nothing == nil)
         local ok, err = pcall(h.wait)
         assert(not ok and err:find("jov.exec: call a handle's methods with a colon, as in h:wait()", 1, true), err)
         ok, err = pcall(h.wait, h, -1)
         assert(not ok and err:find("h:wait: seconds must be zero or more, got -1", 1, true), err)
         h:wait())lua",
      // Streamed output reaches the functions in order, before the result.
      R"lua(local out, errs = {}, {}
         local h = jov.exec.start({"sh", "-c", "for i in 1 2 3; do echo o$i; echo e$i >&2; done"},
                                  {stdout = function(s) out[#out + 1] = s end, stderr = function(s) errs[#errs + 1] = s end})
         local r = h:wait()
         assert(r.stdout == nil and r.stderr == nil and r.ok)
         assert(table.concat(out) == "o1\no2\no3\n" and table.concat(errs) == "e1\ne2\ne3\n"))lua",
      // A failing output function: the command runs on, nothing reaches it later.
      R"lua(local calls = 0
         local h = jov.exec.start({"sh", "-c", "echo a; sleep 0.2; echo b; exit 0"},
                                  {stdout = function(s) calls = calls + 1; error("boom") end})
         local r, err = h:wait()
         assert(r == nil and err:find("^jov.exec: stdout callback: t.lua:%d+: boom$"), err)
         assert(calls == 1 and h:running() == false)
         assert(select(2, h:wait()) == err))lua",
      R"lua(local ok, err = pcall(io.popen, "ls")
         assert(not ok and err:find('io.popen is not available in Jov: use jov.exec{ "git", "status" }, which takes an argv table and returns stdout, stderr and the exit code', 1, true), err)
         ok, err = pcall(os.execute, "ls")
         assert(not ok and err:find("os.execute is not available in Jov", 1, true), err))lua",
  };
  for (const char* c : cases) EXPECT_FALSE(run(*s, c)) << c << "\n" << run(*s, c).message();
  EXPECT_FALSE(s->Close());
}

TEST(ExecLibraryTest, AnUnwaitedHandleStillStreams) {
  auto s = execScript();
  ASSERT_TRUE(s);
  // The handle is dropped at once and garbage is collected, so nothing in the script refers to it
  // while the child still has "b" to print. The text gathers in the global got, which outlives
  // this chunk.
  ASSERT_FALSE(run(*s, R"lua(got = ""
      jov.exec.start({"sh", "-c", "echo a; sleep 0.2; echo b"}, {stdout = function(s) got = got .. s end})
      collectgarbage())lua"));
  base::Error err = eventually(*s, R"lua(collectgarbage(); assert(got == "a\nb\n", got))lua");
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(s->Close());
}

// Bytes a process has written, from /proc; -1 when it cannot be read.
int64_t bytesWritten(pid_t pid) {
  // The file holds lines such as "wchar: 4096", read as pairs of key and value. wchar counts the
  // bytes given to write calls, so output into a pipe is included.
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

TEST(ExecLibraryTest, AFloodingChildWaitsWhileTheScriptIsBusy) {
  auto s = execScript();
  ASSERT_TRUE(s);
  // 268435456 is 2^28 bytes, far more than the queue and pipe are meant to hold. The names are
  // globals because the later chunks read n, h and pid.
  ASSERT_FALSE(run(*s, R"lua(n = 0
      h = jov.exec.start({"head", "-c", "268435456", "/dev/zero"}, {stdout = function(s) n = n + #s end})
      pid = h.pid)lua"));
  ASSERT_FALSE(run(*s, "assert(pid > 0)"));
  std::string pidFile = tempFile();
  // run returns only an error, so the process ID leaves the script through a file.
  ASSERT_FALSE(run(*s, "local f = io.open('" + pidFile + "', 'w'); f:write(tostring(pid)); f:close()"));
  pid_t pid = readPid(pidFile);
  std::remove(pidFile.c_str());
  ASSERT_GT(pid, 0);
  // The script's task is busy for a second: no chunk is handed on, so the
  // child stops once the queue, the reader and the pipe are full.
  int64_t written = -1;
  std::thread sampler([&] {
    std::this_thread::sleep_for(800ms);
    written = bytesWritten(pid);
  });
  // before is read at the start of the busy chunk, and n cannot change until it ends, so it stands
  // for all that was handed on when the sampler looks at 800 ms, inside the 1.2 second loop.
  ASSERT_FALSE(run(*s, R"lua(before = n
      local t0 = os.clock()
      while os.clock() - t0 < 1.2 do end)lua"));
  // Joining first orders the sampler's write before the reads below, so written needs no atomic.
  sampler.join();
  // Needed besides the next check: an unreadable count of -1 would slip under the upper bound.
  ASSERT_GE(written, 0);
  // The difference is what the child wrote but the script has not received. With before at 5000000
  // and written at 5400000 the backlog is 400000, below 2^20 = 1048576, and the check passes; a
  // child that never paused would go far past it.
  EXPECT_FALSE(run(*s, "assert(" + std::to_string(written) + " - before < 2^20, " + std::to_string(written) +
                           " - before)"));
  // Once the script is free again, the rest streams through.
  base::Error err = eventually(*s, "assert(not h:running() and n == 268435456, n)", 120s);
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(s->Close());
}

TEST(ExecLibraryTest, ClosingTheScriptStopsItsChildrenButNotDetachedOnes) {
  std::string attached = tempFile(), detached = tempFile();
  auto s = execScript();
  ASSERT_TRUE(s);
  // exec replaces the shell with sleep under the same process ID, so the number written by echo $$
  // is that of the process to watch. The detached child gets a time-out of 2 seconds so that the
  // test does not leave it running.
  ASSERT_FALSE(run(*s, "h1 = jov.exec.start{'sh', '-c', 'echo $$ > " + attached + "; exec sleep 30'}\n" +
                           "h2 = jov.exec.start({'sh', '-c', 'echo $$ > " + detached +
                           "; exec sleep 30'}, {detach = true, timeout = 2})"));
  pid_t a = readPid(attached), d = readPid(detached);
  ASSERT_GT(a, 0);
  ASSERT_GT(d, 0);
  EXPECT_FALSE(s->Close());
  // Checked before waiting for the attached child: that wait may take longer than the 2 seconds
  // after which the detached one is stopped.
  EXPECT_FALSE(procEnded(d));
  EXPECT_TRUE(procEndsWithin(a, 10s));
  // Both bounds are shorter than the 30 second sleep, so neither child can pass by finishing on
  // its own. For the detached one this shows that its time-out still works after the script has
  // closed.
  EXPECT_TRUE(procEndsWithin(d, 20s));
  std::remove(attached.c_str());
  std::remove(detached.c_str());
}

TEST(ExecLibraryTest, ABlockingExecPastTheLoadLimitIsStopped) {
  std::string pidFile = tempFile();
  auto s = NewContext(base::Background(), WithSandbox(false), WithLibrary(NewLibrary()),
                      WithLoadTimeout(500ms),
                      WithSource("init.lua", "jov.exec{'sh', '-c', 'echo $$ > " + pidFile + "; exec sleep 30'}\n"));
  // The load blocks inside jov.exec for longer than the 500 ms limit, so building the script
  // itself has to fail, and there is nothing to close.
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("context deadline exceeded"), std::string::npos) << s.error().message();
  pid_t pid = readPid(pidFile);
  ASSERT_GT(pid, 0);
  // The failed load must also end the child, and 10 seconds is too short for the sleep to have
  // finished by itself.
  EXPECT_TRUE(procEndsWithin(pid, 10s));
  std::remove(pidFile.c_str());
}

TEST(ExecLibraryTest, TheCaptureCapStopsYes) {
  auto s = execScript();
  ASSERT_TRUE(s);
  // yes prints without end and no time-out is given, so only the limit on captured output can make
  // this call return. The refusal replaces the result, and the output gathered so far is not
  // returned.
  EXPECT_FALSE(run(*s, R"lua(local r, err = jov.exec{"yes"}
      assert(r == nil and err == "jov.exec: stdout passed 268435456 bytes, so the command was stopped; stream large output to a function with jov.exec.start", err))lua"));
  EXPECT_FALSE(s->Close());
}

}  // namespace
}  // namespace internal::script::command
