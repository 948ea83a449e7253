// The golden table: screens recorded from a real xterm (scripts/xterm-golden)
// against which the emulator's cells, replies and cursor are compared.
//
// testdata/xterm-golden/cases.txt holds each case's bytes; xterm.txt what
// xterm showed after them. A case where jov differs from xterm on purpose
// says why ("jov differs ...") and gives jov's lines ("jov row ...", "jov
// style ...", "jov reply ..."), which stand in for xterm's lines of that kind
// and row.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "blocks/terminal/internal/emu/formatter.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"

namespace blocks::terminal::internal::emu {
namespace {

const std::string kDir = std::string(JOV_TEST_SOURCE_DIR) + "/testdata/xterm-golden/";

// The cases' escapes, as scripts/xterm-golden reads them. An unknown one is
// named in *bad and kept as it is.
std::string Unescape(std::string_view s, std::string* bad = nullptr) {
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
      default:
        out += '\\';
        out += c;
        if (bad) *bad = fmt::format("unknown escape \\{} in {}", c, s);
        break;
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

// The table; lines it cannot read are named in *problems.
std::vector<Case> LoadCases(std::vector<std::string>* problems = nullptr) {
  auto problem = [&](std::string what) {
    if (problems) problems->push_back(std::move(what));
  };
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
    std::string bad;
    if (cases.empty() && !line.starts_with("case ")) {
      problem("a line before the first case: " + line);
    } else if (line.starts_with("case ")) {
      Case c;
      std::istringstream words(line.substr(5));
      std::string size;
      words >> c.name >> size;
      if (!size.empty()) std::sscanf(size.c_str(), "%ux%u", &c.cols, &c.rows);
      cases.push_back(std::move(c));
    } else if (line.starts_with("in ")) {
      cases.back().input += Unescape(line.substr(3), &bad);
    } else if (line.starts_with("resize ")) {
      Case::Resize r{cases.back().input.size(), 0, 0};
      std::sscanf(line.c_str() + 7, "%ux%u", &r.cols, &r.rows);
      cases.back().resizes.push_back(r);
    } else if (line.starts_with("jov differs ")) {
      cases.back().differs += line.substr(12);
    } else if (line.starts_with("jov fault ")) {
      cases.back().fault += line.substr(10);
    } else if (line.starts_with("jov row ") || line.starts_with("jov wide ") || line.starts_with("jov style ") ||
               line.starts_with("jov reply ")) {
      // A reply stays escaped, as the recording writes it; rows are text.
      std::string o = line.substr(4);
      overrides[cases.back().name].push_back(o.starts_with("reply ") ? o : Unescape(o, &bad));
    } else {
      problem("a line of no known kind: " + line);
    }
    if (!bad.empty()) problem(bad);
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
  if (st.underline != Underline::kNone) words.push_back(st.underline == Underline::kDouble ? "ul2" : "ul");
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

// A terminal that has been through the case, as the recording was: its
// bytes with the resizes between them.
std::unique_ptr<Terminal> RunCase(const Case& c, Effects* effects) {
  Options o;
  o.cols = c.cols;
  o.rows = c.rows;
  o.effects = effects;
  auto term = Terminal::Create(o).value();
  size_t done = 0;
  for (const Case::Resize& r : c.resizes) {
    term->write(std::string_view(c.input).substr(done, r.at - done));
    done = r.at;
    EXPECT_FALSE(term->resize(r.cols, r.rows, 0, 0));
  }
  term->write(std::string_view(c.input).substr(done));
  return term;
}

std::vector<std::string> Rows(const Terminal& t) {
  std::vector<std::string> lines = Describe(t, "");
  lines.erase(lines.begin());  // the reply
  // Links too, which xterm does not show.
  const Screen& screen = t.screen(t.active_screen());
  for (size_t y = 0; y < screen.rows.size(); ++y) {
    const std::vector<Cell>& cells = screen.rows[y].cells;
    for (size_t x = 0; x < cells.size(); ++x) {
      uint32_t link = cells[x].style.link;
      if (link != 0) lines.push_back(fmt::format("link {} {} {}", y + 1, x, t.link_uri(link)));
    }
  }
  return lines;
}

TEST_P(XtermGolden, ScreenRepliesAndCursorMatch) {
  const Case& c = GetParam();
  testing::Recorder rec;
  auto term = RunCase(c, &rec);
  term->write("\x1b[6n");  // the recording ends with a cursor report too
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

// The escape-sequence form of each case's screen (what capture --format vt
// writes), fed to a fresh terminal of the same size, gives the same cells and
// cursor, with soft-wrapped rows joined or not. (A wrap pending at the last
// column is not carried: the cursor extra is a plain CUP.)
TEST_P(XtermGolden, VtOutputReplaysToTheSameScreen) {
  const Case& c = GetParam();
  auto term = RunCase(c, nullptr);
  for (bool unwrap : {false, true}) {
    FormatterOptions fo;
    fo.kind = FormatKind::kVt;
    fo.extras = kExtraAll;
    fo.unwrap = unwrap;
    std::string vt = Format(*term, fo).value();
    Options o;
    o.cols = term->cols();
    o.rows = term->rows();
    auto replay = Terminal::Create(o).value();
    replay->write(vt);
    EXPECT_EQ(Lines(Rows(*replay)), Lines(Rows(*term))) << "unwrap " << unwrap << ", vt: " << Escape(vt);
    const CursorState& want = term->screen(term->active_screen()).cursor;
    const CursorState& got = replay->screen(replay->active_screen()).cursor;
    EXPECT_EQ(std::pair(got.x, got.y), std::pair(want.x, want.y))
        << "unwrap " << unwrap << ", vt: " << Escape(vt);
  }
}

// The table reads whole, and every case was recorded.
TEST(XtermGoldenTable, EveryCaseWasRecorded) {
  std::vector<std::string> problems;
  std::vector<Case> cases = LoadCases(&problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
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
