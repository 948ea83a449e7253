/*
 * Checks that a quiet terminal gives up its live emulator for a sealed snapshot and gets the same
 * state back on demand. The tests drive a Fixture whose fake clock decides when the idle timer
 * fires, or call Suspend directly. They wake the terminal through Lock or new output, then compare
 * descriptions or screen text taken before and after. Peeks, memory reports and client
 * registration are expected to work on the snapshot without waking anything. The failure cases
 * lose the snapshot on purpose and expect an empty but usable terminal with its clients closed.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/text/format.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "blocks/terminal/internal/mux/testing.h"
#include "blocks/terminal/internal/sealfile/sealfile.h"

namespace blocks::terminal::internal::mux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "jov-mux-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs the writable string, and path
    // copies the finished name.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> Names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(path)) n.push_back(e.path().filename().string());
    return n;
  }
  std::string path;
};

// Goes through Lock, so calling it on a suspended terminal wakes it; several tests use it as the
// wake step as well as the comparison.
std::string LiveDescribe(Fixture& f) {
  std::string s;
  EXPECT_FALSE(f.mux->Lock([&](term::Terminal& t) {
    s = t.Emulator()->describe();
    return base::Error();
  }));
  return s;
}

TEST(Suspend, OffWithoutThreshold) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  // The idle threshold defaults to zero, which means no automatic suspend however long the quiet
  // lasts.
  f.fc.Advance(24h);
  EXPECT_FALSE(f.mux->Suspended());
}

TEST(Suspend, IdleSealsInMemoryAnswersPeeksAndRestoresOnOutput) {
  Fixture f({WithIdleSuspend(60s, "")});
  ASSERT_TRUE(f.mux);
  f.Out("\x1b]2;the title\x1b\\\x1b]7;file://host/tmp\x1b\\\x1b[?2004hhello\r\n");
  std::string want = f.Describe();
  f.fc.Advance(59s);
  EXPECT_FALSE(f.mux->Suspended());
  // This completes exactly 60 seconds since the last output; the check one second earlier shows
  // that the limit is not rounded down.
  f.fc.Advance(1s);
  ASSERT_TRUE(f.mux->Suspended());
  auto m = f.mux->MemoryUsage();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Suspended);
  EXPECT_TRUE(m->SnapshotInMemory);
  EXPECT_GT(m->SnapshotBytes, 0u);
  // A snapshot held in memory counts as resident, in place of the emulator's own pages.
  EXPECT_EQ(m->ResidentBytes(), m->SnapshotBytes + m->OutputBufferBytes + m->OutputCacheBytes);
  std::string title, pwd;
  ASSERT_FALSE(f.mux->Peek([&](const std::string& t, const std::string& p) {
    title = t;
    pwd = p;
  }));
  EXPECT_EQ(title, "the title");
  EXPECT_EQ(pwd, "/tmp");
  auto modes = f.mux->PeekModes();
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->Modes.has(36));  // bracketed paste
  EXPECT_TRUE(f.mux->Suspended());
  auto again = f.mux->Suspend();
  ASSERT_TRUE(again);
  // Suspending twice is not an error: the second call succeeds with the value false.
  EXPECT_FALSE(*again);
  EXPECT_EQ(LiveDescribe(f), want);  // Lock restores
  EXPECT_FALSE(f.mux->Suspended());
  // The expected generation rises by one per wake: 1 after Lock restores, 2 after output does.
  EXPECT_EQ(f.local->Generation(), 1u);
  ASSERT_TRUE(*f.mux->Suspend());
  f.Out("more");  // output restores too
  EXPECT_FALSE(f.mux->Suspended());
  EXPECT_EQ(f.local->Generation(), 2u);
  // Inspect does not restore, so it can be used here only because the output above already woke
  // the terminal.
  f.mux->Inspect([&](term::Terminal& t) { EXPECT_EQ(t.Emulator()->text(emu::Screens::kPrimary), "hello\nmore"); });
}

TEST(Suspend, UnstampedOutputBeforeTheTimerKeepsItLive) {
  Fixture f({WithIdleSuspend(60s, "")});
  ASSERT_TRUE(f.mux);
  f.fc.Advance(59s);
  // This raises the output sequence but leaves the activity time alone, so the timer due at 60
  // seconds must notice the mismatch rather than trust the old time.
  f.local->processOutput("x");  // no idle step yet: not stamped
  f.fc.Advance(1s);
  EXPECT_FALSE(f.mux->Suspended());
  (void)f.local->processOutputIdle();
  // The idle step stamped activity at second 60, so the terminal stays live at 119 and suspends at
  // 120.
  f.fc.Advance(59s);
  EXPECT_FALSE(f.mux->Suspended());
  f.fc.Advance(1s);
  EXPECT_TRUE(f.mux->Suspended());
}

TEST(Suspend, CommitsToAFileAndRestoreRemovesIt) {
  TempDir dir;
  Fixture f({WithIdleSuspend(60s, dir.path)});
  ASSERT_TRUE(f.mux);
  f.Out("on disk\r\n");
  std::string want = f.Describe();
  auto s = f.mux->Suspend();
  ASSERT_TRUE(s && *s);
  auto names = dir.Names();
  ASSERT_EQ(names.size(), 1u);
  // The 41 characters are a 36-character name plus the five of ".snap".
  EXPECT_TRUE(names[0].ends_with(".snap") && names[0].size() == 41) << names[0];
  auto m = f.mux->MemoryUsage();
  EXPECT_FALSE(m->SnapshotInMemory);
  // Once the snapshot is in its file, its size no longer counts as resident memory.
  EXPECT_EQ(m->ResidentBytes(), m->OutputBufferBytes + m->OutputCacheBytes);
  // A client is bootstrapped from the sealed snapshot without waking.
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 8);
  EXPECT_TRUE(f.mux->Suspended());
  ASSERT_TRUE(WaitIdle(*c));
  Replay r = ReplayStream(sink->Data(), 8);
  ASSERT_TRUE(r.e);
  EXPECT_EQ(r.e->describe(), want);
  EXPECT_EQ(LiveDescribe(f), want);
  EXPECT_FALSE(f.mux->Suspended());
  EXPECT_TRUE(dir.Names().empty());
  // Waking rebuilds the same state the client was given, so its stream stays valid and open.
  EXPECT_FALSE(c->Done().IsClosed());
}

TEST(Suspend, SealedToDiskAndWokenAManyPageHistoryComesBackExactly) {
  // Thousands of history lines over many pages, some of them compressed,
  // with colours, wide characters, links and marks: sealing drops the
  // emulator and its rows, and waking must rebuild every cell of them.
  std::string history;
  for (int i = 0; i < 3000; i++) {
    history += fmt::format("\x1b[3{}m{:05}\x1b[0m plain text ", i % 8, i);
    if (i % 7 == 0) history += "\xe4\xb8\xad\xe6\x96\x87 ";  // wide
    if (i % 11 == 0) history += "\x1b]8;;https://example.com/" + std::to_string(i) + "\x1b\\link\x1b]8;;\x1b\\";
    if (i % 13 == 0) history += "\x1b]133;A\x07$ ";
    history += std::string(size_t(i % 90), 'x');  // some lines wrap
    history += "\r\n";
  }
  struct Case {
    const char* name;
    std::string tail;
  };
  // Mode 47 switches screens without erasing, while 1049 clears the alternate screen, so the cases
  // differ in what the unseen screen still holds when sealed.
  const Case cases[] = {
      {"alternate screen never used", ""},
      {"alternate screen left holding text", "\x1b[?47h\x1b[5;5Hkept\x1b[?47l"},
      {"alternate screen left blank", "\x1b[?1049hgone\x1b[?1049l"},
      {"on the alternate screen", "\x1b[?1049h\x1b[2;3Hfull screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Fixture f({WithIdleSuspend(60s, dir.path)});
    ASSERT_TRUE(f.mux);
    f.Out(history);
    f.Out(c.tail);
    ASSERT_FALSE(f.mux->Lock([&](term::Terminal& t) {
      // Steps until no more work is reported, so sealing meets compressed pages without waiting
      // for a timer.
      while (t.Emulator()->compress_step() == emu::CompressResult::kMore) {
      }
      return base::Error();
    }));
    const std::string want = LiveDescribe(f);
    // 02999 is the number on the last history line; finding it shows that the comparison below is
    // not between two empty screens.
    ASSERT_NE(want.find("02999"), std::string::npos);
    auto s = f.mux->Suspend();
    ASSERT_TRUE(s && *s);
    ASSERT_EQ(dir.Names().size(), 1u);
    // This call does the waking, so the description comes from the rebuilt emulator.
    EXPECT_EQ(LiveDescribe(f), want);
    EXPECT_FALSE(f.mux->Suspended());
  }
}

TEST(Suspend, UnreadableSnapshotRecoversEmptyAndClosesClients) {
  TempDir dir;
  Fixture f({WithIdleSuspend(60s, dir.path)});
  ASSERT_TRUE(f.mux);
  f.Out("lost\r\n");
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 3);
  ASSERT_TRUE(WaitIdle(*c));
  ASSERT_TRUE(*f.mux->Suspend());
  // Deleting the file behind the terminal's back makes the coming restore fail to read it.
  for (const auto& n : dir.Names()) fs::remove(dir.path + "/" + n);
  bool ran = false;
  // Lock still succeeds and runs its function: a lost snapshot costs the contents, not the use of
  // the terminal.
  ASSERT_FALSE(f.mux->Lock([&](term::Terminal& t) {
    ran = true;
    EXPECT_EQ(t.Emulator()->text(emu::Screens::kPrimary), "");
    return base::Error();
  }));
  EXPECT_TRUE(ran);
  // The client already received "lost", which the empty emulator no longer has, so its stream
  // cannot go on and it must reconnect.
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_EQ(c->Err().message(),
            "mux client resnapshot required: data stream reconnect required: terminal snapshot unreadable");
  EXPECT_TRUE(base::Is(c->Err(), ErrResnapshotRequired));
  EXPECT_FALSE(f.mux->Suspended());
}

// Passes the header on, then fails every write: the sealed stream cannot be
// finished.
class FailAfterHeader : public base::Writer {
 public:
  explicit FailAfterHeader(base::Writer& inner) : inner_(inner) {}
  base::IOResult Write(std::string_view d) override {
    // The counter is 0 on the first call, which passes through; from the second on, the writer
    // reports zero bytes and an error.
    if (writes_++ > 0) return {0, base::New("disk full")};
    return inner_.Write(d);
  }

 private:
  // Borrowed, so the wrapped sink must outlive this writer.
  base::Writer& inner_;
  int writes_ = 0;
};

TEST(Suspend, AFailedSealCloseResumesEmptyAndClosesClients) {
  TempDir dir;
  Fixture f({WithIdleSuspend(60s, dir.path),
             WithSealSinkForTest([](base::Writer& w) { return std::make_unique<FailAfterHeader>(w); })});
  ASSERT_TRUE(f.mux);
  f.Out("lost\r\n");
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 3);
  ASSERT_TRUE(WaitIdle(*c));
  // The emulator was already released when the close failed: suspended,
  // with nothing to restore and nothing written to disk.
  auto s = f.mux->Suspend();
  ASSERT_TRUE(s && *s);
  auto m = f.mux->MemoryUsage();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Suspended);
  EXPECT_FALSE(m->SnapshotInMemory);
  // Size zero with no data in memory marks a snapshot that has nothing to restore from.
  EXPECT_EQ(m->SnapshotBytes, 0u);
  EXPECT_TRUE(dir.Names().empty());
  ASSERT_FALSE(f.mux->Lock([&](term::Terminal& t) {
    EXPECT_EQ(t.Emulator()->text(emu::Screens::kPrimary), "");
    return base::Error();
  }));
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_EQ(c->Err().message(),
            "mux client resnapshot required: data stream reconnect required: terminal snapshot unreadable");
  EXPECT_FALSE(f.mux->Suspended());
}

TEST(Suspend, OutputDuringTheDiskWriteRestoresAndTheStaleFileIsRemoved) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, release = false;
  Fixture f({WithIdleSuspend(60s, dir.path),
             WithSnapshotWriteForTest([&](const std::string& path, base::Reader& sealed) {
               {
                 std::unique_lock lock(mu);
                 // Tells the test that the commit has begun, then holds it there until the test
                 // has sent its output.
                 writing = true;
                 cv.notify_all();
                 cv.wait(lock, [&] { return release; });
               }
               // The real write still runs after the terminal has woken, so a stale file does get
               // created and has to be cleaned up.
               return sealfile::WriteSealed(path, sealed);
             })});
  ASSERT_TRUE(f.mux);
  f.Out("before\r\n");
  std::thread suspender([&] { EXPECT_TRUE(f.mux->Suspend().value_or(false)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return writing; }));
  }
  // The write runs outside the lock: output meanwhile wakes the terminal.
  EXPECT_TRUE(f.mux->Suspended());
  f.Out("after\r\n");
  EXPECT_FALSE(f.mux->Suspended());
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // The file is written after the release, so the directory can be checked only once this thread
  // has ended.
  suspender.join();
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_FALSE(f.mux->Suspended());
  ASSERT_FALSE(f.mux->Lock([&](term::Terminal& t) {
    // "before" comes back from the sealed copy, as no file had been written when the output
    // arrived.
    EXPECT_EQ(t.Emulator()->text(emu::Screens::kPrimary), "before\nafter");
    return base::Error();
  }));
}

TEST(Suspend, RefusalsAndClosed) {
  Fixture f({WithIdleSuspend(60s, "")});
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 3);
  // The title sequence is left unterminated, which keeps the parser away from ground.
  f.Out("\x1b]2;open");
  ASSERT_FALSE(f.mux->Resize({10, 20, 0, 0}, {}, nullptr));  // waits for ground
  auto r = f.mux->Suspend();
  ASSERT_TRUE(r);
  // With a resize still waiting for ground, suspend is refused with false rather than an error.
  EXPECT_FALSE(*r);
  f.mux->Close();
  // After Close the same call gives an error, so callers can tell a refusal from a closed
  // terminal.
  EXPECT_TRUE(base::Is(f.mux->Suspend().error(), ErrClosed));
}

}  // namespace
}  // namespace blocks::terminal::internal::mux
