#include "internal/cli/align.h"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/text/utf8.h"

namespace internal::cli {
namespace {

struct Cell {
  std::string text;
  int width = 0;
};
using Row = std::vector<Cell>;  // the last cell is the text after the last tab

class Layout {
 public:
  Layout(std::vector<Row> rows, int min_width, int padding, char pad)
      : rows_(std::move(rows)), min_width_(min_width), padding_(padding), pad_(pad) {}

  std::string Run() {
    Format(0, rows_.size());
    return std::move(out_);
  }

 private:
  void WriteRows(size_t from, size_t to) {
    for (size_t r = from; r < to; ++r) {
      const Row& row = rows_[r];
      for (size_t j = 0; j < row.size(); ++j) {
        out_ += row[j].text;
        if (j + 1 < row.size() && j < widths_.size()) out_.append(static_cast<size_t>(widths_[j] - row[j].width), pad_);
      }
      if (r + 1 < rows_.size() || has_final_newline_) out_ += '\n';
    }
  }

  // Column blocks: consecutive rows that have a cell in the next column
  // share its width.
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t r = line0; r < line1; ++r) {
      if (column + 1 >= rows_[r].size()) continue;
      WriteRows(line0, r);
      line0 = r;
      int width = min_width_;
      for (; r < line1; ++r) {
        if (column + 1 >= rows_[r].size()) break;
        width = std::max(width, rows_[r][column].width + padding_);
      }
      widths_.push_back(width);
      Format(line0, r);
      widths_.pop_back();
      line0 = r;
      if (r >= line1) break;
    }
    WriteRows(line0, line1);
  }

 public:
  bool has_final_newline_ = true;

 private:
  std::vector<Row> rows_;
  std::vector<int> widths_;
  int min_width_;
  int padding_;
  char pad_;
  std::string out_;
};

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

int DisplayWidth(std::string_view text) {
  int width = 0;
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(std::max<size_t>(d.size, 1));
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(d.rune));
    width += std::max(w, 0);
  }
  return width;
}

std::string CellText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const size_t n = std::max<size_t>(d.size, 1);
    if (d.rune == base::kRuneError && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else if (base::IsControl(d.rune)) {
      switch (d.rune) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (d.rune < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
          } else {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
          }
      }
    } else if (IsBidiControl(d.rune)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string Aligner::Flush() {
  std::vector<Row> rows;
  std::string_view rest = buf_;
  bool final_newline = !buf_.empty() && buf_.back() == '\n';
  if (final_newline) rest.remove_suffix(1);
  if (!buf_.empty()) {
    for (;;) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      Row row;
      for (;;) {
        const size_t tab = line.find('\t');
        Cell cell{std::string(line.substr(0, tab)), 0};
        cell.width = DisplayWidth(cell.text);
        row.push_back(std::move(cell));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
      }
      rows.push_back(std::move(row));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  buf_.clear();
  (void)tab_width_;
  Layout layout(std::move(rows), min_width_, padding_, pad_char_);
  layout.has_final_newline_ = final_newline;
  return layout.Run();
}

}  // namespace internal::cli
