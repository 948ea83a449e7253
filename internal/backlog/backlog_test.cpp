/*
 * Drives the writer from one thread with scripted destinations and checks the count, the error and
 * what stays held after each step. RecordingDst plays a destination that stops partway, and
 * ClosingDst adds one that takes or refuses the end of output. Most cases follow the same path:
 * write or attach, let the destination fail, then attach a good one and see that it gets exactly
 * the rest. The last cases pin down how errors stick and how the reserved room grows.
 */
#include "internal/backlog/backlog.h"

#include <string>

#include <gtest/gtest.h>

namespace internal::backlog {
namespace {

// A destination that takes at most `take` bytes of each write and then
// fails (unlimited when negative), and may offer CloseWrite.
class RecordingDst : public base::Writer {
 public:
  explicit RecordingDst(long take = -1) : take_(take) {}
  base::IOResult Write(std::string_view p) override {
    writes++;
    // A write of exactly take_ bytes succeeds. With 3, "abc" passes whole, while "abcd" returns a
    // count of 3 and the error. Unlike PropertyDst, the allowance starts afresh with each write.
    if (take_ < 0 || static_cast<size_t>(take_) >= p.size()) {
      got.append(p);
      return {p.size(), {}};
    }
    got.append(p.substr(0, static_cast<size_t>(take_)));
    return {static_cast<size_t>(take_), base::New("destination failed")};
  }
  std::string got;
  int writes = 0;

 private:
  long take_;
};

// Set closeErr before the end is sent to have it refused; closes counts refused calls too.
class ClosingDst : public RecordingDst, public CloseWriter {
 public:
  using RecordingDst::RecordingDst;
  base::Error CloseWrite() override {
    closes++;
    return closeErr;
  }
  int closes = 0;
  base::Error closeErr;
};

std::string bytesOf(size_t n, char c = 'x') { return std::string(n, c); }

TEST(BacklogWriter, LimitEdges) {
  struct Row {
    const char* name;
    size_t first;   // held before
    size_t second;  // then written
    bool secondOK;
  };
  const Row rows[] = {
      {"exactly the limit at once", 0, 64, true},
      {"one past the limit at once", 0, 65, false},
      {"ten short, then ten", 54, 10, true},
      {"ten short, then eleven", 54, 11, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Writer w(64);
    // A zero skips the first write, so those rows test a buffer that has never reserved anything.
    if (r.first) {
      ASSERT_EQ(w.Write(bytesOf(r.first)).n, r.first);
    }
    auto res = w.Write(bytesOf(r.second));
    if (r.secondOK) {
      EXPECT_FALSE(res.err);
      EXPECT_EQ(res.n, r.second);
      EXPECT_EQ(w.Buffered(), r.first + r.second);
    } else {
      EXPECT_TRUE(base::Is(res.err, ErrLimitExceeded));
      EXPECT_EQ(res.n, 0u);
      // The 54 bytes held earlier are dropped along with the refused 11, and their memory is given
      // back.
      EXPECT_EQ(w.Buffered(), 0u);
      EXPECT_EQ(w.Reserved(), 0u);
      EXPECT_TRUE(base::Is(w.Attach(std::make_shared<RecordingDst>()), ErrLimitExceeded));
      EXPECT_TRUE(base::Is(w.Err(), ErrLimitExceeded));
    }
  }
}

TEST(BacklogWriter, FullLimitThenOneMoreByteFails) {
  Writer w(100);
  ASSERT_EQ(w.Write(bytesOf(90)).n, 90u);
  ASSERT_EQ(w.Write(bytesOf(10)).n, 10u);
  // 100 of 100 bytes are held, so the single byte would make 101.
  auto r = w.Write("y");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, ErrLimitExceeded));
  EXPECT_EQ(w.Buffered(), 0u);
  EXPECT_TRUE(base::Is(w.Attach(std::make_shared<RecordingDst>()), ErrLimitExceeded));
  // A failed writer returns its stored error here before it looks at the end of output.
  EXPECT_TRUE(base::Is(w.CloseWrite(), ErrLimitExceeded));
}

TEST(BacklogWriter, FailingDestinationDetachesAndKeepsTheRest) {
  Writer w(1024);
  auto bad = std::make_shared<RecordingDst>(3);
  ASSERT_FALSE(w.Attach(bad));
  auto r = w.Write("0123456789");
  // The destination took 3 of 10 bytes and failed, yet the caller sees full success because the
  // other 7 fit in the buffer.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 10u);
  EXPECT_FALSE(w.Attached());
  EXPECT_EQ(w.Buffered(), 7u);
  EXPECT_EQ(bad->got, "012");
  auto good = std::make_shared<RecordingDst>();
  ASSERT_FALSE(w.Attach(good));
  EXPECT_EQ(good->got, "3456789");
  EXPECT_EQ(w.Buffered(), 0u);
  // Attach swaps the buffer out for the replay, so its capacity goes too.
  EXPECT_EQ(w.Reserved(), 0u);
  ASSERT_FALSE(w.Write("ab").err);
  EXPECT_EQ(good->got, "3456789ab");
}

TEST(BacklogWriter, FailingDestinationWhoseRestDoesNotFit) {
  Writer w(4);
  ASSERT_FALSE(w.Attach(std::make_shared<RecordingDst>(3)));
  auto r = w.Write("0123456789");
  // The 7 bytes left do not fit in 4, but the count still reports the 3 that reached the
  // destination.
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(base::Is(r.err, ErrLimitExceeded));
}

TEST(BacklogWriter, ReplayFailureKeepsWhatWasNotTaken) {
  Writer w(1024);
  ASSERT_FALSE(w.Write("abcdefghijkl").err);
  auto bad = std::make_shared<RecordingDst>(5);
  base::Error e = w.Attach(bad);
  // Unlike Write, Attach hands the destination's error back to its caller, even though the untaken
  // bytes are kept.
  EXPECT_EQ(e.message(), "destination failed");
  EXPECT_FALSE(w.Attached());
  EXPECT_EQ(w.Buffered(), 7u);
  auto good = std::make_shared<RecordingDst>();
  ASSERT_FALSE(w.Attach(good));
  EXPECT_EQ(bad->got + good->got, "abcdefghijkl");
}

TEST(BacklogWriter, SilentShortReplayIsAShortWrite) {
  class Silent : public base::Writer {
   public:
    // Claims half of the bytes without an error. Of 4 bytes it takes 2, which Attach turns into
    // ErrShortWrite while the other 2 stay held.
    base::IOResult Write(std::string_view p) override { return {p.size() / 2, {}}; }
  };
  Writer w(64);
  ASSERT_FALSE(w.Write("abcd").err);
  EXPECT_TRUE(base::Is(w.Attach(std::make_shared<Silent>()), ErrShortWrite));
  EXPECT_EQ(w.Buffered(), 2u);
}

TEST(BacklogWriter, EndOfOutput) {
  Writer w(64);
  EXPECT_FALSE(w.Pending());
  ASSERT_FALSE(w.Write("held").err);
  EXPECT_TRUE(w.Pending());
  ASSERT_FALSE(w.CloseWrite());
  ASSERT_FALSE(w.CloseWrite());  // the second delivers nothing
  auto r = w.Write("late");
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, ErrWriteAfterEnd));
  // Write checks for the end before it checks for empty input, so an empty write is refused as
  // well.
  EXPECT_TRUE(base::Is(w.Write("").err, ErrWriteAfterEnd));
  // Writing after the end is an error of that call alone. It is not stored, so the Attach below
  // can still deliver.
  EXPECT_FALSE(w.Err());
  auto first = std::make_shared<ClosingDst>();
  ASSERT_FALSE(w.Attach(first));
  EXPECT_EQ(first->got, "held");
  EXPECT_EQ(first->closes, 1);
  EXPECT_FALSE(w.Pending());  // bytes and end both taken
  // A later destination learns of the end too.
  auto second = std::make_shared<ClosingDst>();
  ASSERT_FALSE(w.Attach(second));
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(second->got, "");
  // One that cannot be told is told nothing.
  EXPECT_FALSE(w.Attach(std::make_shared<RecordingDst>()));
}

TEST(BacklogWriter, EndThatFailsStaysPending) {
  Writer w(64);
  auto failing = std::make_shared<ClosingDst>();
  failing->closeErr = base::New("no end");
  ASSERT_FALSE(w.Attach(failing));
  EXPECT_FALSE(w.CloseWrite());  // not reported
  EXPECT_FALSE(w.Attached());
  EXPECT_EQ(failing->closes, 1);
  EXPECT_TRUE(w.Pending());  // nothing held, but the end is still owed
  auto next = std::make_shared<ClosingDst>();
  ASSERT_FALSE(w.Attach(next));
  EXPECT_EQ(next->closes, 1);
  EXPECT_FALSE(w.Pending());
  // Attach reports a failing end.
  auto again = std::make_shared<ClosingDst>();
  again->closeErr = base::New("no end either");
  // CloseWrite hid the same kind of failure; here it comes back because endLocked's result is
  // returned by Attach.
  EXPECT_EQ(w.Attach(again).message(), "no end either");
  EXPECT_FALSE(w.Attached());
}

TEST(BacklogWriter, EmptyWritesAndDetaches) {
  Writer w(64);
  auto d = std::make_shared<RecordingDst>();
  ASSERT_FALSE(w.Attach(d));
  auto r = w.Write("");
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  // An empty write returns before any call into the destination.
  EXPECT_EQ(d->writes, 0);
  ASSERT_FALSE(w.Attach(nullptr));
  ASSERT_FALSE(w.Write("kept").err);
  EXPECT_FALSE(w.Attach(nullptr));
  // Attaching nullptr returns before the replay step, so the held bytes stay for a later
  // destination.
  EXPECT_EQ(w.Buffered(), 4u);
  w.Detach();
  EXPECT_EQ(w.Buffered(), 4u);
  EXPECT_EQ(d->got, "");
}

TEST(BacklogWriter, CloseIsStickyAndKeepsAnEarlierOverflow) {
  {
    Writer w(64);
    ASSERT_FALSE(w.Write("abc").err);
    EXPECT_FALSE(w.Close());
    // Closing twice is allowed and returns no error, and the stored ErrClosed stays as it was.
    EXPECT_FALSE(w.Close());
    EXPECT_TRUE(base::Is(w.Err(), ErrClosed));
    EXPECT_EQ(w.Buffered(), 0u);
    EXPECT_EQ(w.Reserved(), 0u);
    EXPECT_TRUE(base::Is(w.Write("x").err, ErrClosed));
    EXPECT_TRUE(base::Is(w.Attach(std::make_shared<RecordingDst>()), ErrClosed));
  }
  {
    Writer w(2);
    (void)w.Write("abc");
    EXPECT_FALSE(w.Close());
    // Three bytes against a limit of 2 failed the writer first, and Close only sets an error when
    // there is none.
    EXPECT_TRUE(base::Is(w.Err(), ErrLimitExceeded));
  }
}

TEST(BacklogWriter, ReservationDoublesFrom4KiBUpToTheLimit) {
  Writer w(20000);
  ASSERT_FALSE(w.Write("a").err);
  // The room is the largest of 1 needed, twice the old 0, and the 4096 minimum.
  EXPECT_EQ(w.Reserved(), 4096u);
  ASSERT_FALSE(w.Write(bytesOf(4096)).err);  // 4097 held
  // 4097 bytes are needed and twice 4096 is 8192, so doubling decides.
  EXPECT_EQ(w.Reserved(), 8192u);
  ASSERT_FALSE(w.Write(bytesOf(9000)).err);  // 13097 held: more than double
  EXPECT_EQ(w.Reserved(), 16384u);
  ASSERT_FALSE(w.Write(bytesOf(4000)).err);  // 17097: double would pass the limit
  // Twice 16384 is 32768, which is cut to the limit of 20000.
  EXPECT_EQ(w.Reserved(), 20000u);
  ASSERT_FALSE(w.Attach(std::make_shared<RecordingDst>()));
  EXPECT_EQ(w.Reserved(), 0u);  // released, not only emptied
}

}  // namespace
}  // namespace internal::backlog
