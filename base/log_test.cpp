/*
 * Checks which values a Logger accepts and the exact text it writes for them. The first part runs
 * at compile time: concepts ask whether a call would compile, and static_asserts fix the answer.
 * The tests after it mostly log through a Fixture into a MemorySink and compare whole lines, so a
 * change in quoting, field order or number format shows up as a difference. A fixed clock, with
 * timestamps off unless a test asks for them, keeps those lines the same on each run. The last two
 * tests cover writers on several threads and a sink on a real pipe.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding/uuid.h"

namespace {

// A secret as later code declares them: it has a text form, but that form
// must never reach a log.
struct Token {
  std::string value;
  std::string String() const { return value; }
};

// Has the same String() as Token but no NeverLog mark, so the pair shows that the mark, not the
// shape, causes the rejection.
struct Named {
  std::string String() const { return "named-value"; }
};

}  // namespace

// A specialization has to be declared before anything uses NeverLog<Token>, and in a namespace
// that encloses base, so it stands here, ahead of the checks.
template <>
struct base::NeverLog<Token> : std::true_type {};

namespace base {
namespace {

// Passing a secret is a compile error, not a runtime check. The checks sit
// in concepts because only there does an invalid expression mean "false".
template <class T>
concept FieldOf = requires(T v) { Field{"k", v}; };
template <class T>
concept InfoWith = requires(const Logger& l, T v) { l.Info("m", {"k", v}); };
template <class T>
concept WithOf = requires(const Logger& l, T v) { l.With({"k", v}); };

static_assert(!FieldOf<Token>);
static_assert(!InfoWith<Token>);
static_assert(!WithOf<Token>);
// Here v is a const lvalue, so the mark must also hold when a secret is passed by const reference.
static_assert(!InfoWith<const Token&>);
// Closes the direct route too: a LogValue cannot be built from a Token without going through a
// Field.
static_assert(!std::constructible_from<LogValue, Token>);
// The same shape of value without the mark is fine.
static_assert(FieldOf<Named>);
static_assert(InfoWith<Named>);
static_assert(InfoWith<int> && InfoWith<std::string> && InfoWith<const char*> && InfoWith<std::chrono::seconds>);
static_assert(InfoWith<Error> && InfoWith<Time> && InfoWith<double> && InfoWith<bool>);
// Types with no text form are not loggable either.
static_assert(!FieldOf<std::vector<int>>);

// The nanoseconds and the +02:00 offset are there to show how much each time format keeps: whole
// seconds, milliseconds or all nine digits.
Time FixedTime() { return DateOf(2024, 5, 1, 10, 20, 30, 123'456'789, 2 * 3600); }

// Loggers made from one Fixture share its sink, so Lines() holds their output together in the
// order of the calls.
struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger Make(LogFormat format, Level level = Level::kDebug, bool timestamps = false) {
    return Logger(LoggerOptions{.sink = sink, .format = format, .level = level, .timestamps = timestamps,
                                .now = FixedTime});
  }
};

TEST(Log, TextLines) {
  Fixture fx;
  Logger log = fx.Make(LogFormat::kText);
  log.Info("server started", {"pid", 42}, {"path", "/tmp/a b"}, {"ok", true}, {"wait", std::chrono::milliseconds(1500)});
  // Text values are quoted when they are empty or contain a space, a quote, a newline or an equals
  // sign; otherwise they stay bare, as 0.25 does.
  log.Warn("bad input", {"text", "say \"hi\"\n"}, {"empty", ""}, {"eq", "a=b"}, {"ratio", 0.25});
  log.Error("failed", Err(Errorf("opening {}: {}", "x", New("no such file"))));
  // The largest uint64_t would print as -1 if it passed through a signed 64-bit integer on the
  // way.
  log.Debug("tiny", {"n", uint64_t{18446744073709551615u}}, {"neg", int64_t{-5}}, {"nothing", nullptr});
  // A newline in the message makes the message itself quoted, which keeps the record on one line.
  // The printable é stays as it is, while the control character U+0085 is escaped.
  log.Info("multi\nline", {"uni", "héllo"}, {"c1", "\u0085"});
  EXPECT_EQ(fx.sink->Lines(), (std::vector<std::string>{
                                  R"(INFO server started pid=42 path="/tmp/a b" ok=true wait=1.5s)",
                                  R"(WARN bad input text="say \"hi\"\n" empty="" eq="a=b" ratio=0.25)",
                                  R"(ERROR failed err="opening x: no such file")",
                                  R"(DEBUG tiny n=18446744073709551615 neg=-5 nothing=<nil>)",
                                  R"(INFO "multi\nline" uni=héllo c1="\u0085")",
                              }));
}

TEST(Log, JSONLines) {
  Fixture fx;
  Logger log = fx.Make(LogFormat::kJSON);
  // JSON gives a duration as a whole number of nanoseconds, so 2 microseconds become 2000, where
  // text would use a unit.
  log.Info("created", {"id", "a\"b\\c"}, {"n", -3}, {"ok", false}, {"wait", std::chrono::microseconds(2)},
           {"at", Unix(0, 500'000'000)});
  // JSON has no number for NaN, so it becomes a string. The invalid byte 0xff turns into the
  // escaped replacement character, while 0x7f, which JSON allows in strings, passes through
  // unchanged.
  log.Error("oops", Err(New("bad\tthing")), {"nan", std::nan("")}, {"ctrl", "\x01\x7f"}, {"bad", "\xff"},
            {"sep", "\u2028"}, {"nil", nullptr});
  EXPECT_EQ(fx.sink->Lines(),
            (std::vector<std::string>{
                R"({"level":"INFO","msg":"created","id":"a\"b\\c","n":-3,"ok":false,"wait":2000,"at":"1970-01-01T00:00:00.5Z"})",
                "{\"level\":\"ERROR\",\"msg\":\"oops\",\"err\":\"bad\\tthing\",\"nan\":\"NaN\",\"ctrl\":\"\\u0001\x7f\","
                "\"bad\":\"\\ufffd\",\"sep\":\"\\u2028\",\"nil\":null}",
            }));
}

TEST(Log, TimestampsInBothFormats) {
  Fixture fx;
  fx.Make(LogFormat::kText, Level::kInfo, true).Info("t");
  fx.Make(LogFormat::kJSON, Level::kInfo, true).Info("t");
  // Format, level and timestamps are left at their defaults here, which the expected line shows to
  // be text, a level that admits Info, and timestamps on.
  Logger(LoggerOptions{.sink = fx.sink, .text_time_short = false, .now = FixedTime}).Info("t");
  EXPECT_EQ(fx.sink->Lines(), (std::vector<std::string>{
                                  "2024/05/01 10:20:30 INFO t",
                                  R"({"time":"2024-05-01T10:20:30.123456789+02:00","level":"INFO","msg":"t"})",
                                  "2024-05-01T10:20:30.123+02:00 INFO t",
                              }));
}

TEST(Log, WithCarriesFieldsAndStringMembers) {
  Fixture fx;
  Logger base_log = fx.Make(LogFormat::kText);
  Logger server = base_log.With({"component", "server"});
  Logger session = server.With({{"session_id", Named{}}, {"n", 1}});
  // The most derived logger writes first and its ancestors after it, so a With that changed its
  // parent would show up as extra fields on the later lines.
  session.Info("hello", {"k", "v"});
  server.Info("plain");
  base_log.Info("bare");
  const Uuid id = NewV4();
  base_log.Info("id", {"uuid", id});
  Fixture jfx;
  jfx.Make(LogFormat::kJSON).With({"component", "server"}).Warn("w", {"k", 1});
  EXPECT_EQ(fx.sink->Lines(), (std::vector<std::string>{
                                  "INFO hello component=server session_id=named-value n=1 k=v",
                                  "INFO plain component=server",
                                  "INFO bare",
                                  "INFO id uuid=" + id.String(),
                              }));
  // Text() returns the raw output, so the newline that ends the record is part of the comparison.
  EXPECT_EQ(jfx.sink->Text(), "{\"level\":\"WARN\",\"msg\":\"w\",\"component\":\"server\",\"k\":1}\n");
}

TEST(Log, LevelFilter) {
  Fixture fx;
  Logger log = fx.Make(LogFormat::kText, Level::kWarn);
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kWarn));
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  // Level 6 lies two above kWarn and below kError, so it passes the filter and is named by its
  // distance from kWarn.
  log.Log(static_cast<Level>(6), "between");
  EXPECT_EQ(fx.sink->Lines(), (std::vector<std::string>{"WARN w", "ERROR e", "WARN+2 between"}));
  // The default logger drops everything and is safe to use.
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("dropped", {"k", 1});
  none.With({"component", "x"}).Error("dropped");
}

TEST(Log, LevelNamesAndParsing) {
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kError), "ERROR");
  // A level without a name is written as an offset from the nearest named level below it, as 12 is
  // 8+4. Below kDebug there is none, so -6 counts down from kDebug at -4.
  EXPECT_EQ(LevelName(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(LevelName(static_cast<Level>(12)), "ERROR+4");
  EXPECT_EQ(*ParseLevel("debug"), Level::kDebug);
  EXPECT_EQ(*ParseLevel("INFO"), Level::kInfo);
  EXPECT_EQ(*ParseLevel("Warn"), Level::kWarn);
  EXPECT_EQ(*ParseLevel("error"), Level::kError);
  auto bad = ParseLevel("Verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(invalid log level "Verbose" (want debug, info, warn, or error))");
  // A megabyte of input must not produce a megabyte of error text: the message quotes the first 60
  // characters and marks the cut with dots.
  auto long_level = ParseLevel(std::string(1 << 20, 'v'));
  ASSERT_FALSE(long_level.has_value());
  EXPECT_EQ(long_level.error().message(),
            R"(invalid log level ")" + std::string(60, 'v') + R"("... (want debug, info, warn, or error))");
}

TEST(Log, ConcurrentWritersKeepLinesWhole) {
  Fixture fx;
  Logger log = fx.Make(LogFormat::kJSON).With({"component", "test"});
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; log can be a reference because
    // the threads are joined before it goes out of scope.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Info("line", {"thread", t}, {"i", i}, {"pad", std::string(50, 'x')});
    });
  }
  // Joining first means all writes are finished before the lines are read. It also has to happen
  // before the vector is destroyed, since destroying a joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  const auto lines = fx.sink->Lines();
  // 4 threads times 500 lines gives 2000; a lost or split line would change the count, and the
  // loop below looks for lines run into each other or cut short.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& l : lines) {
    ASSERT_EQ(l.front(), '{');
    ASSERT_EQ(l.back(), '}');
    ASSERT_NE(l.find("\"component\":\"test\""), std::string::npos);
  }
}

TEST(Log, FdSinkWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger log(LoggerOptions{.sink = FdSink(fds[1]), .timestamps = false});
  log.Info("to pipe", {"k", "v"});
  // With the write end closed, read returns 0 if nothing was written, so a silent sink fails the
  // check below instead of blocking the test.
  close(fds[1]);
  char buf[128];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "INFO to pipe k=v\n");
}

}  // namespace
}  // namespace base
