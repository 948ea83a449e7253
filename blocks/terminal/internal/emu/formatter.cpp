#include "blocks/terminal/internal/emu/formatter.h"

#include <cstring>

#include <utf8proc.h>

#include "base/heap.h"
#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::emu {

namespace {

// Stores up to the limit, then only counts.
class Sink {
 public:
  explicit Sink(uint64_t limit) : limit_(limit) {}
  void add(std::string_view s) {
    total_ += s.size();
    if (total_ <= limit_) out_.append(s);
  }
  // A piece written in place: begin gives the string to append it to (the
  // output itself until the limit is passed), end counts it and drops it
  // when it passes the limit, as add would.
  std::string& begin() {
    if (!capped()) return out_;
    scratch_.clear();
    return scratch_;
  }
  void end(std::string& buf, size_t from) {
    total_ += buf.size() - from;
    if (&buf == &out_ && total_ > limit_) out_.resize(from);
  }
  uint64_t total() const { return total_; }
  bool capped() const { return total_ > limit_; }
  std::string& out() { return out_; }

 private:
  uint64_t limit_;
  uint64_t total_ = 0;
  std::string out_;
  std::string scratch_;
};

void Escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// "#rrggbb", without a formatting library: html output writes one or two
// per run of cells.
void AppendHex(std::string& out, Rgb c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char s[7] = {'#', kDigits[c.r >> 4], kDigits[c.r & 15], kDigits[c.g >> 4], kDigits[c.g & 15],
                     kDigits[c.b >> 4], kDigits[c.b & 15]};
  out.append(s, sizeof s);
}

std::string Hex(Rgb c) {
  std::string out;
  AppendHex(out, c);
  return out;
}

}  // namespace

bool LineSource::append_text(size_t i, std::string& out, const std::vector<std::u32string>& clusters) const {
  if (i < hist_) return history_->append_text(i, out, clusters);
  const Row& r = (*screen_)[i - hist_];
  if (r.cells.empty()) out.append(cols_, ' ');
  for (const Cell& c : r.cells) {
    if (c.width == 0) continue;
    if (c.ch == 0) {
      out += ' ';
    } else if (c.ch < 0x80) {
      out += char(c.ch);
    } else if (!(c.ch & Cell::kClusterBit)) {
      base::AppendRune(out, char32_t(c.ch));
    } else if (const size_t id = c.ch & ~Cell::kClusterBit; id < clusters.size()) {
      for (char32_t cp : clusters[id]) base::AppendRune(out, cp);
    }
  }
  return r.wrapped;
}

namespace {

// The length of text without the spaces at its end. A line's text is
// padded with spaces to the terminal's width, so a trimmed capture of a
// long history of short lines is mostly this scan: eight bytes at a step.
size_t TrimmedLength(std::string_view text) {
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  size_t n = text.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + n - 8, 8);
    if (w != kSpaces) break;
    n -= 8;
  }
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

// Writes plain text a line at a time, straight from the lines' text: no
// line is decoded into cells.
class TextWriter {
 public:
  TextWriter(const FormatterOptions& o, Sink& sink) : o_(o), sink_(sink) {}

  void line(const LineSource& lines, size_t i, const std::vector<std::u32string>& clusters) {
    const size_t from = pending_.size();
    const bool wrapped = lines.append_text(i, pending_, clusters);
    // A wide character that met the edge left the column before the wrap
    // empty; joined, the line holds no such gap.
    if (joinedAfterSpace_ && from < pending_.size() && (pending_[from] & 0x80) != 0 &&
        utf8proc_charwidth(static_cast<utf8proc_int32_t>(base::DecodeRune(std::string_view(pending_).substr(from)).rune)) == 2) {
      pending_.erase(from - 1, 1);
    }
    joinedAfterSpace_ = o_.unwrap && wrapped && !pending_.empty() && pending_.back() == ' ';
    if (o_.unwrap && wrapped) return;
    endLine();
  }

  void finish() {
    if (!pending_.empty()) endLine();
    if (!o_.trim) {
      for (; blankRun_ > 0; --blankRun_) emit({});
    }
  }

 private:
  void endLine() {
    std::string_view text = pending_;
    if (o_.trim) {
      // Empty cells are written as spaces, so trailing spaces are what
      // the cells' trim drops.
      text = text.substr(0, TrimmedLength(text));
      if (text.empty()) {
        ++blankRun_;
        pending_.clear();
        return;
      }
    }
    for (; blankRun_ > 0; --blankRun_) emit({});
    emit(text);
    pending_.clear();
  }

  void emit(std::string_view text) {
    std::string& out = sink_.begin();
    const size_t from = out.size();
    if (!first_) out += '\n';
    first_ = false;
    out.append(text);
    sink_.end(out, from);
  }

  const FormatterOptions& o_;
  Sink& sink_;
  std::string pending_;
  size_t blankRun_ = 0;
  bool first_ = true;
  bool joinedAfterSpace_ = false;
};

// Collects each output line's cells and writes it as HTML.
class LineWriter {
 public:
  LineWriter(const Terminal& t, const Terminal::Impl& ti, const FormatterOptions& o, Sink& sink)
      : t_(t), ti_(ti), o_(o), sink_(sink) {}

  void row(const Row& r) {
    // As in text: the empty column a wide character left before the wrap
    // is no part of the joined line.
    if (joinedAfterEmpty_ && !r.cells.empty() && r.cells.front().width == 2) pending_.pop_back();
    for (const Cell& c : r.cells) {
      if (c.width != 0) pending_.push_back(c);
    }
    joinedAfterEmpty_ = o_.unwrap && r.wrapped && !pending_.empty() && pending_.back().ch == 0;
    if (o_.unwrap && r.wrapped) return;
    endLine();
  }

  void finish() {
    if (!pending_.empty()) endLine();
    // Blank lines at the end are dropped under trim; they are only
    // written once a later line shows they are inside the text.
    if (!o_.trim) {
      for (; blankRun_ > 0; --blankRun_) emit({});
    }
  }

 private:
  static bool Space(const Cell& c) { return c.ch == 0 || c.ch == ' '; }

  void endLine() {
    if (o_.trim) {
      while (!pending_.empty() && Space(pending_.back())) pending_.pop_back();
      if (pending_.empty()) {
        ++blankRun_;
        return;
      }
    }
    for (; blankRun_ > 0; --blankRun_) emit({});
    emit(pending_);
    pending_.clear();
  }

  void emit(const std::vector<Cell>& cells) {
    std::string& out = sink_.begin();
    const size_t from = out.size();
    out_ = &out;
    if (!first_) out += '\n';
    first_ = false;
    html(cells);
    sink_.end(out, from);
  }

  // A cell's character; plain code points without the cluster table.
  void text(const Cell& c) {
    std::string& out = *out_;
    if (c.ch == 0) {
      out += ' ';
    } else if (c.ch < 0x80) {
      out += char(c.ch);
    } else if (!(c.ch & Cell::kClusterBit)) {
      base::AppendRune(out, char32_t(c.ch));
    } else {
      out += t_.cell_text(c.ch);
    }
  }

  std::optional<Rgb> resolve(const Color& c) const {
    if (c.type == Color::kPalette) return ti_.palette[c.r];
    if (c.type == Color::kRgb) return Rgb{c.r, c.g, c.b};
    return std::nullopt;
  }

  void css(const Style& s, std::string& out) const {
    out.clear();
    std::optional<Rgb> fg = resolve(s.fg), bg = resolve(s.bg);
    if (s.flags & kInverse) {
      // Without known defaults, light text on a dark ground.
      Rgb dfg = ti_.fg.value_or(ti_.embedder.foreground.value_or(Rgb{255, 255, 255}));
      Rgb dbg = ti_.bg.value_or(ti_.embedder.background.value_or(Rgb{0, 0, 0}));
      std::optional<Rgb> nfg = bg.value_or(dbg), nbg = fg.value_or(dfg);
      fg = nfg, bg = nbg;
    }
    if (fg) {
      out += "color: ";
      AppendHex(out, *fg);
      out += ';';
    }
    if (bg) {
      out += "background-color: ";
      AppendHex(out, *bg);
      out += ';';
    }
    if (s.flags & kBold) out += "font-weight: bold;";
    if (s.flags & kFaint) out += "opacity: 0.5;";
    if (s.flags & kItalic) out += "font-style: italic;";
    if (s.underline != Underline::kNone || (s.flags & (kStrike | kOverline))) {
      out += "text-decoration-line:";
      if (s.underline != Underline::kNone) out += " underline";
      if (s.flags & kStrike) out += " line-through";
      if (s.flags & kOverline) out += " overline";
      out += ';';
    }
    static constexpr std::string_view kUl[] = {"", "", "double", "wavy", "dotted", "dashed"};
    size_t ul = static_cast<size_t>(s.underline);
    if (ul < std::size(kUl) && !kUl[ul].empty()) {
      out += "text-decoration-style: ";
      out += kUl[ul];
      out += ';';
    }
    if (std::optional<Rgb> u = resolve(s.ul); u && s.underline != Underline::kNone) {
      out += "text-decoration-color: ";
      AppendHex(out, *u);
      out += ';';
    }
    if (s.flags & kInvisible) out += "visibility: hidden;";
  }

  void html(const std::vector<Cell>& cells) {
    std::string& out = *out_;
    size_t i = 0;
    while (i < cells.size()) {
      const Style& st = cells[i].style;
      size_t j = i;
      while (j < cells.size() && SameStyle(cells[j].style, st)) ++j;
      if (st.link) {
        out += "<a href=\"";
        Escape(out, t_.link_uri(st.link));
        out += "\">";
      }
      // The style text is ours: colors, numbers and CSS words, nothing to
      // escape. Runs of one style often come back, as in every line's
      // prompt, so the last text is kept.
      if (!hasStyle_ || !SameStyle(st, styleOf_)) {
        css(st, style_);
        styleOf_ = st;
        hasStyle_ = true;
      }
      if (!style_.empty()) {
        out += "<span style=\"";
        out += style_;
        out += "\">";
      }
      for (; i < j; ++i) {
        const Cell& c = cells[i];
        if (c.ch != 0 && c.ch < 0x80 && c.ch != '&' && c.ch != '<' && c.ch != '>' && c.ch != '"' && c.ch != '\'') {
          out += char(c.ch);
        } else {
          cell_.clear();
          out_ = &cell_;
          text(c);
          out_ = &out;
          Escape(out, cell_);
        }
      }
      if (!style_.empty()) out += "</span>";
      if (st.link) out += "</a>";
    }
  }

  const Terminal& t_;
  const Terminal::Impl& ti_;
  const FormatterOptions& o_;
  Sink& sink_;
  std::vector<Cell> pending_;  // copies: the rows they come from are decoded one at a time
  bool joinedAfterEmpty_ = false;
  std::string* out_ = nullptr;  // where the line being written goes
  std::string style_, cell_;
  Style styleOf_;  // the style style_ was written for
  bool hasStyle_ = false;
  size_t blankRun_ = 0;
  bool first_ = true;
};

// The selected cells of the lines a selection covers, as rows of their own.
std::vector<Row> SelectedRows(const Terminal& t, const Terminal::Impl& ti, const Selection& sel) {
  std::vector<Row> out;
  for (uint64_t line = sel.start.line; line <= sel.end.line; ++line) {
    const Row* r = ti.line_row(line);
    if (r == nullptr) continue;
    Row row = *r;
    ti.materialize(row);
    const size_t width = row.cells.size();
    size_t from = 0, to = width;  // [from, to)
    if (sel.rectangle || line == sel.start.line) from = sel.start.col;
    if (sel.rectangle || line == sel.end.line) to = std::min<size_t>(to, size_t{sel.end.col} + 1);
    // A wide character cut in half is taken whole.
    if (to < row.cells.size() && row.cells[to].width == 0) ++to;
    from = std::min(from, to);
    if (from < row.cells.size() && row.cells[from].width == 0 && from > 0) --from;
    row.cells = std::vector<Cell>(row.cells.begin() + from, row.cells.begin() + to);
    if (sel.rectangle || line == sel.end.line || to < width) row.wrapped = false;
    out.push_back(std::move(row));
  }
  (void)t;
  return out;
}

}  // namespace

base::Result<std::string> Format(const Terminal& t, const FormatterOptions& opts) {
  const Terminal::Impl& ti = *t.impl_;
  std::vector<Row> owned;
  if (opts.selection_only) {
    if (!ti.selected) return std::string();
    owned = SelectedRows(t, ti, ti.selected->ordered());
  }
  LineSource lines = opts.selection_only ? LineSource(owned)
                                         : LineSource(ti.active == 0 ? &ti.history : nullptr, ti.scr().rows, ti.cols);

  Sink sink(opts.limit);
  // Growing a large output step by step costs more than the rendering: start
  // near the size styled output reaches (a byte per cell for text, about
  // two for vt, five for html), never past the limit.
  const uint64_t per_cell = opts.kind == FormatKind::kText ? 1 : opts.kind == FormatKind::kVt ? 2 : 5;
  const size_t want = size_t(std::min<uint64_t>(opts.limit, uint64_t(lines.size()) * (ti.cols * per_cell + 2)));
  // A capture's output becomes its reply, written in place and then sent,
  // whose storage is kept for the next large string once sent: taking it
  // here, the next capture renders into pages already there.
  if (want < base::kKeptBufferFrom || !base::TakeLargeBuffer(sink.out(), want)) sink.out().reserve(want);
  if (opts.kind == FormatKind::kVt) {
    if (opts.trim) {
      while (!lines.empty() && !lines.back().wrapped &&
             std::all_of(lines.back().cells.begin(), lines.back().cells.end(), BlankCell)) {
        lines.pop_back();
      }
    }
    EncodeVt(ti, lines, opts.extras, opts.unwrap, [&](std::string& buf) {
      sink.add(buf);
      buf.clear();
    });
  } else {
    if (opts.kind == FormatKind::kHtml) {
      std::string open = "<pre>";
      std::optional<Rgb> fg = ti.fg ? ti.fg : ti.embedder.foreground;
      std::optional<Rgb> bg = ti.bg ? ti.bg : ti.embedder.background;
      if (fg || bg) {
        open = "<pre style=\"";
        if (fg) open += "color: " + Hex(*fg) + ";";
        if (bg) open += "background-color: " + Hex(*bg) + ";";
        open += "\">";
      }
      sink.add(open);
    }
    if (opts.kind == FormatKind::kText) {
      TextWriter w(opts, sink);
      for (size_t i = 0; i < lines.size(); ++i) w.line(lines, i, ti.clusters);
      w.finish();
    } else {
      LineWriter w(t, ti, opts, sink);
      for (size_t i = 0; i < lines.size(); ++i) w.row(lines[i]);
      w.finish();
    }
    if (opts.kind == FormatKind::kHtml) sink.add("</pre>");
  }
  if (opts.counted != nullptr) *opts.counted = sink.total();
  if (sink.capped()) {
    return base::Unexpected(
        base::Errorf("{}: {} bytes exceed {} bytes", ErrOutputTooLarge, sink.total(), opts.limit));
  }
  return std::move(sink.out());
}

}  // namespace blocks::terminal::internal::emu
