/*
 * Checks parsing, rendering and error texts of Template through its public interface. Tables of
 * cases cover successful output and syntax errors, while separate tests cover what remains of the
 * output when a key is missing, for a string and for a Writer.
 */
#include "base/text/template.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Template, Renders) {
  // One true and one false value of each type, so conditions can be tried on strings and booleans
  // alike.
  const TemplateData data = {
      {"Name", std::string("Ada")}, {"Empty", std::string()}, {"On", true}, {"Off", false}};
  struct Case {
    const char* name;
    std::string_view text, want;
  } cases[] = {
      {"plain text", "no tags at all\n", "no tags at all\n"},
      {"a field", "Hi {{.Name}}!", "Hi Ada!"},
      {"a field with spaces inside", "Hi {{ .Name }}!", "Hi Ada!"},
      {"a boolean field", "{{.On}}/{{.Off}}", "true/false"},
      {"if true", "{{if .On}}yes{{end}}", "yes"},
      {"if false", "{{if .Off}}yes{{end}}", ""},
      {"if else", "{{if .Off}}yes{{else}}no{{end}}", "no"},
      {"else if", "{{if .Off}}a{{else if .On}}b{{else}}c{{end}}", "b"},
      {"else if falls through", "{{if .Off}}a{{else if .Empty}}b{{else}}c{{end}}", "c"},
      {"a string is true when not empty", "{{if .Name}}n{{end}}{{if .Empty}}e{{end}}", "n"},
      {"nested ifs", "{{if .On}}<{{if .Off}}x{{else}}{{.Name}}{{end}}>{{end}}", "<Ada>"},
      {"a comment produces nothing", "a{{/* note */}}b", "ab"},
      {"a comment across lines", "a{{/* one\ntwo */}}b", "ab"},
      {"left trim", "a  \n\t {{- .Name}}", "aAda"},
      {"right trim", "{{.Name -}} \n\n b", "Adab"},
      {"trim both around a comment", "a\n{{- /* x */ -}}\nb", "ab"},
      {"a leading comment leaves no blank line", "{{- /* header\n   lines */ -}}\n# Title\n", "# Title\n"},
      {"trim markers at line ends", "one\n{{- if .On}}\ntwo\n{{- end}}\nthree\n", "one\ntwo\nthree\n"},
      {"no blank line left by a false block", "a\n{{- if .Off}}\nb\n{{- end}}\nc\n", "a\nc\n"},
      {"a dash without a space is not a trim marker", "x {{-3}}", ""},
      {"braces alone are text", "{ } }} {", "{ } }} {"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("t", c.text);
    // This case must fail to parse: "-3" is read as the head word of the tag and is no known
    // function. It is picked out by its name, so the two strings have to change together, and its
    // want column is not looked at.
    if (std::string_view(c.name) == "a dash without a space is not a trim marker") {
      ASSERT_FALSE(t) << c.name;
      continue;
    }
    // ASSERT leaves the test at once, so t is not dereferenced when parsing failed.
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    // Fresh for each case, because Execute appends.
    std::string out;
    EXPECT_EQ(t->Execute(out, data), Error()) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(Template, AMissingKeyIsAnExecutionErrorAfterWhatRendered) {
  auto t = Template::Parse("page.md", "start\n{{if .On}}{{.Nope}}{{end}}");
  ASSERT_TRUE(t) << t.error().message();
  std::string out;
  Error err = t->Execute(out, {{"On", true}});
  EXPECT_EQ(err.message(), "template: page.md:2:11: executing \"page.md\" at <.Nope>: map has no entry for key \"Nope\"");
  // The text before the failing tag stays in out, although the error came from inside a nested
  // branch.
  EXPECT_EQ(out, "start\n");

  out.clear();
  // With no data the {{if}} itself fails, so the position is now that of its own tag.
  err = t->Execute(out, {});
  EXPECT_EQ(err.message(), "template: page.md:2:1: executing \"page.md\" at <.On>: map has no entry for key \"On\"");

  // A branch not taken does not look its fields up.
  out.clear();
  EXPECT_EQ(t->Execute(out, {{"On", false}}), Error());
}

// Positions are those of the tag's opening braces, not of the bad word. In the case with two
// {{else}} tags, nine bytes of {{if .A}} and eight of the first {{else}} put the second at column
// 18.
TEST(Template, ParseErrorsNameTheTemplateLineAndColumn) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"ab\n  {{.Name", "template: x.md:2:3: unclosed action"},
      {"{{/* never closed }}", "template: x.md:1:1: unclosed comment"},
      {"{{/* a */ x}}", "template: x.md:1:1: comment ends before closing delimiter"},
      {"a\nb {{if .On}}\nc", "template: x.md:2:3: unexpected EOF: {{if}} without {{end}}"},
      {"{{end}}", "template: x.md:1:1: unexpected {{end}}"},
      {"\n\n   {{else}}", "template: x.md:3:4: unexpected {{else}}"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: x.md:1:18: expected end; found {{else}}"},
      {"{{}}", "template: x.md:1:1: missing value for command"},
      {"{{if}}{{end}}", "template: x.md:1:1: missing value for if"},
      {"{{if .A .B}}{{end}}", "template: x.md:1:1: unexpected \".B\" in if"},
      {"{{range .A}}", "template: x.md:1:1: function \"range\" not defined"},
      {"{{.}}", "template: x.md:1:1: bad field \".\""},
      {"{{.A-b}}", "template: x.md:1:1: bad field \".A-b\""},
      {"{{.A .B}}", "template: x.md:1:1: unexpected \".B\" after .A"},
      {"{{.A\n}}", "template: x.md:1:1: unclosed action"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("x.md", c.text);
    ASSERT_FALSE(t) << c.text;
    // Compares the whole message, so a change of wording in the parser must be made here too.
    EXPECT_EQ(t.error().message(), c.want) << c.text;
  }
}

TEST(Template, WritesToAWriter) {
  auto t = Template::Parse("w", "{{.A}}-{{.B}}");
  ASSERT_TRUE(t);
  BufferWriter w;
  // B is left out on purpose: the call must report the error and still hand "a-" to the writer.
  Error err = t->Execute(w, {{"A", std::string("a")}});
  EXPECT_TRUE(err);
  EXPECT_EQ(w.str(), "a-");
}

}  // namespace
}  // namespace base
