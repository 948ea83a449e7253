// The golden table: screens recorded from a real xterm (scripts/xterm-golden)
// against which the emulator's cells, replies and cursor are compared.
//
// testdata/xterm-golden/cases.txt holds each case's bytes; xterm.txt what
// xterm showed after them. A case where jov differs from xterm on purpose
// says why ("jov differs ...") and gives jov's lines ("jov row ...", "jov
// style ...", "jov reply ..."), which stand in for xterm's lines of that kind
// and row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"

namespace blocks::terminal::internal::emu {
namespace {

const std::string kDir = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/xterm-golden/";

// The cases' escapes, as scripts/xterm-golden reads them.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'e': out += '\x1b'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default: ADD_FAILURE() << "unknown escape in " << s; break;
    }
  }
  return out;
}

// Bytes as the fixtures show them.
std::string Escape(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\a') {
      out += "\\a";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct Case {
  std::string name;
  uint32_t cols = 80, rows = 24;
  std::string input;
  struct Resize {
    size_t at;  // after this many bytes of input
    uint32_t cols, rows;
  };
  std::vector<Resize> resizes;
  std::string differs;              // why jov differs from xterm, if it does
  std::string fault;                // a difference not mended yet
  std::vector<std::string> expect;  // the lines jov must give
};

// A fixture line's kind and row ("row 3", "style 3", "reply"): jov's lines
// replace xterm's lines of the same key.
std::string KeyOf(const std::string& line) {
  std::istringstream in(line);
  std::string kind, row;
  in >> kind;
  if (kind != "reply") in >> row;
  return kind + " " + row;
}

std::vector<Case> LoadCases() {
  std::map<std::string, std::vector<std::string>> recorded;
  {
    std::ifstream in(kDir + "xterm.txt");
    std::string line, name;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      if (line.starts_with("case ")) {
        name = line.substr(5, line.find(' ', 5) - 5);
        continue;
      }
      recorded[name].push_back(line);
    }
  }
  std::vector<Case> cases;
  std::map<std::string, std::vector<std::string>> overrides;
  std::ifstream in(kDir + "cases.txt");
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line.starts_with("case ")) {
      Case c;
      std::istringstream words(line.substr(5));
      std::string size;
      words >> c.name >> size;
      if (!size.empty()) std::sscanf(size.c_str(), "%ux%u", &c.cols, &c.rows);
      cases.push_back(std::move(c));
    } else if (line.starts_with("in ")) {
      cases.back().input += Unescape(line.substr(3));
    } else if (line.starts_with("resize ")) {
      Case::Resize r{cases.back().input.size(), 0, 0};
      std::sscanf(line.c_str() + 7, "%ux%u", &r.cols, &r.rows);
      cases.back().resizes.push_back(r);
    } else if (line.starts_with("jov differs ")) {
      cases.back().differs += line.substr(12);
    } else if (line.starts_with("jov fault ")) {
      cases.back().fault += line.substr(10);
    } else if (line.starts_with("jov ")) {
      // A reply stays escaped, as the recording writes it; rows are text.
      std::string o = line.substr(4);
      overrides[cases.back().name].push_back(o.starts_with("reply ") ? o : Unescape(o));
    }
  }
  for (Case& c : cases) {
    c.expect = recorded[c.name];
    for (const std::string& o : overrides[c.name]) {
      std::string key = KeyOf(o);
      std::erase_if(c.expect, [&](const std::string& l) { return KeyOf(l) == key; });
      // "jov style 3" with nothing after it: jov's row has no style line.
      if (o.size() > key.size()) c.expect.push_back(o);
    }
  }
  return cases;
}

std::string ColorName(const Color& c, const char* dflt) {
  switch (c.type) {
    case Color::kPalette: return std::to_string(c.r);
    case Color::kRgb: return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b);
    default: return dflt;
  }
}

// A cell's attributes in the fixtures' words (scripts/xterm-golden's style_key).
std::string StyleKey(const Style& st, bool blank) {
  std::string bg = ColorName(st.bg, "bg");
  bool inverse = st.flags & kInverse;
  if (blank) {
    if (bg == "bg" && !inverse) return "";
    return std::string(inverse ? "inverse " : "") + "bg" + bg;
  }
  std::vector<std::string> words;
  if (st.flags & kBold) words.push_back("bold");
  if (st.flags & kFaint) words.push_back("faint");
  if (st.flags & kItalic) words.push_back("italic");
  if (st.flags & (kBlink | kRapidBlink)) words.push_back("blink");
  if (inverse) words.push_back("inverse");
  if (st.flags & kStrike) words.push_back("strike");
  if (st.underline == Underline::kDouble) words.push_back("ul2");
  else if (st.underline != Underline::kNone) words.push_back("ul");
  std::sort(words.begin(), words.end());
  std::string fg = ColorName(st.fg, "fg");
  if (fg != "fg") words.push_back("fg" + fg);
  if (bg != "bg") words.push_back("bg" + bg);
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The emulator's screen in the fixtures' form.
std::vector<std::string> Describe(const Terminal& t, const std::string& reply) {
  std::vector<std::string> out = {"reply " + Escape(reply)};
  const Screen& screen = t.screen(t.active_screen());
  for (uint32_t y = 0; y < t.rows(); ++y) {
    std::vector<Cell> cells(t.cols());
    if (y < screen.rows.size()) {
      const std::vector<Cell>& held = screen.rows[y].cells;
      std::copy_n(held.begin(), std::min(held.size(), cells.size()), cells.begin());
    }
    std::string text, wide;
    std::vector<std::string> keys;
    for (uint32_t x = 0; x < cells.size(); ++x) {
      const Cell& c = cells[x];
      if (c.width == 0) {
        keys.push_back(keys.empty() ? "" : keys.back());
        continue;
      }
      std::string ch = c.ch == 0 || (c.style.flags & kInvisible) ? " " : t.cell_text(c.ch);
      text += ch;
      if (c.width == 2) wide += fmt::format(" {}", x);
      keys.push_back(StyleKey(c.style, ch == " "));
    }
    text.erase(text.find_last_not_of(' ') + 1);
    std::string runs;
    for (size_t x = 0; x < keys.size();) {
      size_t end = x;
      while (end + 1 < keys.size() && keys[end + 1] == keys[x]) ++end;
      if (!keys[x].empty()) {
        runs += (runs.empty() ? "" : "; ") + (end == x ? fmt::format("{}", x) : fmt::format("{}-{}", x, end)) +
                " " + keys[x];
      }
      x = end + 1;
    }
    if (!text.empty() || !runs.empty()) out.push_back(fmt::format("row {} |{}|", y + 1, text));
    if (!wide.empty()) out.push_back(fmt::format("wide {}{}", y + 1, wide));
    if (!runs.empty()) out.push_back(fmt::format("style {} {}", y + 1, runs));
  }
  return out;
}

std::string Lines(std::vector<std::string> lines) {
  // Compared as a set of keyed lines in one order, so an override's place does not matter.
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& l) {
      std::istringstream in(l);
      std::string kind;
      int row = 0;
      in >> kind >> row;
      int k = kind == "reply" ? 0 : kind == "row" ? 1 : kind == "wide" ? 2 : 3;
      return kind == "reply" ? std::pair{0, 0} : std::pair{row, k};
    };
    return rank(a) < rank(b);
  });
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class XtermGolden : public ::testing::TestWithParam<Case> {};

TEST_P(XtermGolden, ScreenRepliesAndCursorMatch) {
  const Case& c = GetParam();
  testing::Recorder rec;
  Options o;
  o.cols = c.cols;
  o.rows = c.rows;
  o.effects = &rec;
  auto term = Terminal::Create(o).value();
  // As the recording did: the case with its resizes, then a cursor report.
  size_t done = 0;
  for (const Case::Resize& r : c.resizes) {
    term->write(std::string_view(c.input).substr(done, r.at - done));
    done = r.at;
    ASSERT_FALSE(term->resize(r.cols, r.rows, 0, 0));
  }
  term->write(std::string_view(c.input).substr(done));
  term->write("\x1b[6n");
  std::string reply;
  for (const std::string& l : rec.log) {
    if (l.starts_with("reply ")) reply += l.substr(6);
  }
  std::string got = Lines(Describe(*term, reply));
  if (!c.fault.empty()) {
    // Kept in the table so that it is seen, and so that its mend shows here.
    EXPECT_NE(got, Lines(c.expect)) << "the fault is mended: drop the case's \"jov fault\" line";
    GTEST_SKIP() << "a known difference from xterm: " << c.fault;
  }
  EXPECT_EQ(got, Lines(c.expect)) << "bytes: " << Escape(c.input)
                                  << (c.differs.empty() ? "" : "\njov differs from xterm here: " + c.differs);
}

// Every case was recorded, and the table is not empty.
TEST(XtermGoldenTable, EveryCaseWasRecorded) {
  std::vector<Case> cases = LoadCases();
  ASSERT_GT(cases.size(), 40u);
  for (const Case& c : cases) EXPECT_FALSE(c.expect.empty()) << c.name << ": run scripts/xterm-golden " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, XtermGolden, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace blocks::terminal::internal::emu
