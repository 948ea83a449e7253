// Keys, pastes, wheel turns and focus changes typed into a real shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/text/format.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "sdk/block/data/data.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace blk = ::sdk::block;
namespace in = ::sdk::block::input;
namespace emu = internal::emu;

// Runs each test against a real /bin/sh made by a Creator, with its own home, a fixed environment
// and a fixed terminal type. Tests send events to the block and look for their effect in files the
// shell writes or in the formatted screen.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time out of each
    // other's directory.
    dir_ = fs::temp_directory_path() / ("jov-input-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    // A stand-alone script with nothing but its first line: it can be run and does nothing.
    std::ofstream(dir_ / "bin" / "jov") << "#!/bin/sh\n";
    fs::permissions(dir_ / "bin" / "jov", fs::perms::owner_all);
    creator_.JovExecutable = (dir_ / "bin" / "jov").string();
    creator_.systemEnvFile = "";
    // The callback always decides on the same terminal type, whatever the machine has installed.
    creator_.terms = TermCache::New(
        base::SystemClock(),
        [](const base::Context&, const std::string&, const ::internal::environ::List&) {
          return ::internal::terminfo::Decision{.Term = "xterm-jovtest"};
        },
        [] { return std::pair<std::string, ::internal::environ::List>{}; });
    std::string home = (dir_ / "home").string();
    // home is captured by value, because the function is kept in creator_ after SetUp has
    // returned.
    creator_.serverEnv = [home] { return ::internal::environ::List{"PATH=/usr/bin:/bin", "HOME=" + home}; };
    auto b = creator_.Create(base::Background(), "shell", blk::Options::JSON(R"({"shell":"/bin/sh"})"));
    ASSERT_TRUE(b) << b.error().message();
    // The tests need members of Block itself, such as formatAPI and resizeAPI.
    block_ = std::dynamic_pointer_cast<Block>(*b);
  }
  void TearDown() override {
    // block_ is null when SetUp failed early. The block is closed before its home directory is
    // removed.
    if (block_) (void)block_->Close();
    fs::remove_all(dir_);
  }

  // Sends one key event per byte, so the text has to be ASCII: a longer UTF-8 character would be
  // split over several events.
  void Type(std::string_view text) {
    for (char c : text) {
      in::KeyEvent ev;
      ev.Text = std::string(1, c);
      ev.UnshiftedCodepoint = c;
      block_->Event(ev);
    }
  }
  // Carries no Text, so the encoder has to work out the bytes from the key, the modifiers and the
  // unshifted character.
  void Key(in::Key k, in::Mods m = in::Mods::None, int32_t unshifted = 0) {
    in::KeyEvent ev;
    ev.Key = k;
    ev.Mods = m;
    ev.UnshiftedCodepoint = unshifted;
    block_->Event(ev);
  }
  bool Appears(const fs::path& p) {
    return WaitFor([&] { return fs::exists(p); });
  }

  fs::path dir_;
  Creator creator_;
  std::shared_ptr<Block> block_;
};

TEST_F(InputTest, KeysPastesAndCtrlCReachTheShell) {
  fs::path out = dir_ / "hello";
  Type("echo hello > " + out.string());
  Key(in::Key::Enter);
  ASSERT_TRUE(Appears(out));
  // The shell creates the file for the redirect before echo writes to it, so the content is polled
  // apart from the file's existence.
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream f(out);
    std::string s;
    std::getline(f, s);
    return s == "hello";
  }));

  // format shows what the shell printed, whole or as a stored first part.
  Type("echo he''llo");
  // The command is typed as he''llo, so its echo on the screen does not contain the word that the
  // output does.
  Key(in::Key::Enter);
  EXPECT_TRUE(WaitFor([&] {
    auto r = block_->formatAPI(base::Background(), FormatReq{.Trim = true});
    return r && r->Content.find("\nhello") != std::string::npos;
  }));
  // Taken once the output is on the screen; the part below is compared with it, which needs the
  // screen to stay the same between the two calls.
  auto whole = block_->formatAPI(base::Background(), FormatReq{.Trim = true});
  ASSERT_TRUE(whole);
  auto part = block_->formatAPI(base::Background(), FormatReq{.Trim = true, .MaxBytes = 4});
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->Content, whole->Content.substr(0, 4));
  EXPECT_NE(part->Id, 0u);
  EXPECT_FALSE(part->Eof);
  EXPECT_EQ(part->Total, int64_t(whole->Content.size()));
  auto html = block_->formatAPI(base::Background(), FormatReq{.Format = "html", .Trim = true});
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_TRUE(html->Content.starts_with("<pre") && html->Content.ends_with("</pre>"));
  EXPECT_NE(html->Content.find("\nhello"), std::string::npos);
  // The limit is far above the size of this screen, so the first part is the whole and Eof is set.
  auto vt = block_->formatAPI(base::Background(), FormatReq{.Format = "vt", .MaxBytes = 100000});
  ASSERT_TRUE(vt) << vt.error().message();
  EXPECT_NE(vt->Content.find("hello"), std::string::npos);
  EXPECT_TRUE(vt->Eof);

  // Ctrl+C ends the sleep long before its 30 seconds.
  auto start = std::chrono::steady_clock::now();
  Type("sleep 30");
  Key(in::Key::Enter);
  // Gives sleep time to start, so that Ctrl+C reaches it and not the shell's prompt.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Key(in::Key::KeyC, in::Mods::Ctrl, 'c');
  fs::path after = dir_ / "after";
  // A pasted line ends with LF, which the shell receives as Enter.
  block_->Event(in::PasteEvent{.Text = "touch " + after.string() + "\n"});
  ASSERT_TRUE(Appears(after));
  // The touch runs after the sleep has ended, so a sleep that was not interrupted would take at
  // least 30 seconds and miss this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(InputTest, AResizeReachesTheProgram) {
  ASSERT_TRUE(block_->resizeAPI(base::Background(), ResizeReq{.Columns = 100, .Rows = 30}));
  fs::path out = dir_ / "size";
  Type("stty size > " + out.string());
  Key(in::Key::Enter);
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream f(out);
    std::string s;
    std::getline(f, s);
    // stty prints the rows first, so 100 columns by 30 rows reads "30 100".
    return s == "30 100";
  }));
}

// A data stream in memory: it takes what the block writes.
class MemoryStream final : public sdk::block::data::Stream {
 public:
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Unexpected(base::ErrEOF); }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::lock_guard lock(mu_);
    bytes_.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  std::string Bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  // The thread inside Data appends while the test thread polls, so both sides lock, and Bytes
  // returns a copy.
  std::mutex mu_;
  std::string bytes_;
};

// Finds a number by text search and gives 0 when the key is absent. The 3 covers two quotes and
// the colon: in {"cols":100 the key is found at 1, and the number starts at 1 + 4 + 3 = 8.
uint32_t Member(std::string_view json, std::string_view key) {
  size_t at = json.find("\"" + std::string(key) + "\":");
  if (at == std::string_view::npos) return 0;
  return uint32_t(std::stoul(std::string(json.substr(at + key.size() + 3))));
}

// A client's view of a stream: the snapshot and the output in a fresh
// emulator, obeying the resize messages that carry its nonce.
std::string Replay(const std::string& stream, uint64_t nonce) {
  // The nonce is written in decimal, so 0x1234 gives a prefix ending in 4660; a message with
  // another nonce is not taken for one of this stream's.
  const std::string prefix = "\x1b_jov1;" + std::to_string(nonce) + ";";
  std::unique_ptr<internal::emu::Terminal> t;
  size_t from = 0;
  for (;;) {
    size_t at = stream.find(prefix, from);
    std::string_view bytes = std::string_view(stream).substr(from, at == std::string::npos ? std::string::npos : at - from);
    // The bytes before the first message have to start with the snapshot, which creates the
    // emulator; later pieces are plain output written to it.
    if (!t) {
      auto d = internal::emu::Terminal::Decode(bytes, {});
      if (!d) return "decode: " + d.error().message();
      t = std::move(*d);
    } else {
      t->write(bytes);
    }
    if (at == std::string::npos) break;
    size_t end = stream.find("\x1b\\", at);
    // The stream may be read in the middle of a message, so one without its terminator ends the
    // replay until the next poll.
    if (end == std::string::npos) break;
    std::string_view json = std::string_view(stream).substr(at + prefix.size(), end - at - prefix.size());
    // Resizes are applied between the pieces of output, in stream order, because where lines wrap
    // depends on the width at that moment. Messages of other types are skipped.
    if (json.find("\"type\":\"resize\"") != std::string_view::npos) {
      (void)t->resize(Member(json, "cols"), Member(json, "rows"), Member(json, "cell_width_px"),
                      Member(json, "cell_height_px"));
    }
    // Skips the two bytes of the terminator, ESC and backslash.
    from = end + 2;
  }
  auto text = internal::emu::Format(*t, {.trim = true});
  // Errors are returned as text, so they differ from the wanted screen and show up in the failure
  // output.
  return text ? *text : "format: " + text.error().message();
}

TEST_F(InputTest, TwoStreamsReplayToTheSameScreen) {
  MemoryStream s1, s2;
  auto ctx = [](uint64_t nonce) {
    return sdk::block::data::WithChannelNonce(
        sdk::block::data::WithSubprotocol(base::Background(), "jov.data.terminal.v1"), nonce);
  };
  auto [c1, cancel1] = base::WithCancel(ctx(0x1234));
  // This nonce does not fit in 32 bits, so it also checks that the full width is kept.
  auto [c2, cancel2] = base::WithCancel(ctx(0x9876543210));
  std::thread r1([&, c = c1] { (void)block_->Data(c, sdk::block::data::Ref("terminal"), s1); });
  std::thread r2([&, c = c2] { (void)block_->Data(c, sdk::block::data::Ref("terminal"), s2); });
  // Both streams have to be open before anything is typed, so that the output and the resize reach
  // them live.
  ASSERT_TRUE(WaitFor([&] { return !s1.Bytes().empty() && !s2.Bytes().empty(); }));

  Type("echo hello");
  Key(in::Key::Enter);
  ASSERT_TRUE(block_->resizeAPI(base::Background(), ResizeReq{.Columns = 100, .Rows = 30}));
  Type("stty size");
  Key(in::Key::Enter);
  std::string want;
  EXPECT_TRUE(WaitFor([&] {
    auto r = block_->formatAPI(base::Background(), FormatReq{.Trim = true});
    // Typed ahead of the prompt, the lines may come before the output.
    if (!r || r->Content.find("30 100") == std::string::npos) return false;
    // Refreshed on each poll, since output may still be arriving; the streams are compared with
    // the same reading.
    want = r->Content;
    return Replay(s1.Bytes(), 0x1234) == want && Replay(s2.Bytes(), 0x9876543210) == want;
  })) << base::Quote(want) << "\n" << base::Quote(Replay(s1.Bytes(), 0x1234)) << "\n"
      << base::Quote(Replay(s2.Bytes(), 0x9876543210));
  // The search starts 10 characters on, past the typed "echo hello", so it finds the output and
  // not the command.
  EXPECT_NE(want.find("hello", want.find("echo hello") + 10), std::string::npos) << base::Quote(want);
  EXPECT_NE(s1.Bytes(), s2.Bytes()) << "each stream carries its own nonce";
  cancel1();
  cancel2();
  r1.join();
  r2.join();
}

// Counts the rows between the view and the bottom, so 0 means the newest lines are showing. Reads
// under the terminal lock and needs the emulator to be present.
size_t ViewOffset(Block& b) {
  size_t off = 0;
  (void)b.terminal()->Lock([&](term::Terminal& t) -> base::Error {
    off = t.Emulator()->viewport_offset();
    return {};
  });
  return off;
}

TEST(InputViewportTest, WheelScrollsTheViewAndKeysBringItBack) {
  struct Case {
    const char* name;
    in::WheelDeltaMode mode;
    double dy;
    uint32_t cellHeight;
    size_t want;
  };
  // A negative delta scrolls up. The 100 numbers and the empty line after them make 101 rows; 10
  // fit on the screen, so 91 are history and the huge turn stops there. For pixels, -40 / 16 =
  // -2.5 rounds to -3.
  const Case cases[] = {
      {"lines up", in::WheelDeltaMode::Line, -5, 16, 5},
      {"40 pixels of 16-pixel cells is 2.5, rounded away from zero", in::WheelDeltaMode::Pixel, -40, 16, 3},
      {"a cell height of 0 scrolls nothing", in::WheelDeltaMode::Pixel, -40, 0, 0},
      {"a page is the rows", in::WheelDeltaMode::Page, -1, 16, 10},
      {"down at the bottom stays", in::WheelDeltaMode::Line, 3, 16, 0},
      {"huge deltas stop at the oldest line", in::WheelDeltaMode::Line, -1e300, 16, 91},
  };
  for (const auto& c : cases) {
    // The sleep keeps the program running while the view is scrolled.
    auto b = NewTestBlock({"/bin/sh", "-c", "seq 1 100; sleep 30"}, {},
                          {term::WithSize(term::Size{10, 20, c.cellHeight == 0 ? 0u : 8u, c.cellHeight})});
    ASSERT_TRUE(b);
    // All the output has to be in before the wheel turns, or the history would still be growing.
    ASSERT_TRUE(WaitFor([&] {
      auto r = b->formatAPI(base::Background(), FormatReq{.Trim = true});
      return r && r->Content.find("\n100") != std::string::npos;
    }));
    in::WheelEvent w;
    w.DeltaMode = c.mode;
    w.DeltaY = c.dy;
    EXPECT_FALSE(b->Event(w));
    EXPECT_EQ(ViewOffset(*b), c.want) << c.name;
    // A view already at the bottom cannot show whether a paste or a key moved it.
    if (c.want != 0) {
      b->Event(in::PasteEvent{.Text = "x"});
      EXPECT_EQ(ViewOffset(*b), c.want) << c.name << ": a paste leaves the view";
      in::KeyEvent k;
      k.Key = in::Key::KeyA;
      k.Text = "a";
      b->Event(k);
      EXPECT_EQ(ViewOffset(*b), 0u) << c.name << ": a key goes to the bottom";
    }
    (void)b->Close();
  }
}

// A program on the alternate screen asks whether alternate scroll is on,
// then reads what the wheel sends until a "z": the answer and the keys must
// agree.
TEST(InputWheelTest, OnTheAlternateScreenTheWheelSendsCursorKeysWhenAlternateScrollIsOn) {
  const std::string up = "\x1b[A";
  std::string page;
  // One key for each of the 10 rows, the most a single wheel turn may send.
  for (int i = 0; i < 10; ++i) page += up;
  struct Case {
    const char* name;
    std::string setup;  // written before the query
    double dy;
    std::string want;  // what the program read before the "z"
  };
  // In the answer to the query, 1 means the mode is set and 2 that it is reset. Under DECCKM the
  // cursor keys start with ESC O instead of ESC [, so one line down arrives as ESC O B.
  const Case cases[] = {
      {"on by default: two lines up", "", -2, "\x1b[?1007;1$y" + up + up},
      {"down under DECCKM", "\x1b[?1h", 1, "\x1b[?1007;1$y\x1bOB"},
      {"a huge turn is a page of keys", "", -1e300, "\x1b[?1007;1$y" + page},
      {"off: the program gets nothing", "\x1b[?1007l", -2, "\x1b[?1007;2$y"},
  };
  for (const auto& c : cases) {
    fs::path out = fs::temp_directory_path() / ("jov-wheel-" + std::to_string(getpid()));
    fs::remove(out);
    // Raw mode without echo hands over the keys unchanged. The result is written under another
    // name and then moved, so the file appears with its full content. read -d is why this runs in
    // bash.
    std::string script = "stty raw -echo; printf '%s' \"$1\"; IFS= read -r -d z got; printf '%s' \"$got\" > \"$2.part\"; mv \"$2.part\" \"$2\"";
    // The query stands before the switch to the alternate screen, so once that screen is active
    // the query has been handled too and its answer comes ahead of the wheel's keys.
    auto b = NewTestBlock({"/bin/bash", "-c", script, "wheel", c.setup + "\x1b[?1007$p\x1b[?1049h", out.string()},
                          {}, {term::WithSize(term::Size{10, 20, 8, 16})});
    ASSERT_TRUE(b);
    ASSERT_TRUE(WaitFor([&] {
      bool alt = false;
      (void)b->terminal()->Lock([&](term::Terminal& t) -> base::Error {
        alt = t.Emulator()->active_screen() == emu::Screens::kAlternate;
        return {};
      });
      return alt;
    })) << c.name;
    in::WheelEvent w;
    w.DeltaMode = in::WheelDeltaMode::Line;
    w.DeltaY = c.dy;
    EXPECT_FALSE(b->Event(w));
    in::KeyEvent z;
    // Ends the program's read, which drops the z itself. It is sent after the wheel, so the keys
    // are already in front of it.
    z.Key = in::Key::KeyZ;
    z.Text = "z";
    b->Event(z);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(out); })) << c.name;
    std::ifstream f(out, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, c.want) << c.name << ": " << base::Quote(got);
    (void)b->Close();
    fs::remove(out);
  }
}

TEST_F(InputTest, HostileWheelMouseAndFocusEventsAreHarmless) {
  // Non-finite deltas count as no rows, and huge ones are clamped before they become integers. As
  // lines, 0.5 rounds away from zero to 1.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e300, -1e300, 0.5, -0.5}) {
    // Mode 42 matches no named case, so its delta is counted in lines.
    for (auto mode : {in::WheelDeltaMode::Pixel, in::WheelDeltaMode::Line, in::WheelDeltaMode::Page,
                      in::WheelDeltaMode(42)}) {
      in::WheelEvent w;
      w.DeltaX = d;
      w.DeltaY = d;
      w.DeltaMode = mode;
      EXPECT_FALSE(block_->Event(w));
    }
  }
  in::MouseEvent m;
  m.Button = in::MouseButton(1000);
  m.X = std::numeric_limits<int64_t>::max();
  m.Y = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(block_->Event(m));
  // Neither In nor Out, so it is dropped without changing the remembered focus.
  block_->Event(sdk::block::event::FocusEvent{.Action = sdk::block::event::FocusAction(9)});
  block_->Event(sdk::block::event::FocusEvent{.Action = sdk::block::event::FocusAction::In});
  block_->Event(sdk::block::event::FocusEvent{.Action = sdk::block::event::FocusAction::Out});
  // Still typing after all that.
  fs::path out = dir_ / "alive";
  // The shell has to run one more command, which shows that the events above left the input path
  // working.
  Type("touch " + out.string());
  Key(in::Key::Enter);
  EXPECT_TRUE(Appears(out));
}

}  // namespace
}  // namespace blocks::terminal
