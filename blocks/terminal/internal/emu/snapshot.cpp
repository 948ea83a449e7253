// Snapshots.
//
// A snapshot is a VT replay: written into any emulator sized to its header
// it draws the same screens, and written into ours (Terminal::Decode) it
// rebuilds the whole state. It is, in order:
//
//   ESC _ jovsnap;1;<cols>;<rows>;<cell width>;<cell height> ST
//   records of the mode defaults and the embedder's colors
//   kitty graphics images as quiet (q=2) direct transmissions
//   the history and the primary screen as lines: text with SGR and OSC 8,
//     CR LF between lines, autowrap making soft wraps
//   the primary screen's saved cursor and kitty keyboard flags, and its
//     image placements (CUP, then a quiet a=p that leaves the cursor)
//   CSI ? 47 h, the alternate screen row by row (CUP, text), its saved
//     cursor and flags, and CSI ? 47 l when the primary screen is active
//   modes (DECSET/RESET, SM/RM), margins, tab stops, titles, directory,
//     colors (OSC 4/10/11/12), modifyOtherKeys, cursor style
//   the active cursor: position, pen, link and character sets
//   records of what no sequence sets exactly
//   the unfinished sequence the parser holds, replayed as it came
//
// Records are APCs "ESC _ jovsnap;<letter>[;<args>] ST" that only a
// decoding terminal acts on; others ignore unknown APCs:
//   d;<hex>  mode defaults             c;<colors>  embedder colors
//   w        the current row wraps     k;<n>       the current row's mark
//   P        the cursor's wrap is pending   Q   the saved cursor's is
//   m;<hex>  every mode bit            l;...       the last printed character
//   x        the next sequence is dropped to its end
//   g;<row>;<col>;<a=p control>   a placement on a history row
//   n;<id>;<number>               the image number of an image
// Nothing in a snapshot asks for a reply, and decoding raises no effects.
#include <charconv>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::emu {

std::string SgrSequence(const Style& st);
void AppendSgrSequence(std::string& out, const Style& st);

namespace {

constexpr std::string_view kHeaderPrefix = "\x1b_jovsnap;1;";

const Style kPlain{};
// Cell's == member by member, for the runs of empty cells a row writes.
bool SameCell(const Cell& a, const Cell& b) { return a.ch == b.ch && a.width == b.width && SameStyle(a.style, b.style); }

// n in decimal.
void AppendNum(std::string& out, size_t n) {
  char b[20];
  int k = 0;
  do {
    b[k++] = char('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (k > 0) out += b[--k];
}

std::string Record(std::string_view body) { return "\x1b_jovsnap;" + std::string(body) + "\x1b\\"; }

uint8_t CodeWidth(char32_t cp) {
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w <= 0 ? 1 : static_cast<uint8_t>(w > 2 ? 2 : w);
}

// Whether a decoder could join next onto a cluster that ends in prev. Only
// then does a string terminator, which ends any join, stand between them:
// one after every wide or line-drawing character would be noise to anyone
// reading the output.
bool MayJoin(char32_t prev, char32_t next) {
  if (prev < 0x80 && next < 0x80) return false;
  const auto n = static_cast<utf8proc_int32_t>(next), p = static_cast<utf8proc_int32_t>(prev);
  if (next >= 0x80 && utf8proc_charwidth(n) == 0) return true;
  // Regional indicators and emoji sequences join by what came before them
  // too, which one pair of characters does not tell.
  for (utf8proc_int32_t c : {p, n}) {
    const int cls = utf8proc_get_property(c)->boundclass;
    if (cls == UTF8PROC_BOUNDCLASS_REGIONAL_INDICATOR || cls == UTF8PROC_BOUNDCLASS_ZWJ ||
        cls == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || cls == UTF8PROC_BOUNDCLASS_E_ZWG) {
      return true;
    }
  }
  return !utf8proc_grapheme_break(p, n);
}

std::string RgbHex(Rgb c) { return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

std::optional<Rgb> ParseHexRgb(std::string_view s) {
  if (s.size() != 6) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + 6, v, 16);
  if (ec != std::errc() || p != s.data() + 6) return std::nullopt;
  return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

uint64_t Num(std::string_view s, int base = 10) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return v;
}

std::string PathEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == ';') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

class Encoder {
 public:
  Encoder(Terminal::Impl& t, std::string& out) : t_(t), out_(out) {}

  void run();
  // The formatter's escape-sequence kind: the lines with their styles and
  // links, then the extras; no records, header or images.
  void format(const LineSource& lines, uint32_t extras, bool unwrap,
              const std::function<void(std::string&)>& flush);

 private:
  void extras(uint32_t mask);
  void tabstops();
  void modes(bool with_origin);
  void margins();
  void titles();
  void pwd();
  void palette();

  void pen(const Style& s);
  void row(const Row& r, bool dirty_bottom, uint32_t y);
  void cursor(const CursorState& c, bool origin_relative);
  void charsets(const CursorState& c);
  void saved(const Screen& s);
  void kitty(const Screen& s);
  bool autowraps(const Row& r, const Row& next) const;

  Terminal::Impl& t_;
  std::string& out_;
  bool records_ = true;
  Style pen_;
  // The decoder's last printed character could take the next one into its cluster.
  bool joinable_ = false;
  char32_t prev_last_ = 0;
};

void Encoder::pen(const Style& s) {
  if (SameStyle(s, pen_)) return;
  // DECSCA's protection, which SGR leaves alone.
  const bool protect = (s.flags & kProtected) != 0;
  if (protect != ((pen_.flags & kProtected) != 0)) {
    out_ += protect ? "\x1b[1\"q" : "\x1b[0\"q";
    joinable_ = false;
  }
  // Everything but the link.
  Style a = s, b = pen_;
  a.flags &= ~kProtected;
  b.flags &= ~kProtected;
  if (std::memcmp(&a, &b, kStyleBytes) != 0) AppendSgrSequence(out_, s), joinable_ = false;
  if (s.link != pen_.link) {
    joinable_ = false;
    out_ += "\x1b]8;";
    if (s.link == 0) {
      out_ += ';';
    } else {
      out_ += t_.links[s.link - 1];
    }
    out_ += "\x1b\\";
  }
  pen_ = s;
}

bool Encoder::autowraps(const Row& r, const Row& next) const {
  if (!r.wrapped || r.cells.empty() || next.cells.empty()) return false;
  const Cell& last = r.cells.back();
  const Cell& first = next.cells.front();
  return (last.ch != 0 || last.width == 0) && first.ch != 0 && first.width != 0 && next.mark == 0;
}

// Writes one row's cells from column 0 of screen row y; the cursor ends after
// the last cell written.
void Encoder::row(const Row& r, bool dirty_bottom, uint32_t y) {
  if (r.mark != 0 && records_) out_ += Record(fmt::format("k;{}", r.mark));
  size_t end = r.cells.size();
  while (end > 0 && BlankCell(r.cells[end - 1])) --end;
  size_t x = 0;
  while (x < end) {
    const Cell& c = r.cells[x];
    if (c.width == 0) {
      ++x;
      continue;
    }
    if (c.ch == 0) {
      size_t n = 1;
      while (x + n < end && SameCell(r.cells[x + n], c)) ++n;
      if (SameStyle(c.style, kPlain) && !dirty_bottom) {
        out_ += "\x1b[";
        if (n != 1) AppendNum(out_, n);
        out_ += 'C';
      } else {
        Style bg_only;
        bg_only.bg = c.style.bg;
        pen(bg_only);
        out_ += "\x1b[";
        AppendNum(out_, n);
        out_ += "X\x1b[";
        AppendNum(out_, n);
        out_ += 'C';
      }
      x += n;
      joinable_ = false;
      continue;
    }
    pen(c.style);
    if (!(c.ch & Cell::kClusterBit) && c.ch < 0x80) {
      // Plain ASCII: its own width, and joins only a non-ASCII character before it.
      if (joinable_ && MayJoin(prev_last_, c.ch)) out_ += "\x1b\\";
      out_.push_back(static_cast<char>(c.ch));
      prev_last_ = c.ch;
      joinable_ = true;
      x += 1;
      continue;
    }
    std::u32string cps = t_.cluster_of(c.ch);
    if (joinable_ && MayJoin(prev_last_, cps.front())) out_ += "\x1b\\";
    // The width a decoder in grapheme mode gives it here: a cluster grows past
    // its first character's width only where the next column is free.
    uint8_t replay_width = CodeWidth(cps[0]);
    if (cps.size() > 1 && replay_width == 1 && x + 1 < r.cells.size()) replay_width = t_.cluster_width(cps);
    bool toggle = replay_width != c.width;
    // Without grapheme clusters only marks of width 0 join the character
    // before them; a narrow cluster holding more (one that met the right
    // margin in grapheme mode) is replayed against a right margin at its own
    // column instead, where it cannot grow either.
    bool margin = false;
    if (toggle && replay_width > c.width && x > 0) {
      for (size_t i = 1; i < cps.size() && !margin; ++i) margin = !(CodeWidth(cps[i]) == 0 && cps[i] >= 0x300);
    }
    if (margin) {
      out_ += fmt::format("\x1b[?69h\x1b[1;{}s\x1b[{};{}H", x + 1, y + 1, x + 1);
    } else if (toggle) {
      out_ += "\x1b[?2027l";
    }
    for (char32_t cp : cps) base::AppendRune(out_, cp);
    if (margin) {
      out_ += fmt::format("\x1b[?69l\x1b[{}G", x + 2);
    } else if (toggle) {
      out_ += "\x1b[?2027h";
    }
    prev_last_ = cps.back();
    joinable_ = !toggle;
    x += c.width;
  }
  if (end < r.cells.size() && dirty_bottom) {
    pen(Style{.link = pen_.link});
    out_ += "\x1b[K";
    joinable_ = false;
  }
}

void Encoder::charsets(const CursorState& c) {
  static constexpr char kSlots[4] = {'(', ')', '*', '+'};
  for (int i = 0; i < 4; ++i) {
    char f = c.g[i] == Charset::kDecSpecial ? '0' : c.g[i] == Charset::kUk ? 'A' : 'B';
    if (f != 'B') out_ += fmt::format("\x1b{}{}", kSlots[i], f);
  }
  static constexpr std::string_view kShift[4] = {"", "\x0e", "\x1bn", "\x1bo"};
  out_ += kShift[c.gl & 3];
}

void Encoder::cursor(const CursorState& c, bool origin_relative) {
  uint32_t y = c.y, x = c.x;
  if (origin_relative) {
    y -= t_.top;
    x -= t_.left;
  }
  out_ += fmt::format("\x1b[{};{}H", y + 1, x + 1);
  pen(c.pen);
  charsets(c);
  if (c.pending_wrap) out_ += Record("P");
}

void Encoder::saved(const Screen& s) {
  if (!s.has_saved) return;
  const CursorState& c = s.saved;
  if (c.origin) out_ += "\x1b[?6h";
  out_ += fmt::format("\x1b[{};{}H", c.y + 1, c.x + 1);
  pen(c.pen);
  charsets(c);
  out_ += "\x1b" "7";
  if (c.pending_wrap) out_ += Record("Q");
  if (c.origin) out_ += "\x1b[?6l";
  // Back to the plain character sets for the text that follows.
  out_ += "\x1b(B\x1b)B\x1b*B\x1b+B\x0f";
}

void Encoder::kitty(const Screen& s) {
  for (uint8_t f : s.kitty_flags) out_ += fmt::format("\x1b[>{}u", f);
}

void Encoder::tabstops() {
  const Terminal::Impl& t = t_;
  bool default_tabs = true;
  for (uint32_t x = 0; x < t.cols; ++x) default_tabs = default_tabs && t.tabs[x] == (x % 8 == 0 && x > 0);
  if (!default_tabs) {
    out_ += "\x1b[3g";
    for (uint32_t x = 0; x < t.cols; ++x) {
      if (t.tabs[x]) out_ += fmt::format("\x1b[{}G\x1bH", x + 1);
    }
  }
}

// Modes, except those that switch screens, clear or report, and (unless
// asked) origin mode, which would make the cursor's place relative.
void Encoder::modes(bool with_origin) {
  const Terminal::Impl& t = t_;
  for (unsigned i = 0; i < kModeTable.size(); ++i) {
    if (i == kMode132Column || i == kModeAltScreenLegacy || i == kModeAltScreen || i == kModeSaveCursor ||
        i == kModeAltScreen1049 || i == kModeInBandSizeReports || (i == kModeOrigin && !with_origin)) {
      continue;
    }
    const ModeInfo& m = kModeTable[i];
    out_ += fmt::format("\x1b[{}{}{}", m.kind == ModeKind::kDec ? "?" : "", m.number, t.modes.has(i) ? 'h' : 'l');
  }
}

void Encoder::margins() {
  const Terminal::Impl& t = t_;
  if (t.top != 0 || t.bottom != t.rows - 1) out_ += fmt::format("\x1b[{};{}r", t.top + 1, t.bottom + 1);
  if (t.left != 0 || t.right != t.cols - 1) out_ += fmt::format("\x1b[{};{}s", t.left + 1, t.right + 1);
}

void Encoder::titles() {
  const Terminal::Impl& t = t_;
  for (const std::string& s : t.title_stack) out_ += "\x1b]2;" + s + "\x1b\\\x1b[22t";
  if (!t.title.empty() || !t.title_stack.empty()) out_ += "\x1b]2;" + t.title + "\x1b\\";
}

void Encoder::pwd() {
  if (!t_.pwd.empty()) out_ += "\x1b]7;file://" + PathEncode(t_.pwd) + "\x1b\\";
}

void Encoder::palette() {
  const Terminal::Impl& t = t_;
  std::array<Rgb, 256> def = t.embedder.palette.value_or(BuiltinPalette());
  for (size_t i = 0; i < 256; ++i) {
    Rgb c = t.palette[i];
    if (c != def[i]) out_ += fmt::format("\x1b]4;{};rgb:{:02x}/{:02x}/{:02x}\x1b\\", i, c.r, c.g, c.b);
  }
  auto color = [&](int code, const std::optional<Rgb>& c) {
    if (c) out_ += fmt::format("\x1b]{};rgb:{:02x}/{:02x}/{:02x}\x1b\\", code, c->r, c->g, c->b);
  };
  color(10, t.fg);
  color(11, t.bg);
  color(12, t.cursor_color);
}

void Encoder::format(const LineSource& lines, uint32_t mask, bool unwrap,
                     const std::function<void(std::string&)>& flush) {
  records_ = false;
  const Terminal::Impl& t = t_;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Row& r = lines[i];
    row(r, false, static_cast<uint32_t>(std::min<size_t>(i, t.rows - 1)));
    if (i + 1 == lines.size()) break;
    if (unwrap && autowraps(r, lines[i + 1])) continue;
    if (!(pen_.bg == Color{})) pen(Style{.link = pen_.link});
    out_ += "\r\n";
    joinable_ = false;
    flush(out_);
  }
  // The text's own pen and link end with it; the style and hyperlink
  // extras set the cursor's.
  if (!(pen_ == Style{})) {
    Style plain = pen_;
    plain.link = 0;
    plain.flags &= ~kProtected;
    if (!(plain == Style{})) out_ += "\x1b[0m";
    if (pen_.flags & kProtected) out_ += "\x1b[0\"q";
    if (pen_.link != 0) out_ += "\x1b]8;;\x1b\\";
    pen_ = Style{};
  }
  extras(mask);
  flush(out_);
}

void Encoder::extras(uint32_t mask) {
  const Terminal::Impl& t = t_;
  const Screen& s = t.scr();
  if (mask & kExtraPalette) palette();
  if (mask & kExtraModes) modes(true);
  if (mask & kExtraScrollingRegion) margins();
  if (mask & kExtraTabstops) tabstops();
  if (mask & kExtraPwd) pwd();
  if ((mask & kExtraKeyboard) && t.modify_other_keys != 0) {
    out_ += fmt::format("\x1b[>4;{}m", t.modify_other_keys);
  }
  if (mask & kExtraKittyKeyboard) kitty(s);
  if (mask & kExtraCursor) {
    const CursorState& c = s.cursor;
    bool relative = (mask & kExtraModes) && t.modes.has(kModeOrigin);
    uint32_t y = relative ? c.y - t.top : c.y, x = relative ? c.x - t.left : c.x;
    out_ += fmt::format("\x1b[{};{}H", y + 1, x + 1);
    if (t.cursor_style != 0) out_ += fmt::format("\x1b[{} q", t.cursor_style);
  }
  if (mask & kExtraCharsets) charsets(s.cursor);
  if (mask & kExtraStyle) {
    Style st = s.cursor.pen;
    st.link = 0;
    st.flags &= ~kProtected;
    if (!(st == Style{})) out_ += SgrSequence(st);
  }
  if ((mask & kExtraHyperlink) && s.cursor.pen.link != 0) {
    out_ += "\x1b]8;" + t.links[s.cursor.pen.link - 1] + "\x1b\\";
  }
  if ((mask & kExtraProtection) && (s.cursor.pen.flags & kProtected)) out_ += "\x1b[1\"q";
}

void Encoder::run() {
  Terminal::Impl& t = t_;
  out_ += fmt::format("{}{};{};{};{}\x1b\\", kHeaderPrefix, t.cols, t.rows, t.cell_w, t.cell_h);
  out_ += Record(fmt::format("d;{:x}", t.defaults.bits));
  {
    std::string c = "c";
    if (t.embedder.foreground) c += ";fg=" + RgbHex(*t.embedder.foreground);
    if (t.embedder.background) c += ";bg=" + RgbHex(*t.embedder.background);
    if (t.embedder.cursor) c += ";cur=" + RgbHex(*t.embedder.cursor);
    if (t.embedder.palette) {
      c += ";p=";
      for (size_t i = 0; i < 256; ++i) c += (i ? "," : "") + RgbHex((*t.embedder.palette)[i]);
    }
    if (c.size() > 1) out_ += Record(c);
  }
  // A known start: autowrap and grapheme clusters on, no insert mode, full margins.
  out_ += "\x1b[?7h\x1b[?2027h\x1b[4l\x1b[?6l\x1b[?69l\x1b[r\x1b[H\x1b[0m";
  t.kitty_snapshot_images(out_);

  // History and the primary screen, as lines.
  const LineSource lines(&t.history, t.screens[0].rows, t.cols);
  bool dirty = false;  // the row was scrolled in with a colored pen
  for (size_t i = 0; i < lines.size(); ++i) {
    const Row& r = lines[i];
    row(r, dirty, static_cast<uint32_t>(std::min<size_t>(i, t.rows - 1)));
    if (i + 1 == lines.size()) {
      if (r.wrapped) out_ += Record("w");
      break;
    }
    const Row& next = lines[i + 1];
    bool scrolls = i + 1 >= t.rows;
    if (autowraps(r, next)) {
      dirty = scrolls && !(next.cells.front().style.bg == Color{});
      continue;
    }
    if (r.wrapped) out_ += Record("w");
    if (!(pen_.bg == Color{})) pen(Style{.link = pen_.link});
    out_ += "\r\n";
    joinable_ = false;
    dirty = false;
  }
  saved(t.screens[0]);
  kitty(t.screens[0]);
  t.kitty_snapshot_places(0, out_);
  joinable_ = false;
  if (t.active == 1) cursor(t.screens[0].cursor, false);

  Style primary_pen = pen_;
  out_ += "\x1b[?47h";
  pen_ = Style{};
  out_ += "\x1b[0m\x1b]8;;\x1b\\";
  const Screen& alt = t.screens[1];
  for (uint32_t y = 0; y < alt.rows.size(); ++y) {
    const Row& r = alt.rows[y];
    bool any = r.wrapped || r.mark != 0;
    for (const Cell& c : r.cells) any = any || !BlankCell(c);
    if (!any) continue;
    out_ += fmt::format("\x1b[{}H", y + 1);
    joinable_ = false;
    row(r, false, y);
    if (r.wrapped) out_ += Record("w");
  }
  saved(alt);
  kitty(alt);
  t.kitty_snapshot_places(1, out_);
  if (t.active == 0) {
    cursor(alt.cursor, false);
    out_ += "\x1b[?47l";
    pen_ = primary_pen;
  }

  tabstops();
  modes(false);
  margins();
  titles();
  pwd();
  palette();
  if (t.modify_other_keys != 0) out_ += fmt::format("\x1b[>4;{}m", t.modify_other_keys);
  if (t.cursor_style != 0) out_ += fmt::format("\x1b[{} q", t.cursor_style);

  cursor(t.scr().cursor, false);
  out_ += Record(fmt::format("m;{:x}", t.modes.bits));
  out_ += Record(fmt::format("l;{};{};{};{:x};{};{:x};{};{}", t.have_last ? 1 : 0, t.last_x, t.last_y,
                             static_cast<uint32_t>(t.last_cp), t.gstate, static_cast<uint32_t>(t.rep_cp),
                             t.single_shift ? 1 : 0, t.shift_set));

  const Parser& p = t.parser;
  if (p.continuation_overflow()) {
    out_ += Record("x");
    switch (p.state()) {
      case Parser::State::kString:
        out_ += p.string_kind() == StringKind::kOsc   ? "\x1b]"
                : p.string_kind() == StringKind::kApc ? "\x1b_"
                : p.string_kind() == StringKind::kPm  ? "\x1b^"
                                                      : "\x1bX";
        break;
      case Parser::State::kDcsEntry:
      case Parser::State::kDcsParam:
      case Parser::State::kDcsInter:
      case Parser::State::kDcsPass:
      case Parser::State::kDcsIgnore:
        out_ += "\x1bP";
        break;
      default:
        out_ += "\x1b[";
        break;
    }
  } else {
    out_ += p.continuation();
  }
}

}  // namespace

void EncodeSnapshot(Terminal::Impl& t, std::string& out) {
  Encoder e(t, out);
  e.run();
}

void EncodeVt(const Terminal::Impl& t, const LineSource& lines, uint32_t extras, bool unwrap,
              const std::function<void(std::string&)>& flush) {
  std::string buf;
  // The writers only read the terminal.
  Encoder e(const_cast<Terminal::Impl&>(t), buf);
  e.format(lines, extras, unwrap, flush);
}

void Terminal::Impl::snapshot_record(std::string_view body) {
  std::vector<std::string_view> f = Split(body, ';');
  std::string_view k = f[0];
  if (k == "d" && f.size() == 2) {
    defaults.bits = Num(f[1], 16);
  } else if (k == "c") {
    for (size_t i = 1; i < f.size(); ++i) {
      std::string_view item = f[i];
      if (item.starts_with("fg=")) embedder.foreground = ParseHexRgb(item.substr(3));
      if (item.starts_with("bg=")) embedder.background = ParseHexRgb(item.substr(3));
      if (item.starts_with("cur=")) embedder.cursor = ParseHexRgb(item.substr(4));
      if (item.starts_with("p=")) {
        std::vector<std::string_view> entries = Split(item.substr(2), ',');
        if (entries.size() != 256) continue;
        std::array<Rgb, 256> pal{};
        for (size_t j = 0; j < 256; ++j) pal[j] = ParseHexRgb(entries[j]).value_or(Rgb{});
        embedder.palette = pal;
        palette = pal;
      }
    }
  } else if (k == "g" || k == "n") {
    kitty_snapshot_record(body);
  } else if (k == "w") {
    row(cur().y).wrapped = true;
  } else if (k == "k" && f.size() == 2) {
    row(cur().y).mark = static_cast<uint8_t>(Num(f[1]));
  } else if (k == "P") {
    cur().pending_wrap = true;
  } else if (k == "Q") {
    scr().saved.pending_wrap = true;
  } else if (k == "m" && f.size() == 2) {
    modes.bits = Num(f[1], 16);
  } else if (k == "l" && f.size() == 9) {
    have_last = Num(f[1]) != 0;
    last_x = static_cast<uint32_t>(std::min<uint64_t>(Num(f[2]), cols - 1));
    last_y = static_cast<uint32_t>(std::min<uint64_t>(Num(f[3]), rows - 1));
    last_cp = static_cast<char32_t>(Num(f[4], 16));
    int32_t g = 0;
    std::from_chars(f[5].data(), f[5].data() + f[5].size(), g);
    gstate = g;
    rep_cp = static_cast<char32_t>(Num(f[6], 16));
    single_shift = Num(f[7]) != 0;
    shift_set = static_cast<uint8_t>(Num(f[8]) & 3);
  } else if (k == "x") {
    parser.drop_next_string();
  }
}

base::Result<std::unique_ptr<Terminal>> Terminal::Decode(std::string_view snap, const Options& options) {
  if (!snap.starts_with(kHeaderPrefix)) return base::Unexpected(base::New("not a terminal snapshot"));
  size_t end = snap.find("\x1b\\");
  if (end == std::string_view::npos || end > 64) return base::Unexpected(base::New("terminal snapshot header is cut short"));
  std::vector<std::string_view> f = Split(snap.substr(kHeaderPrefix.size(), end - kHeaderPrefix.size()), ';');
  if (f.size() != 4) return base::Unexpected(base::New("terminal snapshot header is malformed"));
  uint64_t v[4];
  for (int i = 0; i < 4; ++i) {
    auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v[i]);
    if (ec != std::errc() || p != f[i].data() + f[i].size() || v[i] > 0xFFFFFFFFu) {
      return base::Unexpected(base::New("terminal snapshot header is malformed"));
    }
  }
  Options o = options;
  o.cols = static_cast<uint32_t>(v[0]);
  o.rows = static_cast<uint32_t>(v[1]);
  o.cell_width = static_cast<uint32_t>(v[2]);
  o.cell_height = static_cast<uint32_t>(v[3]);
  JOV_ASSIGN_OR_RETURN(std::unique_ptr<Terminal> term, Create(o));
  Impl& t = *term->impl_;
  t.replaying = true;
  term->write(snap.substr(end + 2));
  t.replaying = false;
  return term;
}

}  // namespace blocks::terminal::internal::emu
