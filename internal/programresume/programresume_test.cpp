/*
 * Tests the report format from both ends. Payloads for Parse are mostly put together by hand with
 * body and sealed, so the reader is held to the format and not to whatever Encode writes; Encode
 * is compared with the same helpers, and random reports then go through Sequence and back. The
 * clock is the constant kNow, which makes the window's edges exact to the second. The tests of
 * Enabled swap the process-wide account function and rely on AccountGuard to put it back.
 */
#include "internal/programresume/programresume.h"

#include <gtest/gtest.h>

#include <random>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"

namespace internal::programresume {
namespace {

// Both tokens have 22 characters, the shortest length Sequence takes, so dropping one character is
// enough to make an invalid one.
const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherToken = "BBBBBBBBBBBBBBBBBBBBBB";
constexpr int64_t kNow = 1'800'000'000;
const base::Duration kWindow = std::chrono::seconds(60);

std::string b64(std::string_view s) { return base::StdEncoding.Encode(s); }

// The body with its mac field, made with token.
std::string sealed(std::string_view body, std::string_view token = kToken) {
  // Recomputes the digest from the format's definition: the body, one ":" and the token. An empty
  // body gives just the 69-byte mac field.
  std::string hashed = std::string(body) + ":" + std::string(token);
  return std::string(body) + ":mac=" + base::HexEncode(base::Sha256(hashed));
}

std::string body(std::string_view rest, int64_t time = kNow) {
  // The ":" is left out for an empty rest, as a trailing one would add an empty field, which Parse
  // rejects.
  return "pid=42:time=" + std::to_string(time) + (rest.empty() ? "" : ":") + std::string(rest);
}

Outcome parse(std::string_view payload, Report& r, std::string_view token = kToken) {
  return Parse(payload, token, base::Unix(kNow, 0), kWindow, r);
}

TEST(NewToken, TwentyTwoCharactersOfBase64URL) {
  std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 22u);
  EXPECT_NE(a, b);
  // Strict decoding also checks the spare bits: 22 characters carry 132 bits, of which 128 are
  // used, and the last 4 must be zero.
  auto raw = base::RawURLEncoding.Strict().Decode(a);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 16u);
}

TEST(Parse, AcceptedReportHasEveryField) {
  // The empty second argument shows up as two commas in a row and must survive as an argument of
  // its own.
  std::string p = sealed(body("argv=" + b64("/usr/bin/vim") + "," + b64("") + "," + b64("é t") + ":cwd=" + b64("/home/u")));
  Report r;
  ASSERT_EQ(parse(p, r), OutcomeAccepted);
  EXPECT_EQ(r.Pid, 42);
  EXPECT_EQ(r.Time.Unix(), kNow);
  EXPECT_FALSE(r.Clear);
  EXPECT_EQ(r.Argv, (std::vector<std::string>{"/usr/bin/vim", "", "é t"}));
  EXPECT_EQ(r.Cwd, "/home/u");

  // Reuses r on purpose: the command and directory of the first report must not remain after the
  // second.
  ASSERT_EQ(parse(sealed(body("clear=1")), r), OutcomeAccepted);
  EXPECT_TRUE(r.Clear);
  EXPECT_TRUE(r.Argv.empty());
}

// The hostile and malformed inputs. pid is what Report.Pid must hold; it is
// only looked at when the outcome is not Bad (where every field is zero).
TEST(Parse, HostileInputs) {
  const std::string vim = "argv=" + b64("vim");
  std::string upper = sealed(body(vim));
  // Changes the 64 digits and not ":mac=", so the refusal comes from the letter case of the
  // digest.
  for (size_t i = upper.size() - 64; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The unknown field x is padding. The text up to "x=" is 35 bytes and the mac field 69, so 1944
  // letters make 2048; the next payload has one more and must fail on size alone.
  std::string exact2048 = sealed(body(vim + ":x=" + std::string(2048 - 69 - body(vim + ":x=").size(), 'a')));
  ASSERT_EQ(exact2048.size(), 2048u);
  std::string over = sealed(body(vim + ":x=" + std::string(2049 - 69 - body(vim + ":x=").size(), 'a')));
  ASSERT_EQ(over.size(), 2049u);
  // One more than INT64_MAX, yet still 19 digits, so it passes the length test of the parser and
  // must be stopped by the range test.
  std::string beyond = "pid=9223372036854775808:time=" + std::to_string(kNow) + ":" + vim;

  struct Case {
    std::string name;
    std::string payload;
    Outcome want;
    int64_t pid;
  };
  // Rows left as sealed made them with the default token have a correct mac, so their outcome
  // comes from the size, time or field rules. A Rejected row still expects pid 42 unless the pid
  // itself is the bad part, which shows that the pid is read before the other fields are judged.
  const Case cases[] = {
      {"another token's mac", sealed(body(vim), kOtherToken), OutcomeBad, 0},
      {"upper-case digest", upper, OutcomeBad, 0},
      {"only the mac field", sealed("").substr(0, 69), OutcomeBad, 0},
      {"69 bytes", sealed("").substr(1), OutcomeBad, 0},
      {"2049 bytes", over, OutcomeBad, 0},
      {"2048 bytes", exact2048, OutcomeAccepted, 42},
      {"61 s old", sealed(body(vim, kNow - 61)), OutcomeBad, 0},
      {"60 s old", sealed(body(vim, kNow - 60)), OutcomeAccepted, 42},
      {"60 s ahead", sealed(body(vim, kNow + 60)), OutcomeAccepted, 42},
      {"61 s ahead", sealed(body(vim, kNow + 61)), OutcomeBad, 0},
      {"no time", sealed("pid=42:" + vim), OutcomeBad, 0},
      {"time 0", sealed("pid=42:time=0:" + vim), OutcomeBad, 0},
      {"time with sign", sealed("pid=42:time=+" + std::to_string(kNow) + ":" + vim), OutcomeBad, 0},
      {"bad first time, good second", sealed("pid=42:time=x:time=" + std::to_string(kNow) + ":" + vim), OutcomeBad, 0},
      {"no mac", body(vim) + ":xyz=" + std::string(64, 'a'), OutcomeBad, 0},
      {"two argv", sealed(body(vim + ":" + vim)), OutcomeRejected, 42},
      {"clear with argv", sealed(body("clear=1:" + vim)), OutcomeRejected, 42},
      {"neither clear nor argv", sealed(body("cwd=" + b64("/"))), OutcomeRejected, 42},
      {"clear 2", sealed(body("clear=2")), OutcomeRejected, 42},
      {"clear 01", sealed(body("clear=01")), OutcomeRejected, 42},
      {"need pid argv", sealed(body(vim + ":need=pid,argv")), OutcomeAccepted, 42},
      {"need empty", sealed(body(vim + ":need=")), OutcomeRejected, 42},
      {"need foo", sealed(body(vim + ":need=pid,foo")), OutcomeRejected, 42},
      {"need with empty name", sealed(body(vim + ":need=pid,")), OutcomeRejected, 42},
      {"unknown field", sealed(body(vim + ":later=abc")), OutcomeAccepted, 42},
      {"unknown field twice", sealed(body(vim + ":later=abc:later=abc")), OutcomeRejected, 42},
      {"capital in a name", sealed(body(vim + ":Later=abc")), OutcomeRejected, 42},
      {"field without =", sealed(body(vim + ":later")), OutcomeRejected, 42},
      {"empty name", sealed(body(vim + ":=abc")), OutcomeRejected, 42},
      {"bad value character", sealed(body(vim + ":later=a b")), OutcomeRejected, 42},
      {"second mac", sealed(body(vim + ":mac=00")), OutcomeRejected, 42},
      {"second pid", sealed(body(vim + ":pid=42")), OutcomeRejected, 42},
      {"second cwd", sealed(body(vim + ":cwd=" + b64("/") + ":cwd=" + b64("/"))), OutcomeRejected, 42},
      {"pid 0", sealed("pid=0:time=" + std::to_string(kNow) + ":" + vim), OutcomeRejected, 0},
      {"pid 07", sealed("pid=07:time=" + std::to_string(kNow) + ":" + vim), OutcomeRejected, 0},
      {"pid +7", sealed("pid=+7:time=" + std::to_string(kNow) + ":" + vim), OutcomeRejected, 0},
      {"pid beyond int64", sealed(beyond), OutcomeRejected, 0},
      {"no pid", sealed("time=" + std::to_string(kNow) + ":" + vim), OutcomeRejected, 0},
      {"argument with a tab", sealed(body(vim + "," + b64("a\tb"))), OutcomeRejected, 42},
      {"argument with a newline", sealed(body(vim + "," + b64("a\n"))), OutcomeRejected, 42},
      {"argument with U+0085", sealed(body(vim + "," + b64("a\u0085"))), OutcomeRejected, 42},
      {"argument with DEL", sealed(body(vim + "," + b64("a\x7f"))), OutcomeRejected, 42},
      {"argument not UTF-8", sealed(body(vim + "," + b64("a\xff"))), OutcomeRejected, 42},
      {"accented argument", sealed(body(vim + "," + b64("café"))), OutcomeAccepted, 42},
      {"base64url letters", sealed(body(vim + ",-_-_")), OutcomeRejected, 42},
      {"base64 with dot", sealed(body(vim + ",QQ.=")), OutcomeRejected, 42},
      {"unpadded base64", sealed(body(vim + ",QQ")), OutcomeAccepted, 42},
      {"short padding", sealed(body(vim + ",QQ=")), OutcomeRejected, 42},
      {"non-zero unused bits", sealed(body(vim + ",QR==")), OutcomeRejected, 42},
      {"program -x", sealed(body("argv=" + b64("-x"))), OutcomeRejected, 42},
      {"program a/b", sealed(body("argv=" + b64("a/b"))), OutcomeRejected, 42},
      {"program a\\b", sealed(body("argv=" + b64("a\\b"))), OutcomeRejected, 42},
      {"program C:x", sealed(body("argv=" + b64("C:x"))), OutcomeRejected, 42},
      {"program empty", sealed(body("argv=")), OutcomeRejected, 42},
      {"program absolute", sealed(body("argv=" + b64("/opt/a b/x"))), OutcomeAccepted, 42},
      {"later argument a/b", sealed(body(vim + "," + b64("-x") + "," + b64("a/b"))), OutcomeAccepted, 42},
      {"relative cwd", sealed(body(vim + ":cwd=" + b64("home"))), OutcomeRejected, 42},
      {"empty cwd", sealed(body(vim + ":cwd=")), OutcomeRejected, 42},
      {"drive cwd", sealed(body(vim + ":cwd=" + b64("C:\\x"))), OutcomeRejected, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r;
    // Stale values go in first, so a field that Parse forgets to reset shows up as a failure.
    r.Pid = 99;
    r.Argv = {"stale"};
    Outcome got = parse(c.payload, r);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.Pid, c.pid);
    if (got == OutcomeBad) {
      // Compares the whole report with a default one, so Time and Cwd are covered too.
      EXPECT_EQ(r, Report{});
    }
    if (got == OutcomeRejected) {
      // Time survives a rejection, while the command, the directory and the clear flag must not.
      EXPECT_EQ(r.Time.Unix(), kNow);
      EXPECT_FALSE(r.Clear);
      EXPECT_TRUE(r.Argv.empty());
      EXPECT_TRUE(r.Cwd.empty());
    }
  }
}

TEST(Parse, WindowAndToken) {
  std::string p = sealed(body("argv=" + b64("vim"), kNow - 5));
  Report r;
  // The report is 5 s old in the next checks. A negative window accepts nothing.
  EXPECT_EQ(Parse(p, kToken, base::Unix(kNow, 0), -std::chrono::seconds(1), r), OutcomeBad);
  // The window counts whole seconds.
  EXPECT_EQ(Parse(p, kToken, base::Unix(kNow, 0), std::chrono::milliseconds(5999), r), OutcomeAccepted);
  // 4999 ms count as 4 s, less than the age of 5 s, while the 5999 ms above count as 5 s and just
  // reach it.
  EXPECT_EQ(Parse(p, kToken, base::Unix(kNow, 0), std::chrono::milliseconds(4999), r), OutcomeBad);
  // A token of 65 bytes is refused by its length, before any digest is compared.
  EXPECT_EQ(Parse(p, std::string(65, 'A'), base::Unix(kNow, 0), kWindow, r), OutcomeBad);
  // Any token bytes up to 64 are hashed as given.
  std::string odd(64, '\0');
  // Parse limits the token's length but not its characters, unlike Sequence, so even 64 zero bytes
  // work when both sides use them.
  EXPECT_EQ(Parse(sealed(body("argv=" + b64("vim"), kNow), odd), odd, base::Unix(kNow, 0), kWindow, r),
            OutcomeAccepted);
}

TEST(Sequence, ChecksInOrder) {
  const std::vector<std::string> vim = {"vim"};
  const base::Time t = base::Unix(kNow, 0);
  struct Case {
    std::string name;
    std::string token;
    int64_t pid;
    int64_t time;
    bool clear;
    std::vector<std::string> argv;
    std::string cwd;
    const base::Sentinel* want;
  };
  // Each argument is valid by itself, so the count is the one thing wrong.
  std::vector<std::string> many(65, "x");
  // Several rows break more than one rule, and the expected error pins which check comes first:
  // the first row also has a bad pid, a bad time and no command, yet must report the token. In the
  // row of 64 long arguments each 30-byte text becomes 40 characters, so with the commas argv
  // alone takes 2623 bytes. The tab row sets clear, which shows that the directory is checked even
  // when the command is not.
  const Case cases[] = {
      {"21-character token", kToken.substr(1), 0, 0, false, {}, "", &ErrInvalidToken},
      {"65-character token", std::string(65, 'A'), 1, kNow, false, vim, "", &ErrInvalidToken},
      {"token with =", kToken + "=", 1, kNow, false, vim, "", &ErrInvalidToken},
      {"pid 0", kToken, 0, 0, false, {}, "", &ErrInvalidPid},
      {"time 0", kToken, 1, 0, false, {}, "", &ErrInvalidTime},
      {"no command", kToken, 1, kNow, false, {}, "", &ErrInvalidCommand},
      {"relative program", kToken, 1, kNow, false, {"./vim"}, "", &ErrInvalidCommand},
      {"control in argument", kToken, 1, kNow, false, {"vim", "a\nb"}, "", &ErrInvalidCommand},
      {"65 arguments", kToken, 1, kNow, false, many, "", &ErrTooManyArguments},
      {"relative cwd", kToken, 1, kNow, false, vim, "x", &ErrInvalidCwd},
      {"cwd with a tab", kToken, 1, kNow, true, {}, "/a\tb", &ErrInvalidCwd},
      {"64 long arguments", kToken, 1, kNow, false, std::vector<std::string>(64, std::string(30, 'x')), "",
       &ErrSequenceTooLong},
      {"clear ignores the command", kToken, 1, kNow, true, {"-bad", "\n"}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Sequence(c.token, c.pid, base::Unix(c.time, 0), c.clear, c.argv, c.cwd);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      // An assertion and not an expectation, because the next line reads the error, which a
      // successful result doesn't have.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().message();
    }
  }
  auto seq = Sequence(kToken, 7, t, false, vim, "");
  ASSERT_TRUE(seq.has_value());
  // Sequence must add the frame and nothing else to what Encode gives.
  EXPECT_EQ(*seq, "\x1b]7577;" + Encode(kToken, 7, t, false, vim, "") + "\x1b\\");
  // Compared with the hand-made form, which fixes the order of the fields; the vim passed along
  // with clear must not appear.
  EXPECT_EQ(Encode(kToken, 7, t, true, vim, "/"),
            sealed("pid=7:time=" + std::to_string(kNow) + ":clear=1:cwd=" + b64("/")));
}

// The payload between "7577;" and ESC backslash.
std::string payloadOf(const std::string& seq) { return seq.substr(7, seq.size() - 9); }

TEST(Sequence, RoundTripsThroughParse) {
  // The fixed seed gives the same reports on each run, so a round number from a failure can be
  // found again. The tokens still differ from run to run.
  std::mt19937_64 rng(86);
  // Covers UTF-8 lengths from one to four bytes, and U+00A0, the first code point after the C1
  // controls. None is a control, so Sequence must accept any mixture.
  const std::vector<std::string> pieces = {"a", "é", "/", " ", "-", "日本", "=", "x y", "\u00a0", "😀"};
  auto text = [&](size_t max) {
    std::string s;
    size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Report want;
    // Spans 1 to INT64_MAX, the full range a pid may have in the format.
    want.Pid = 1 + static_cast<int64_t>(rng() % INT64_MAX);
    // The remainder is 0 to 120, so the time lies from 60 s before kNow to 60 s after it, both
    // edges included.
    int64_t secs = kNow - 60 + static_cast<int64_t>(rng() % 121);
    want.Time = base::Unix(secs, 0);
    want.Clear = rng() % 4 == 0;
    if (!want.Clear) {
      // Every tenth round uses the maximum of 64 arguments, with at most one piece in each so that
      // the sequence stays within its length limit.
      size_t argc = round % 10 == 0 ? 64 : 1 + rng() % 8;
      std::string name = "prog" + text(2);
      // A bare name may not hold a slash. The "prog" in front keeps it from being empty or
      // starting with "-", which would also be refused.
      std::erase(name, '/');
      want.Argv.push_back(rng() % 2 ? "/bin/" + text(3) : name);
      while (want.Argv.size() < argc) want.Argv.push_back(text(argc == 64 ? 1 : 6));
    }
    // Otherwise Cwd stays empty, which leaves the field out and must come back as empty.
    if (rng() % 2) want.Cwd = "/" + text(5);
    std::string token = NewToken();
    // Sub-second parts of the time are dropped.
    auto seq = Sequence(token, want.Pid, want.Time.Add(std::chrono::milliseconds(999)), want.Clear, want.Argv,
                        want.Cwd);
    ASSERT_TRUE(seq.has_value()) << seq.error().message();
    Report got;
    ASSERT_EQ(Parse(payloadOf(*seq), token, base::Unix(kNow, 0), kWindow, got), OutcomeAccepted);
    EXPECT_EQ(got, want);
  }
}

TEST(Sequence, Exactly2048Bytes) {
  const base::Time t = base::Unix(kNow, 0);
  // Grow one argument, then make up the last bytes with the pid's digits.
  std::vector<std::string> argv = {"prog", ""};
  int64_t pid = 1;
  std::string seq;
  // Base64 grows in steps of 4 characters, so the length can't pass 2048 without first stopping 0
  // to 3 bytes short. Here it reaches 2046.
  for (; seq.empty(); argv[1].push_back('x')) {
    auto s = Sequence(kToken, 1, t, false, argv, "");
    ASSERT_TRUE(s.has_value());
    size_t missing = 2048 - s->size();
    if (missing > 3) continue;
    // Each factor of 10 adds one digit and so one byte: with 2 bytes to fill, pid becomes 100.
    for (size_t i = 0; i < missing; ++i) pid *= 10;
    s = Sequence(kToken, pid, t, false, argv, "");
    ASSERT_TRUE(s.has_value());
    seq = *s;
    // Leaves before the loop's push_back, so argv still equals what was encoded, as the comparison
    // below needs.
    break;
  }
  ASSERT_EQ(seq.size(), 2048u);
  Report r;
  EXPECT_EQ(Parse(payloadOf(seq), kToken, t, kWindow, r), OutcomeAccepted);
  EXPECT_EQ(r.Pid, pid);
  EXPECT_EQ(r.Argv, argv);
  // One byte more: a pid one digit longer.
  auto longer = Sequence(kToken, pid * 10, t, false, argv, "");
  // The pid 1000 makes 2049 bytes, one over the limit.
  ASSERT_FALSE(longer.has_value());
  EXPECT_TRUE(base::Is(longer.error(), ErrSequenceTooLong));
}

// Installs an account function for one scope. The destructor restores the previous one even when
// an assertion leaves the test early; a null previous brings geteuid back.
struct AccountGuard {
  explicit AccountGuard(Account a) : previous(SetAccount(a)) {}
  ~AccountGuard() { SetAccount(previous); }
  Account previous;
};

TEST(Enabled, FollowsSavingAndAccount) {
  {
    // A lambda without captures converts to the plain function pointer that Account is. The braces
    // end each guard before the next one starts.
    AccountGuard g([]() -> base::Result<uint32_t> { return 1000; });
    EXPECT_TRUE(Enabled(true));
    EXPECT_FALSE(Enabled(false));
    EXPECT_FALSE(SystemAccount());
  }
  {
    AccountGuard g([]() -> base::Result<uint32_t> { return 0; });
    EXPECT_FALSE(Enabled(true));
    EXPECT_TRUE(SystemAccount());
  }
  {
    // Off, but not for root: nothing may say root when the account is unknown.
    static constexpr base::Sentinel kFail{"no account"};
    // kFail can be used without a capture because it is static; a capture would stop the
    // conversion to a function pointer.
    AccountGuard g([]() -> base::Result<uint32_t> { return base::Unexpected(kFail); });
    EXPECT_FALSE(Enabled(true));
    EXPECT_FALSE(SystemAccount());
  }
  // The guards are gone here, so the real uid is read and the result depends on who runs the
  // tests; hence the comparison with geteuid instead of a fixed answer.
  EXPECT_EQ(Enabled(true), ::geteuid() != 0);
  EXPECT_EQ(SystemAccount(), ::geteuid() == 0);
}

}  // namespace
}  // namespace internal::programresume
