#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/io/deadline.h"
#include "base/sync/context.h"
#include "internal/server/lifecycle/ssh_login.h"

namespace internal::server::lifecycle {
namespace {

using namespace std::chrono_literals;

base::Error DroppedLogin() {
  return sshtunnel::NewError(sshtunnel::KindConnect, "box", "Connection closed by 192.0.2.7 port 22",
                             {"Connection closed by 192.0.2.7 port 22"}, {});
}

base::Error Broken() {
  return sshtunnel::NewError(sshtunnel::KindConnect, "box", "Connection refused", {"Connection refused"}, {});
}

// A scripted connection. It takes writes until they would bring it past
// dropAfter bytes; that write, and every read from then on, fails with
// failure (the host dropped the login, or something else broke). An
// answering one gives answer once it holds want bytes, then the end.
class ScriptConn final : public sshtunnel::LoginConn {
 public:
  struct Sent {
    std::string data;
    bool accepted;
  };

  static constexpr size_t kNever = SIZE_MAX;

  ScriptConn(size_t dropAfter, base::Error failure, size_t want = kNever, std::string answer = {})
      : dropAfter_(dropAfter), failure_(std::move(failure)), want_(want), answer_(std::move(answer)) {}

  base::IOResult Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    // Bounded, so a fault that leaves the reader waiting fails the test.
    if (!cv_.wait_for(lock, 30s, [&] { return closed_ || dropped_ || (received_ >= want_); })) {
      return {0, base::New("the test connection waited 30 s for bytes that never came")};
    }
    if (closed_) return {0, base::ErrFileClosed};
    if (dropped_) return {0, failure_};
    if (pos_ == answer_.size()) return {0, base::ErrEOF};
    const size_t n = std::min(buf.size(), std::min<size_t>(answer_.size() - pos_, 3));
    std::copy_n(answer_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

  base::IOResult Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (closed_) return {0, base::ErrFileClosed};
    if (dropped_ || received_ + data.size() > dropAfter_) {
      writes_.push_back({std::string(data), false});
      dropped_ = true;
      cv_.notify_all();
      return {0, failure_};
    }
    writes_.push_back({std::string(data), true});
    received_ += data.size();
    cv_.notify_all();
    return {data.size(), {}};
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Drops the login now, as if the host closed it.
  void Drop() {
    std::lock_guard lock(mu_);
    dropped_ = true;
    cv_.notify_all();
  }

  sshtunnel::Addr LocalAddr() const override { return {"ssh", "local"}; }
  sshtunnel::Addr RemoteAddr() const override { return {"ssh", "remote"}; }
  bool LoggedIn() const override { return true; }
  base::Error SetDeadline(sshtunnel::Deadline t) override {
    (void)SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  base::Error SetReadDeadline(sshtunnel::Deadline t) override {
    std::lock_guard lock(mu_);
    readDeadline_ = t;
    return {};
  }
  base::Error SetWriteDeadline(sshtunnel::Deadline t) override {
    std::lock_guard lock(mu_);
    writeDeadline_ = t;
    return base::New("write deadlines are not supported here");
  }

  std::vector<Sent> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::pair<sshtunnel::Deadline, sshtunnel::Deadline> deadlines() const {
    std::lock_guard lock(mu_);
    return {readDeadline_, writeDeadline_};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const size_t dropAfter_;
  const base::Error failure_;
  const size_t want_;
  const std::string answer_;
  std::vector<Sent> writes_;
  size_t received_ = 0;
  size_t pos_ = 0;
  bool dropped_ = false;
  bool closed_ = false;
  sshtunnel::Deadline readDeadline_{};
  sshtunnel::Deadline writeDeadline_{};
};

// Moves a fake clock on in 25 ms steps while anything waits on it, so
// back-off waits without jitter (multiples of 25 ms) pass at once and use
// exactly their share of the budget.
class ClockTurner {
 public:
  explicit ClockTurner(base::FakeClock& clock)
      : t_([this, &clock] {
          while (!stop_) {
            if (clock.Waiters() > 0) {
              clock.Advance(25ms);
            } else {
              std::this_thread::sleep_for(100us);
            }
          }
        }) {}
  ~ClockTurner() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// How many of a destination's admission places are free now.
int FreePlaces(const std::string& dest) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  std::vector<sshLoginRelease> got;
  base::FakeClock clock;
  for (int i = 0; i < kSSHLoginsPerHost; ++i) {
    auto r = acquireSSHLogin(ctx, dest, nullptr, clock);
    if (!r) break;
    got.push_back(*r);
  }
  for (auto& r : got) r();
  return int(got.size());
}

std::string UniqueDest(const std::string& what) {
  static std::atomic<int> n{0};
  return "ann@" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A dial operation handing out prepared connections in order.
struct Dialer {
  std::mutex mu;
  std::deque<base::Result<std::shared_ptr<ScriptConn>>> next;
  int calls = 0;

  sshDialFunc Func() {
    return [this](const base::Context&) -> base::Result<std::unique_ptr<sshtunnel::LoginConn>> {
      std::lock_guard lock(mu);
      ++calls;
      if (next.empty()) return base::Unexpected(base::New("the test prepared no more connections"));
      auto r = std::move(next.front());
      next.pop_front();
      if (!r) return base::Unexpected(r.error());
      return std::unique_ptr<sshtunnel::LoginConn>(new Shared(*r));
    };
  }
  // The retry connection owns what dial gives; the test keeps a view.
  class Shared final : public sshtunnel::LoginConn {
   public:
    explicit Shared(std::shared_ptr<ScriptConn> c) : c_(std::move(c)) {}
    base::IOResult Read(std::span<char> b) override { return c_->Read(b); }
    base::IOResult Write(std::string_view d) override { return c_->Write(d); }
    base::Error Close() override { return c_->Close(); }
    sshtunnel::Addr LocalAddr() const override { return c_->LocalAddr(); }
    sshtunnel::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
    bool LoggedIn() const override { return c_->LoggedIn(); }
    base::Error SetDeadline(sshtunnel::Deadline t) override { return c_->SetDeadline(t); }
    base::Error SetReadDeadline(sshtunnel::Deadline t) override { return c_->SetReadDeadline(t); }
    base::Error SetWriteDeadline(sshtunnel::Deadline t) override { return c_->SetWriteDeadline(t); }

   private:
    std::shared_ptr<ScriptConn> c_;
  };
};

std::string ReadAll(sshtunnel::LoginConn& c, base::Error* last) {
  std::string got;
  char buf[16];
  for (int i = 0; i < 100000; ++i) {
    auto r = c.Read(buf);
    got.append(buf, r.n);
    if (r.err) {
      *last = r.err;
      return got;
    }
  }
  *last = base::New("the reader never ended");
  return got;
}

class SSHRetryConnTest : public ::testing::Test {
 protected:
  base::Result<std::unique_ptr<sshRetryConn>> Dial(std::shared_ptr<ScriptConn> first, sshRecoverFunc recover = {}) {
    dialer_.next.push_front(first);
    return dialSSHWithRetry(base::Background(), dest_, nullptr, base::Logger(), dialer_.Func(), std::move(recover),
                            seams_);
  }
  const std::string dest_ = UniqueDest("retryconn");
  base::FakeClock clock_;
  sshRetrySeams seams_{.clock = &clock_, .random = [](uint64_t) { return 0; }};
  Dialer dialer_;
};

TEST_F(SSHRetryConnTest, TheFirstDialIsNotRetriedAndFreesItsPlace) {
  dialer_.next.push_back(base::Unexpected(DroppedLogin()));
  auto c = dialSSHWithRetry(base::Background(), dest_, nullptr, base::Logger(), dialer_.Func(), {}, seams_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), DroppedLogin().message());
  EXPECT_EQ(dialer_.calls, 1);
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost);
}

TEST_F(SSHRetryConnTest, ARequestIsReplayedInOnePieceAfterADroppedLogin) {
  ClockTurner turner(clock_);
  // The first login is dropped after the request went out; the reader sees
  // it. The second is dropped on the replay itself. The third answers.
  auto first = std::make_shared<ScriptConn>(ScriptConn::kNever, DroppedLogin());
  auto second = std::make_shared<ScriptConn>(4, DroppedLogin());
  auto third = std::make_shared<ScriptConn>(ScriptConn::kNever, DroppedLogin(), 10, "hello back");
  dialer_.next = {second, third};
  auto c = Dial(first);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost - 1) << "the connection holds a place until answered";

  for (std::string_view part : {"GET ", "/ ", "HTTP"}) {
    auto w = (*c)->Write(part);
    ASSERT_FALSE(w.err) << w.err.message();
    EXPECT_EQ(w.n, part.size());
  }
  first->Drop();
  base::Error end;
  EXPECT_EQ(ReadAll(**c, &end), "hello back");
  EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.message();
  EXPECT_TRUE(first->closed());
  ASSERT_EQ(third->writes().size(), 1u);
  EXPECT_EQ(third->writes()[0].data, "GET / HTTP");
  EXPECT_EQ((*c)->attempts(), 1);
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost) << "answered: the place is free";

  // A write that fails with a dropped login after the answer is the
  // caller's: nothing is dialled any more.
  third->Drop();
  auto w = (*c)->Write("more");
  EXPECT_TRUE(asDroppedLogin(w.err).second) << w.err.message();
  EXPECT_EQ(dialer_.calls, 3);
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close()) << "a second close does nothing";
}

TEST_F(SSHRetryConnTest, AWriteThatMeetsTheDropReportsItsFullLength) {
  ClockTurner turner(clock_);
  auto first = std::make_shared<ScriptConn>(5, DroppedLogin());
  auto second = std::make_shared<ScriptConn>(ScriptConn::kNever, base::Error(), 12, "ok");
  dialer_.next = {second};
  auto c = Dial(first);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Write("hello").err);
  auto w = (*c)->Write(" world!");
  ASSERT_FALSE(w.err) << w.err.message();
  EXPECT_EQ(w.n, 7u);
  ASSERT_EQ(second->writes().size(), 1u);
  EXPECT_EQ(second->writes()[0].data, "hello world!");
  base::Error end;
  EXPECT_EQ(ReadAll(**c, &end), "ok");
}

TEST_F(SSHRetryConnTest, MoreThanTheReplayLimitUnansweredIsNotReplayed) {
  auto first = std::make_shared<ScriptConn>(ScriptConn::kNever, DroppedLogin());
  auto c = Dial(first);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Write(std::string(kSSHReplayLimit, 'a')).err);
  ASSERT_FALSE((*c)->Write("b").err);  // 65,537 bytes
  first->Drop();
  char buf[8];
  auto r = (*c)->Read(buf);
  EXPECT_TRUE(asDroppedLogin(r.err).second) << r.err.message();
  EXPECT_EQ(dialer_.calls, 1) << "no redial";
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost);
}

TEST_F(SSHRetryConnTest, CloseEndsABackoffWaitAtOnceAndIsRecorded) {
  // No clock turner: the back-off wait stays until Close ends it.
  auto first = std::make_shared<ScriptConn>(ScriptConn::kNever, DroppedLogin());
  auto c = Dial(first);
  ASSERT_TRUE(c);
  base::IOResult r;
  std::thread reader([&] {
    char buf[8];
    r = (*c)->Read(buf);
  });
  first->Drop();
  ASSERT_TRUE(clock_.BlockUntilFor(1, 30s));
  EXPECT_FALSE((*c)->Close());
  reader.join();
  EXPECT_TRUE(base::Is(r.err, ErrSSHConnClosed)) << r.err.message();
  EXPECT_EQ(dialer_.calls, 1);
  auto w = (*c)->Write("x");
  EXPECT_TRUE(base::Is(w.err, ErrSSHConnClosed)) << "the failure is recorded";
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost);
}

TEST_F(SSHRetryConnTest, CloseEndsAWaitingReadWithoutARedial) {
  auto first = std::make_shared<ScriptConn>(ScriptConn::kNever, DroppedLogin());
  auto c = Dial(first);
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Write("req").err);
  base::IOResult r;
  std::thread reader([&] {
    char buf[8];
    r = (*c)->Read(buf);
  });
  std::this_thread::sleep_for(20ms);  // most likely inside the read; either way the result is the same
  EXPECT_FALSE((*c)->Close());
  reader.join();
  EXPECT_TRUE(base::Is(r.err, base::ErrFileClosed)) << r.err.message();
  EXPECT_EQ(dialer_.calls, 1);
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost);
}

TEST_F(SSHRetryConnTest, DeadlinesCarryOverToTheReplacementAndJoinTheirFailures) {
  ClockTurner turner(clock_);
  auto first = std::make_shared<ScriptConn>(ScriptConn::kNever, DroppedLogin());
  auto second = std::make_shared<ScriptConn>(ScriptConn::kNever, base::Error(), 0, "x");
  dialer_.next = {second};
  auto c = Dial(first);
  ASSERT_TRUE(c);
  const auto at = std::chrono::steady_clock::now() + 1h;
  base::Error err = (*c)->SetDeadline(at);
  ASSERT_TRUE(err) << "the write deadline's failure is given";
  EXPECT_EQ(err.message(), "write deadlines are not supported here");
  const auto later = at + 1min;
  (void)(*c)->SetReadDeadline(later);
  first->Drop();
  base::Error end;
  EXPECT_EQ(ReadAll(**c, &end), "x");
  EXPECT_EQ(second->deadlines().first, later);
  EXPECT_EQ(second->deadlines().second, at);
}

TEST_F(SSHRetryConnTest, OneRecoveryInALifeAndADeclineIsRecorded) {
  ClockTurner turner(clock_);
  auto first = std::make_shared<ScriptConn>(ScriptConn::kNever, Broken());
  auto second = std::make_shared<ScriptConn>(ScriptConn::kNever, Broken());
  Dialer recovered;
  recovered.next = {second};
  int asked = 0;
  auto c = Dial(first, [&](const base::Error& failure) -> base::Result<sshDialFunc> {
    ++asked;
    EXPECT_EQ(failure.message(), Broken().message());
    return recovered.Func();
  });
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->Write("req").err);
  first->Drop();
  std::thread reader([&] {
    char buf[4];
    auto r = (*c)->Read(buf);
    // The second connection breaks too: no second recovery, the error is
    // the reader's, and nothing is recorded.
    EXPECT_EQ(r.err.message(), Broken().message());
  });
  for (int i = 0; i < 3000 && second->writes().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(second->writes().size(), 1u);
  EXPECT_EQ(second->writes()[0].data, "req");
  second->Drop();
  reader.join();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost);

  // A recovery that declines records the failure that started it.
  auto other = std::make_shared<ScriptConn>(ScriptConn::kNever, Broken());
  Dialer d2;
  d2.next = {other};
  auto c2 = dialSSHWithRetry(base::Background(), dest_, nullptr, base::Logger(), d2.Func(),
                             [](const base::Error&) -> base::Result<sshDialFunc> { return sshDialFunc(); }, seams_);
  ASSERT_TRUE(c2);
  other->Drop();
  char buf[4];
  EXPECT_EQ((*c2)->Read(buf).err.message(), Broken().message());
  EXPECT_EQ((*c2)->Write("x").err.message(), Broken().message()) << "recorded";
  EXPECT_EQ(FreePlaces(dest_), kSSHLoginsPerHost);
}

// The property test: a reader and a writer on one connection while scripted
// logins drop at random points. The model: every drop is mended until the
// script reaches an answering login or a failure; each replacement first
// gets what was written so far, in one write, then the later writes one by
// one; the reader gets the answer, or the recorded failure; the place is
// free at the end.
struct Step {
  enum Kind { kDropAt, kBreakAt, kAnswer, kDialDropped, kDialFails } kind;
  size_t at = 0;  // bytes taken before the drop or break
};

TEST(SSHRetryConnPropertyTest, ReaderAndWriterAgainstTheModel) {
  std::mt19937 rng(20261217);
  const int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The request, in chunks.
    std::vector<std::string> chunks;
    std::string request;
    const int nchunks = 1 + int(rng() % 5);
    for (int i = 0; i < nchunks; ++i) {
      std::string ch(1 + rng() % 40, char('a' + i));
      request += ch;
      chunks.push_back(ch);
    }
    const std::string answer = "answer-" + std::to_string(round);

    // The script: the first login drops or breaks (a break needs the
    // recovery); then up to five more drops, of a login or of its dial; an
    // answering login ends it unless a failure comes first. Only the first
    // login breaks: a replacement that breaks while its replay is written
    // fails for good at once, and whether the replay or a later write meets
    // the break is up to the tasks' timing.
    std::vector<Step> script;
    const int drops = int(rng() % 6);
    script.push_back({rng() % 4 == 0 ? Step::kBreakAt : Step::kDropAt, rng() % request.size()});
    for (int i = 0; i < drops; ++i) {
      if (rng() % 6 == 0) {
        script.push_back({Step::kDialDropped});
      } else {
        script.push_back({Step::kDropAt, rng() % request.size()});
      }
    }
    const bool endsInFailure = rng() % 5 == 0;
    script.push_back({endsInFailure ? Step::kDialFails : Step::kAnswer});
    // What the recovery answers when a break needs it.
    enum { kNewDial, kNone, kError } recovery = static_cast<decltype(kNewDial)>(rng() % 3);

    std::vector<std::shared_ptr<ScriptConn>> conns;
    std::mutex mu;
    size_t next = 0;
    auto make = [&]() -> base::Result<std::unique_ptr<sshtunnel::LoginConn>> {
      std::lock_guard lock(mu);
      if (next >= script.size()) return base::Unexpected(base::New("dialled past the script"));
      const Step s = script[next++];
      std::shared_ptr<ScriptConn> c;
      switch (s.kind) {
        case Step::kDialDropped:
          return base::Unexpected(DroppedLogin());
        case Step::kDialFails:
          return base::Unexpected(base::New("no route to host"));
        case Step::kDropAt:
          c = std::make_shared<ScriptConn>(s.at, DroppedLogin());
          break;
        case Step::kBreakAt:
          c = std::make_shared<ScriptConn>(s.at, Broken());
          break;
        case Step::kAnswer:
          c = std::make_shared<ScriptConn>(ScriptConn::kNever, base::Error(), request.size(), answer);
          break;
      }
      conns.push_back(c);
      return std::unique_ptr<sshtunnel::LoginConn>(new Dialer::Shared(c));
    };
    sshDialFunc dial = [&](const base::Context&) { return make(); };
    std::atomic<int> recoveries{0};
    sshRecoverFunc recover = [&](const base::Error&) -> base::Result<sshDialFunc> {
      ++recoveries;
      if (recovery == kNone) return sshDialFunc();
      if (recovery == kError) return base::Unexpected(base::New("recovery refused"));
      return dial;
    };

    // The model's verdict: the answer, unless the recovery a break needs
    // fails or declines, or a dial fails.
    base::Error want;
    if (script[0].kind == Step::kBreakAt && recovery == kNone) want = Broken();
    if (script[0].kind == Step::kBreakAt && recovery == kError) want = base::New("recovery refused");
    if (!want && endsInFailure) want = base::New("no route to host");

    base::FakeClock clock;
    const std::string dest = UniqueDest("property");
    {
      ClockTurner turner(clock);
      sshRetrySeams seams{.clock = &clock, .random = [](uint64_t) { return 0; }};
      auto c = dialSSHWithRetry(base::Background(), dest, nullptr, base::Logger(), dial, recover, seams);
      ASSERT_TRUE(c);
      base::Error writeErr;
      size_t written = 0;
      std::thread writer([&] {
        for (const auto& ch : chunks) {
          auto w = (*c)->Write(ch);
          if (w.err) {
            writeErr = w.err;
            return;
          }
          EXPECT_EQ(w.n, ch.size()) << "a write reports its full length";
          ++written;
        }
      });
      base::Error readErr;
      const std::string got = ReadAll(**c, &readErr);
      writer.join();

      if (!want) {
        EXPECT_EQ(got, answer);
        EXPECT_TRUE(base::Is(readErr, base::ErrEOF)) << readErr.message();
        EXPECT_FALSE(writeErr) << writeErr.message();
        EXPECT_EQ(written, chunks.size());
      } else {
        EXPECT_EQ(got, "");
        EXPECT_EQ(readErr.message(), want.message());
        if (writeErr) {
          EXPECT_EQ(writeErr.message(), want.message());
        }
        char buf[4];
        EXPECT_EQ((*c)->Read(buf).err.message(), want.message()) << "the failure is recorded";
      }
      EXPECT_EQ(FreePlaces(dest), kSSHLoginsPerHost) << "answered or failed: the place is free";
      EXPECT_LE(recoveries.load(), 1);

      // What each login received: the first the writes one by one; every
      // replacement first the bytes written so far in one piece, then the
      // later writes one by one.
      std::lock_guard lock(mu);
      for (size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE("login " + std::to_string(i));
        auto ws = conns[i]->writes();
        size_t k = 0, off = 0;
        for (size_t j = 0; j < ws.size(); ++j) {
          if (j == 0 && i > 0) {
            std::string prefix;
            while (k < chunks.size() && prefix.size() < ws[0].data.size()) prefix += chunks[k++];
            EXPECT_EQ(ws[0].data, prefix) << "the replay is a whole prefix of the writes";
            off = prefix.size();
            continue;
          }
          ASSERT_LT(k, chunks.size());
          EXPECT_EQ(ws[j].data, chunks[k]) << "later writes arrive one by one";
          off += chunks[k++].size();
        }
        if (!want && i + 1 == conns.size()) {
          EXPECT_EQ(off, request.size()) << "the answering login got the whole request";
        }
      }
      EXPECT_FALSE((*c)->Close());
    }
  }
}

}  // namespace
}  // namespace internal::server::lifecycle
