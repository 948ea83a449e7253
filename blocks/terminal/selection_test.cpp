// Mouse selection and links over a real emulator fed by a real program.
#include <gtest/gtest.h>

#include "base/text/format.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace action = ::sdk::block::action;
namespace in = ::sdk::block::input;
namespace emu = internal::emu;

// The screen the tests address by zero-based column and row: row 0 is "hello world", row 1 "second
// line here", row 2 "link tail". The OSC 8 sequences attach the URL to "link" alone, columns 0 to
// 3 of row 2. The closing sleep keeps the program running while the mouse events are sent.
const char* const kScreen =
    R"(printf 'hello world\r\nsecond line here\r\n\033]8;;http://x.test/a?b=1&c\033\\link\033]8;;\033\\ tail'; sleep 30)";

struct Shown {
  std::string name, payload;
};

// Flattens an action into two strings that compare and print easily. No action gives two empty
// strings, an action of another type gives "other", and a payload that can't be converted shows
// its error message in the payload's place.
Shown Describe(const std::optional<action::Action>& a) {
  if (!a) return {};
  const auto* ev = std::get_if<action::TypedEventAction>(&*a);
  if (ev == nullptr) return {"other", ""};
  auto raw = ev->ToRaw();
  return {ev->Name(), raw ? raw->Payload.text : raw.error().message()};
}

class SelectionTest : public ::testing::Test {
 protected:
  // Waits until the trimmed screen holds `until`, since output arrives some time after the block
  // is made and an earlier click would land on empty cells. A timeout is recorded as a failure but
  // still returns the block; null means it could not be created, so callers assert on the result.
  std::shared_ptr<Block> Start(const std::string& script, term::Size size = term::Size{24, 80, 8, 16},
                               const std::string& until = "tail") {
    auto b = NewTestBlock({"/bin/sh", "-c", script}, {}, {term::WithSize(size)});
    if (!b) return nullptr;
    blocks_.push_back(b);
    EXPECT_TRUE(WaitFor([&] {
      auto r = b->formatAPI(base::Background(), FormatReq{.Trim = true});
      return r && r->Content.find(until) != std::string::npos;
    }));
    return b;
  }
  // The scripts sleep for 30 seconds after printing, so the blocks are closed here instead of
  // being left to end by themselves.
  void TearDown() override {
    for (auto& b : blocks_) (void)b->Close();
  }
  static in::MouseEvent Mouse(in::MouseAction act, in::MouseButton button, int64_t x, int64_t y,
                              in::Mods mods = in::Mods::None, bool leftHeld = false) {
    in::MouseEvent m;
    m.Action = act;
    m.Button = button;
    m.X = x;
    m.Y = y;
    m.Mods = mods;
    if (leftHeld) m.Buttons = in::MouseButtons{{in::MouseButton::Left, true}};
    return m;
  }
  // Press and release on one cell. Only the release's action is returned; whatever the press gives
  // is dropped.
  static std::optional<action::Action> Click(Block& b, int64_t x, int64_t y, in::Mods mods = in::Mods::None) {
    b.Event(Mouse(in::MouseAction::Press, in::MouseButton::Left, x, y, mods));
    return b.Event(Mouse(in::MouseAction::Release, in::MouseButton::Left, x, y, mods));
  }
  // Press, one motion with the left button held, then release. Both end cells belong to the
  // selection: (6,0) to (5,1) takes "world" from column 6 and "second" up to column 5.
  static std::optional<action::Action> Drag(Block& b, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                                            in::Mods mods = in::Mods::None) {
    b.Event(Mouse(in::MouseAction::Press, in::MouseButton::Left, x0, y0, mods));
    b.Event(Mouse(in::MouseAction::Motion, in::MouseButton::Unknown, x1, y1, mods, true));
    return b.Event(Mouse(in::MouseAction::Release, in::MouseButton::Left, x1, y1, mods));
  }
  // Reads the emulator inside the terminal's lock, as the running program's output can change it
  // meanwhile. No emulator counts as no selection.
  static bool HasSelection(Block& b) {
    bool has = false;
    (void)b.terminal()->Lock([&](term::Terminal& t) -> base::Error {
      has = t.Emulator() && t.Emulator()->selection().has_value();
      return {};
    });
    return has;
  }

  std::vector<std::shared_ptr<Block>> blocks_;
};

TEST_F(SelectionTest, ClicksDragsAndLinks) {
  auto b = Start(kScreen);
  ASSERT_TRUE(b);
  struct Case {
    const char* name;
    std::function<std::optional<action::Action>()> run;
    std::string event, payload;
  };
  const Case cases[] = {
      {"a plain click sends nothing", [&] { return Click(*b, 2, 0); }, "", ""},
      {"a click on a link", [&] { return Click(*b, 1, 2); }, "url_clicked", R"({"url":"http://x.test/a?b=1\u0026c"})"},
      {"a drag over two lines", [&] { return Drag(*b, 6, 0, 5, 1); }, "selection_copied",
       R"({"text":"world\nsecond","bytes":12})"},
      {"a drag back", [&] { return Drag(*b, 4, 1, 2, 0); }, "selection_copied",
       R"({"text":"llo world\nsecon","bytes":15})"},
      {"a release below the last row takes the last row", [&] { return Drag(*b, 0, 2, 3, 500); },
       "selection_copied", R"({"text":"link tail","bytes":9})"},
      {"a double click on a word",
       [&] {
         // Column 8 lies inside "line", columns 7 to 10 of row 1. The first click's result is
         // ignored; the second one completes the double click.
         Click(*b, 8, 1);
         return Click(*b, 8, 1);
       },
       "selection_copied", R"({"text":"line","bytes":4})"},
  };
  for (const auto& c : cases) {
    Shown got = Describe(c.run());
    EXPECT_EQ(got.name, c.event) << c.name;
    if (!c.payload.empty()) { EXPECT_EQ(got.payload, c.payload) << c.name; }
    // A later click on an empty cell clears what was selected.
    EXPECT_EQ(Describe(Click(*b, 70, 10)).name, "") << c.name;
    EXPECT_FALSE(HasSelection(*b)) << c.name;
  }

  // Keys and pastes clear a selection; an empty paste does not.
  Drag(*b, 0, 0, 4, 0);
  b->Event(in::PasteEvent{.Text = ""});
  EXPECT_TRUE(HasSelection(*b));
  b->Event(in::PasteEvent{.Text = "x"});
  EXPECT_FALSE(HasSelection(*b));
  // The paste above cleared the selection, so the key needs a new one to clear.
  Drag(*b, 0, 0, 4, 0);
  in::KeyEvent key;
  key.Key = in::Key::KeyA;
  key.Text = "a";
  b->Event(key);
  EXPECT_FALSE(HasSelection(*b));

  // Other buttons and motion without the left button are not selection's.
  EXPECT_FALSE(b->Event(Mouse(in::MouseAction::Press, in::MouseButton::Right, 1, 0)));
  b->Event(Mouse(in::MouseAction::Press, in::MouseButton::Left, 30, 5));
  // This motion doesn't list left among the held buttons, so it must not extend anything even
  // though a left press came just before.
  b->Event(Mouse(in::MouseAction::Motion, in::MouseButton::Unknown, 35, 5));
  EXPECT_FALSE(HasSelection(*b));
}

TEST_F(SelectionTest, ATrackingProgramGetsTheMouseUnlessShiftIsHeld) {
  // Mode 1000 turns on mouse reporting to the program. It is printed ahead of the screen text, so
  // once Start has seen "tail" the mode is in effect.
  auto b = Start(std::string("printf '\\033[?1000h'; ") + kScreen);
  ASSERT_TRUE(b);
  EXPECT_EQ(Describe(Drag(*b, 0, 0, 4, 0)).name, "");
  EXPECT_FALSE(HasSelection(*b));
  // Shift takes the mouse back only when held alone; with Ctrl added the drag selects nothing.
  EXPECT_EQ(Describe(Drag(*b, 0, 0, 4, 0, in::Mods::Shift | in::Mods::Ctrl)).name, "");
  EXPECT_FALSE(HasSelection(*b));
  Shown got = Describe(Drag(*b, 0, 0, 4, 0, in::Mods::Shift));
  EXPECT_EQ(got.name, "selection_copied");
  EXPECT_EQ(got.payload, R"({"text":"hello","bytes":5})");
  // With a selection in place, the next left press is selection's too.
  b->Event(Mouse(in::MouseAction::Press, in::MouseButton::Left, 6, 0));
  b->Event(Mouse(in::MouseAction::Motion, in::MouseButton::Unknown, 9, 0, in::Mods::None, true));
  EXPECT_TRUE(HasSelection(*b));
  got = Describe(b->Event(Mouse(in::MouseAction::Release, in::MouseButton::Left, 9, 0)));
  EXPECT_EQ(got.payload, R"({"text":"worl","bytes":4})");
  // A plain click ends it, and the program has the mouse again.
  EXPECT_EQ(Describe(Click(*b, 70, 10)).name, "");
  EXPECT_FALSE(HasSelection(*b));
  EXPECT_EQ(Describe(Drag(*b, 0, 0, 4, 0)).name, "");
  EXPECT_FALSE(HasSelection(*b));
}

TEST_F(SelectionTest, ALargeSelectionGoesThroughTheResultsSpool) {
  // printf repeats its format for each number from seq, and %.0s prints none of its digits,
  // leaving 49152 letters. The bar marks their end for Start to wait on. At 250 columns, 49152 =
  // 196 * 250 + 152, so the last letter is in column 151 and the bar just after it stays
  // unselected.
  auto b = Start("printf 'a%.0s' $(seq 49152); printf '|'; sleep 30", term::Size{200, 250, 8, 16}, "|");
  ASSERT_TRUE(b);
  // 49152 letters end at row 196, column 151.
  Shown got = Describe(Drag(*b, 0, 0, 151, 196));
  ASSERT_EQ(got.name, "selection_copied");
  // A selection this large is sent without its text: the payload has the byte count and an id to
  // read the text by.
  EXPECT_EQ(got.payload.find("\"text\""), std::string::npos) << got.payload.substr(0, 100);
  EXPECT_NE(got.payload.find("\"bytes\":49152"), std::string::npos) << got.payload;
  size_t at = got.payload.find("\"id\":");
  ASSERT_NE(at, std::string::npos);
  // Skips the five characters of "id": with its quotes and colon; stoull then stops at the first
  // character that isn't a digit.
  uint64_t id = std::stoull(got.payload.substr(at + 5));
  // MaxBytes is far above 49152, so a single read returns it all. The exact comparison also shows
  // that wrapped rows are joined without newlines.
  auto read = b->blobReadAPI(base::Background(), BlobReadReq{.Id = id, .MaxBytes = 983040});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Data, std::string(49152, 'a'));
}

}  // namespace
}  // namespace blocks::terminal
