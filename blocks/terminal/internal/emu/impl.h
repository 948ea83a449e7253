// The terminal's insides, shared by its source files.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/kitty.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {

inline constexpr size_t kMaxClusters = 65536;
inline constexpr size_t kMaxLinks = 65536;
inline constexpr size_t kMaxTitleStack = 10;
inline constexpr size_t kMaxKittyFlags = 8;
inline constexpr size_t kMaxTitleBytes = 4096;

std::array<Rgb, 256> BuiltinPalette();
// The built-in palette, made once.
const std::array<Rgb, 256>& BuiltinPaletteRef();

// 256 palette entries held on the heap, or none: the entries are most of
// an idle emulator's size, and most terminals need no copy of them.
class HeldPalette {
 public:
  using Entries = std::array<Rgb, 256>;
  HeldPalette() = default;
  HeldPalette(const HeldPalette& o) { *this = o.get(); }
  HeldPalette& operator=(const HeldPalette& o) {
    if (this != &o) *this = o.get();
    return *this;
  }
  HeldPalette& operator=(const Entries& e) {
    if (p_) *p_ = e;
    else p_ = std::make_unique<Entries>(e);
    return *this;
  }
  HeldPalette& operator=(const std::optional<Entries>& e) {
    if (e) *this = *e;
    else p_.reset();
    return *this;
  }
  explicit operator bool() const { return p_ != nullptr; }
  const Entries& operator*() const { return *p_; }
  Entries& operator*() { return *p_; }
  Entries value_or(const Entries& d) const { return p_ ? *p_ : d; }
  std::optional<Entries> get() const { return p_ ? std::optional<Entries>(*p_) : std::nullopt; }

 private:
  std::unique_ptr<Entries> p_;
};

// A terminal's current palette: its own entries only once one differs from
// the built-in palette, which most terminals never change.
class Palette {
 public:
  using Entries = HeldPalette::Entries;
  Palette& operator=(const Entries& e) {
    if (e == BuiltinPaletteRef()) own_ = std::nullopt;
    else own_ = e;
    return *this;
  }
  const Rgb& operator[](size_t i) const { return own_ ? (*own_)[i] : BuiltinPaletteRef()[i]; }
  void set(size_t i, const Rgb& c) {
    if (!own_) {
      if (c == BuiltinPaletteRef()[i]) return;
      own_ = BuiltinPaletteRef();
    }
    (*own_)[i] = c;
  }

 private:
  HeldPalette own_;  // none: the built-in palette
};

// The embedder's colors as a terminal keeps them, its palette (when it gave
// one) held apart: most embedders give none.
struct EmbedderColors {
  std::optional<Rgb> foreground, background, cursor;
  HeldPalette palette;

  EmbedderColors& operator=(const DefaultColorSet& c) {
    foreground = c.foreground;
    background = c.background;
    cursor = c.cursor;
    palette = c.palette;
    return *this;
  }
  operator DefaultColorSet() const { return DefaultColorSet{foreground, background, cursor, palette.get()}; }
};

struct Terminal::Impl final : ParserSink {
  explicit Impl(const Options& o);

  // ParserSink
  void print(char32_t cp) override;
  void print_ascii(const uint8_t* p, size_t n) override;
  void execute(uint8_t c) override;
  void esc_dispatch(const Sequence& s) override;
  void csi_dispatch(const Sequence& s) override;
  void string_dispatch(StringKind kind, const Sequence& dcs, std::string_view body, bool overflow) override;

  // Writing
  Effects& fx() { return replaying || effects == nullptr ? null_effects : *effects; }
  void reply(std::string_view bytes) {
    if (!replaying && effects != nullptr) effects->write_to_program(bytes);
  }
  Screen& scr() { return screens[active]; }
  const Screen& scr() const { return screens[active]; }
  CursorState& cur() { return screens[active].cursor; }
  Row& row(uint32_t y) { return screens[active].rows[y]; }
  // Row y of the active screen with its cells, for writing into them.
  Row& written(uint32_t y) { return materialize(screens[active].rows[y]); }
  Row& materialize(Row& r) const {
    if (r.cells.empty()) r.cells.assign(cols, Cell{});
    return r;
  }
  // Sets every cell of r to b; an unwritten row stays so when b is plain.
  void fill_row(Row& r, const Cell& b) const {
    if (r.cells.empty() && b == Cell{}) return;
    r.cells.assign(cols, b);
  }
  Cell blank() const;
  // An unwritten row: blank cells in the plain style.
  Row blank_row() const { return Row{}; }
  void put(uint32_t ch, uint8_t width);
  void wrap_now();
  void linefeed();
  void index();
  void reverse_index();
  void scroll_up(uint32_t n);
  void scroll_down(uint32_t n);
  void carriage_return();
  void backspace();
  void tab(int n);
  void move_to(uint32_t x, uint32_t y);  // absolute, clamped, leaves pending wrap
  void erase_cells(Row& r, uint32_t from, uint32_t to, bool keep_wrap = false);  // [from, to)
  void fix_wide(Row& r, uint32_t x);  // clears a wide character half left alone at x
  void erase_display(unsigned mode, bool selective = false);
  void erase_line(unsigned mode, bool selective = false);
  // Erases the cells of [from, to) that DECSCA did not protect.
  void erase_unprotected(Row& r, uint32_t from, uint32_t to, bool keep_wrap);
  void insert_chars(uint32_t n);
  void delete_chars(uint32_t n);
  void insert_lines(uint32_t n);
  void delete_lines(uint32_t n);
  bool in_lr_margins() const { return scr().cursor.x >= left && scr().cursor.x <= right; }
  uint32_t right_limit() const;
  const CursorState& cur() const { return screens[active].cursor; }
  void push_history(const Row& r);
  void trim_history();
  void set_mode_bit(unsigned bit, bool on);
  void dec_mode(unsigned number, bool on);
  void ansi_mode(unsigned number, bool on);
  void switch_screen(bool alternate, bool clear_alt);
  void release_blank_alt();  // frees the inactive alternate screen's rows when they hold nothing
  void save_cursor();
  void restore_cursor();
  void full_reset();
  void soft_reset();
  void reset_tabs();
  void sgr(const Sequence& s);
  void report_size_2048();
  uint32_t intern_cluster(const std::u32string& s);
  uint32_t intern_link(const std::string& key);
  std::u32string cluster_of(uint32_t ch) const;
  uint8_t cluster_width(const std::u32string& s) const;
  void forget_last() { have_last = false; }

  // Strings
  void osc(std::string_view body);
  // The terminator of an OSC reply: the one its query ended with.
  const char* osc_end() const { return parser.string_ended_by_bel() ? "\a" : "\x1b\\"; }
  void dcs(const Sequence& hdr, std::string_view body);
  void apc(std::string_view body);
  // Kitty graphics (kitty.cpp); body is everything after the G.
  void kitty_command(std::string_view body);
  void kitty_transmit(const kittyapc::Control& c, std::string data);
  void kitty_place(const kittyapc::Control& c, uint32_t image_id, bool quiet_reply);
  void kitty_delete(const kittyapc::Control& c);
  void kitty_reply(const kittyapc::Control& c, uint32_t image_id, std::string_view message, bool error);
  bool kitty_store(KittyImage img, std::string& error);
  void kitty_evict(uint64_t incoming);  // makes room for incoming bytes under the limit
  void kitty_prune() const;
  int kitty_row_of(uint32_t anchor) const;  // the row on the active screen, -1 for none
  void kitty_snapshot_images(std::string& out) const;
  void kitty_snapshot_places(int screen, std::string& out) const;
  void kitty_snapshot_record(std::string_view args);
  void unhandled(SequenceKind kind, std::string_view body, bool overflow);
  void osc_color_query(unsigned code, std::string_view rest);
  void osc_133(std::string_view body);
  void osc_7501(std::string_view body);
  void osc_52(std::string_view body);
  void set_pwd(std::string p);
  void snapshot_record(std::string_view body);

  // Resize
  void resize_screen(Screen& s, uint32_t old_cols, uint32_t new_cols, uint32_t new_rows);
  void rewrap(uint32_t new_cols);

  Options opt;
  Parser parser;
  Effects* effects;
  Effects null_effects;
  const Capabilities* caps;
  bool replaying = false;
  bool st_after_record = false;
  size_t capture_limit = 0;

  uint32_t cols, rows, cell_w, cell_h;
  std::array<Screen, 2> screens;
  int active = 0;
  History history;

  ModeSet modes, defaults;
  uint32_t top = 0, bottom = 0, left = 0, right = 0;
  std::vector<bool> tabs;
  std::string title, pwd;
  std::vector<std::string> title_stack;

  EmbedderColors embedder;
  Palette palette;  // current
  std::optional<Rgb> fg, bg, cursor_color;  // set by OSC 10/11/12

  std::vector<std::u32string> clusters;
  std::unordered_map<std::u32string, uint32_t> cluster_ids;
  std::vector<std::string> links;  // "params;uri"
  std::unordered_map<std::string, uint32_t> link_ids;

  bool have_last = false;
  uint32_t last_x = 0, last_y = 0;
  char32_t last_cp = 0;
  int32_t gstate = 0;
  char32_t rep_cp = 0;
  bool single_shift = false;
  uint8_t shift_set = 0;

  int modify_other_keys = 0;
  uint8_t cursor_style = 0;
  uint64_t kitty_image_limit = uint64_t{128} << 20;
  mutable KittyState kitty;  // placements are pruned lazily, also from const queries

  // Viewport and selection (view.cpp). dropped counts the primary lines
  // that have left the history; a viewport away from the bottom holds its
  // top line.
  uint64_t dropped = 0;
  std::optional<uint64_t> viewport_top;
  std::optional<Selection> selected;
  void lines_dropped(uint64_t n);
  void view_reset();  // drops the selection and returns the viewport to the bottom
  uint64_t screen_line0() const { return active == 0 ? dropped + history.size() : 0; }
  const Row* line_row(uint64_t line) const;
};

// Snapshot helpers (snapshot.cpp).
// Style's == compares member by member, and the writers ask once per cell.
// Its members up to the padding before link are plain bytes, so they
// compare in one go.
inline constexpr size_t kStyleBytes = offsetof(Style, underline) + sizeof(Underline);
static_assert(offsetof(Style, fg) == 0 && offsetof(Style, bg) == 4 && offsetof(Style, ul) == 8 &&
              offsetof(Style, flags) == 12 && kStyleBytes == 15 && sizeof(Color) == 4);
inline bool SameStyle(const Style& a, const Style& b) {
  return std::memcmp(&a, &b, kStyleBytes) == 0 && a.link == b.link;
}
// An empty cell in the plain style: what trimming and the snapshot's runs skip.
inline bool BlankCell(const Cell& c) { return c.empty() && SameStyle(c.style, Style{}); }

// The lines of the history and of a screen in reading order, for writers
// that look at one line and the next: history rows are decoded as they are
// reached, so a writer never holds the whole history decoded. A line stays
// valid until two lines after it were read.
//
// An unwritten screen row reads as cols blank cells.
class LineSource {
 public:
  LineSource(const History* history, const std::vector<Row>& screen, uint32_t cols)
      : history_(const_cast<History*>(history)), hist_(history ? history->size() : 0), screen_(&screen), cols_(cols) {
    size_ = hist_ + screen.size();
  }
  explicit LineSource(const std::vector<Row>& rows) : screen_(&rows), size_(rows.size()) {}
  ~LineSource() {
    if (history_ != nullptr) history_->drop_caches();
  }
  LineSource(const LineSource&) = delete;
  LineSource& operator=(const LineSource&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Row& operator[](size_t i) const {
    if (i < hist_) return history_->at(i);
    const Row& r = (*screen_)[i - hist_];
    return r.cells.empty() && cols_ != 0 ? blank_like(i, r) : r;
  }
  const Row& back() const { return (*this)[size_ - 1]; }
  void pop_back() { --size_; }
  // Appends line i as plain text (see History::append_text); returns
  // whether it is soft-wrapped. History lines are not decoded into cells.
  bool append_text(size_t i, std::string& out, const std::vector<std::u32string>& clusters) const;

 private:
  // A blank row of cols cells with line i's flags; one of three in turn,
  // so that a line stays valid as long as a history line does, and the
  // same one while line i is read again.
  const Row& blank_like(size_t i, const Row& r) const {
    for (size_t k = 0; k < blanks_.size(); ++k) {
      if (blank_line_[k] == i) return blanks_[k];
    }
    const size_t k = next_blank_;
    next_blank_ = (next_blank_ + 1) % blanks_.size();
    Row& b = blanks_[k];
    blank_line_[k] = i;
    if (b.cells.size() != cols_) b.cells.assign(cols_, Cell{});
    b.wrapped = r.wrapped;
    b.mark = r.mark;
    b.anchor = r.anchor;
    return b;
  }

  History* history_ = nullptr;
  size_t hist_ = 0;
  const std::vector<Row>* screen_;
  uint32_t cols_ = 0;
  size_t size_ = 0;
  mutable std::array<Row, 3> blanks_;
  mutable std::array<size_t, 3> blank_line_ = {~size_t{0}, ~size_t{0}, ~size_t{0}};
  mutable size_t next_blank_ = 0;
};

void EncodeSnapshot(Terminal::Impl& t, std::string& out);
// The formatter's escape-sequence kind over lines, with the extras' bits;
// flush takes the output written so far (and may clear it).
void EncodeVt(const Terminal::Impl& t, const LineSource& lines, uint32_t extras, bool unwrap,
              const std::function<void(std::string&)>& flush);

}  // namespace blocks::terminal::internal::emu
