/*
 * Drives the assertion library the way a program does: declare, point an environment variable at a
 * file in a temporary directory, call Start, evaluate, then read back the lines written. The
 * environment, the library's state and the recorder belong to the whole process, so the fixture
 * resets them around each test and the tests declare their own markers after that reset. One
 * marker declared at namespace scope is expected to outlast a reset, and the last test, which runs
 * without the fixture, looks for its line.
 */
#include "internal/antithesis/antithesis.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace internal::antithesis {
namespace {

namespace fs = std::filesystem;

// Declared the way packages declare theirs.
const Marker kDeclaredAtNamespaceScope = Reachable("test: a marker declared at namespace scope");
const int kDeclaredLine = __LINE__ - 1;

// The filter matches anywhere in a line, not just at its start, because the message sits inside a
// JSON object. An empty filter keeps every line, and a file that can't be opened gives an empty
// list.
std::vector<std::string> ReadLines(const std::string& path, std::string_view prefix = "") {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (prefix.empty() || line.find(prefix) != std::string::npos) out.push_back(line);
  }
  return out;
}

class AntithesisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string rather than a constant.
    std::string tmpl = (fs::temp_directory_path() / "antithesis-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::unsetenv("ANTITHESIS_OUTPUT_DIR");
    ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
    detail::ResetForTest();
  }
  void TearDown() override {
    detail::ResetForTest();
    // A test may have registered a Recording that lives on its own stack, which is gone by now;
    // clearing the pointer keeps later tests from writing through it.
    detail::SetRecording(nullptr);
    ::unsetenv("ANTITHESIS_OUTPUT_DIR");
    ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
    fs::remove_all(dir_);
  }
  // Fixed names keep the expected output independent of where this test's own lines move; only the
  // line number varies between declarations.
  static location At(int line) { return location{"internal/fixture", "init", "internal/fixture/fixture.cpp", line, 0}; }

  std::string dir_;
};

TEST_F(AntithesisTest, OffByDefault) {
  const Marker m(detail::declare(kind::kReachable, "test: off", At(1)));
  const Condition c(detail::declare(kind::kAlways, "test: off condition", At(2)));
  auto started = Start();
  // Start answers in two layers: an error, or a bool saying whether output is on. With neither
  // variable set it must give false, not an error.
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_EQ(OutputPath(), "");
  bool called = false;
  m.Hit([&] {
    called = true;
    return DetailMap{};
  });
  c.Check(false, [&] {
    called = true;
    return DetailMap{};
  });
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(AntithesisTest, OutputPath) {
  ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", "/x/local.jsonl", 1);
  // The local variable is used as the file path unchanged. Once the directory variable is set too,
  // it wins, and Start below opens only that path, so /x need not exist.
  EXPECT_EQ(OutputPath(), "/x/local.jsonl");
  ::setenv("ANTITHESIS_OUTPUT_DIR", dir_.c_str(), 1);
  EXPECT_EQ(OutputPath(), dir_ + "/sdk.jsonl");
  auto started = Start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(*started);
  EXPECT_TRUE(fs::exists(dir_ + "/sdk.jsonl"));
  // The mask keeps just the permission bits, so the mode must be exactly 0600.
  EXPECT_EQ(fs::status(dir_ + "/sdk.jsonl").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The lines of one run, compared with the saved fixture.
TEST_F(AntithesisTest, OutputMatchesFixture) {
  const std::string out = dir_ + "/out.jsonl";
  std::ofstream(out) << "{\"earlier\":true}\n";
  ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out.c_str(), 1);
  const Marker reach(detail::declare(kind::kReachable, "fixture: a point is reached", At(10)));
  const Marker never(detail::declare(kind::kUnreachable, "fixture: a point is never reached", At(11)));
  const Condition always(detail::declare(kind::kAlways, "fixture: a claim always holds", At(12)));
  SometimesAll("fixture: boolean guidance");
  auto numeric = newNumeric<int64_t>(kind::kSometimes, comparison::kGreaterThan, "maximize", "fixture: numeric");
  // Stepped and checked before Start, so the run also covers evaluations made while no output is
  // open.
  numeric.Step(-3);
  numeric.Check(4);
  auto started = Start();
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(*started);
  // A second Start must report that output is on. Any extra line it wrote for these declarations
  // would break the comparison below.
  auto again = Start();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  const Condition later(detail::declare(kind::kSometimes, "fixture: declared after the start", At(13)));

  reach.Hit([] { return DetailMap{{"count", int64_t{2}}, {"name", std::string("a \"b\"")}, {"ok", true}}; });
  // The same marker was hit just above, so its details must not be built again; running the
  // callback is itself the failure.
  reach.Hit([] {
    ADD_FAILURE() << "details of an outcome already written";
    return DetailMap{};
  });
  never.Hit();
  always.Check(true);
  // JSON has no NaN, so this detail covers a value that can't be written as a plain number.
  always.Check(false, [] { return DetailMap{{"bad", std::nan("")}}; });
  always.Check(false);
  always.Check(true);
  later.Check(true, [] { return DetailMap{}; });

  const auto lines = ReadLines(out, "fixture: ");
  // The fixture is read unfiltered and compared in order, so it must hold nothing but the expected
  // lines. The line seeded at the top lacks the filter text and stays out of the comparison.
  const auto want = ReadLines(std::string(JOV_TEST_SOURCE_DIR) + "/testdata/fixture.jsonl");
  EXPECT_EQ(lines, want);
  EXPECT_EQ(ReadLines(out).front(), "{\"earlier\":true}") << "the existing file is appended to";
}

TEST_F(AntithesisTest, RefusesLinksAndWhatIsNotAFile) {
  const std::string real = dir_ + "/real.jsonl";
  std::ofstream(real) << "";
  const std::string link = dir_ + "/link.jsonl";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool reader;  // a reader holds the FIFO open
    std::string want;
  };
  const Case cases[] = {
      {link, false, "opening Antithesis assertion output: " + link + " is a symbolic link"},
      {fifo, true, "opening Antithesis assertion output: " + fifo + " is not a regular file"},
      {fifo, false, "opening Antithesis assertion output: "},
      {dir_, false, "opening Antithesis assertion output: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    detail::ResetForTest();
    ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", c.path.c_str(), 1);
    // O_NONBLOCK lets a read-only open of a FIFO return without waiting for a writer; without it
    // the test would hang here.
    int r = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    auto started = Start();
    if (r >= 0) ::close(r);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(c.want)) << started.error().message();
    auto again = Start();
    ASSERT_TRUE(again) << "a failed start is not retried";
    EXPECT_FALSE(*again);
  }
  // Nothing may have reached the link's target, which was created empty.
  EXPECT_EQ(fs::file_size(real), 0u);
}

TEST_F(AntithesisTest, OneLinePerOutcomeUnderConcurrency) {
  const std::string out = dir_ + "/out.jsonl";
  ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out.c_str(), 1);
  const Condition c(detail::declare(kind::kAlways, "concurrent: checked from many threads", At(20)));
  ASSERT_TRUE(Start().value_or(false));
  std::vector<std::thread> threads;
  std::atomic<int> details_calls{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The parity makes every thread alternate outcomes, and neighbouring threads start on
        // opposite ones: t=0 begins with true, t=1 with false. Both outcomes are thus raced for,
        // yet 16000 checks may build details only twice.
        c.Check((i + t) % 2 == 0, [&] {
          details_calls++;
          return DetailMap{{"i", int64_t{i}}};
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = ReadLines(out, "concurrent: ");
  ASSERT_EQ(lines.size(), 3u);  // the declaration and one line per outcome
  EXPECT_NE(lines[1].find("\"hit\":true"), std::string::npos);
  EXPECT_NE(lines[1].find("\"condition\":") , std::string::npos);
  // Either outcome may win the race to be written first, so the two sides must differ: exactly one
  // of the two lines carries a true condition.
  EXPECT_NE(lines[1].find("\"condition\":true") == std::string::npos, lines[2].find("\"condition\":true") == std::string::npos);
  EXPECT_EQ(details_calls.load(), 2);
}

TEST_F(AntithesisTest, RecordingTakesEvaluations) {
  const std::string out = dir_ + "/out.jsonl";
  ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out.c_str(), 1);
  const Marker m(detail::declare(kind::kReachable, "recorded: a marker", At(30)));
  Recording rec;
  // With a recorder set, the hit lands in rec and the file gets the declaration alone, even though
  // output is on.
  detail::SetRecording(&rec);
  ASSERT_TRUE(Start().value_or(false));
  m.Hit([] { return DetailMap{{"k", std::string("v")}}; });
  ASSERT_EQ(rec.list.size(), 1u);
  EXPECT_EQ(rec.list[0].Message, "recorded: a marker");
  EXPECT_TRUE(rec.list[0].Condition);
  EXPECT_EQ(rec.list[0].Details, (DetailMap{{"k", std::string("v")}}));
  EXPECT_EQ(ReadLines(out, "recorded: ").size(), 1u) << "the declaration only";
}

TEST(CallerLocationTest, NamesThePackageAndLine) {
  const std::string out = (fs::temp_directory_path() / "antithesis-loc.jsonl").string();
  // Output is appended to an existing file, so a leftover from an earlier run would give more than
  // the one line expected below.
  fs::remove(out);
  detail::ResetForTest();
  ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out.c_str(), 1);
  ASSERT_TRUE(Start().value_or(false));
  const auto lines = ReadLines(out, "test: a marker declared at namespace scope");
  ASSERT_EQ(lines.size(), 1u);
  // kDeclaredLine is computed as the line just above its own, so nothing may be inserted between
  // the marker's declaration and that constant.
  const std::string want = "\"location\":{\"class\":\"internal/antithesis\",\"function\":\"init\",\"file\":"
                           "\"internal/antithesis/antithesis_test.cpp\",\"begin_line\":" +
                           std::to_string(kDeclaredLine) + ",\"begin_column\":0}";
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
  location in_fn = callerLocation(std::source_location::current());
  EXPECT_EQ(in_fn.Class, "internal/antithesis");
  // The text of a function name in source_location is up to the compiler, so only the test's name
  // is looked for inside it.
  EXPECT_NE(in_fn.Function.find("NamesThePackageAndLine"), std::string::npos) << in_fn.Function;
  detail::ResetForTest();
  ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
  fs::remove(out);
  (void)kDeclaredAtNamespaceScope;
}

}  // namespace
}  // namespace internal::antithesis
