// Test helpers: an effect recorder and a generator of program output.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "blocks/terminal/internal/emu/effects.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu::testing {

// Records every effect as one line of text, in order.
class Recorder : public Effects {
 public:
  // One entry per logged effect, in call order, so two runs can be compared by comparing their
  // logs. The three queries size, xtversion and color_scheme return a value and add no entry; a
  // query shows up here through the reply the terminal writes.
  std::vector<std::string> log;
  Terminal* term = nullptr;  // when set, title and directory are read at their effects
  // This and the two fields below are the canned answers. They are read at each call, so a test
  // can change them between two writes.
  std::optional<ColorScheme> scheme = ColorScheme::kDark;
  std::optional<std::string> version = std::string("jov 1.2.3");
  ClipboardResult clipboard_answer = ClipboardResult::kOk;

  void write_to_program(std::string_view b) override { log.push_back("reply " + std::string(b)); }
  std::optional<SizeReport> size() override { return std::nullopt; }
  std::optional<std::string> xtversion() override { return version; }
  std::optional<ColorScheme> color_scheme() override { return scheme; }
  // The title is fetched while the effect runs, so the entry holds the value of that moment even
  // if a later write changes it. Without term the entry is just the word and a space. The pointer
  // is not owned and must stay valid while effects can arrive.
  void title_changed() override { log.push_back("title " + (term ? term->title() : std::string())); }
  void bell() override { log.push_back("bell"); }
  // All entries of one write share one line, in their given order, as " mime=data". The write is
  // logged before clipboard_answer is returned, so a test of a refused write still sees what was
  // asked for.
  ClipboardResult clipboard_write(const ClipboardContents& c) override {
    std::string s = "clipboard " + c.location;
    for (const ClipboardEntry& e : c.entries) s += " " + e.mime + "=" + e.data;
    log.push_back(s);
    return clipboard_answer;
  }
  void pwd_changed() override { log.push_back("pwd " + (term ? term->pwd() : std::string())); }
  void desktop_notification(std::string_view t, std::string_view b) override {
    log.push_back(fmt::format("notify {}|{}", t, b));
  }
  void progress_report(const ProgressReport& r) override {
    log.push_back(fmt::format("progress {} {}", r.state, r.progress));
  }
  // The exit code is printed next to has_exit_code, which keeps a real code of 0 apart from no
  // code at all. The bar separates the two free texts, so it stays clear which of them is empty.
  void semantic_prompt(const PromptMark& m) override {
    log.push_back(fmt::format("prompt {} {} {} {} {}|{}", m.kind, m.prompt_kind, m.has_exit_code, m.exit_code,
                              m.command, m.error));
  }
  void program_status(const ProgramStatus& s) override {
    log.push_back(fmt::format("status {} {} {} {}|{}|{}|{}", s.state, s.kind, s.progress, s.id, s.app, s.title,
                              s.message));
  }
  // The kind is cast to int because fmt does not format a scoped enum by itself.
  void unhandled_sequence(const UnhandledSequence& u) override {
    log.push_back(fmt::format("unhandled {} {} {}", static_cast<int>(u.kind), u.truncated, u.body));
  }
  void reset() override { log.push_back("reset"); }
};

// Program output from a seed: text of every kind, every sequence with
// random parameters, broken UTF-8, raw C1 and long strings.
class Generator {
 public:
  // Within one build the same seed gives the same stream. How uniform_int_distribution maps engine
  // output to a range is left to the standard library, so a seed that shows a failure need not
  // give the same bytes elsewhere.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Pieces are joined with nothing between them, so one that leaves a sequence or a character open
  // changes how the next ones are read. Zero pieces give an empty string.
  std::string stream(size_t pieces) {
    std::string out;
    for (size_t i = 0; i < pieces; ++i) piece(out);
    return out;
  }

  // Gives 0 to n - 1, so pick(3) is 0, 1 or 2. n must be at least 1, since 0 - 1 wraps to the
  // largest size_t. It draws from the same engine as stream, so a call between two streams changes
  // the second one.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  // Mixes ranges so that small values, which select real functions, are frequent, while 0, values
  // beyond a usual screen and 2147483648, one more than a signed 32-bit integer holds, still turn
  // up.
  unsigned param() {
    switch (pick(6)) {
      case 0: return 0;
      case 1: return static_cast<unsigned>(pick(3));
      case 2: return static_cast<unsigned>(pick(30));
      case 3: return static_cast<unsigned>(pick(300));
      case 4: return 2147483648u;
      default: return static_cast<unsigned>(pick(9));
    }
  }
  // Builds a list of 0 to max parameters. One separator in eight is a colon on average, and one
  // parameter in five is left empty, so three parameters with the middle one empty read like
  // "4;;7".
  std::string params(size_t max) {
    std::string s;
    size_t n = pick(max + 1);
    for (size_t i = 0; i < n; ++i) {
      if (i) s += pick(8) == 0 ? ":" : ";";
      if (pick(5) != 0) s += std::to_string(param());
    }
    return s;
  }
  // Appends one piece. The number of case labels sets the weight: plain text has 4 of the 22
  // draws, CSI has 3 and the other kinds have 1 each. The default case catches 21, the one value
  // without a label.
  void piece(std::string& out) {
    static constexpr std::string_view kText[] = {
        "hello", " world ", "\xe4\xbd\xa0\xe5\xa5\xbd",                       // CJK
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7",  // ZWJ family
        "e\xcc\x81", "\xe2\x9d\xa4\xef\xb8\x8f", "\xf0\x9f\x87\xba\xf0\x9f\x87\xb8",  // combining, VS16, flag
        "\xcc\x81", "\xe2\x80\x8d", "\xc3\xa9t\xc3\xa9",
    };
    // Includes m, h, l, r and s, so these also occur with arbitrary parameters, prefixes and
    // intermediates, beside the well-formed ones of the cases made for them.
    static constexpr std::string_view kFinals = "@ABCDEFGHIJKLMPSTXZ`abcdefghlmnqrstu";
    static constexpr unsigned kDecModes[] = {1,    3,    5,    6,    7,    12,   25,   40,   45,   47,  66,
                                             69,   1000, 1004, 1006, 1045, 1047, 1048, 1049, 2004, 2026, 2027,
                                             2031, 2048, 9999};
    switch (pick(22)) {
      case 0:
      case 1:
      case 2:
      case 3:
        out += kText[pick(std::size(kText))];
        break;
      case 4:
        out += pick(2) ? "\r\n" : "\n";
        break;
      case 5: {  // invalid UTF-8 and raw bytes
        // One to three bytes from 0x80 to 0xFF. By chance they can form a valid character, such as
        // 0xC3 0xA9, or a lead byte that waits for the next piece.
        size_t n = 1 + pick(3);
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(0x80 + pick(128)));
        break;
      }
      case 6: {  // raw C1
        // Some of these open a sequence or a string, as 0x9B (CSI) and 0x9D (OSC) do, and nothing
        // here closes it, so the following pieces can become its content.
        static constexpr uint8_t kC1[] = {0x84, 0x85, 0x88, 0x8D, 0x8E, 0x9B, 0x9C, 0x9D, 0x90, 0x9F, 0x98};
        out.push_back(static_cast<char>(kC1[pick(std::size(kC1))]));
        break;
      }
      case 7:
      case 8:
      case 9: {  // CSI
        out += "\x1b[";
        // Values 4 to 7 add no prefix, so half of the sequences are plain CSI. In the same way
        // seven in ten get no intermediate byte below.
        size_t m = pick(8);
        if (m == 0) out += "?";
        if (m == 1) out += ">";
        if (m == 2) out += "<";
        if (m == 3) out += "=";
        out += params(4);
        size_t in = pick(10);
        if (in == 0) out += "$";
        if (in == 1) out += " ";
        if (in == 2) out += "!";
        out.push_back(kFinals[pick(kFinals.size())]);
        break;
      }
      case 10: {  // SGR
        // A random list comes first, then a well-formed attribute. Colon forms such as
        // 38:2::10:20:30 would hardly ever come out of params.
        out += "\x1b[" + params(6) + "m";
        static constexpr std::string_view kSgr[] = {"38;5;196", "48;2;1;2;3", "38:2::10:20:30", "4:3", "58:5:9",
                                                    "53",       "0",          "7",              "1;2;3"};
        out += "\x1b[" + std::string(kSgr[pick(std::size(kSgr))]) + "m";
        break;
      }
      case 11: {  // modes
        unsigned n = kDecModes[pick(std::size(kDecModes))];
        out += fmt::format("\x1b[?{}{}", n, pick(2) ? 'h' : 'l');
        // One time in four a mode without the question mark follows, which belongs to a separate
        // set of mode numbers.
        if (pick(4) == 0) out += fmt::format("\x1b[{}{}", pick(2) ? 4 : 20, pick(2) ? 'h' : 'l');
        break;
      }
      case 12: {  // ESC
        static constexpr std::string_view kEsc[] = {"7", "8", "D", "E", "H", "M", "=", ">", "(0", ")0",
                                                    "(B", "#8", "N", "O", "n", "o", "\\", "*A", "c"};
        std::string_view e = kEsc[pick(std::size(kEsc))];
        // ESC c resets the whole terminal and would throw away the state built up so far, so three
        // in four of them become ESC 7. One ESC piece in 76 (19 entries times 4) is a reset.
        if (e == "c" && pick(4) != 0) e = "7";
        out += "\x1b" + std::string(e);
        break;
      }
      case 13: {  // OSC
        static constexpr std::string_view kOsc[] = {
            "0;a title",        "2;\xe2\x9c\x93 done",  "4;1;rgb:ff/00/00", "4;2;?",  "7;file://host/tmp/a%20b",
            "8;id=1;http://x",  "8;;",                  "9;hello",          "9;4;1;50", "9;9;/srv",
            "52;c;aGVsbG8=",    "133;A;k=s",            "133;C;cmdline_url=ls%20-l", "133;D;1;err=x",
            "777;notify;T;B",   "1337;CurrentDir=/home", "7501;state=working;progress=5", "7501;state=clear",
            "7577;resume",      "10;?",                 "11;#102030",       "104;2", "12;rgb:1/2/3"};
        out += "\x1b]" + std::string(kOsc[pick(std::size(kOsc))]);
        // Both usual terminators of an OSC are tried, BEL and ESC \.
        out += pick(2) ? "\x07" : "\x1b\\";
        break;
      }
      case 14: {  // long string
        // 100 to 4099 letters, to exercise whatever limit applies to the length of a string.
        size_t n = 100 + pick(4000);
        out += pick(2) ? "\x1b]2;" : "\x1b]5000;";
        for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + pick(26)));
        out += "\x1b\\";
        break;
      }
      case 15: {  // DCS
        static constexpr std::string_view kDcs[] = {"$qm", "$qr", "$q q", "+q636f6c6f7273;544e", "+q6b7a7a", "1$tx"};
        out += "\x1bP" + std::string(kDcs[pick(std::size(kDcs))]) + "\x1b\\";
        break;
      }
      case 16: {  // APC and PM
        // The opener and the terminator are drawn separately, so a 7-bit opener can meet an 8-bit
        // terminator and the other way round.
        out += pick(2) ? "\x1b_" : "\x9f";
        out += "Gi=1;" + params(2);
        out += pick(2) ? "\x1b\\" : "\x9c";
        if (pick(4) == 0) out += "\x1b^private\x1b\\";
        break;
      }
      case 17:  // aborted sequences
        // Leaves a CSI or an OSC unfinished and then sends CAN (0x18) or SUB (0x1a), the two
        // controls that cancel a sequence.
        out += pick(2) ? "\x1b[12;" : "\x1b]2;cut";
        out.push_back(pick(2) ? '\x18' : '\x1a');
        break;
      case 18: {  // controls
        static constexpr char kC0[] = {'\x07', '\x08', '\x09', '\x0b', '\x0c', '\x0d', '\x0e', '\x0f', '\x05'};
        out.push_back(kC0[pick(std::size(kC0))]);
        break;
      }
      case 19:  // margins and scrolling
        // The top is 1 to 5 and the bottom 5 to 24, so the top is not below the bottom, though 5;5
        // can occur. Mode 69 must be set before the second sequence, because without it CSI s
        // saves the cursor. The left margin is 1 to 10 and the right one 10 to 69.
        out += fmt::format("\x1b[{};{}r", 1 + pick(5), 5 + pick(20));
        if (pick(2)) out += fmt::format("\x1b[?69h\x1b[{};{}s", 1 + pick(10), 10 + pick(60));
        break;
      case 20:  // many lines, for history
        // Up to 39 lines with at most 119 x each, so wide ones wrap on an ordinary screen. n is
        // drawn once, in the loop's initialiser.
        for (size_t i = 0, n = pick(40); i < n; ++i) out += fmt::format("line {} {}\r\n", i, std::string(pick(120), 'x'));
        break;
      default:
        // Rows reach 30 and columns 90, which lies outside smaller screens and so tests the
        // clamping of the cursor.
        out += fmt::format("\x1b[{};{}H", 1 + pick(30), 1 + pick(90));
        break;
    }
  }

  // The one source of every choice. An added or removed draw shifts all later ones, so it changes
  // the stream that a given seed stands for.
  std::mt19937_64 rng_;
};

}  // namespace blocks::terminal::internal::emu::testing
