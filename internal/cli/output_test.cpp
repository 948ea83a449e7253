/*
 * Fixes the exact bytes that list tables, quiet lists and JSON replies print, mostly by comparing
 * whole outputs held in memory. The table cases go through writeListTable, either directly or by
 * way of the typed template, and a failing writer shows what happens on an error. The option test
 * runs a real command, so parsing, exclusion and help are checked together. The last tests cover
 * the hint for empty lists and the aligner by itself.
 */
#include "internal/cli/output.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/cli/align.h"
#include "internal/cli/command/help.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

using sdk::apitypes::ClientID;
using sdk::apitypes::SessionID;

// Short IDs show the last three bytes, so Sid(1) prints as abcd01 and Sid(2) as abcd02.
SessionID Sid(uint8_t last) {
  sdk::apitypes::UUIDBytes b{};
  b[0] = 0x01;
  b[13] = 0xab;
  b[14] = 0xcd;
  b[15] = last;
  return SessionID(b);
}

// An element that is not yet text, which gives the cells callback of renderListTable something to
// convert.
struct Row {
  std::string label;
  SessionID id;
};

std::string Table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  base::BufferWriter w;
  // A failed expectation does not leave the function, so the caller still gets the text to
  // compare.
  EXPECT_FALSE(writeListTable(w, headers, rows));
  return w.str();
}

TEST(ListTable, Layout) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  // A column is as wide as its widest cell plus two blanks: LABEL has five cells, so work is
  // followed by three blanks. Width is measured on the escaped text. The escape sequence in the
  // tab case becomes ten visible characters, which puts ID after twelve cells.
  const Case cases[] = {
      {"two columns", {"label", "id"}, {{"work", "abcd01"}, {"logs", "abcd02"}},
       "LABEL  ID\nwork   abcd01\nlogs   abcd02\n"},
      {"empty list prints the header", {"label", "id"}, {}, "LABEL  ID\n"},
      {"empty last cell leaves no trailing blanks", {"id", "label"}, {{"abcd01", ""}}, "ID      LABEL\nabcd01\n"},
      {"empty first cell", {"label", "id"}, {{"", "abcd01"}}, "LABEL  ID\n       abcd01\n"},
      // Wide characters take two cells: later columns stay in line.
      {"wide", {"label", "id", "x"}, {{"\xe6\x97\xa5\xe6\x9c\xac", "a", "1"}, {"ab", "b", "2"}, {"\xf0\x9f\x9a\x80", "c", "3"}},
       "LABEL  ID  X\n\xe6\x97\xa5\xe6\x9c\xac   a   1\nab     b   2\n\xf0\x9f\x9a\x80     c   3\n"},
      // Combining marks take none.
      {"combining", {"label", "id"}, {{"e\xcc\x81", "a"}}, "LABEL  ID\ne\xcc\x81      a\n"},
      // Server text cannot break columns or write into the terminal.
      {"tab and escape", {"label", "id"}, {{"a\tb", "1"}, {"\x1b]0;x\x07", "2"}},
       "LABEL       ID\na\\tb        1\n\\x1b]0;x\\a  2\n"},
      {"bidi and C1", {"label", "id"}, {{"\xe2\x80\xae" "ab", "1"}, {"\xc2\x9b" "c", "2"}},
       "LABEL     ID\n\\u202eab  1\n\\u009bc   2\n"},
      {"invalid UTF-8", {"label", "id"}, {{"a\xff", "1"}}, "LABEL  ID\na\\xff  1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Table(c.headers, c.rows), c.want);
  }
}

TEST(ListTable, GenericRowsQuietAndIDs) {
  const std::vector<Row> rows = {{"work", Sid(1)}, {"logs", Sid(2)}};
  const std::vector<std::string> headers = {"label", "id"};
  // The header is the same for short and full IDs although the ID column grows, because trailing
  // blanks are cut from each line.
  for (const bool short_ids : {true, false}) {
    listOptions opts;
    opts.short_ = short_ids;
    base::BufferWriter w;
    ASSERT_FALSE(renderListTable<Row>(w, headers, rows, [&](const Row& r) {
      return std::vector<std::string>{r.label, formatListID(opts, r.id)};
    }));
    const std::string id1 = short_ids ? "abcd01" : Sid(1).String();
    EXPECT_TRUE(w.str().starts_with("LABEL  ID\nwork   " + id1 + "\n")) << w.str();
  }
  base::BufferWriter q;
  // Quiet output takes no listOptions, so it prints full IDs whatever --short says.
  ASSERT_FALSE(renderListQuiet<Row>(q, rows, [](const Row& r) { return r.id; }));
  EXPECT_EQ(q.str(), Sid(1).String() + "\n" + Sid(2).String() + "\n");
  EXPECT_EQ(formatShortID(Sid(1)), "\u2026abcd01");
  // A default ClientID is zero, which means that nobody owns the block.
  EXPECT_EQ(formatShortBlockOwner(ClientID{}), "-");
}

// A writer that fails after a number of writes.
class FailingWriter : public base::Writer {
 public:
  // ok is the number of writes that succeed; each later one fails.
  explicit FailingWriter(int ok) : ok_(ok) {}
  base::IOResult Write(std::string_view data) override {
    if (ok_-- > 0) {
      text += data;
      return {data.size(), {}};
    }
    // Failures are counted so that a caller which keeps writing after an error can be told from
    // one that stops.
    ++failed;
    return {0, base::ErrClosedPipe};
  }
  std::string text;
  int failed = 0;

 private:
  int ok_;
};

TEST(ListTable, FirstWriteErrorEndsTheOutput) {
  // The header uses up the one good write, the row 1 fails, and the row 2 must not be tried; a
  // second attempt would make failed 2.
  FailingWriter w(1);
  const base::Error err = writeListTable(w, std::vector<std::string>{"a"}, {{"1"}, {"2"}});
  EXPECT_EQ(err, base::ErrClosedPipe);
  EXPECT_EQ(w.text, "A\n");
  EXPECT_EQ(w.failed, 1);
}

TEST(ListOptions, JSONAndQuietExcludeEachOther) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string seen;
  };
  // An empty err means that the run body must be reached and fill seen. In the refused case seen
  // stays empty, which shows that the exclusion is enforced before the command runs.
  const Case cases[] = {
      {{"--json", "-q"}, "options --json and --quiet cannot be used together", ""},
      {{"-q"}, "", "json=false quiet=true short=true"},
      {{"--short=false", "--json"}, "", "json=true quiet=false short=false"},
  };
  for (const Case& c : cases) {
    command::Command root("t");
    // The options are stored through pointers into opts, and the run body reads them back from
    // there, so each case starts from fresh defaults.
    listOptions opts;
    std::string seen;
    root.run = [&](command::Command&, const command::Args&) -> base::Error {
      seen = fmt::format("json={} quiet={} short={}", opts.json, opts.quiet, opts.short_);
      return {};
    };
    root.Options().sorted = false;
    listFlags(root, opts, "sessions");
    base::BufferWriter out;
    const command::Outcome o = root.Execute(base::Background(), c.args, {nullptr, &out, &out});
    EXPECT_EQ(o.err ? o.err.message() : "", c.err);
    EXPECT_EQ(seen, c.seen);
    // Checked after parsing on purpose: even the case that passed --short=false must show "default
    // true", so help prints the declared default and not the current value. The expected order is
    // json, quiet, short, help, which is not alphabetical.
    EXPECT_NE(command::FormatHelp(root, false).find("Options:\n"
                                                    "      --json   output sessions as JSON\n"
                                                    "  -q, --quiet  print IDs only, one per line\n"
                                                    "      --short  show short IDs (--short=false shows full IDs) "
                                                    "(default true)\n"
                                                    "  -h, --help   help for t\n"),
              std::string::npos)
        << command::FormatHelp(root, false);
  }
}

TEST(JSONOutput, RawAndLists) {
  struct Case {
    std::string name;
    std::string raw;
    std::string member;  // empty: renderRawJSON
    std::string want;
  };
  const Case cases[] = {
      {"empty reply", "", "", "{}\n"},
      {"blank reply", " \n", "", "{}\n"},
      {"indent keeps order and numbers", R"( {"b":1.50,"a":[1,{}],"c":{"x":[]},"s":"\u003c:,{"})", "",
       "{\n  \"b\": 1.50,\n  \"a\": [\n    1,\n    {}\n  ],\n  \"c\": {\n    \"x\": []\n  },\n  \"s\": \"\\u003c:,{\"\n}\n"},
      {"list member missing", R"({"next":2})", "sessions", "{\n  \"next\": 2,\n  \"sessions\": []\n}\n"},
      {"list member null", R"({"sessions":null,"next":2})", "sessions", "{\n  \"sessions\": [],\n  \"next\": 2\n}\n"},
      {"list member kept", R"({"z":1,"sessions":[{"b":1,"a":2}]})", "sessions",
       "{\n  \"z\": 1,\n  \"sessions\": [\n    {\n      \"b\": 1,\n      \"a\": 2\n    }\n  ]\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::BufferWriter w;
    const base::Error err = c.member.empty() ? renderRawJSON(w, c.raw) : renderListJSON(w, c.raw, c.member);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(w.str(), c.want);
  }
  base::BufferWriter w;
  // The first text is cut short and the second is an array where an object is needed. Both fail
  // before anything is written, which the empty buffer at the end confirms.
  EXPECT_TRUE(renderRawJSON(w, "{").message().starts_with("formatting the server's JSON reply: "));
  EXPECT_TRUE(renderListJSON(w, "[1]", "x").message().starts_with("formatting the server's JSON reply: "));
  EXPECT_EQ(w.str(), "");
}

TEST(JSONOutput, LeadingMember) {
  // Both old session_id members must go, also the one after x. The blank in [1, 2] survives
  // because the other values are copied as raw text.
  auto got = withLeadingMember(R"({"window_id":"w","session_id":"old","x":[1, 2],"session_id":"older"})", "session_id",
                               std::string("s"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"session_id":"s","window_id":"w","x":[1, 2]})");
  auto bad = withLeadingMember("[]", "session_id", std::string("s"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading the server's JSON reply: ")) << bad.error().message();
}

// The hint needs both an empty list and a terminal on stderr. It must not reach stdout in any of
// the four combinations, since scripts read that stream.
TEST(EmptyListHint, OnlyOnATerminal) {
  for (const bool terminal : {true, false}) {
    for (const bool empty : {true, false}) {
      App app;
      base::BufferWriter out, err;
      app.Stdout = &out;
      app.Stderr = &err;
      auto world = std::make_shared<FakeWorld>();
      if (terminal) world->terminals.insert(&err);
      app.World = world;
      EXPECT_FALSE(app.renderEmptyListHint(empty, "No sessions. Create one with: jov new"));
      EXPECT_EQ(err.str(), terminal && empty ? "No sessions. Create one with: jov new\n" : "");
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(Aligner, ColumnBlocks) {
  // A row without a tab ends the column block above it.
  Aligner a;
  // The widest first cell has eight characters with its indent, so the second column starts after
  // ten. The ellipsis is three bytes but takes one cell. The pair x and y forms a block of its own
  // and ignores the widths above.
  a.Write("  ab\t…123456\twhere\n  abcdef\t…654321\n");
  a.Write("title\n");
  a.Write("x\ty\n");
  EXPECT_EQ(a.Flush(), "  ab      …123456  where\n  abcdef  …654321\ntitle\nx  y\n");
}

}  // namespace
}  // namespace internal::cli
