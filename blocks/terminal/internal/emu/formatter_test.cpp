#include "blocks/terminal/internal/emu/formatter.h"

#include <gtest/gtest.h>

#include "base/text/format.h"
#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {
namespace {

std::unique_ptr<Terminal> Term(uint32_t cols, uint32_t rows, std::string_view bytes) {
  Options o;
  o.cols = cols;
  o.rows = rows;
  o.cell_width = 8;
  o.cell_height = 16;
  o.capabilities = &BuiltinCapabilities();
  auto t = Terminal::Create(o).value();
  t->write(bytes);
  return t;
}

TEST(FormatterTest, TextTable) {
  struct Case {
    const char* name;
    uint32_t cols, rows;
    std::string bytes;
    bool trim, unwrap;
    std::string want;
  };
  const Case cases[] = {
      {"untrimmed keeps every cell", 4, 2, "ab", false, false, "ab  \n    "},
      {"trim cuts blanks and blank lines", 4, 3, "ab", true, false, "ab"},
      {"trim keeps inner blank lines", 4, 3, "a\r\n\r\nb", true, false, "a\n\nb"},
      {"soft wrap stays split", 4, 2, "abcdef", true, false, "abcd\nef"},
      {"unwrap joins it", 4, 2, "abcdef", true, true, "abcdef"},
      {"unwrap without trim", 4, 2, "abcdef", false, true, "abcdef  "},
      {"history comes first", 4, 2, "1\r\n2\r\n3", true, false, "1\n2\n3"},
      {"wide characters once", 4, 1, "\xe4\xb8\xad!", true, false, "\xe4\xb8\xad!"},
      {"empty screen", 4, 2, "", true, false, ""},
  };
  for (const auto& c : cases) {
    auto t = Term(c.cols, c.rows, c.bytes);
    FormatterOptions o;
    o.trim = c.trim;
    o.unwrap = c.unwrap;
    auto got = Format(*t, o);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << base::Quote(*got);
  }
}

TEST(FormatterTest, CappedOutputFailsNamingTheCountedSize) {
  auto t = Term(10, 2, "0123456789abc");
  FormatterOptions o;
  o.limit = 5;
  auto got = Format(*t, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "formatted output of 21 bytes exceeds 5 bytes");
}

TEST(FormatterTest, OtherKindsAreRefused) {
  auto t = Term(4, 2, "x");
  FormatterOptions o;
  o.kind = FormatKind::kHtml;
  EXPECT_FALSE(Format(*t, o));
}

}  // namespace
}  // namespace blocks::terminal::internal::emu
