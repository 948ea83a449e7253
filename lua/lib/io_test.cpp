/*
 * Drives the Lua io and os libraries through a test fixture and compares their results, error
 * texts and file contents with exact strings. Most tests write a file in a private directory, open
 * it through io.open, call methods on the handle and read the file back through a separate C++
 * stream, so bytes still held in the handle's buffer do not show. The standard output cases
 * instead fork a child per case, replace its descriptors 0 and 1 with pipes, and compare what has
 * reached the pipe after each step. Parent and child share only those pipes and the exit status.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lua/lib/lib_test_util.h"
#include "lua/lib/sys.h"

namespace lua::lib {
namespace {

class IoTest : public testing::LibTest {
 protected:
  // A directory of one test's own, removed with it: the program's shards
  // run side by side, and names shared in /tmp are another run's too.
  struct ownDir {
    // mkdtemp replaces the six X characters inside t itself, so t holds the real name when it is
    // returned. On failure the path is empty.
    std::string path = [] {
      std::string t = ::testing::TempDir() + "lua-io-XXXXXX";
      return ::mkdtemp(t.data()) ? t : std::string();
    }();
    ~ownDir() {
      std::error_code ec;
      // The empty check keeps a failed mkdtemp from becoming a removal of "", and the error_code
      // overload reports failure without throwing out of a destructor.
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } own;
  // Members are initialised in declaration order, so own must stay above dir or this would copy a
  // path that does not exist yet.
  std::string dir = own.path;
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test builds names such as
  // "/formats.txt" at the file system root.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  std::string path(const char* name) { return dir + "/" + name; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the content is in the file before the next call opens it.
  void put(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // A file that cannot be opened also yields "", so an empty result does not tell an empty file
  // from a missing one.
  std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Keeps only the first result of io.open. Tests of a failed open call text("io.open", ...)
  // instead, where the message and code are visible too.
  LValue open(const std::string& p, const char* mode) {
    LValue f = call("io.open", {s(p), s(mode)})[0];
    kept.emplace_back(L->G, f);
    return f;
  }
  // Works like Lua's f:name(...): the method is looked up on the value and the value is inserted
  // as first argument. Hence a bad first format is reported as argument #2. args is taken by
  // value, so the insertion does not touch the caller's vector.
  lua::testing::CallResult m(const char* name, const LValue& f, std::vector<LValue> args = {}) {
    args.insert(args.begin(), f);
    return lua::testing::callAs(L, name, L->getField(f, s(name)), args);
  }
};

TEST_F(IoTest, ReadFormats) {
  std::string p = path("formats.txt");
  put(p, "one\r\ntwo\n3.5 rest\nabc");
  LValue f = open(p, "r");
  EXPECT_EQ(m("read", f).text(), "one");
  // Formats are served left to right from one position: the rest of line two, then the number 3.5,
  // leaving " rest" for the five-byte read below.
  EXPECT_EQ(m("read", f, {s("*l"), s("*n")}).text(), "two,3.5");
  EXPECT_EQ(m("read", f, {n(0)}).text(), "");
  EXPECT_EQ(m("read", f, {n(5)}).text(), " rest");
  // The position is just before the newline after "rest", so *l gives an empty string. Then 2
  // gives "ab", and 5 gives the single byte left, "c": a short count is not a failure.
  EXPECT_EQ(m("read", f, {s("*l"), n(2), n(5)}).text(), ",ab,c");
  // A zero-byte read probes for the end: it gave "" while data remained and gives nil here. *a
  // still succeeds with "" at the end.
  EXPECT_EQ(m("read", f, {n(0)}).text(), "nil");
  EXPECT_EQ(m("read", f, {s("*a")}).text(), "");
  // Two formats but a single nil: reading stops at the first one that fails.
  EXPECT_EQ(m("read", f, {s("*l"), s("*l")}).text(), "nil");
  EXPECT_EQ(m("read", f, {LTrue}).text(), "");
  EXPECT_EQ(m("read", f, {s("x")}).text(), "error: test:1: bad argument #2 to read (invalid options:x)");
  EXPECT_EQ(m("read", f, {s("*")}).text(), "error: test:1: bad argument #2 to read (invalid options:*)");
  EXPECT_EQ(m("read", f, {s("")}).text(), "error: test:1: bad argument #2 to read (invalid options:)");
  EXPECT_EQ(m("write", f, {s("x")}).text(), "nil,file " + p + " is opened for only reading.,1");
  EXPECT_EQ(m("close", f).text(), "true");
  EXPECT_EQ(m("read", f).text(), "error: test:1: bad argument #1 to read (file is closed)");
  EXPECT_EQ(text("io.type", {f}), "closed file");
  EXPECT_EQ(text("io.type", {n(1)}), "nil");
  EXPECT_EQ(text("tostring", {f}), "file (closed)");
  EXPECT_EQ(text("io.open", {s(path("missing")), s("r")}),
            "nil,open " + path("missing") + ": no such file or directory,1");
  // The first 48 characters end right after "(invalid ", so the rest of the message is not pinned
  // down.
  EXPECT_EQ(text("io.open", {s(p), s("rw")}).substr(0, 48), "error: test:1: bad argument #2 to open (invalid ");
}

TEST_F(IoTest, WritesLandWhereReadingStopped) {
  std::string p = path("rplus.txt");
  put(p, "line1\nline2\n");
  LValue f = open(p, "r+");
  EXPECT_EQ(m("read", f).text(), "line1");
  // Reading line1 consumes its newline too, so writing starts at offset 6. "LINE2" and "1.5" add 8
  // bytes, giving 14; the old file had 12, so its last newline is overwritten and the file grows.
  EXPECT_EQ(m("write", f, {s("LINE2"), n(1.5)}).text(), "true");
  EXPECT_EQ(m("seek", f).text(), "14");
  m("close", f);
  EXPECT_EQ(get(p), "line1\nLINE21.5");
}

TEST_F(IoTest, OutputTruncates) {
  std::string p = path("trunc.txt");
  put(p, "0123456789");
  call("io.output", {s(p)});
  EXPECT_EQ(text("io.write", {s("abc")}), "true");
  call("io.close", {});
  EXPECT_EQ(get(p), "abc");
  // Makes standard output the default again, so that the io.close without arguments below hits the
  // standard file and is refused.
  call("io.output", {global("io.stdout")});
  EXPECT_EQ(text("io.close", {}), "nil,cannot close standard file");
  EXPECT_EQ(text("io.output", {LTrue}), "error: test:1: bad argument #1 to output (string or file expedted, but got boolean)");
}

TEST_F(IoTest, NewFilesAre0600) {
  // With no mask the mode seen is the one asked for at creation. Under a mask of 077, even a file
  // asked for with 0666 would show 0600 and the check would prove nothing.
  umask(0);
  std::string p = path("perm.txt");
  // The creation mode applies only to a file that does not exist yet.
  std::remove(p.c_str());
  m("close", open(p, "w"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // os.tmpname creates the file as well as naming it, since stat must succeed. The name does not
  // come from path(), so it is removed by hand below.
  std::string t = call("os.tmpname", {})[0].String();
  ASSERT_EQ(stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::remove(t.c_str());
  umask(022);
  LValue tf = call("io.tmpfile", {})[0];
  kept.emplace_back(L->G, tf);
  EXPECT_EQ(m("write", tf, {s("hello")}).text(), "true");
  // Writing left the position at the end; "set" without an offset goes back to 0, or the read
  // would return nothing.
  m("seek", tf, {s("set")});
  EXPECT_EQ(m("read", tf, {s("*a")}).text(), "hello");
}

TEST_F(IoTest, SetvbufKeepsBufferedOutput) {
  std::string p = path("vbuf.txt");
  LValue f = open(p, "w");
  EXPECT_EQ(m("setvbuf", f, {s("full"), n(2000000)}).text(), "true");
  m("write", f, {s("held")});
  EXPECT_EQ(get(p), "");
  // Switching buffering off must push out the bytes already held, not drop them or wait for close.
  EXPECT_EQ(m("setvbuf", f, {s("no")}).text(), "true");
  EXPECT_EQ(get(p), "held");
  m("close", f);
}

// Held bytes of a buffered writer belong where they were written: a seek
// must not carry them to the new position, a read after them must start
// past them and see them, and a write after a read lands where the reading
// stopped.
TEST_F(IoTest, BufferedWriterKeepsBytesInPlace) {
  // One method call on the open file. An argument starting with # is passed as a number and others
  // as strings, so {"set", "#1"} becomes seek("set", 1).
  struct Step {
    const char* op;  // "write", "read", "seek" or "close"
    std::vector<std::string> args;
    std::string want;
  };
  struct BufferedCase {
    const char* name;
    const char* mode;
    std::string before;
    std::vector<Step> steps;
    std::string after;
  };
  // In "read, held write, read", "012" is read, X goes to offset 3 and the next read starts at 4,
  // giving "45". In the number case 9 replaces the 0, and *n skips the blank and gives 12. Cases
  // ending with a write also check that close delivers the held bytes.
  const BufferedCase cases[] = {
      {"seek moves past held bytes", "w+", "",
       {{"write", {"abcdef"}, "true"},
        {"seek", {}, "6"},
        {"seek", {"set", "#1"}, "1"},
        {"write", {"X"}, "true"},
        {"seek", {"set"}, "0"},
        {"read", {"*a"}, "aXcdef"}},
       "aXcdef"},
      {"seek to the end counts held bytes", "w+", "", {{"write", {"abc"}, "true"}, {"seek", {"end"}, "3"}}, "abc"},
      {"read after a held write", "r+", "0123456789", {{"write", {"ab"}, "true"}, {"read", {"#2"}, "23"}},
       "ab23456789"},
      {"line read after a held write", "r+", "line1\nline2\n",
       {{"write", {"LI"}, "true"}, {"read", {"*l"}, "ne1"}, {"read", {"*l"}, "line2"}}, "LIne1\nline2\n"},
      {"number read after a held write", "r+", "0 12 34", {{"write", {"9"}, "true"}, {"read", {"*n"}, "12"}},
       "9 12 34"},
      {"read, held write, read", "r+", "0123456789",
       {{"read", {"#3"}, "012"}, {"write", {"X"}, "true"}, {"read", {"#2"}, "45"}}, "012X456789"},
      {"read, held write, close", "r+", "0123456789", {{"read", {"#2"}, "01"}, {"write", {"XY"}, "true"}},
       "01XY456789"},
      {"read to the end after a held write", "r+", "0123", {{"write", {"ab"}, "true"}, {"read", {"*a"}, "23"}},
       "ab23"},
  };
  int k = 0;
  for (const BufferedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(("vbuf" + std::to_string(k++) + ".txt").c_str());
    put(p, c.before);
    LValue f = open(p, c.mode);
    // 4096 bytes is far more than any case writes, so no write reaches the file merely because the
    // buffer filled up.
    ASSERT_EQ(m("setvbuf", f, {s("full"), n(4096)}).text(), "true");
    for (const Step& st : c.steps) {
      std::vector<LValue> args;
      for (const std::string& a : st.args) args.push_back(a[0] == '#' ? n(std::stod(a.substr(1))) : s(a));
      EXPECT_EQ(m(st.op, f, args).text(), st.want) << st.op;
    }
    EXPECT_EQ(m("close", f).text(), "true");
    EXPECT_EQ(get(p), c.after);
  }
}

TEST_F(IoTest, Processes) {
  // Without a mode the process is opened for reading. The doubled backslashes leave \n for the
  // shell's printf to turn into newlines, and the exit status 3 comes back from close.
  LValue r = call("io.popen", {s("printf 'a\\nb\\n'; exit 3")})[0];
  kept.emplace_back(L->G, r);
  EXPECT_EQ(m("read", r, {s("*a")}).text(), "a\nb\n");
  EXPECT_EQ(m("seek", r).text(), "nil,can not seek a process.");
  EXPECT_EQ(m("close", r).text(), "3");
  EXPECT_EQ(text("tostring", {r}), "process (closed)");
  // A child that reads its input to the end finishes once close shuts it.
  std::string out = path("popen-w.txt");
  LValue w = call("io.popen", {s("cat > " + out), s("w")})[0];
  kept.emplace_back(L->G, w);
  EXPECT_EQ(m("write", w, {s("to the child")}).text(), "true");
  // Close has to wait for the child: only after cat has ended is the output file sure to be
  // complete for the check below.
  EXPECT_EQ(m("close", w).text(), "0");
  EXPECT_EQ(get(out), "to the child");
}

TEST_F(IoTest, LinesClosesAtTheEnd) {
  std::string p = path("lines.txt");
  put(p, "a\nb");
  LValue it = call("io.lines", {s(p)})[0];
  kept.emplace_back(L->G, it);
  EXPECT_EQ(lua::testing::callAs(L, "it", it, {}).text(), "a");
  // The last line has no newline and is still delivered. The next call returns quietly and closes
  // the file, and only the call after that raises an error.
  EXPECT_EQ(lua::testing::callAs(L, "it", it, {}).text(), "b");
  EXPECT_EQ(lua::testing::callAs(L, "it", it, {}).text(), "");
  EXPECT_EQ(lua::testing::callAs(L, "it", it, {}).text(), "error: test:1: file is already closed");
  // Unlike io.open, which returns nil with a message, io.lines raises an error for a file it
  // cannot open.
  EXPECT_EQ(text("io.lines", {s(path("nope"))}),
            "error: test:1: bad argument #1 to lines (" + path("nope") + ": no such file or directory)");
}

TEST_F(IoTest, OsBasics) {
  // The exit status is not passed through: 5 comes back as 1, whereas close on a popen handle
  // gives the real number.
  EXPECT_EQ(text("os.execute", {s("exit 5")}), "1");
  EXPECT_EQ(text("os.execute", {s("true")}), "0");
  EXPECT_EQ(text("os.setenv", {s("JOV_LUA_TEST_VAR"), s("seen")}), "true");
  EXPECT_EQ(text("os.getenv", {s("JOV_LUA_TEST_VAR")}), "seen");
  EXPECT_EQ(std::getenv("JOV_LUA_TEST_VAR"), nullptr);  // the process environment is left alone
  // A variable set through os.setenv must reach child processes even though getenv in this process
  // does not see it.
  LValue r = call("io.popen", {s("printf %s \"$JOV_LUA_TEST_VAR\"")})[0];
  kept.emplace_back(L->G, r);
  EXPECT_EQ(m("read", r, {s("*a")}).text(), "seen");
  m("close", r);
  // An empty value acts as removal: os.getenv then gives nil, not "".
  EXPECT_EQ(text("os.setenv", {s("JOV_LUA_TEST_VAR"), s("")}), "true");
  EXPECT_EQ(text("os.getenv", {s("JOV_LUA_TEST_VAR")}), "nil");
  EXPECT_EQ(text("os.setlocale", {s("C")}), "false");
  EXPECT_EQ(text("os.difftime", {n(10), n(4)}), "6");
  // The leading ! selects UTC, so 7 * 3600 is 07 hours in any time zone. %% becomes a plain
  // percent sign, while %q and the percent before the bar are not known formats and stay as
  // written.
  EXPECT_EQ(text("os.date", {s("!%H|%%Y|100%|%q|%I%p"), n(7 * 3600)}), "07|%Y|100%|%q|07AM");
  EXPECT_EQ(text("os.date", {s("!%I %p|%c|%x|%F %w %a %b"), n(12 * 3600)}), "12 PM|01 Jan 70 12:00 UTC|12/00/00|1970-01-01 4 Thu Jan");
  auto date = call("os.date", {s("!*t"), n(0)});
  LTable* t = date[0].AsTable();
  // 1 January 1970 was a Thursday. The table counts Sunday as 1 and gives 5, while %w above counts
  // Sunday as 0 and gives 4.
  EXPECT_EQ(t->RawGetString(L->NewString("wday")).String(), "5");
  EXPECT_EQ(t->RawGetString(L->NewString("yday")).String(), "1");
  EXPECT_EQ(t->RawGetString(L->NewString("isdst")).String(), "false");
  double c1 = call("os.clock", {})[0].AsNumberRaw();
  // Only "not smaller" is checked, because two calls close together may return the same value.
  EXPECT_GE(call("os.clock", {})[0].AsNumberRaw(), c1);
  // A month of 13 carries into the next year; hour defaults to 12.
  LTable* d = table();
  d->RawSetString(L->NewString("year"), n(2023));
  d->RawSetString(L->NewString("month"), n(13));
  // The day is a string here and a number in the second table, so equal times also show that
  // numeric strings are converted.
  d->RawSetString(L->NewString("day"), s("7"));
  double a = call("os.time", {LValue(d)})[0].AsNumberRaw();
  LTable* e = table();
  e->RawSetString(L->NewString("year"), n(2024));
  e->RawSetString(L->NewString("month"), n(1));
  e->RawSetString(L->NewString("day"), n(7));
  e->RawSetString(L->NewString("hour"), n(12));
  EXPECT_EQ(a, call("os.time", {LValue(e)})[0].AsNumberRaw());
  d->RawSetString(L->NewString("sec"), n(NAN));
  EXPECT_EQ(text("os.time", {LValue(d)}), "error: test:1: field 'sec' is not an integer");
}

// The stand-alone runner's standard output: print and io.stdout share one
// stream, buffered as C stdio buffers a pipe. Each case runs in a child
// whose standard output is a pipe it reads back after every step.
struct StdoutStep {
  const char* op;  // write, print, fwrite, flush, fflush, read, vbuf, exit
  std::string arg;
  // Cumulative, not per step: after "1" was seen, printing 2 makes it "12\n".
  std::string seen;  // everything the pipe has received after the step
  int size = 0;      // vbuf's size (0: its default)
};
struct StdoutStreamCase {
  const char* name;
  std::vector<StdoutStep> steps;
  // Exit status expected from the child. It must stay below 100, since higher values report a
  // failed step.
  int status = 0;
  std::string afterExit;  // what arrives once the child is gone
};

class IoStdoutStreamTest : public IoTest {
 protected:
  // Performs one step by its op name. Results are ignored because the check is what arrives in the
  // pipe; an unknown op does nothing.
  void step(const StdoutStep& st) {
    LValue out = global("io.stdout");
    std::string op = st.op;
    if (op == "write") call("io.write", {s(st.arg)});
    if (op == "print") call("print", {s(st.arg)});
    if (op == "fwrite") m("write", out, {s(st.arg)});
    if (op == "flush") call("io.flush", {});
    if (op == "fflush") m("flush", out);
    if (op == "read") call("io.read", {});
    if (op == "vbuf") m("setvbuf", out, st.size > 0 ? std::vector<LValue>{s(st.arg), n(st.size)} : std::vector<LValue>{s(st.arg)});
    if (op == "exit") call("os.exit", {n(std::stoi(st.arg))});
  }
  // In the child: runs the steps; the exit status names the failed one.
  [[noreturn]] void child(const StdoutStreamCase& c, int outRead, int outWrite, int inRead) {
    ::dup2(outWrite, 1);
    ::dup2(inRead, 0);
    ::fcntl(outRead, F_SETFL, O_NONBLOCK);
    // Called after the dup2 calls, so descriptor 1 is already the pipe when buffering is set up.
    sys::BufferStdoutLikeStdio();
    std::string seen;
    for (size_t i = 0; i < c.steps.size(); i++) {
      step(c.steps[i]);
      char buf[256];
      ssize_t k;
      while ((k = ::read(outRead, buf, sizeof buf)) > 0) seen.append(buf, static_cast<size_t>(k));
      // A mismatch at index 2 ends the child with status 102, and stderr shows both strings. _exit
      // skips the exit handlers and stdio flushing that the child inherited from the test program.
      if (seen != c.steps[i].seen) {
        std::fprintf(stderr, "%s, step %zu (%s): saw \"%s\", want \"%s\"\n", c.name, i, c.steps[i].op, seen.c_str(),
                     c.steps[i].seen.c_str());
        ::_exit(100 + static_cast<int>(i));
      }
    }
    ::_exit(0);
  }
};

TEST_F(IoStdoutStreamTest, RunnerBuffersLikeStdio) {
  // With size 4, "abc" is held; print adds "d" and a newline, so "abcd" goes out and the newline
  // stays until "efgh" follows it. In the last case os.exit ends the child inside the step, so its
  // seen text is not compared and the output is checked through afterExit.
  const StdoutStreamCase cases[] = {
      {"held until io.flush, in order",
       {{"write", "a", ""}, {"print", "b", ""}, {"fwrite", "c", ""}, {"flush", "", "ab\nc"}}},
      {"file:flush", {{"write", "x", ""}, {"fflush", "", "x"}}},
      {"a read from stdin flushes first", {{"write", "prompt> ", ""}, {"read", "", "prompt> "}}},
      {"setvbuf no writes at once, print too", {{"vbuf", "no", ""}, {"write", "a", "a"}, {"print", "b", "ab\n"}}},
      {"setvbuf flushes what is held", {{"write", "1", ""}, {"vbuf", "no", "1"}, {"print", "2", "12\n"}}},
      {"setvbuf full with a size",
       {{"vbuf", "full", "", 4}, {"write", "abc", ""}, {"print", "d", "abcd"}, {"write", "efgh", "abcd\nefgh"}}},
      {"os.exit flushes", {{"write", "a", ""}, {"print", "b", ""}, {"exit", "3", ""}}, 3, "ab\n"},
  };
  for (const StdoutStreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2], in[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(in), 0);
    // The line is in the pipe and the write end is closed before the fork, so io.read in the child
    // finds input and cannot hang.
    ASSERT_EQ(::write(in[1], "line\n", 5), 5);
    ::close(in[1]);
    // A new child per case starts from a copy of the parent's state, so a buffering mode set in
    // one case does not carry over to the next.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // child() does not return. If it did, the copy would go on as a second test runner, and its
    // fixture would delete the directory the parent still uses.
    if (pid == 0) child(c, out[0], out[1], in[0]);
    ::close(out[1]);
    ::close(in[0]);
    int st = 0;
    // Waiting before reading works because the output is a few bytes and fits in the pipe. With
    // the child gone and the parent's write end closed, the loop below ends at end of file, even
    // though the non-blocking flag is shared with the child.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    std::string after;
    char buf[256];
    ssize_t k;
    while ((k = ::read(out[0], buf, sizeof buf)) > 0) after.append(buf, static_cast<size_t>(k));
    ::close(out[0]);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal must fail
    // here first.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_EQ(after, c.afterExit);
  }
}

}  // namespace
}  // namespace lua::lib
