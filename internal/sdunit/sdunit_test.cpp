/*
 * Sets out the diagnosis expected of Check and its helpers without running systemctl or
 * journalctl. A fakeRunner answers by program name with text built by Props and Entry, and it
 * counts its runs, so a test can also demand that no program was started. The state cases go
 * through Check to the finished hint, while the last test calls the parsing helpers directly.
 */
#include "internal/sdunit/sdunit.h"

#include <gtest/gtest.h>

#include "base/text/format.h"

#include <atomic>
#include <map>
#include <thread>

namespace internal::sdunit {
namespace {

constexpr std::string_view kSock = "/run/user/1000/jov/server.sock";

// The restart count is text so that rows can pass malformed ones such as x. The default
// invocation, cur, matches the newer entries in the journal of the state cases.
std::string Props(std::string_view active, std::string_view sub, std::string_view result, std::string_view restarts,
                  std::string_view invocation = "cur") {
  return fmt::format("LoadState=loaded\nActiveState={}\nSubState={}\nResult={}\nNRestarts={}\nInvocationID={}\n",
                     active, sub, result, restarts, invocation);
}

std::string Entry(std::string_view invocation, std::string_view message) {
  // Doubled braces are literal ones to fmt, and the message placeholder has no quotes of its own
  // because Quote supplies them.
  return fmt::format(R"({{"_SYSTEMD_INVOCATION_ID":"{}","MESSAGE":{}}})", invocation, base::Quote(message)) + "\n";
}

// A runner answering from a table by program name and counting its runs.
struct fakeRunner {
  std::map<std::string, base::Result<std::string>> answers;
  // Shared, so that copies of the runner and the test see one counter; atomic, so that a run on
  // another thread is counted correctly.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  Runner runner() const {
    // The answers are copied when runner() is called, so they must be filled in before that; later
    // changes do not reach the runner.
    return [answers = answers, runs = runs](const base::Context&, const std::string& program,
                                            const std::vector<std::string>&) -> base::Result<std::string> {
      ++*runs;
      auto it = answers.find(program);
      if (it == answers.end()) return base::Unexpected(base::New("not found"));
      return it->second;
    };
  }
};

TEST(UnitCheck, OnlyThePersonalUnitSocketIsExamined) {
  fakeRunner fake;
  fake.answers["systemctl"] = Props("failed", "failed", "exit-code", "0");
  fake.answers["journalctl"] = std::string();
  struct sockCase {
    std::string os, path;
    bool examined;
  };
  // With UID 1000 only that user's socket counts. The second row spells the same path with a
  // double slash and a dot, and must still match.
  for (const auto& c : std::vector<sockCase>{{"linux", std::string(kSock), true},
                                             {"linux", "/run/user/1000//jov/./server.sock", true},
                                             {"windows", std::string(kSock), false},
                                             {"linux", "", false},
                                             {"linux", "/run/user/1001/jov/server.sock", false},
                                             {"linux", "/tmp/jov/server.sock", false}}) {
    *fake.runs = 0;
    Checker checker{c.os, 1000, fake.runner(), {}};
    EXPECT_EQ(checker.Check(base::Background(), c.path).has_value(), c.examined) << c.os << " " << c.path;
    // No diagnosis is not enough for the other sockets: no program may have been run for them
    // either.
    EXPECT_EQ(*fake.runs > 0, c.examined) << c.path;
  }
}

TEST(UnitCheck, StatesAndHints) {
  // Two starts with different errors, so the hint shows which start was chosen. Each error is
  // followed by an ordinary line, so taking the last line of a start would not find it.
  const std::string journal = Entry("old", "Error: constructing Jov server: bind: address in use") +
                              Entry("old", "listening") + Entry("cur", "Error: config: bad value") +
                              Entry("cur", "starting");
  struct stateCase {
    std::string name, props;
    std::optional<std::string> hint;
  };
  // In auto-restart the current start has already failed, so its config error is expected. In the
  // start state it is still running, so the bind error of the old one is expected, and without an
  // invocation ID the two cannot be told apart and no error is quoted.
  const std::vector<stateCase> cases = {
      {"not installed", "LoadState=not-found\nActiveState=failed\n", std::nullopt},
      {"running", Props("active", "running", "success", "0"), std::nullopt},
      {"restarting", Props("activating", "auto-restart", "exit-code", "3"),
       "jov.service keeps failing to start (3 restarts). Its last error was:\n  config: bad value\nSee: journalctl "
       "--user -u jov.service"},
      {"starting again skips the running start", Props("activating", "start", "exit-code", "1"),
       "jov.service keeps failing to start (1 restart). Its last error was:\n  bind: address in use\nSee: journalctl "
       "--user -u jov.service"},
      {"starting without an invocation ID", Props("activating", "start", "exit-code", "1", ""),
       "jov.service keeps failing to start (1 restart).\nSee: journalctl --user -u jov.service"},
      {"failed", Props("failed", "failed", "exit-code", "x"),
       "jov.service has failed (exit-code). Its last error was:\n  config: bad value\nSee: journalctl --user -u "
       "jov.service"},
      {"failed with success", Props("failed", "failed", "success", "-2"),
       "jov.service has failed. Its last error was:\n  config: bad value\nSee: journalctl --user -u jov.service"},
  };
  for (const auto& c : cases) {
    fakeRunner fake;
    fake.answers["systemctl"] = c.props;
    fake.answers["journalctl"] = journal;
    Checker checker{"linux", 1000, fake.runner(), {}};
    auto f = checker.Check(base::Background(), kSock);
    SCOPED_TRACE(c.name);
    // Stops the test on a mismatch, because the next line dereferences c.hint whenever there is a
    // failure.
    ASSERT_EQ(f.has_value(), c.hint.has_value());
    if (f) { EXPECT_EQ(f->Hint(), *c.hint); }
  }
}

TEST(UnitCheck, JournalFailureAndSlowPrograms) {
  fakeRunner fake;
  fake.answers["systemctl"] = Props("failed", "failed", "exit-code", "0");
  // The table has no journalctl entry, so that run gives an error. The failure must still be
  // reported, only without a last error.
  Checker checker{"linux", 1000, fake.runner(), {}};
  auto f = checker.Check(base::Background(), kSock);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->LastError, "");

  // The runner ignores its context and sleeps 300 ms against a limit of 50 ms. Returning within
  // 280 ms is possible only if Check does not wait for the runner to finish.
  Checker slow{"linux", 1000,
               [](const base::Context&, const std::string&, const std::vector<std::string>&) -> base::Result<std::string> {
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
                 return Props("failed", "failed", "exit-code", "0");
               },
               std::chrono::milliseconds(50)};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.Check(base::Background(), kSock));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280)) << "the limit ends the wait";
}

TEST(UnitCheck, ParsingPieces) {
  auto props = parseProperties("A=1\nno equals\nB =  x y \nA=2\n=empty key\n");
  // Five lines give four pairs: the one without an equals sign is dropped, while the repeated A
  // and the empty key are kept. Values are trimmed, but the key B keeps its trailing space.
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[1], (std::pair<std::string, std::string>{"B ", "x y"}));
  // A unit that is activating with no restarts is on its first start, which is not a failure.
  EXPECT_EQ(failureFromProperties({{"LoadState", "loaded"}, {"ActiveState", "activating"}, {"NRestarts", "0"}}),
            std::nullopt);

  EXPECT_EQ(lastError(R"({"USER_INVOCATION_ID":"u","MESSAGE":[69,114,114,111,114,58,32,104,105]})", "", false), "hi");
  // A message may be an array of byte values; 300 does not fit in a byte, so this one yields
  // nothing.
  EXPECT_EQ(lastError(R"({"USER_INVOCATION_ID":"u","MESSAGE":[69,114,114,111,114,58,32,300]})", "", false), "");
  EXPECT_EQ(lastError("not json\n" + Entry("a", "Error: one") + Entry("b", "other"), "", false), "")
      << "the newest invocation has no error line";
  // The raw literal leaves the escapes to the JSON parser. Control characters vanish without a
  // space in their place, which joins one and tab.
  EXPECT_EQ(lastError(R"({"_SYSTEMD_INVOCATION_ID":"a","MESSAGE":"Error: one\ttab\u0001 end  "})", "", false),
            "onetab end");

  const std::string ascii(400, 'a');
  const std::string cut = truncate(ascii, 300);
  // The limit counts bytes, and the ellipsis takes three in UTF-8: 297 + 3 = 300.
  EXPECT_EQ(cut, std::string(297, 'a') + "\u2026");
  // A cut at 297 bytes would keep one space after the 296 letters; it is dropped before the
  // ellipsis.
  EXPECT_EQ(truncate(std::string(296, 'a') + "   " + std::string(50, 'b'), 300), std::string(296, 'a') + "\u2026");
  // 302 bytes in all, as each accented letter takes two. Byte 297 is the first half of one, so the
  // cut moves back to 296.
  const std::string wide = std::string(296, 'a') + "\u00e9\u00e9\u00e9";
  EXPECT_EQ(truncate(wide, 300), std::string(296, 'a') + "\u2026") << "never cut inside a character";
  EXPECT_LE(truncate(wide, 300).size(), 300u);
  // Dropped are a lone byte that is not UTF-8, an encoded control character and DEL. The ends are
  // trimmed, but the two inner spaces stay.
  EXPECT_EQ(sanitize("  a\x85 \xc2\x85 b\x7f  "), "a  b");
}

}  // namespace
}  // namespace internal::sdunit
