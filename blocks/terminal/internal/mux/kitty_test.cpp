// Kitty graphics through the multiplexer: the real emulator, the rewriter
// and in-memory clients.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "base/log.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "blocks/terminal/internal/mux/testing.h"

namespace blocks::terminal::internal::mux {
namespace {

namespace fs = std::filesystem;

// A scratch directory that lives as long as the object; the destructor removes it with everything
// in it, including files a test left behind.
struct Dir {
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "jov-mux-kitty-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is handed the string's own mutable
    // buffer.
    path = mkdtemp(tmpl.data());
  }
  ~Dir() { fs::remove_all(path); }
  std::string Write(const std::string& name, std::string_view data) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string path;
};

std::string B64(std::string_view s) { return base::StdEncoding.Encode(s); }

bool HasImage(Terminal& t, uint32_t id) {
  bool has = false;
  // A terminal without an emulator counts as not having the image.
  t.Inspect([&](term::Terminal& l) { has = l.Emulator() && l.Emulator()->has_kitty_image(id); });
  return has;
}

TEST(MuxKitty, TemporaryFileTransmissionReachesClientsAsADirectOne) {
  struct Case {
    const char* name;
    uint32_t w, h;
    bool uniform;
    size_t piece;  // 0: one zero-copy read
    bool compressed;
  };
  const Case cases[] = {
      {"large uniform image, one read", 64, 64, true, 0, true},
      {"large uniform image, 5-byte reads", 64, 64, true, 5, true},
      {"small image that does not compress", 2, 2, false, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir dir;
    std::string rgba;
    // The uniform image repeats one pixel and compresses well. The other varies each channel, and
    // its 2 * 2 * 4 = 16 bytes are too few for zlib to save anything.
    for (uint32_t i = 0; i < c.w * c.h; i++) {
      rgba += c.uniform ? std::string("\x10\x20\x30\xff", 4)
                        : std::string{char(i * 37), char(i * 91 + 1), char(i * 13 + 7), char(0xff)};
    }
    const std::string path = dir.Write("tty-graphics-protocol-image.rgba", rgba);
    auto logs = std::make_shared<base::MemorySink>();
    Fixture f({WithLogger(base::Logger(base::LoggerOptions{.sink = logs, .level = base::Level::kDebug}))});
    ASSERT_TRUE(f.mux);
    auto sink = std::make_shared<Sink>();
    auto client = f.Register(sink, 11);
    const std::string out = "before\x1b_Ga=T,f=32,t=t,i=5,s=" + std::to_string(c.w) + ",v=" + std::to_string(c.h) +
                            ";" + B64(path) + "\x1b\\after";
    if (c.piece == 0) {
      f.OutZeroCopy(out);
    } else {
      // Small pieces split the control keys, the path and the terminator across calls, so the
      // result must not depend on how reads fall.
      for (size_t i = 0; i < out.size(); i += c.piece) f.local->processOutput(out.substr(i, c.piece));
      (void)f.local->processOutputIdle();
    }
    EXPECT_TRUE(HasImage(*f.mux, 5)) << logs->Text();
    // The stream is taken only once the client is idle, as checks for absent text would prove
    // nothing on a partial one.
    ASSERT_TRUE(WaitIdle(*client));
    const std::string stream = sink->Data();
    EXPECT_EQ(stream.find(B64(path)), std::string::npos) << "the server's path reached a client";
    EXPECT_EQ(stream.find("t=t"), std::string::npos);
    EXPECT_FALSE(fs::exists(path)) << "a temporary file is deleted once read";
    EXPECT_EQ(stream.find("o=z") != std::string::npos, c.compressed);
    // The closing frame carries the id the client registered with, 11, as does the replay.
    Replay r = ReplayStream(stream + "\x1b_jov1;11;{\"type\":\"end\"}\x1b\\", 11);
    ASSERT_TRUE(r.e);
    EXPECT_TRUE(r.e->has_kitty_image(5));
    EXPECT_TRUE(r.e->has_kitty_placements());
    uint64_t server_bytes = 0;
    f.mux->Inspect([&](term::Terminal& l) { server_bytes = l.Emulator()->kitty_image_bytes(); });
    // The client's copy must take the same space as the server's, whether it came compressed or
    // plain.
    EXPECT_EQ(r.e->kitty_image_bytes(), server_bytes);
    EXPECT_EQ(r.e->describe(), f.Describe());
  }
}

TEST(MuxKitty, AShownImageOrAHeldSequenceRefusesSuspend) {
  // The empty directory means no snapshot file: captureCommitLocked returns nothing and the sealed
  // bytes stay in memory.
  Fixture f({WithIdleSuspend(60s, "")});
  ASSERT_TRUE(f.mux);
  // One RGBA pixel, four bytes. a=T also displays it, and that placement is what blocks the
  // suspend.
  f.Out("\x1b_Ga=T,f=32,s=1,v=1,i=9,q=2;" + B64(std::string("\1\2\3\4", 4)) + "\x1b\\");
  ASSERT_TRUE(HasImage(*f.mux, 9));
  // One second past the threshold, so the idle check runs, is refused and arms its timer again.
  f.fc.Advance(61s);
  EXPECT_FALSE(f.mux->Suspended());
  auto r = f.mux->Suspend();
  // A refusal is a value of false, not an error, hence the two separate checks.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // The placements go, the image stays: now it suspends, and the restored
  // emulator still holds the image.
  f.Out("\x1b_Ga=d,d=a,q=2\x1b\\");
  // A file transmission still arriving is held: no suspend in the middle.
  f.Out("\x1b_Ga=t,f=32,t=f,s=1,v=1,i=10;");
  r = f.mux->Suspend();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  f.Out("L3Byb2Mvbm9uZQ==\x1b\\");  // /proc/none: a failed read, answered to the program
  r = f.mux->Suspend();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(f.mux->Suspended());
  // Both start at the wrong answer, so the expectations fail if the callback never runs.
  bool has = false, placed = true;
  // Lock needs a live emulator, so this use brings the suspended one back before the callback
  // looks at it.
  ASSERT_FALSE(f.mux->Lock([&](term::Terminal& l) {
    has = l.Emulator()->has_kitty_image(9);
    placed = l.Emulator()->has_kitty_placements();
    return base::Error();
  }));
  EXPECT_TRUE(has);
  EXPECT_FALSE(placed);
}

TEST(MuxKitty, HostileTransmissionsStayBounded) {
  Dir dir;
  auto logs = std::make_shared<base::MemorySink>();
  base::Logger logger(base::LoggerOptions{.sink = logs, .level = base::Level::kDebug});
  // The limit is 1 MiB, while the image announced below is 1024 * 1024 * 4 bytes, 4 MiB.
  Fixture f({WithLogger(logger)}, {term::WithMaxKittyImageBytes(uint64_t{1} << 20)});
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>();
  auto client = f.Register(sink, 4);

  // An endless m=1 stream: storage stops at the limit.
  const std::string chunk(4096, 'A');
  f.Out("\x1b_Ga=t,f=32,s=1024,v=1024,i=3,m=1;" + chunk + "\x1b\\");
  // Each chunk of 4,096 base64 characters decodes to 3,072 bytes, so the limit is passed at about
  // the 342nd chunk and the rest must not add to storage.
  for (int i = 0; i < 1024; i++) f.Out("\x1b_Gm=1;" + chunk + "\x1b\\");
  auto m = f.mux->MemoryUsage();
  ASSERT_TRUE(m);
  EXPECT_LE(m->Emulator.primary.image_bytes + m->Emulator.alternate.image_bytes, uint64_t{1} << 20);
  f.Out("\x1b_Gm=0;" + chunk + "\x1b\\");
  EXPECT_FALSE(HasImage(*f.mux, 3));

  // A FIFO named as the file: refused at once, never opened for a blocking read.
  const std::string fifo = dir.path + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer, and none exists here: a blocking open would
  // hang the test.
  f.Out("\x1b_Ga=T,f=100,t=f,i=6;" + B64(fifo) + "\x1b\\");
  EXPECT_FALSE(HasImage(*f.mux, 6));
  EXPECT_NE(logs->Text().find("not a regular file"), std::string::npos) << logs->Text();

  // A file transmission that never ends: released once it outgrows the hold,
  // and what follows is ordinary output again.
  f.Out("\x1b_Ga=T,f=32,t=f,s=1,v=1,i=7;");
  // 64 * 4,096 = 262,144 bytes, four times the 65,536 the rewriter holds at most.
  for (int i = 0; i < 64; i++) f.Out(chunk);
  f.Out("\x1b\\after\r\n");
  EXPECT_FALSE(HasImage(*f.mux, 7));
  ASSERT_TRUE(WaitIdle(*client));
  Replay r = ReplayStream(sink->Data() + "\x1b_jov1;4;{\"type\":\"end\"}\x1b\\", 4);
  ASSERT_TRUE(r.e);
  EXPECT_EQ(r.e->describe(), f.Describe());
  // Equal descriptions alone would also pass if both sides had lost the text, so its presence is
  // checked separately.
  EXPECT_NE(f.Describe().find("after"), std::string::npos);
}

}  // namespace
}  // namespace blocks::terminal::internal::mux
