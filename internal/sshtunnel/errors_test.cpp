/*
 * Checks, without starting ssh, how printed lines become a Kind, a detail and the text a person
 * reads. Lines go through classifyStderr or classified into an Error, and the tests then ask that
 * Error for its message, its sentinel, its predicates and its remaining printed lines. Expected
 * strings are compared whole in most places, so a change of wording in the package has to be made
 * here too. The last tests cover the two stateful pieces: the ring's cut and wrap, and the watch's
 * promise of a single End with no Line after it, first in sequence and then with three threads
 * racing.
 */
#include "internal/sshtunnel/errors.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/exec/exec.h"
#include "base/sync/context.h"

namespace internal::sshtunnel {
namespace {

using Lines = std::vector<std::string>;

// The detail expected when a proxy closed the connection and printed nothing that explains why.
// The table compares it exactly, and its opening words return in the row where the proxy's own
// line follows them after a colon.
const std::string kProxyHint =
    "its ProxyCommand or ProxyJump stopped before ssh could log in. Run ssh to this host in a terminal to see the "
    "proxy's error, which ssh hides when it shares a connection";

TEST(KindTest, NamesAndSentinels) {
  // Kind has int as its fixed underlying type, so casting 9 or -1 to it is well defined. Both lie
  // just outside the named range 0 to 8 and must print as a number instead of reading past a table
  // of names.
  const std::pair<Kind, const char*> names[] = {
      {KindOther, "other"},          {KindNotInstalled, "not installed"}, {KindAuthentication, "authentication"},
      {KindHostKey, "host key"},     {KindForward, "forward"},            {KindConnect, "connect"},
      {KindNoServer, "no server"},   {KindTimeout, "timeout"},            {KindInUse, "in use"},
      {static_cast<Kind>(9), "Kind(9)"}, {static_cast<Kind>(-1), "Kind(-1)"},
  };
  for (const auto& [k, name] : names) EXPECT_EQ(String(k), name);

  // KindOther is absent because it has no sentinel; its errors are checked separately below.
  const std::pair<Kind, const base::Sentinel*> sentinels[] = {
      {KindNotInstalled, &ErrNotInstalled}, {KindAuthentication, &ErrAuthentication}, {KindHostKey, &ErrHostKey},
      {KindForward, &ErrForward},           {KindConnect, &ErrConnect},               {KindNoServer, &ErrNoServer},
      {KindTimeout, &ErrTimeout},           {KindInUse, &ErrInUse},
  };
  for (const auto& [k, s] : sentinels) {
    SCOPED_TRACE(String(k));
    const base::Error err = NewError(k, "box", "a detail", {}, {});
    // Eight kinds against eight sentinels: the pointers os and s are equal only for the kind's own
    // sentinel, so a match with a neighbour's fails as surely as a missing match with its own.
    for (const auto& [other, os] : sentinels) EXPECT_EQ(base::Is(err, *os), os == s) << String(other);
    EXPECT_FALSE(base::Is(err, ErrClosed));
    EXPECT_EQ(err.message(), s->message() + " (box): a detail");
  }
  // With no destination, detail, lines or cause, the message is the bare fallback text, without
  // empty parentheses or a dangling colon.
  const base::Error other = NewError(KindOther, "", "", {}, {});
  for (const auto& [k, s] : sentinels) EXPECT_FALSE(base::Is(other, *s));
  EXPECT_EQ(other.message(), "ssh tunnel failed");
  EXPECT_EQ(ErrClosed.message(), "ssh tunnel closed");
}

TEST(ErrorTest, Text) {
  // ssh exits with 255 for its own failures, so this is the cause a real run would usually bring
  // along.
  const base::Error exit = base::MakeError<base::ExitError>(255, 0, false);
  // No printed lines: kind other, and the cause stands in for the detail.
  const base::Error none = classified("box", {}, exit);
  const auto* e = base::As<Error>(none);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, KindOther);
  EXPECT_EQ(e->Detail, "");
  EXPECT_EQ(none.message(), "ssh tunnel failed (box): exit status 255");
  // The cause stays reachable through the chain, so a caller can still get at the exit status
  // after classification.
  EXPECT_NE(base::As<base::ExitError>(none), nullptr);
  // The empty destination takes its parentheses with it, while the cause still follows the colon.
  EXPECT_EQ(NewError(KindConnect, "", "", {}, exit).message(), "ssh could not connect to the host: exit status 255");
  EXPECT_EQ(NewError(KindConnect, "", "", {}, {}).message(), "ssh could not connect to the host");
  // An empty detail becomes the last printed line.
  const base::Error last = NewError(KindOther, "box", "", {"one", "two"}, exit);
  EXPECT_EQ(base::As<Error>(last)->Detail, "two");
  EXPECT_EQ(last.message(), "ssh tunnel failed (box): two");
  EXPECT_FALSE(base::As<Error>(last)->Time.IsZero());
}

// Each row is a whole run's output, oldest line first, with the one kind and detail it must give.
// Rows with several lines pin down which line wins.
TEST(ClassifyTest, Table) {
  struct Case {
    const char* name;
    Lines lines;
    Kind kind;
    std::string detail;
  };
  // Precedence goes by kind before position: a host key line beats an authentication line in
  // either order, and a forward line beats a later "Connection closed". Within authentication the
  // later line wins. "Connection closed by UNKNOWN port 65535" is what ssh prints when a proxy,
  // not a host, dropped it. It yields to a line of a known kind, else borrows the proxy's own last
  // words, else gives kProxyHint; a kex_exchange_identification line does not count as such words.
  // With "port x" the form is broken, so the line is its own detail.
  const Case cases[] = {
      {"nothing printed", {}, KindOther, ""},
      {"unknown lines", {"debug1: hello", "whatever"}, KindOther, ""},
      {"host key after authentication",
       {"user@box: Permission denied (publickey).", "Host key verification failed."},
       KindHostKey,
       "Host key verification failed."},
      {"host key before authentication",
       {"Host key verification failed.", "user@box: Permission denied (publickey)."},
       KindHostKey,
       "Host key verification failed."},
      {"changed host key",
       {"@@@@@@@@@@@", "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @", "@@@@@@@@@@@", "Offending key"},
       KindHostKey,
       "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @"},
      {"the later of two authentication lines",
       {"Permission denied (publickey).", "Received disconnect: Too many authentication failures"},
       KindAuthentication,
       "Received disconnect: Too many authentication failures"},
      {"forward before connect",
       {"channel 2: open failed: administratively prohibited: open failed", "Connection closed by 10.0.0.1 port 22"},
       KindForward,
       "channel 2: open failed: administratively prohibited: open failed"},
      {"unix listener", {"unix_listener: path \"/x\" too long for Unix domain socket"}, KindForward,
       "unix_listener: path \"/x\" too long for Unix domain socket"},
      {"refused", {"ssh: connect to host 127.0.0.1 port 1: Connection refused"}, KindConnect,
       "ssh: connect to host 127.0.0.1 port 1: Connection refused"},
      {"resolve", {"ssh: Could not resolve hostname nowhere.invalid: Name or service not known"}, KindConnect,
       "ssh: Could not resolve hostname nowhere.invalid: Name or service not known"},
      {"proxy closed, nothing else",
       {"kex_exchange_identification: Connection closed by remote host", "Connection closed by UNKNOWN port 65535"},
       KindConnect,
       kProxyHint},
      {"proxy closed alone", {"Connection closed by UNKNOWN port 65535"}, KindConnect, kProxyHint},
      {"proxy closed after its own line",
       {"jump: no such host", "Connection closed by UNKNOWN port 65535"},
       KindConnect,
       "its ProxyCommand or ProxyJump stopped before ssh could log in: jump: no such host"},
      {"proxy closed after a known line",
       {"ssh: connect to host jump port 22: Connection refused", "kex_exchange_identification: boom",
        "Connection closed by UNKNOWN port 65535"},
       KindConnect,
       "ssh: connect to host jump port 22: Connection refused"},
      {"proxy closed after an authentication failure",
       {"jump: Permission denied (publickey).", "Connection closed by UNKNOWN port 65535"},
       KindAuthentication,
       "jump: Permission denied (publickey)."},
      {"UNKNOWN with a port that is not a number",
       {"jump: no such host", "Connection closed by UNKNOWN port x"},
       KindConnect,
       "Connection closed by UNKNOWN port x"},
      {"login timed out", {"Connection to box port 22 timed out"}, KindConnect, "Connection to box port 22 timed out"},
      {"login timed out, then an unknown line",
       {"Connection to box port 22 timed out", "something"},
       KindConnect,
       "Connection to box port 22 timed out"},
      {"not a login time-out", {"Connection to box port x timed out"}, KindOther, ""},
      {"banner time-out is a connect line", {"Connection timed out during banner exchange"}, KindConnect,
       "Connection timed out during banner exchange"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Classification got = classifyStderr(c.lines);
    // Comparing names instead of enum values makes a failure print "host key" and not a bare 3.
    EXPECT_EQ(String(got.kind), String(c.kind));
    EXPECT_EQ(got.detail, c.detail);
  }
}

// The small line parsers on their own, mostly with near misses, since the classifier and the Error
// predicates depend on how strict they are.
TEST(ClassifyTest, LineForms) {
  EXPECT_TRUE(isChannelFailure("channel 3: open failed: connect failed: No such file"));
  // The prefix is anchored at the start of the line; the text further on would otherwise match.
  EXPECT_FALSE(isChannelFailure("xchannel 3: open failed: x"));
  EXPECT_FALSE(isChannelFailure("channel 3: closed"));

  struct Host {
    std::string line, host;
    bool ok;
  };
  // The row ending in "22x" returns the host together with false, so the flag must be tested
  // before the host is used. A host that is empty or holds a space gives an empty string. UNKNOWN
  // passes here as a host: telling a proxy from a real host is left to the callers.
  const Host hosts[] = {
      {"Connection closed by 10.0.0.1 port 22", "10.0.0.1", true},
      {"Connection reset by box.example port 2222", "box.example", true},
      {"Connection closed by UNKNOWN port 65535", "UNKNOWN", true},
      {"Connection closed by 10.0.0.1 port 22x", "10.0.0.1", false},
      {"Connection closed by  port 22", "", false},
      {"Connection closed by a b port 22", "", false},
      {"Connection closed by host port ", "", false},
      {"Connection closed by remote host", "", false},
      {"kex_exchange_identification: Connection closed by remote host", "", false},
  };
  for (const Host& h : hosts) {
    SCOPED_TRACE(h.line);
    EXPECT_EQ(closedConnectionHost(h.line), std::pair(h.host, h.ok));
  }

  EXPECT_TRUE(isLoginTimedOutLine("Connection to box port 22 timed out"));
  // Two spaces leave the host empty. The next lines leave the port empty, put a letter in it, and
  // drop the "port" part altogether; each must fail.
  EXPECT_FALSE(isLoginTimedOutLine("Connection to  port 22 timed out"));
  EXPECT_FALSE(isLoginTimedOutLine("Connection to box port  timed out"));
  EXPECT_FALSE(isLoginTimedOutLine("Connection to box port 2x timed out"));
  EXPECT_FALSE(isLoginTimedOutLine("Connection to box timed out"));
  EXPECT_FALSE(isLoginTimedOutLine("Connection timed out"));
}

TEST(ErrorTest, DroppedBeforeLogin) {
  struct Case {
    Kind kind;
    std::string detail;
    bool want;
  };
  // Both the kind and the detail count. The UNKNOWN row has the right form but names no real host,
  // so it is a stopped proxy and not a full server. The last row has a perfect detail under the
  // wrong kind.
  const Case cases[] = {
      {KindConnect, "Connection closed by 127.0.0.1 port 2222", true},
      {KindConnect, "Connection reset by box port 22", true},
      {KindConnect, "Connection closed by 127.0.0.1 port 22x", false},
      {KindConnect, "Connection closed by UNKNOWN port 65535", false},
      {KindConnect, "ssh: connect to host box port 22: Connection refused", false},
      {KindAuthentication, "Connection closed by 127.0.0.1 port 2222", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The Error made here is a temporary that lives until the end of the full expression, so the
    // pointer As returns may be used within this statement but not kept.
    EXPECT_EQ(base::As<Error>(NewError(c.kind, "", c.detail, {}, {}))->DroppedBeforeLogin(), c.want);
  }
}

TEST(ErrorTest, LoginTimedOut) {
  const std::string login = "Connection to box port 22 timed out";
  const std::string banner = "Connection timed out during banner exchange";
  struct Case {
    const char* name;
    Kind kind;
    std::string detail;
    Lines lines;
    bool want;
  };
  // A banner time-out line anywhere among the printed lines turns the answer to false, before or
  // after the login line and even under KindTimeout. KindTimeout alone is enough for true. For
  // KindOther the last printed line decides: {"x", login} is true and {login, "x"} is false.
  const Case cases[] = {
      {"classified login time-out", KindConnect, "", {login}, true},
      {"banner line after it", KindConnect, login, {login, banner}, false},
      {"banner line before it", KindConnect, login, {banner, login}, false},
      {"banner as the detail", KindConnect, banner, {}, false},
      {"kind timeout", KindTimeout, "not ready", {}, true},
      {"kind timeout with a banner line", KindTimeout, "not ready", {banner}, false},
      {"last line decides", KindOther, "other", {"x", login}, true},
      {"earlier line does not", KindOther, "other", {login, "x"}, false},
      {"nothing", KindConnect, "refused", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty detail sends the row through classified, which works out the kind and detail from
    // the lines itself. The other rows set both by hand, to reach combinations the classifier
    // would not give.
    base::Error err = c.detail.empty() ? classified("", c.lines, {}) : NewError(c.kind, "", c.detail, c.lines, {});
    EXPECT_EQ(base::As<Error>(err)->LoginTimedOut(), c.want);
  }
}

TEST(PrintedTest, CleanLines) {
  Lines twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("line " + std::to_string(i));
  Lines last10(twenty.begin() + 10, twenty.end());
  EXPECT_EQ(CleanLines(twenty), last10);

  // 900 + 900 + 200 (cut from 900) reach the budget of 2000; the rest is not looked at.
  const Lines big = {std::string(900, 'a'), std::string(900, 'b'), std::string(900, 'c'), std::string(900, 'd')};
  const Lines got = CleanLines(big);
  ASSERT_EQ(got.size(), 3u);
  // The budget is spent from the newest line backwards but the result is oldest first, so the
  // shortened line comes out in front and the line of a's is gone.
  EXPECT_EQ(got[0], std::string(200, 'b'));
  EXPECT_EQ(got[1], std::string(900, 'c'));
  EXPECT_EQ(got[2], std::string(900, 'd'));

  // Noise is skipped without counting; the rest is cleaned for a terminal.
  const Lines noisy = {"kept \x1b[31mred\x1b[0m\tand\ttabs",
                       "Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known hosts.",
                       "Connection timed out during banner exchange",
                       "Connection to box port 22 timed out",
                       "   ",
                       "evil\xe2\x80\xaetxt"};
  // Only the escape byte itself is dropped, so the harmless remainder "[31m" stays as text; tabs
  // become spaces, and a line of blanks vanishes. The outer parentheses keep the commas inside the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(CleanLines(noisy), (Lines{"kept [31mred[0m and tabs", "eviltxt"}));
  EXPECT_EQ(CleanLines({}), Lines{});
}

TEST(PrintedTest, PrintedLinesAndBlock) {
  const std::string line = "jump: no such host";
  const base::Error proxy = classified("box", {line, "Connection closed by UNKNOWN port 65535"}, {});
  // The detail embeds the proxy's line after the hint, so that line is left out although it is not
  // the whole detail. The closing line appears nowhere in the text and stays.
  EXPECT_EQ(PrintedLines(proxy), Lines{"Connection closed by UNKNOWN port 65535"});

  const base::Error auth = classified(
      "box", {"debug: trying key", "user@box: Permission denied (publickey).", "after"}, base::New("exit status 255"));
  // Only the middle line became the detail. The lines on both sides of it stay, in order.
  EXPECT_EQ(PrintedLines(auth), (Lines{"debug: trying key", "after"}));
  // Wrapped further, the chain still leads to the lines.
  EXPECT_EQ(PrintedLines(base::Errorf("connecting: {}", auth)), (Lines{"debug: trying key", "after"}));

  // A StoppedError wins and keeps every line.
  const base::Error stopped = Stopped("box", {"one", "two"}, base::Error(base::ErrCanceled));
  EXPECT_EQ(stopped.message(), "context canceled");
  // The cancellation remains in the chain, so callers that test for it need not know about
  // StoppedError.
  EXPECT_TRUE(base::Is(stopped, base::ErrCanceled));
  EXPECT_EQ(PrintedLines(stopped), (Lines{"one", "two"}));
  // Nothing printed: the cancellation bare.
  const base::Error bare = Stopped("box", {}, base::Error(base::ErrCanceled));
  EXPECT_EQ(bare, base::Error(base::ErrCanceled));
  EXPECT_EQ(PrintedLines(bare), Lines{});
  // An error with neither a StoppedError nor an Error in its chain has no lines to give.
  EXPECT_EQ(PrintedLines(base::New("plain")), Lines{});

  EXPECT_EQ(PrintedBlock({}, "  "), "");
  // The indent goes before each line but not before the heading, and the caller adds the final
  // line feed.
  EXPECT_EQ(PrintedBlock(Lines{"a", "b"}, "  "), "ssh printed:\n  a\n  b");
}

TEST(RingTest, CutsAndWraps) {
  ring r;
  // 3000 bytes against kRingLineBytes: the first 1024 are kept as one line, and the rest is not
  // carried over into a second one.
  r.add(std::string(3000, 'x'));
  ASSERT_EQ(r.snapshot().size(), 1u);
  EXPECT_EQ(r.snapshot()[0], std::string(1024, 'x'));

  ring w;
  // One short of kRingLines, so the ring has not wrapped and the snapshot must not include the
  // unused slot.
  for (int i = 0; i < 63; ++i) w.add(std::to_string(i));
  EXPECT_EQ(w.snapshot().size(), 63u);
  // The 64th line fills the ring exactly. This is the edge where the next slot returns to the
  // start while nothing has been lost yet.
  w.add("63");
  Lines snap = w.snapshot();
  ASSERT_EQ(snap.size(), 64u);
  EXPECT_EQ(snap.front(), "0");
  EXPECT_EQ(snap.back(), "63");
  // The 65th line overwrites the oldest, "0", so the snapshot has to start in the middle of the
  // storage to stay in order.
  w.add("64");
  snap = w.snapshot();
  ASSERT_EQ(snap.size(), 64u);
  EXPECT_EQ(snap.front(), "1");
  EXPECT_EQ(snap.back(), "64");
  for (int i = 65; i < 200; ++i) w.add(std::to_string(i));
  snap = w.snapshot();
  // 200 lines were added in all and 64 are kept, so the first is number 200 - 64 = 136 and the
  // last is 199.
  for (size_t i = 0; i < snap.size(); ++i) EXPECT_EQ(snap[i], std::to_string(136 + i));
  EXPECT_EQ(ring().snapshot(), Lines{});
}

// Records what a watch tells it. It has a lock of its own so that calls overlapping by mistake
// would show up as wrong counts and not as a data race in the recorder. The tests read the fields
// without the lock, once no other thread is calling.
struct RecordingWatcher : LoginWatcher {
  std::mutex mu;
  Lines lines;
  int ends = 0;
  int lines_after_end = 0;
  base::Error err;
  void End(base::Error e) override {
    std::lock_guard lock(mu);
    ++ends;
    err = e;
  }
  void Line(std::string_view l) override {
    std::lock_guard lock(mu);
    // Checked under the same lock that End takes, so the order of the two calls is settled when
    // the count is made.
    if (ends) ++lines_after_end;
    lines.emplace_back(l);
  }
};

TEST(LoginWatchTest, EveryLineThenOneEnd) {
  // The test keeps its own reference, so the record can be read whatever the watch does with its
  // copy.
  auto rec = std::make_shared<RecordingWatcher>();
  loginWatch w(rec);
  EXPECT_TRUE(watching(&w));
  line(&w, "one");
  line(&w, "two");
  end(&w, base::Error(base::ErrCanceled));
  // A second outcome is ignored whole: ends stays 1 and err stays the cancellation, not this nil.
  end(&w, {});
  line(&w, "late");
  EXPECT_FALSE(watching(&w));
  EXPECT_EQ(rec->lines, (Lines{"one", "two"}));
  EXPECT_EQ(rec->ends, 1);
  EXPECT_EQ(rec->err, base::Error(base::ErrCanceled));

  // No watch: nothing to tell, nothing fails.
  line(nullptr, "x");
  end(nullptr, {});
  EXPECT_FALSE(watching(nullptr));
}

// A reader that prints and a waiter that ends race; the watcher still sees
// one End and no line after it.
TEST(LoginWatchTest, RacingProducers) {
  // One round may happen to run the threads one after the other; fifty give the scheduler many
  // chances to interleave them.
  for (int round = 0; round < 50; ++round) {
    auto rec = std::make_shared<RecordingWatcher>();
    loginWatch w(rec);
    // Holds all three threads at a spin until they exist. Without it the reader could finish its
    // 200 lines before an ender had even started.
    std::atomic<bool> go{false};
    std::thread reader([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) line(&w, "line " + std::to_string(i));
    });
    std::thread ender([&] {
      while (!go) std::this_thread::yield();
      end(&w, {});
    });
    // Two enders with different errors compete. Either may win, so the test counts the ends and
    // does not look at err.
    std::thread ender2([&] {
      while (!go) std::this_thread::yield();
      end(&w, base::Error(base::ErrCanceled));
    });
    go = true;
    // The threads hold references to w and go, so they must be joined before the round's scope
    // ends. Joining also makes their writes visible to the unlocked reads below.
    reader.join();
    ender.join();
    ender2.join();
    EXPECT_EQ(rec->ends, 1);
    EXPECT_EQ(rec->lines_after_end, 0);
    for (size_t i = 0; i < rec->lines.size(); ++i) EXPECT_EQ(rec->lines[i], "line " + std::to_string(i));
  }
}

}  // namespace
}  // namespace internal::sshtunnel
