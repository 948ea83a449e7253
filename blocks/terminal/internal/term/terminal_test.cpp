#include "blocks/terminal/internal/term/terminal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs/files.h"
#include "base/sync/cpus.h"
#include "base/sync/thread_names_test_util.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "internal/antithesis/antithesis.h"

namespace blocks::terminal::internal::term {
namespace {

using namespace std::chrono_literals;

base::Cmd Sh(std::string script) {
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", std::move(script)};
  cmd.env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};
  return cmd;
}

std::unique_ptr<Terminal> MustStart(std::string script, std::vector<Option> opts = {}) {
  auto t = Terminal::NewLocal(Sh(std::move(script)), std::move(opts));
  if (!t) ADD_FAILURE() << t.error().message();
  return t ? std::move(*t) : nullptr;
}

// ---- Colors ----

TEST(Colors, ParseAndValidate) {
  struct Case {
    DefaultColors colors;
    std::string err;  // empty: valid
  } cases[] = {
      {{.Foreground = "  #D6DEEB  "}, ""},
      {{.Foreground = "d6deeb"}, ""},
      {{.Foreground = "#d6dee"}, "foreground color \"#d6dee\" must be #RRGGBB or RRGGBB"},
      {{.Background = "0x1234"}, "background color \"0x1234\" must be #RRGGBB or RRGGBB"},
      {{.Cursor = "#+12345"}, "cursor color \"#+12345\" must be #RRGGBB or RRGGBB"},
      {{.Foreground = "##d6deeb"}, "foreground color \"##d6deeb\" must be #RRGGBB or RRGGBB"},
      {{.Foreground = "#zzz"}, "foreground color \"#zzz\" must be #RRGGBB or RRGGBB"},
      {{.Palette = {"1=#ef5350", "7 = 80a4c2"}}, ""},
      {{.Palette = {"256=#000000"}}, "palette index \"256\" must be 0-255"},
      {{.Palette = {"-1=#000000"}}, "palette index \"-1\" must be 0-255"},
      {{.Palette = {"=#000000"}}, "palette index \"\" must be 0-255"},
      {{.Palette = {"7:#000000"}}, "palette entry \"7:#000000\" must use index=color"},
      {{.Palette = {"7=#00000g"}}, "palette color \"#00000g\" must be #RRGGBB or RRGGBB"},
      {{.Scheme = "Dark"}, "scheme \"Dark\" must be \"light\" or \"dark\""},
      {{.Scheme = "light"}, ""},
  };
  for (const auto& c : cases) {
    auto err = c.colors.Validate();
    EXPECT_EQ(err ? err.message() : "", c.err) << c.colors.Foreground << c.colors.Scheme;
  }
}

TEST(Colors, ResolveScheme) {
  struct Case {
    DefaultColors colors;
    emu::ColorScheme want;
  } cases[] = {
      {{}, emu::ColorScheme::kDark},
      {{.Background = "#ffffff"}, emu::ColorScheme::kLight},
      {{.Background = "#818181"}, emu::ColorScheme::kLight},
      {{.Background = "#808080"}, emu::ColorScheme::kDark},
      {{.Background = "bogus"}, emu::ColorScheme::kDark},
      {{.Background = "#ffffff", .Scheme = "dark"}, emu::ColorScheme::kDark},
      {{.Scheme = "light"}, emu::ColorScheme::kLight},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveScheme(c.colors), c.want) << c.colors.Background;
}

TEST(Colors, EqualAndZero) {
  EXPECT_TRUE(DefaultColors{}.IsZero());
  EXPECT_FALSE(DefaultColors{.Scheme = "dark"}.IsZero());
  EXPECT_TRUE((DefaultColors{.Palette = {}}).Equal(DefaultColors{}));
  EXPECT_FALSE((DefaultColors{.Palette = {"1=#000000"}}).Equal(DefaultColors{}));
}

TEST(Colors, PaletteLaterEntryWinsAndOthersKeepBuiltins) {
  auto e = emu::Terminal::Create({});
  ASSERT_TRUE(e);
  ASSERT_FALSE(setDefaultColors(**e, {.Palette = {"1=#ff0000", "1=#00ff00"}}));
  auto set = (*e)->default_colors();
  ASSERT_TRUE(set.palette);
  EXPECT_EQ((*set.palette)[1], (emu::Rgb{0, 255, 0}));
  // An entry not listed keeps its built-in value, not black.
  EXPECT_NE((*set.palette)[15], (emu::Rgb{0, 0, 0}));
}

TEST(Modes, DefaultModeStateAndBit64) {
  auto s = DefaultModeState();
  EXPECT_EQ(s.Screen, Screen::kPrimary);
  for (unsigned bit : {2u, 9u, 13u, 26u, 29u, 30u, 38u}) EXPECT_TRUE(s.Modes.has(bit)) << bit;
  EXPECT_EQ(__builtin_popcountll(s.Modes.bits), 7);
  EXPECT_FALSE(ModeSet{~uint64_t{0}}.has(64));
}

TEST(Limits, KittyCommandLimitAndPNGLimit) {
  EXPECT_EQ(kittyCommandLimit(3), uint64_t{68157440});
  EXPECT_EQ(kittyCommandLimit(3 * (uint64_t{1} << 26)), 4 * (uint64_t{1} << 26));
  auto a = MustStart("sleep 100", {WithMaxKittyImageBytes(uint64_t{200} << 20)});
  auto b = MustStart("sleep 100", {WithMaxKittyImageBytes(uint64_t{100} << 20)});
  ASSERT_TRUE(a && b);
  EXPECT_GE(pngDecodeLimit(), uint64_t{200} << 20);
}

// Making a terminal installs the PNG decoder, so an image sent as PNG is
// decoded and stored, and a broken one gets an error reply, not an image.
TEST(Limits, MakingATerminalInstallsThePNGDecoder) {
  auto t = MustStart("sleep 100");
  ASSERT_TRUE(t);
  ASSERT_NE(emu::GetPNGDecoder(), nullptr);
  // A 2x1 RGBA image.
  t->VTWrite(
      "\x1b_Ga=t,f=100,i=7,q=2;iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAD0lEQVR4nGP4z8DwHwgbABB5A359Y87XAAAAAElFTkSuQmCC"
      "\x1b\\");
  EXPECT_TRUE(t->Emulator()->has_kitty_image(7));
  EXPECT_EQ(t->Emulator()->kitty_image_bytes(), 8u);
  t->VTWrite("\x1b_Ga=t,f=100,i=8,q=2;bm90IGEgcG5n\x1b\\");
  EXPECT_FALSE(t->Emulator()->has_kitty_image(8));
}

// ---- Local terminal on a real pty ----

TEST(Local, OptionsDefaultsAndOrder) {
  auto t = MustStart("sleep 100", {WithSize({10, 20, 1, 1}), WithSize({30, 100, 9, 18})});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Size(), (Size{30, 100, 9, 18}));
  auto d = MustStart("sleep 100");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Size(), (Size{24, 80, 8, 16}));
  EXPECT_EQ(d->MaxKittyImageBytes(), uint64_t{128} << 20);
  EXPECT_TRUE(d->resizePullScrollback());
  EXPECT_FALSE(d->ClearScreenBuffer());
}

TEST(Local, OutputReachesEmulatorAndExitIsReported) {
  auto t = MustStart("printf 'hello\\r\\nworld'; exit 3");
  ASSERT_TRUE(t);
  std::atomic<int> calls{0};
  ChildExited got;
  t->SetCompletionCallback([&](const ChildExited& e) {
    got = e;
    calls++;
  });
  t->Start();
  ASSERT_TRUE(t->OutputDone().WaitFor(10s));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(got.ExitCode, 3);
  EXPECT_EQ(got.Error, "exit status 3");
  EXPECT_GT(got.Runtime.count(), 0);
  EXPECT_EQ(t->Emulator()->text(emu::Screens::kPrimary).substr(0, 11), "hello\nworld");
  EXPECT_GE(t->ReadCount(), 1u);
  // Installed after the end: called at once, exactly once.
  int late = 0;
  t->SetCompletionCallback([&](const ChildExited& e) {
    late++;
    EXPECT_EQ(e.ExitCode, 3);
  });
  EXPECT_EQ(late, 1);
  // A resize after the end still changes the emulator and succeeds.
  EXPECT_FALSE(t->Resize(10, 40, 0, 0));
  EXPECT_EQ(t->Size(), (Size{10, 40, 0, 0}));
  EXPECT_EQ(t->Emulator()->cols(), 40u);
  t->Close();
  t->Close();
  auto w = t->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "file already closed");
}

TEST(Local, CloseWithoutStartFinishesOutputAndKills) {
  auto t = MustStart("sleep 100");
  ASSERT_TRUE(t);
  std::atomic<int> calls{0};
  t->SetCompletionCallback([&](const ChildExited& e) {
    calls++;
    EXPECT_EQ(e.ExitCode, -1);
    EXPECT_EQ(e.Error, "signal: killed");
  });
  t->RequestStop();
  t->RequestStop();
  t->Close();
  EXPECT_TRUE(t->OutputDone().IsClosed());
  EXPECT_TRUE(t->ChildWaited().IsClosed());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(t->Wait().Error, "signal: killed");
}

TEST(Local, PauseBeforeStartHoldsReadsAndCloseLiftsIt) {
  auto t = MustStart("printf abc; sleep 100");
  ASSERT_TRUE(t);
  t->PauseOutput();
  t->PauseOutput();
  t->Start();
  std::this_thread::sleep_for(100ms);  // a reader that ignored the gate would have read by now
  EXPECT_EQ(t->ReadCount(), 0u);
  EXPECT_TRUE(t->OutputPaused());
  t->ResumeOutput();
  EXPECT_FALSE(t->OutputPaused());
  for (int i = 0; i < 1000 && t->ReadCount() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GE(t->ReadCount(), 1u);
  t->PauseOutput();
  t->Close();  // must not hang on the paused reader
  EXPECT_TRUE(t->OutputDone().IsClosed());
}

TEST(Local, InputReachesTheProgramInOrderAndInputModeIsRead) {
  auto t = MustStart("stty -echo; read a; read b; printf '<%s|%s>' \"$a\" \"$b\"; exit 0");
  ASSERT_TRUE(t);
  t->Start();
  auto m = t->InputMode();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->Canonical);
  EXPECT_TRUE(m->Signals);
  // A reply queued before typed input reaches the program first.
  t->queueReply("one\r");
  ASSERT_TRUE(t->Write("two\r"));
  auto empty = t->Write("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
  ASSERT_TRUE(t->OutputDone().WaitFor(10s));
  EXPECT_NE(t->Emulator()->text(emu::Screens::kPrimary).find("<one|two>"), std::string::npos);
}

// Assertion output on, its evaluations recorded.
struct Markers {
  ::internal::antithesis::Recording rec;
  std::string out = (std::filesystem::temp_directory_path() / ("jov-term-markers-" + std::to_string(::getpid())));
  Markers() {
    ::internal::antithesis::detail::ResetForTest();
    ::internal::antithesis::detail::SetRecording(&rec);
    ::setenv("ANTITHESIS_SDK_LOCAL_OUTPUT", out.c_str(), 1);
    EXPECT_TRUE(::internal::antithesis::Start().value_or(false));
  }
  ~Markers() {
    ::internal::antithesis::detail::ResetForTest();
    ::internal::antithesis::detail::SetRecording(nullptr);
    ::unsetenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
    std::filesystem::remove(out);
  }
  bool Hit(std::string_view message) {
    std::lock_guard lock(rec.mu);
    return std::ranges::any_of(rec.list, [&](const auto& e) { return e.Message == message; });
  }
};

TEST(Local, RepliesDropOverOneMiBAndInputIsRefusedOverItsLimit) {
  Markers markers;
  constexpr std::string_view kBacklog = "a terminal holds more than 1 MiB of input its program has not read";
  // The program never reads, so queued input piles up. In canonical mode
  // the line discipline would discard what overflows a line; raw, it blocks.
  auto t = MustStart("stty raw -echo; sleep 100");
  ASSERT_TRUE(t);
  for (int i = 0; i < 2000; i++) {
    auto m = t->InputMode();
    if (m && !m->Canonical) break;
    std::this_thread::sleep_for(1ms);
  }
  std::string mib(kReplyLimitBytes, 'x');
  ASSERT_TRUE(t->Write(mib));
  EXPECT_FALSE(markers.Hit(kBacklog));  // exactly 1 MiB is not more
  ASSERT_TRUE(t->Write(mib));
  // The writer holds at most one piece: exactly 1 MiB waits once it took the first.
  for (int i = 0; i < 1000 && t->pendingInputBytesForTest() > kReplyLimitBytes; i++) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(t->pendingInputBytesForTest(), kReplyLimitBytes);
  t->queueReply("r");  // at the limit: still queued
  EXPECT_FALSE(t->droppedRepliesForTest());
  EXPECT_EQ(t->pendingInputBytesForTest(), kReplyLimitBytes + 1);
  EXPECT_TRUE(markers.Hit(kBacklog));
  t->queueReply("\x1b[0n");
  EXPECT_TRUE(t->droppedRepliesForTest());
  // Typed input is still queued while replies drop ...
  ASSERT_TRUE(t->Write("y"));
  // ... up to its own limit.
  std::string big(kMaxPendingInputBytes, 'z');
  auto w = t->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrInputFull));
  EXPECT_EQ(w.error().message(), "terminal input queue is full: the program is not reading its input");
}

// ---- Effects, with the real emulator ----

struct EffectLog {
  std::vector<std::string> events;
};

std::unique_ptr<Terminal> EffectTerminal(EffectLog& log) {
  auto t = MustStart("sleep 100");
  if (!t) return nullptr;
  t->SetTitleChangedCallback([&](const std::string& s) { log.events.push_back("title:" + s); });
  t->SetBellCallback([&] { log.events.push_back("bell"); });
  t->SetClipboardCallback([&](const std::string& s) { log.events.push_back("clip:" + s); });
  t->SetPwdChangedCallback([&](const std::string& s) { log.events.push_back("pwd:" + s); });
  t->SetDesktopNotificationCallback(
      [&](const DesktopNotification& n) { log.events.push_back("note:" + n.Title + "|" + n.Body); });
  t->SetProgressReportCallback([&](const ProgressReport& r) {
    log.events.push_back("progress:" + r.State + (r.Progress ? "=" + std::to_string(*r.Progress) : ""));
  });
  t->SetProgramStatusCallback([&](const ProgramStatus& s) {
    log.events.push_back("status:" + std::to_string(s.state) + ":" + s.id + ":" + std::to_string(s.progress));
  });
  t->SetResetCallback([&] { log.events.push_back("reset"); });
  return t;
}

TEST(Effects, HeldClearAndCallbacks) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {{"\x1b]7501;state=clear\x1b\\\x1b]2;hi\x1b\\"}, {"status:5::-1", "title:hi"}},
      {{"\x1b]7501;state=clear\x1b\\\x1b" "c"}, {"reset"}},
      {{"\x1b]7501;state=clear\x1b\\", "\x07"}, {"status:5::-1", "bell"}},
      {{"\x1b]7501;state=clear;id=x\x1b\\"}, {"status:5:x:-1"}},
      {{"\x1b]9;4;1\x1b\\"}, {"progress:set"}},
      {{"\x1b]9;4;1;42\x1b\\"}, {"progress:set=42"}},
      {{"\x1b]52;c;aGk=\x1b\\"}, {"clip:hi"}},
      {{"\x1b]52;c;/w==\x1b\\"}, {}},  // invalid UTF-8: nothing called
      {{"\x1b]777;notify;T;B\x1b\\"}, {"note:T|B"}},
  };
  for (const auto& c : cases) {
    EffectLog log;
    auto t = EffectTerminal(log);
    ASSERT_TRUE(t);
    for (const auto& w : c.writes) t->processOutput(w);
    EXPECT_EQ(log.events, c.want) << c.writes[0];
  }
}

TEST(Effects, ProgramResumeCapture) {
  EffectLog log;
  auto t = EffectTerminal(log);
  ASSERT_TRUE(t);
  std::vector<std::string> got;
  t->processOutput("\x1b]7577;early\x1b\\");  // no callback: nothing captured
  ASSERT_FALSE(t->SetProgramResumeCallback([&](std::string s) { got.push_back(std::move(s)); }));
  EXPECT_TRUE(t->CapturesProgramResume());
  t->processOutput("\x1b]7577;\x1b\\");
  t->processOutput("\x1b]7577;" + std::string(1995, 'a') + "\x1b\\");
  t->processOutput("\x1b]7577;" + std::string(2995, 'b') + "\x1b\\");
  t->processOutput("\x1b_7577;apc\x1b\\");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], std::string(1995, 'a'));
  (void)t->SetProgramResumeCallback([](std::string) { throw std::runtime_error("boom"); });
  t->processOutput("\x1b]7577;x\x1b\\\x07");  // the write goes on after the throw
  EXPECT_EQ(log.events, std::vector<std::string>{"bell"});
}

TEST(Effects, SchemeReportOnlyWhenItChangesAndModeIsOn) {
  auto t = MustStart("sleep 100");
  ASSERT_TRUE(t);
  t->processOutput("\x1b[?2031h");
  EXPECT_FALSE(t->SetDefaultColors({.Background = "#000000"}));  // still dark
  EXPECT_EQ(t->pendingInputBytesForTest() + 0, t->pendingInputBytesForTest());
  EXPECT_FALSE(t->SetDefaultColors({.Background = "#ffffff"}));
  EXPECT_EQ(t->scheme(), emu::ColorScheme::kLight);
  EXPECT_FALSE(t->SetDefaultColors({}));
  EXPECT_EQ(t->scheme(), emu::ColorScheme::kDark);
  EXPECT_EQ(t->Emulator()->default_colors(), emu::DefaultColorSet{});
  auto bad = t->SetDefaultColors({.Foreground = "nope"});
  ASSERT_TRUE(bad);
  EXPECT_EQ(t->DefaultColors().Foreground, "");
}

// ---- The reader and the output thread ----

// What the output path is handed, in order, with a latch that can hold the
// output thread inside the callback.
class HeldOutput {
 public:
  void Install(Terminal& t) {
    t.SetOutputCallback([this](std::string_view d, bool) -> std::span<char> {
      std::unique_lock lock(mu_);
      data_.append(d);
      holding_ = hold_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      holding_ = false;
      return {};
    });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  bool WaitHolding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return holding_; });
  }
  bool WaitFor(std::string_view tail) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return data_.ends_with(tail); });
  }
  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return data_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool hold_ = false;
  bool holding_ = false;
};

// The lines seq prints for 1..n.
std::string SeqText(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += std::to_string(i) + "\n";
  return s;
}

// The bytes a process has written so far, from /proc.
uint64_t WrittenBytes(pid_t pid) {
  auto io = base::ReadFile("/proc/" + std::to_string(pid) + "/io");
  if (!io) return 0;
  size_t at = io->find("wchar: ");
  return at == std::string::npos ? 0 : std::stoull(io->substr(at + 7));
}

// Whether a process sleeps (for the program here: blocked in a write).
bool Sleeping(pid_t pid) {
  auto st = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!st) return false;
  size_t close = st->rfind(')');
  return close != std::string::npos && close + 2 < st->size() && (*st)[close + 2] == 'S';
}

TEST(Reader, OutputArrivesWholeAndInOrderAtAnyPace) {
  // Output processing off, so the bytes arrive as printed.
  struct ReaderCase {
    const char* name;
    std::string script;
    std::string want;
  };
  std::string bursts;
  for (int i = 0; i < 20; i++) bursts += std::string(size_t(1) << (i % 17), char('a' + i));
  const ReaderCase cases[] = {
      {"one long burst", "stty -opost; exec seq 1 300000", SeqText(300000)},
      {"small pieces with pauses", "stty -opost; for i in $(seq 1 40); do printf \"<$i>\"; sleep 0.005; done",
       [] {
         std::string w;
         for (int i = 1; i <= 40; i++) w += "<" + std::to_string(i) + ">";
         return w;
       }()},
      {"bursts of every size around the hand-on size",
       "stty -opost; i=0; for c in a b c d e f g h i j k l m n o p q r s t; do "
       "head -c $((1 << (i % 17))) /dev/zero | tr '\\0' $c; i=$((i + 1)); sleep 0.01; done",
       bursts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MustStart(c.script);
    ASSERT_TRUE(t);
    HeldOutput out;
    out.Install(*t);
    t->Start();
    ASSERT_TRUE(t->OutputDone().WaitFor(30s));
    std::string got = out.Data();
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << "the stream differs from byte " << (std::mismatch(got.begin(), got.end(), c.want.begin(), c.want.end()).first - got.begin());
    t->Close();
  }
}

TEST(Reader, BytesAreHandedOnWhenTheProgramGoesQuiet) {
  // Less than the reader collects before it hands bytes on, then more than
  // that with a remainder: neither may wait for output that does not come.
  struct QuietCase {
    const char* name;
    size_t bytes;
  };
  for (const QuietCase& c : {QuietCase{"a few bytes", 5}, QuietCase{"above the hand-on size", 40000},
                             QuietCase{"several ring sizes", 1100000}}) {
    SCOPED_TRACE(c.name);
    auto t = MustStart("stty -opost; head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' x; printf END; sleep 100");
    ASSERT_TRUE(t);
    HeldOutput out;
    out.Install(*t);
    t->Start();
    ASSERT_TRUE(out.WaitFor("END"));
    EXPECT_EQ(out.Data(), std::string(c.bytes, 'x') + "END");
    t->Close();
  }
}

TEST(Reader, ReleasingIdleReadAheadPagesLosesNothing) {
  // Pages are given back while output comes and goes: none that still holds
  // or is about to receive bytes may be dropped.
  std::string want;
  for (int i = 1; i <= 40; i++) {
    for (int k = i * 10000; k < i * 10000 + 2000; k++) want += std::to_string(k) + "\n";
  }
  auto t = MustStart("stty -opost; for i in $(seq 1 40); do seq $((i * 10000)) $((i * 10000 + 1999)); sleep 0.005; done");
  ASSERT_TRUE(t);
  HeldOutput out;
  out.Install(*t);
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    while (!stop) t->ReleaseIdleReadAhead();
  });
  t->Start();
  ASSERT_TRUE(t->OutputDone().WaitFor(60s));
  stop = true;
  releaser.join();
  std::string got = out.Data();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the stream differs from byte "
                           << (std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  t->Close();
}

// The threads of this process running a task of that name (the pool
// renames a thread while it runs a task, and takes the name off soon after).
int ThreadsNamed(std::string_view name) {
  return base::CountThreadsForTest([&](std::string_view n) { return n == name; });
}

bool NoThreadNamed(std::string_view name) {
  for (int i = 0; i < 500; i++) {
    if (ThreadsNamed(name) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A started terminal that answers each line typed with "got:" and the
// line, its output going to out; null when it did not come up.
std::unique_ptr<Terminal> StartAnswerer(HeldOutput& out) {
  auto t = MustStart("stty -echo -opost; echo ready; while read l; do echo \"got:$l\"; done");
  if (!t) return nullptr;
  out.Install(*t);
  t->Start();
  // Typed before stty, a line would be echoed.
  if (!out.WaitFor("ready\n")) {
    ADD_FAILURE() << "the terminal never said it was ready";
    return nullptr;
  }
  return t;
}

TEST(Reader, AQuietTerminalHoldsNoThreadAndEveryExchangeArrives) {
  // Input and output each run on a pooled thread only while there is work,
  // and the reader waits on the shared loop: between exchanges the terminal
  // holds no thread, and none of the exchanges, nor output arriving across
  // the tasks' ends, loses a byte.
  HeldOutput out;
  auto t = StartAnswerer(out);
  ASSERT_TRUE(t);
  std::string want = "ready\n";
  for (int i = 0; i < 20; i++) {
    const std::string line = "line" + std::to_string(i);
    ASSERT_TRUE(t->Write(line + "\r"));
    want += "got:" + line + "\n";
    ASSERT_TRUE(out.WaitFor("got:" + line + "\n"));
    if (i % 5 == 0) {
      EXPECT_TRUE(NoThreadNamed("pty-writer"));
      EXPECT_TRUE(NoThreadNamed("pty-output"));
    }
  }
  // A burst queued at once arrives whole and in order as well.
  std::string burst;
  for (int i = 0; i < 2000; i++) {
    burst += "b" + std::to_string(i) + "\r";
    want += "got:b" + std::to_string(i) + "\n";
  }
  ASSERT_TRUE(t->Write(burst));
  ASSERT_TRUE(out.WaitFor("got:b1999\n"));
  const std::string got = out.Data();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the stream differs from byte "
                           << (std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin());
  t->Close();
}

// The threads of this process that do something or wait for something:
// all but the task pool's idle ones, which the pool ends after a while.
int WorkingThreads() {
  return base::CountThreadsForTest([](std::string_view n) { return n != "jov-pool"; });
}

TEST(Reader, QuietTerminalsHoldNoThreadsOfTheirOwn) {
  // However many terminals wait for their programs, the process has the
  // same threads, give or take the readiness loop's few.
  auto startQuiet = [](std::vector<std::unique_ptr<Terminal>>& ts, std::vector<std::unique_ptr<HeldOutput>>& outs,
                       int n) {
    for (int i = 0; i < n; i++) {
      ts.push_back(MustStart("echo ready; exec sleep 100"));
      ASSERT_TRUE(ts.back());
      outs.push_back(std::make_unique<HeldOutput>());
      outs.back()->Install(*ts.back());
      ts.back()->Start();
    }
    for (auto& o : outs) ASSERT_TRUE(o->WaitFor("ready\r\n"));
  };
  auto settled = [] {
    for (const char* task : {"pty-output", "pty-writer", "pty-waiter", "pty-close-conso"}) EXPECT_TRUE(NoThreadNamed(task));
    return WorkingThreads();
  };
  std::vector<std::unique_ptr<Terminal>> ts;
  std::vector<std::unique_ptr<HeldOutput>> outs;
  startQuiet(ts, outs, 1);
  const int one = settled();
  startQuiet(ts, outs, 60);
  const int many = settled();
  EXPECT_LE(many - one, (base::UsableCPUs() + 3) / 4) << one << " threads with one terminal, " << many << " with 61";
  for (auto& t : ts) t->Close();
}

TEST(Reader, ATerminalThatNeverStopsPrintingStarvesNoOther) {
  // More printing terminals than the loop has threads: a quiet terminal's
  // answer still comes at once, since each reader takes bounded turns.
  std::vector<std::unique_ptr<Terminal>> busy;
  std::vector<std::unique_ptr<HeldOutput>> outs;
  const int n = 2 * ((base::UsableCPUs() + 3) / 4) + 2;
  for (int i = 0; i < n; i++) {
    busy.push_back(MustStart("stty -opost; exec yes"));
    ASSERT_TRUE(busy.back());
    outs.push_back(std::make_unique<HeldOutput>());
    outs.back()->Install(*busy.back());
    busy.back()->Start();
  }
  HeldOutput out;
  auto t = StartAnswerer(out);
  ASSERT_TRUE(t);
  for (auto& o : outs) {
    for (int i = 0; i < 1000 && o->Size() < (size_t{1} << 20); i++) std::this_thread::sleep_for(5ms);
    ASSERT_GE(o->Size(), size_t{1} << 20) << "a busy terminal's output did not flow";
  }
  for (int i = 0; i < 5; i++) {
    const std::string line = "q" + std::to_string(i);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(t->Write(line + "\r"));
    ASSERT_TRUE(out.WaitFor("got:" + line + "\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  t->Close();
  for (auto& b : busy) b->Close();
}

TEST(Reader, OutputEndsSoonAfterTheChildExitsThoughABackgroundJobHoldsThePty) {
  // The background sleep keeps the replica open, so no end of file comes:
  // the output ends once nothing came for a moment after the exit, with
  // everything printed before it.
  auto t = MustStart("set -m; stty -opost; sleep 100 & seq 1 20000; exit 5");
  ASSERT_TRUE(t);
  HeldOutput out;
  out.Install(*t);
  t->Start();
  ASSERT_TRUE(t->ChildWaited().WaitFor(10s));
  const auto exited = std::chrono::steady_clock::now();
  ASSERT_TRUE(t->OutputDone().WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - exited, 2s);
  EXPECT_TRUE(out.Data() == SeqText(20000));
  EXPECT_EQ(t->Wait().ExitCode, 5);
  t->Close();
}

TEST(Reader, PauseStopsTheProgramWithOutputQueuedAndResumeDeliversTheRest) {
  // The pty itself buffers a few KiB; the reader may hold its read-ahead
  // (256 KiB) on top while the output thread is busy, and nothing more.
  constexpr int kLines = 400000;
  struct PauseCase {
    const char* name;
    bool beforeStart;
    size_t maxUnread;
  };
  for (const PauseCase& c : {PauseCase{"paused before the first read", true, size_t{64} << 10},
                             PauseCase{"paused with the read-ahead full", false, size_t{320} << 10}}) {
    SCOPED_TRACE(c.name);
    auto t = MustStart("stty -opost; exec seq 1 " + std::to_string(kLines));
    ASSERT_TRUE(t);
    HeldOutput out;
    out.Install(*t);
    if (c.beforeStart) {
      t->PauseOutput();
      t->Start();
    } else {
      out.Hold();
      t->Start();
      ASSERT_TRUE(out.WaitHolding());
      // The reader fills what it may hold while the output thread is stuck.
      std::this_thread::sleep_for(100ms);
      t->PauseOutput();
      out.Release();
    }
    // The program must come to a stop: the gate stops the reader, and what
    // was read ahead is bounded.
    const pid_t pid = t->ChildPID();
    uint64_t written = WrittenBytes(pid);
    for (int i = 0; i < 100; i++) {
      std::this_thread::sleep_for(100ms);
      uint64_t now = WrittenBytes(pid);
      if (now == written && Sleeping(pid)) break;
      written = now;
    }
    const size_t delivered = out.Size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(WrittenBytes(pid), written) << "the program still runs while paused";
    EXPECT_EQ(out.Size(), delivered) << "output was handed on while paused";
    EXPECT_GT(written, 0u);
    EXPECT_LE(written - delivered, c.maxUnread) << "too much is read ahead while paused";
    t->ResumeOutput();
    ASSERT_TRUE(t->OutputDone().WaitFor(30s));
    EXPECT_TRUE(out.Data() == SeqText(kLines));
    t->Close();
  }
}

TEST(Reader, ChildExitWithOutputQueuedLosesNothing) {
  constexpr int kLines = 20000;  // about 110 KB: it fits what the reader holds
  auto t = MustStart("stty -opost; seq 1 " + std::to_string(kLines) + "; exit 4");
  ASSERT_TRUE(t);
  HeldOutput out;
  out.Install(*t);
  std::atomic<int> calls{0};
  std::atomic<size_t> atCompletion{0};
  t->SetCompletionCallback([&](const ChildExited& e) {
    atCompletion = out.Size();
    EXPECT_EQ(e.ExitCode, 4);
    calls++;
  });
  out.Hold();
  t->Start();
  ASSERT_TRUE(out.WaitHolding());
  ASSERT_TRUE(t->ChildWaited().WaitFor(10s));
  EXPECT_FALSE(t->OutputDone().IsClosed());
  out.Release();
  ASSERT_TRUE(t->OutputDone().WaitFor(10s));
  EXPECT_TRUE(out.Data() == SeqText(kLines));
  EXPECT_EQ(atCompletion.load(), SeqText(kLines).size()) << "completion ran before the last output";
  EXPECT_EQ(calls.load(), 1);
  t->Close();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Reader, CloseWithTheReadAheadFullEndsCleanly) {
  // A program that never stops printing and an output path stuck in its
  // callback: Close must wait for the piece in hand, then end both threads
  // and complete once, the output handed on a prefix of what was printed.
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    auto t = MustStart("stty -opost; exec seq 1 100000000");
    ASSERT_TRUE(t);
    HeldOutput out;
    out.Install(*t);
    std::atomic<int> calls{0};
    t->SetCompletionCallback([&](const ChildExited&) { calls++; });
    out.Hold();
    t->Start();
    ASSERT_TRUE(out.WaitHolding());
    std::this_thread::sleep_for(100ms);
    if (paused) t->PauseOutput();
    std::thread closer([&] { t->Close(); });
    std::this_thread::sleep_for(50ms);
    out.Release();
    closer.join();
    EXPECT_TRUE(t->OutputDone().IsClosed());
    EXPECT_EQ(calls.load(), 1);
    const std::string got = out.Data();
    const std::string want = SeqText(200000);
    ASSERT_LT(got.size(), want.size());
    EXPECT_TRUE(want.starts_with(got)) << "output reordered or lost before byte " << got.size();
  }
}

// ---- Suspend and resume ----

TEST(Suspend, SuspendResumeAndGeneration) {
  auto t = MustStart("sleep 100");
  ASSERT_TRUE(t);
  t->processOutput("line one\r\n\x1b[?2027l\x1b]2;title\x1b\\");
  std::string want = t->Emulator()->describe();
  base::BufferWriter buf;
  ASSERT_FALSE(t->Suspend(buf));
  EXPECT_EQ(t->Emulator(), nullptr);
  EXPECT_TRUE(base::Is(t->Suspend(buf), ErrSuspended));
  t->processOutput("dropped while suspended");
  EXPECT_EQ(t->Generation(), 0u);
  base::StringReader r(buf.str());
  ASSERT_FALSE(t->Resume(r));
  EXPECT_EQ(t->Generation(), 1u);
  EXPECT_EQ(t->Emulator()->describe(), want);
  EXPECT_FALSE(t->Emulator()->mode(38));
  EXPECT_TRUE(t->Emulator()->mode_defaults().has(38));
  base::StringReader r2(buf.str());
  EXPECT_TRUE(base::Is(t->Resume(r2), ErrNotSuspended));
  EXPECT_TRUE(base::Is(t->ResumeFresh(), ErrNotSuspended));
  ASSERT_FALSE(t->Suspend(buf));
  ASSERT_FALSE(t->ResumeFresh());
  EXPECT_EQ(t->Generation(), 2u);
  EXPECT_EQ(t->Emulator()->text(emu::Screens::kPrimary), "");
}

// A snapshot that cannot be written leaves the terminal as it was: the
// error comes back, and the emulator with every row stays.
TEST(Suspend, AFailedWriteKeepsTheEmulator) {
  struct failingWriter : base::Writer {
    base::IOResult Write(std::string_view) override { return {0, base::New("disk full")}; }
  };
  auto t = MustStart("sleep 100");
  ASSERT_TRUE(t);
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "row " + std::to_string(i) + "\r\n";
  t->processOutput(lines);
  const std::string want = t->Emulator()->describe();
  failingWriter w;
  base::Error err = t->Suspend(w);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "encoding suspend snapshot: disk full");
  ASSERT_NE(t->Emulator(), nullptr);
  EXPECT_EQ(t->Emulator()->describe(), want);
  EXPECT_EQ(t->Generation(), 0u);
}

}  // namespace
}  // namespace blocks::terminal::internal::term
