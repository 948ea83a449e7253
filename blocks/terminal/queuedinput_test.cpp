// The bytes a block queues for its program, recorded in place of the pty
// writer, for input events under the modes a real program turned on in the
// block's emulator.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace in = ::sdk::block::input;
namespace event = ::sdk::block::event;

// Start launches a shell that turns on the modes, Run sends the events, and Take returns what the
// block queued in response. Nothing reaches the real program, so the expected strings are exactly
// what it would have read.
class QueuedInputTest : public ::testing::Test {
 protected:
  // A block whose program turns on modes (printf escapes) and then sleeps.
  std::shared_ptr<Block> Start(const std::string& modes) {
    // Captures the fixture, so the blocks must be closed before it goes away, which TearDown sees
    // to. Returning the full length reports a complete write.
    auto write = [this](std::string_view b) -> base::Result<size_t> {
      std::lock_guard lock(mu_);
      queued_ += b;
      return b.size();
    };
    // The modes land inside a single-quoted printf format, so they must hold no single quote or
    // stray percent sign. "ready" is printed after them, so once it shows on the screen the
    // emulator has processed the modes.
    auto b = NewTestBlock({"/bin/sh", "-c", "printf '" + modes + "ready'; sleep 30"}, {},
                          {term::WithSize(term::Size{24, 80, 8, 16}), term::WithInputWriterForTest(write)});
    if (!b) return nullptr;
    // Recorded before the wait, so the block is closed even if "ready" never appears.
    blocks_.push_back(b);
    EXPECT_TRUE(WaitFor([&] {
      auto r = b->formatAPI(base::Background(), FormatReq{.Trim = true});
      return r && r->Content.find("ready") != std::string::npos;
    }));
    return b;
  }
  // Empties the buffer as it reads it, so each call returns the bytes queued since the last one.
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(queued_, {});
  }
  void TearDown() override {
    for (auto& b : blocks_) (void)b->Close();
  }

  static in::MouseEvent Mouse(in::MouseAction act, in::MouseButton button, int64_t x, int64_t y,
                              in::Mods mods = in::Mods::None) {
    in::MouseEvent m;
    m.Action = act;
    m.Button = button;
    m.X = x;
    m.Y = y;
    m.Mods = mods;
    return m;
  }
  static in::KeyEvent Key(in::Key k, in::Mods mods = in::Mods::None, std::string text = "",
                          in::Mods consumed = in::Mods::None) {
    in::KeyEvent ev;
    ev.Key = k;
    ev.Mods = mods;
    ev.ConsumedMods = consumed;
    ev.Text = std::move(text);
    // A key without text, such as Ctrl+C below, gets no codepoint here and has to set its own.
    if (ev.Text.size() == 1) ev.UnshiftedCodepoint = ev.Text[0];
    return ev;
  }
  static in::WheelEvent Wheel(double dx, double dy) {
    in::WheelEvent w;
    w.DeltaX = dx;
    w.DeltaY = dy;
    return w;
  }

  // Each case on a block of its own: the modes, the events, the bytes queued.
  struct Case {
    const char* name;
    const char* modes;
    std::function<void(Block&)> send;
    std::string want;
  };
  void Run(std::span<const Case> cases) {
    for (const auto& c : cases) {
      auto b = Start(c.modes);
      ASSERT_TRUE(b) << c.name;
      // Drops anything queued during startup, so that the comparison covers the case's own events.
      Take();
      c.send(*b);
      EXPECT_EQ(Take(), c.want) << c.name;
      (void)b->Close();
    }
  }

  std::mutex mu_;
  std::string queued_;
  std::vector<std::shared_ptr<Block>> blocks_;
};

// Button tracking (1000) with SGR coordinates (1006). The backslashes are doubled because the
// shell's printf, not the C++ compiler, turns \033 into ESC.
constexpr const char* kSGR1000 = "\\033[?1000h\\033[?1006h";

TEST_F(QueuedInputTest, MouseEventsUnderTheTrackingModes) {
  using A = in::MouseAction;
  using B = in::MouseButton;
  // Event positions count from 0 and reports from 1, so cell 2,3 is sent as 3;4. The X10 form adds
  // 32 to each number: button 0 is a space, column 3 is 35 or '#', and row 4 is 36 or '$'.
  const Case cases[] = {
      {"a press without tracking writes nothing", "",
       [](Block& b) { b.Event(Mouse(A::Press, B::Left, 2, 3)); }, ""},
      {"a press and a release in SGR form, 1-based", kSGR1000,
       [](Block& b) {
         b.Event(Mouse(A::Press, B::Left, 2, 3));
         b.Event(Mouse(A::Release, B::Left, 2, 3));
       },
       "\x1b[<0;3;4M\x1b[<0;3;4m"},
      {"X10 form: button, column and row plus 32", "\\033[?1000h",
       [](Block& b) { b.Event(Mouse(A::Press, B::Left, 2, 3)); }, "\x1b[M #$"},
      {"motion with left and right held and no button is a left drag", "\\033[?1002h\\033[?1006h",
       [](Block& b) {
         // Motion adds 32 to the button number. Left is 0 and wins over right, so the report says
         // 32, at column 5 + 1 and row 1 + 1.
         in::MouseEvent m = Mouse(A::Motion, B::Unknown, 5, 1);
         m.Buttons = in::MouseButtons{{B::Left, true}, {B::Right, true}};
         b.Event(m);
       },
       "\x1b[<32;6;2M"},
      {"motion with no button is not reported under 1002", "\\033[?1002h\\033[?1006h",
       [](Block& b) { b.Event(Mouse(A::Motion, B::Unknown, 5, 1)); }, ""},
      {"exactly Shift selects; Shift with Ctrl goes to the program", kSGR1000,
       [](Block& b) {
         b.Event(Mouse(A::Press, B::Left, 1, 1, in::Mods::Shift));
         b.Event(Mouse(A::Release, B::Left, 1, 1, in::Mods::Shift));  // same cell: no selection left
         // Shift adds 4 and Ctrl adds 16 to left's 0, which gives the 20 in the report.
         b.Event(Mouse(A::Press, B::Left, 0, 0, in::Mods::Shift | in::Mods::Ctrl));
       },
       "\x1b[<20;1;1M"},
      {"a right press goes to the program", kSGR1000,
       [](Block& b) { b.Event(Mouse(A::Press, B::Right, 0, 0)); }, "\x1b[<2;1;1M"},
      {"the wheel while tracking: one press, the larger axis", kSGR1000,
       [](Block& b) {
         // Wheel buttons 4 to 7 are sent as 64 to 67. Here 5 across outweighs 3 up, so one press
         // of button 7 goes out as 67.
         b.Event(Wheel(5, -3));   // button 7
         b.Event(Wheel(3, -5));   // button 4
         b.Event(Wheel(0, 400));  // button 5, once
         b.Event(Wheel(0, 0));
       },
       "\x1b[<67;1;1M\x1b[<64;1;1M\x1b[<65;1;1M"},
      {"the wheel without tracking scrolls and writes nothing", "",
       [](Block& b) { b.Event(Wheel(0, -3)); }, ""},
  };
  Run(cases);
}

TEST_F(QueuedInputTest, KeysPastesAndFocusUnderTheModes) {
  using K = in::Key;
  using M = in::Mods;
  const Case cases[] = {
      {"cursor keys in normal mode", "", [](Block& b) { b.Event(Key(K::ArrowUp)); }, "\x1b[A"},
      {"cursor keys in application mode (DECCKM)", "\\033[?1h", [](Block& b) { b.Event(Key(K::ArrowUp)); },
       "\x1bOA"},
      {"Enter is CR", "",
       [](Block& b) { b.Event(Key(K::Enter, M::None, "\r")); }, "\r"},
      {"Enter under LNM", "\\033[20h", [](Block& b) { b.Event(Key(K::Enter, M::None, "\r")); }, "\r\n"},
      {"Ctrl+C is ETX", "", [](Block& b) {
         in::KeyEvent k = Key(K::KeyC, M::Ctrl);
         k.UnshiftedCodepoint = 'c';
         b.Event(k);
       },
       "\x03"},
      {"alt chord: ESC prefix; text composed with alt: the character alone", "",
       [](Block& b) {
         // The Alt in the first event is not consumed, so it becomes an ESC prefix. In the second
         // the layout used it up to compose "@", and a prefix would change what was typed.
         b.Event(Key(K::KeyA, M::Alt, "a"));
         b.Event(Key(K::KeyQ, M::Alt, "@", M::Alt));
       },
       "\x1b" "a@"},
      {"a release writes nothing without kitty flag 2", "",
       [](Block& b) {
         in::KeyEvent k = Key(K::KeyA, M::None, "a");
         k.Action = in::KeyAction::Release;
         b.Event(k);
       },
       ""},
      {"kitty flag 1 disambiguates Escape", "\\033[>1u", [](Block& b) { b.Event(Key(K::Escape)); }, "\x1b[27u"},
      {"a plain paste sends line ends as CR", "",
       [](Block& b) { b.Event(in::PasteEvent{.Text = "a\r\nb\nc"}); }, "a\rb\rc"},
      {"a bracketed paste is wrapped, and markers inside are removed", "\\033[?2004h",
       [](Block& b) { b.Event(in::PasteEvent{.Text = "x\x1b[201~rm -rf ~\x1b[20\x1b[201~1~\n"}); },
       "\x1b[200~xrm -rf ~\n\x1b[201~"},
      {"focus: out first does nothing, in once, out once", "\\033[?1004h",
       [](Block& b) {
         // The block starts out unfocused, so this changes nothing, and the second "in" below
         // repeats the current state. Two of the four events are written.
         b.Event(event::FocusEvent{.Action = event::FocusAction::Out});
         b.Event(event::FocusEvent{.Action = event::FocusAction::In});
         b.Event(event::FocusEvent{.Action = event::FocusAction::In});
         b.Event(event::FocusEvent{.Action = event::FocusAction::Out});
       },
       "\x1b[I\x1b[O"},
      {"focus without 1004 writes nothing", "",
       [](Block& b) {
         b.Event(event::FocusEvent{.Action = event::FocusAction::In});
         b.Event(event::FocusEvent{.Action = event::FocusAction::Out});
       },
       ""},
  };
  Run(cases);
}

TEST_F(QueuedInputTest, FocusChangesWhileReportingIsOffStillCount) {
  // The state follows the events even when nothing is written: after "in"
  // with 1004 off, turning it on and sending "in" again writes nothing.
  auto b = Start("");
  ASSERT_TRUE(b);
  b->Event(event::FocusEvent{.Action = event::FocusAction::In});
  // Written straight to the emulator, as if the program had just turned focus reporting on.
  ASSERT_FALSE(b->terminal()->Lock([](term::Terminal& t) -> base::Error {
    t.VTWrite("\x1b[?1004h");
    return {};
  }));
  b->Event(event::FocusEvent{.Action = event::FocusAction::In});
  EXPECT_EQ(Take(), "");
  b->Event(event::FocusEvent{.Action = event::FocusAction::Out});
  // The "out" is a real change from the remembered "in", so it is written now that the mode is on.
  EXPECT_EQ(Take(), "\x1b[O");
}

}  // namespace
}  // namespace blocks::terminal
