#include "blocks/terminal/internal/emu/formatter.h"

#include <fmt/format.h>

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
  uint64_t total() const { return total_; }
  bool capped() const { return total_ > limit_; }
  std::string& out() { return out_; }

 private:
  uint64_t limit_;
  uint64_t total_ = 0;
  std::string out_;
};

bool BlankCell(const Cell& c) { return c.ch == 0 && c.width == 1 && c.style == Style{}; }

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

std::string Hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// Collects each output line's cells and writes it as text or HTML.
class LineWriter {
 public:
  LineWriter(const Terminal& t, const Terminal::Impl& ti, const FormatterOptions& o, Sink& sink)
      : t_(t), ti_(ti), o_(o), sink_(sink) {}

  void row(const Row& r) {
    for (const Cell& c : r.cells) {
      if (c.width != 0) pending_.push_back(&c);
    }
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
      while (!pending_.empty() && Space(*pending_.back())) pending_.pop_back();
      if (pending_.empty()) {
        ++blankRun_;
        return;
      }
    }
    for (; blankRun_ > 0; --blankRun_) emit({});
    emit(pending_);
    pending_.clear();
  }

  void emit(const std::vector<const Cell*>& cells) {
    line_.clear();
    if (!first_) line_ += "\n";
    first_ = false;
    if (o_.kind == FormatKind::kHtml) {
      html(cells);
    } else {
      for (const Cell* c : cells) line_ += c->ch == 0 ? std::string(" ") : t_.cell_text(c->ch);
    }
    sink_.add(line_);
  }

  std::optional<Rgb> resolve(const Color& c) const {
    if (c.type == Color::kPalette) return ti_.palette[c.r];
    if (c.type == Color::kRgb) return Rgb{c.r, c.g, c.b};
    return std::nullopt;
  }

  std::string css(const Style& s) const {
    std::string out;
    std::optional<Rgb> fg = resolve(s.fg), bg = resolve(s.bg);
    if (s.flags & kInverse) {
      // Without known defaults, light text on a dark ground.
      Rgb dfg = ti_.fg.value_or(ti_.embedder.foreground.value_or(Rgb{255, 255, 255}));
      Rgb dbg = ti_.bg.value_or(ti_.embedder.background.value_or(Rgb{0, 0, 0}));
      std::optional<Rgb> nfg = bg.value_or(dbg), nbg = fg.value_or(dfg);
      fg = nfg, bg = nbg;
    }
    if (fg) out += "color: " + Hex(*fg) + ";";
    if (bg) out += "background-color: " + Hex(*bg) + ";";
    if (s.flags & kBold) out += "font-weight: bold;";
    if (s.flags & kFaint) out += "opacity: 0.5;";
    if (s.flags & kItalic) out += "font-style: italic;";
    std::string lines;
    if (s.underline != Underline::kNone) lines += " underline";
    if (s.flags & kStrike) lines += " line-through";
    if (s.flags & kOverline) lines += " overline";
    if (!lines.empty()) out += "text-decoration-line:" + lines + ";";
    static constexpr std::string_view kUl[] = {"", "", "double", "wavy", "dotted", "dashed"};
    size_t ul = static_cast<size_t>(s.underline);
    if (ul < std::size(kUl) && !kUl[ul].empty()) out += "text-decoration-style: " + std::string(kUl[ul]) + ";";
    if (std::optional<Rgb> u = resolve(s.ul); u && s.underline != Underline::kNone) {
      out += "text-decoration-color: " + Hex(*u) + ";";
    }
    if (s.flags & kInvisible) out += "visibility: hidden;";
    return out;
  }

  void html(const std::vector<const Cell*>& cells) {
    size_t i = 0;
    while (i < cells.size()) {
      const Style& st = cells[i]->style;
      size_t j = i;
      while (j < cells.size() && cells[j]->style == st) ++j;
      std::string uri = st.link ? t_.link_uri(st.link) : std::string();
      if (st.link) {
        line_ += "<a href=\"";
        Escape(line_, uri);
        line_ += "\">";
      }
      std::string style = css(st);
      if (!style.empty()) {
        line_ += "<span style=\"";
        Escape(line_, style);
        line_ += "\">";
      }
      for (; i < j; ++i) Escape(line_, cells[i]->ch == 0 ? std::string(" ") : t_.cell_text(cells[i]->ch));
      if (!style.empty()) line_ += "</span>";
      if (st.link) line_ += "</a>";
    }
  }

  const Terminal& t_;
  const Terminal::Impl& ti_;
  const FormatterOptions& o_;
  Sink& sink_;
  std::vector<const Cell*> pending_;
  std::string line_;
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
    size_t from = 0, to = row.cells.size();  // [from, to)
    if (sel.rectangle || line == sel.start.line) from = sel.start.col;
    if (sel.rectangle || line == sel.end.line) to = std::min<size_t>(to, size_t{sel.end.col} + 1);
    // A wide character cut in half is taken whole.
    if (to < row.cells.size() && row.cells[to].width == 0) ++to;
    from = std::min(from, to);
    if (from < row.cells.size() && row.cells[from].width == 0 && from > 0) --from;
    row.cells = std::vector<Cell>(row.cells.begin() + from, row.cells.begin() + to);
    if (sel.rectangle || line == sel.end.line || to < r->cells.size()) row.wrapped = false;
    out.push_back(std::move(row));
  }
  (void)t;
  return out;
}

}  // namespace

base::Result<std::string> Format(const Terminal& t, const FormatterOptions& opts) {
  const Terminal::Impl& ti = *t.impl_;
  std::vector<Row> owned;
  std::vector<const Row*> lines;
  if (opts.selection_only) {
    if (!ti.selected) return std::string();
    owned = SelectedRows(t, ti, ti.selected->ordered());
    for (const Row& r : owned) lines.push_back(&r);
  } else {
    // Visiting inflates every page and nothing changes the history while
    // the output is written, so the rows stay where they are.
    if (ti.active == 0) t.visit_history([&](const Row& r) { lines.push_back(&r); });
    for (const Row& r : ti.scr().rows) lines.push_back(&r);
  }

  Sink sink(opts.limit);
  if (opts.kind == FormatKind::kVt) {
    if (opts.trim) {
      while (!lines.empty() && !lines.back()->wrapped &&
             std::all_of(lines.back()->cells.begin(), lines.back()->cells.end(), BlankCell)) {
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
    LineWriter w(t, ti, opts, sink);
    for (const Row* r : lines) w.row(*r);
    w.finish();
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
