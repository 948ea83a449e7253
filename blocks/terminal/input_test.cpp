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
#include "blocks/terminal/testing.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace blk = ::sdk::block;
namespace in = ::sdk::block::input;

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jov-input-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "jov") << "#!/bin/sh\n";
    fs::permissions(dir_ / "bin" / "jov", fs::perms::owner_all);
    creator_.JovExecutable = (dir_ / "bin" / "jov").string();
    creator_.systemEnvFile = "";
    creator_.terms = TermCache::New(
        base::SystemClock(),
        [](const base::Context&, const std::string&, const ::internal::environ::List&) {
          return ::internal::terminfo::Decision{.Term = "xterm-jovtest"};
        },
        [] { return std::pair<std::string, ::internal::environ::List>{}; });
    std::string home = (dir_ / "home").string();
    creator_.serverEnv = [home] { return ::internal::environ::List{"PATH=/usr/bin:/bin", "HOME=" + home}; };
    auto b = creator_.Create(base::Background(), "shell", blk::Options::JSON(R"({"shell":"/bin/sh"})"));
    ASSERT_TRUE(b) << b.error().message();
    block_ = std::dynamic_pointer_cast<Block>(*b);
  }
  void TearDown() override {
    if (block_) (void)block_->Close();
    fs::remove_all(dir_);
  }

  void Type(std::string_view text) {
    for (char c : text) {
      in::KeyEvent ev;
      ev.Text = std::string(1, c);
      ev.UnshiftedCodepoint = c;
      block_->Event(ev);
    }
  }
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
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream f(out);
    std::string s;
    std::getline(f, s);
    return s == "hello";
  }));

  // format shows what the shell printed, whole or as a stored first part.
  Type("echo he''llo");
  Key(in::Key::Enter);
  EXPECT_TRUE(WaitFor([&] {
    auto r = block_->formatAPI(base::Background(), FormatReq{.Trim = true});
    return r && r->Content.find("\nhello") != std::string::npos;
  }));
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
  auto vt = block_->formatAPI(base::Background(), FormatReq{.Format = "vt", .MaxBytes = 100000});
  ASSERT_TRUE(vt) << vt.error().message();
  EXPECT_NE(vt->Content.find("hello"), std::string::npos);
  EXPECT_TRUE(vt->Eof);

  // Ctrl+C ends the sleep long before its 30 seconds.
  auto start = std::chrono::steady_clock::now();
  Type("sleep 30");
  Key(in::Key::Enter);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Key(in::Key::KeyC, in::Mods::Ctrl, 'c');
  fs::path after = dir_ / "after";
  // A pasted line ends with LF, which the shell receives as Enter.
  block_->Event(in::PasteEvent{.Text = "touch " + after.string() + "\n"});
  ASSERT_TRUE(Appears(after));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(InputTest, HostileWheelMouseAndFocusEventsAreHarmless) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e300, -1e300, 0.5, -0.5}) {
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
  block_->Event(sdk::block::event::FocusEvent{.Action = sdk::block::event::FocusAction(9)});
  block_->Event(sdk::block::event::FocusEvent{.Action = sdk::block::event::FocusAction::In});
  block_->Event(sdk::block::event::FocusEvent{.Action = sdk::block::event::FocusAction::Out});
  // Still typing after all that.
  fs::path out = dir_ / "alive";
  Type("touch " + out.string());
  Key(in::Key::Enter);
  EXPECT_TRUE(Appears(out));
}

}  // namespace
}  // namespace blocks::terminal
