// The terminal emulator: one terminal's screens, history, modes and parser.
//
//   emu::Options opt;
//   opt.cols = 80; opt.rows = 24; opt.effects = &handlers;
//   JOV_ASSIGN_OR_RETURN(auto term, emu::Terminal::Create(opt));
//   term->write(program_output);
//
// A Terminal is not thread-safe: its owner serialises every call. Effects
// (effects.h) are raised synchronously inside write and write_until.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "blocks/terminal/internal/emu/effects.h"
#include "blocks/terminal/internal/emu/modes.h"
#include "blocks/terminal/internal/emu/parser.h"

namespace blocks::terminal::internal::emu {

class Capabilities;
struct FormatterOptions;
struct Cell;
struct Screen;
struct Row;
class History;

inline constexpr size_t kMaxCells = 4'194'304;
inline constexpr size_t kDefaultHistoryBytes = size_t{64} << 20;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Options {
  uint32_t cols = 80;
  uint32_t rows = 24;
  uint32_t cell_width = 0;   // pixels, 0 when unknown
  uint32_t cell_height = 0;
  size_t max_history_bytes = kDefaultHistoryBytes;
  size_t max_continuation_bytes = kMaxContinuationBytes;
  bool pull_history_on_resize = false;
  std::string terminfo_name;
  ModeSet mode_defaults = DefaultModes();
  Effects* effects = nullptr;
  // Answers XTGETTCAP; none leaves every capability unknown.
  const Capabilities* capabilities = nullptr;
};

enum class Screens : uint8_t { kPrimary = 0, kAlternate = 1 };

// A cell by line and column. On the primary screen lines are numbered from
// the first history row the terminal ever kept, so a point stays on its line
// as output scrolls it into history; on the alternate screen a line is its
// screen row.
struct GridPoint {
  uint64_t line = 0;
  uint32_t col = 0;
  auto operator<=>(const GridPoint&) const = default;  // reading order
};

// A selection from start to end, both cells included. A rectangle takes the
// columns between the two on every line; otherwise it runs in reading order.
struct Selection {
  GridPoint start, end;
  bool rectangle = false;
  bool operator==(const Selection&) const = default;
  // start before end in reading order (and for a rectangle, by column too).
  Selection ordered() const;
};

enum class CompressResult : uint8_t { kMore = 1, kDone = 2 };

struct ScreenMemory {
  uint64_t pages = 0;
  uint64_t virtual_bytes = 0;
  uint64_t resident_bytes = 0;
  uint64_t compressed_pages = 0;
  uint64_t compressed_bytes = 0;
  uint64_t image_bytes = 0;
  bool operator==(const ScreenMemory&) const = default;
};

struct MemoryReport {
  bool compression_supported = true;
  ScreenMemory primary, alternate;
};

// The embedder's colors: defaults that sequences may override and reset to.
struct DefaultColorSet {
  std::optional<Rgb> foreground, background, cursor;
  std::optional<std::array<Rgb, 256>> palette;
  bool operator==(const DefaultColorSet&) const = default;
};

// A kitty graphics placement: the image shown, and the cell it is anchored to.
struct KittyPlacement {
  uint32_t image_id = 0;
  uint32_t placement_id = 0;
  Screens screen = Screens::kPrimary;
  bool in_history = false;
  size_t row = 0;  // the screen row, or the history row (oldest first)
  uint32_t col = 0;
  bool operator==(const KittyPlacement&) const = default;
};

// A decoded image: non-premultiplied 8-bit RGBA, rows packed.
struct DecodedImage {
  uint32_t width = 0, height = 0;
  std::string rgba;
};
// Decodes the PNG data of kitty transmissions with f=100. Process-wide; set
// once before the first terminal is made (the terminal package installs its
// libpng decoder). Without one, PNG transmissions get an error reply.
using PNGDecoder = base::Result<DecodedImage> (*)(std::string_view png);
void SetPNGDecoder(PNGDecoder decoder);
PNGDecoder GetPNGDecoder();

class Terminal {
 public:
  // Refuses 0 columns or rows and more than kMaxCells cells.
  static base::Result<std::unique_ptr<Terminal>> Create(const Options& options);
  // Rebuilds a terminal from encode_snapshot's bytes. Decoding raises no
  // effects; the terminal then uses options' effects, capabilities and
  // limits, while the size, history, modes and colors come from the snapshot.
  static base::Result<std::unique_ptr<Terminal>> Decode(std::string_view snapshot, const Options& options);

  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void write(std::string_view bytes);
  // Writes up to the first boundary of the kinds in stops (kStopGround,
  // kStopApc): the first offset where the parser is at ground (0 when it
  // already is), or right after an APC introducer.
  WriteResult write_until(std::string_view bytes, unsigned stops);
  // At ground: ground state and no UTF-8 sequence open.
  bool at_ground() const;

  base::Error resize(uint32_t cols, uint32_t rows, uint32_t cell_width, uint32_t cell_height);
  uint32_t cols() const;
  uint32_t rows() const;
  SizeReport size() const;

  void set_effects(Effects* effects);
  void set_capabilities(const Capabilities* caps);
  // Bytes of an unhandled sequence's body handed to the effect; 0 hands none.
  void set_capture_limit(size_t bytes);
  size_t capture_limit() const;
  void set_max_apc_bytes(size_t bytes);
  size_t continuation_max_bytes() const;
  void set_pull_history_on_resize(bool on);
  void set_terminfo_name(std::string name);
  const std::string& terminfo_name() const;

  const std::string& title() const;
  const std::string& pwd() const;
  Screens active_screen() const;
  ModeSet modes() const;
  bool mode(unsigned bit) const;
  void set_mode(unsigned bit, bool on);
  ModeSet mode_defaults() const;
  void set_mode_defaults(ModeSet defaults);

  DefaultColorSet default_colors() const;
  void set_default_colors(const DefaultColorSet& colors);

  // State for the key encoder.
  uint8_t kitty_keyboard_flags() const;
  int modify_other_keys() const;  // 0 off, 1 or 2
  bool keypad_application() const;

  // Kitty graphics. The limit is the most image bytes stored (0 turns
  // graphics off: the sequences are then unhandled APCs).
  void set_kitty_image_limit(uint64_t bytes);
  uint64_t kitty_image_limit() const;
  bool has_kitty_placements() const;
  bool has_kitty_image(uint32_t image_id) const;
  std::vector<KittyPlacement> kitty_placements() const;
  // Calls fn for every placement, primary screen first, oldest first.
  void visit_kitty_placements(const std::function<void(const KittyPlacement&)>& fn) const;
  uint64_t kitty_image_bytes() const;

  // One step of history compression.
  CompressResult compress_step();
  MemoryReport memory() const;

  // Appends the snapshot: a VT replay of the whole state.
  void encode_snapshot(std::string& out) const;

  // The viewport: which rows a client sees, as an offset of whole rows above
  // the active area. Away from the bottom it stays on its lines as output
  // arrives, until they leave the history.
  bool viewport_at_bottom() const;
  size_t viewport_offset() const;
  void scroll_viewport_to_bottom();
  // Positive rows scroll towards the bottom; the offset is clamped to the history.
  void scroll_viewport(int64_t rows);

  // The line under a cell of the viewport; nullopt outside the screen.
  std::optional<GridPoint> grid_ref(uint32_t col, uint32_t row) const;
  // The cell at a point; nullptr for one the terminal no longer holds.
  const Cell* cell_at(GridPoint p) const;
  // The uri of the hyperlink on a cell, empty for none.
  std::string hyperlink_uri(GridPoint p) const;
  // The lines held on the active screen: [first_line, end_line).
  uint64_t first_line() const;
  uint64_t end_line() const;
  // Whether a line soft-wraps into the next one.
  bool line_wrapped(uint64_t line) const;

  // The selection, pinned to its lines: dropped when they leave the
  // history, on a screen switch, a resize, a full reset or a history clear.
  std::optional<Selection> selection() const;
  // Sets it, clamped to the lines held; one outside them clears it.
  void set_selection(std::optional<Selection> s);

  // For tests and the formatter: the screens and history.
  // The alternate screen has no rows until a program switches to it, nor
  // after it was left holding nothing.
  const Screen& screen(Screens which) const;
  size_t history_rows() const;
  size_t history_bytes() const;
  // The text of one cell's character (its grapheme cluster).
  std::string cell_text(uint32_t ch) const;
  // The uri of a cell's link, empty for none.
  std::string link_uri(uint32_t link) const;
  // A description of the whole state, equal exactly when the states are.
  std::string describe() const;
  // Screen text: the rows joined with "\n", soft wraps joined, trailing blanks cut.
  std::string text(Screens which) const;
  std::string history_text() const;
  // Calls fn for every history row, oldest first.
  void visit_history(const std::function<void(const Row&)>& fn) const;

  struct Impl;

 private:
  friend base::Result<std::string> Format(const Terminal& t, const FormatterOptions& opts);
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace blocks::terminal::internal::emu
