// What the emulator raises while it parses program output.
//
// Every effect is called synchronously inside Terminal::write (or
// write_until), on the thread that feeds the emulator. A handler may read the
// terminal's title and directory but must not write to it. The default of
// each method ignores the effect, so an embedder overrides only what it uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace blocks::terminal::internal::emu {

// The size a program may ask for (CSI 14/16/18 t, mode 2048).
struct SizeReport {
  uint32_t rows = 0;
  uint32_t cols = 0;
  uint32_t cell_width = 0;   // pixels
  uint32_t cell_height = 0;  // pixels
  bool operator==(const SizeReport&) const = default;
};

enum class ColorScheme : uint8_t { kDark = 1, kLight = 2 };

// One entry of an OSC 52 copy. The copy always holds one "text/plain" entry
// whose bytes are the decoded payload (possibly not valid UTF-8).
struct ClipboardEntry {
  std::string mime;
  std::string data;
};

struct ClipboardContents {
  std::string location;  // the OSC 52 selection letters ("c", "p", ...); "c" when none given
  std::vector<ClipboardEntry> entries;
};

enum class ClipboardResult : uint8_t { kOk = 0, kNotHandled = 2, kInvalid = 4 };

// OSC 9;4: state 0 remove, 1 set, 2 error, 3 indeterminate, 4 pause.
struct ProgressReport {
  uint8_t state = 0;
  int16_t progress = -1;  // -1 when the program gave none
  bool operator==(const ProgressReport&) const = default;
};

// OSC 133. kind: 1 prompt start (A), 2 command start (B), 3 output start (C),
// 4 command end (D). prompt_kind: 0 primary, 1 continuation ("k=c"),
// 2 secondary ("k=s"), 3 right ("k=r").
struct PromptMark {
  uint8_t kind = 0;
  uint8_t prompt_kind = 0;
  bool has_exit_code = false;
  int32_t exit_code = 0;
  std::string command;  // "cmdline=" / "cmdline_url=" of C, decoded
  std::string error;    // "err=" of D
  bool operator==(const PromptMark&) const = default;
};

// OSC 7501 ; key=value ; ... ST (see the grammar in osc7501.h).
struct ProgramStatus {
  enum State : uint8_t { kIdle = 0, kWorking = 1, kDone = 2, kBlocked = 3, kError = 4, kClear = 5 };
  enum Kind : uint8_t { kNone = 0, kPermission = 1, kQuestion = 2, kAuth = 3 };
  uint8_t state = kIdle;
  uint8_t kind = kNone;
  int8_t progress = -1;
  std::string id, app, title, message;
  bool operator==(const ProgramStatus&) const = default;
};

// A sequence the emulator does not act on itself.
enum class SequenceKind : uint8_t { kOsc = 1, kDcs = 2, kApc = 3, kPm = 4, kSos = 5 };

struct UnhandledSequence {
  SequenceKind kind = SequenceKind::kOsc;
  std::string_view body;  // the payload up to the capture limit; valid only during the call
  bool truncated = false;
};

class Effects {
 public:
  virtual ~Effects() = default;

  // A reply for the program (device status, attributes, mode and color queries...).
  virtual void write_to_program(std::string_view /*bytes*/) {}
  // The size to report; nullopt reports the terminal's own size.
  virtual std::optional<SizeReport> size() { return std::nullopt; }
  // The XTVERSION text; nullopt leaves the query unanswered.
  virtual std::optional<std::string> xtversion() { return std::nullopt; }
  // The scheme to report for CSI ? 996 n; nullopt leaves it unanswered.
  virtual std::optional<ColorScheme> color_scheme() { return std::nullopt; }
  virtual void title_changed() {}
  virtual void bell() {}
  virtual ClipboardResult clipboard_write(const ClipboardContents& /*contents*/) {
    return ClipboardResult::kNotHandled;
  }
  virtual void pwd_changed() {}
  virtual void desktop_notification(std::string_view /*title*/, std::string_view /*body*/) {}
  virtual void progress_report(const ProgressReport& /*report*/) {}
  virtual void semantic_prompt(const PromptMark& /*mark*/) {}
  virtual void program_status(const ProgramStatus& /*status*/) {}
  virtual void unhandled_sequence(const UnhandledSequence& /*seq*/) {}
  virtual void reset() {}
};

}  // namespace blocks::terminal::internal::emu
