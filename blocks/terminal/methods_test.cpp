/*
 * Tests the terminal block's method table: the descriptor it serves, the arguments it takes, and
 * the replies its methods give on live child processes. The descriptor tests turn schemas into
 * JSON text and compare them with a golden file or with chosen fragments. The other tests start a
 * block on a real command, take its bound API and call methods by name with raw JSON, so they see
 * arguments and replies as a caller does. Terminal output arrives on its own schedule, so tests
 * that depend on it poll with WaitFor before they assert.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/heap.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/testing.h"
#include "internal/jsonschema/schema.h"
#include "sdk/apitypes/blockapidesc.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal {
namespace {

namespace api = ::sdk::block::api;
namespace jsonschema = ::internal::jsonschema;
using namespace testing;

// A null schema gives empty text and a schema that cannot be written gives its error as text, so
// either one shows up as a difference in the compared string.
std::string SchemaJSON(const jsonschema::ConstSchemaPtr& s) {
  if (!s) return "";
  auto text = jsonschema::Write(*s);
  return text ? *text : "error: " + text.error().message();
}

// Copies the descriptor into the wire types field by field. A field added to a method or an action
// reaches the golden text only once it is copied here too.
std::string DescriptorJSON(const api::Descriptor& d) {
  sdk::apitypes::BlockAPIDesc wire;
  for (const auto& [name, schema] : d.Events) wire.Events[name] = base::json::Raw{SchemaJSON(schema)};
  for (const auto& [name, m] : d.Methods) {
    sdk::apitypes::BlockMethodDesc md;
    md.Description = m.Description;
    md.InputSchema = base::json::Raw{SchemaJSON(m.Input)};
    md.OutputSchema = base::json::Raw{SchemaJSON(m.Output)};
    for (const auto& a : m.Actions) {
      md.Actions.push_back({a.Name, a.Title, a.Description, a.Category, a.Keywords, a.Args, a.Repeats});
    }
    wire.Methods[name] = std::move(md);
  }
  auto out = base::json::Marshal(wire);
  return out ? *out : "error: " + out.error().message();
}

std::string GoldenPath() { return std::string(JOV_TEST_SOURCE_DIR) + "/testdata/descriptor.json"; }

// In update mode the file is written first and then read back by the same comparison. The added
// newline is part of the golden text, so the file ends in one.
TEST(MethodTableTest, DescriptorMatchesTheGolden) {
  std::string got = DescriptorJSON(Creator().DescribeAPI()) + "\n";
  if (std::getenv("JOV_UPDATE_GOLDEN")) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened again for reading.
    std::ofstream(GoldenPath()) << got;
  }
  std::ifstream in(GoldenPath());
  ASSERT_TRUE(in) << "missing " << GoldenPath() << "; run with JOV_UPDATE_GOLDEN=1 to write it";
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << "the served descriptor changed; review it and rerun with JOV_UPDATE_GOLDEN=1";
}

TEST(MethodTableTest, TwentyMethodsFifteenEventsAndTheTwoActions) {
  // The server resolves a method's schemas at its first call: all must resolve.
  EXPECT_FALSE(MethodTable().Resolve());
  auto d = MethodTable().Describe();
  EXPECT_EQ(d.Methods.size(), 20u);
  EXPECT_EQ(d.Events.size(), 15u);
  ASSERT_TRUE(d.Methods.contains("reset") && d.Methods.contains("clear"));
  ASSERT_EQ(d.Methods["reset"].Actions.size(), 1u);
  EXPECT_EQ(d.Methods["reset"].Actions[0].Title, "Reset Terminal");
  EXPECT_TRUE(d.Methods["reset"].Actions[0].Args.text.empty()) << "called with an empty argument object";
  EXPECT_EQ(d.Methods["clear"].Actions[0].Keywords, "terminal clear screen scrollback erase cmd+k ctrl+l");

  // Each fragment runs from the end of one description through the type that follows it, and some
  // on to the next key. They therefore pin three things at once: nullable strings, the element
  // type of arrays, and the order of the members.
  std::string size = SchemaJSON(d.Methods["size"].Output);
  EXPECT_NE(size.find(R"(Null if the block has no owner.","type":["string","null"]},"desired")"), std::string::npos) << size;
  EXPECT_NE(size.find(R"(newest first.","type":"array","items":{"type":"object")"), std::string::npos) << size;
  EXPECT_NE(size.find(R"("format":"date-time")"), std::string::npos) << size;
  std::string removed = SchemaJSON(d.Events["program_status_removed"]);
  EXPECT_NE(removed.find(R"(listed as an empty string.","type":"array","items":{"type":"string"}},"reason")"), std::string::npos) << removed;
}

// Every method takes members its argument does not declare, and only then
// reaches its handler, which may fail for reasons of its own.
TEST(MethodTableTest, EveryMethodAcceptsUnknownMembers) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  auto bound = block->API();
  // Arguments for the methods called with more than an unknown member. The extra member is
  // appended to these, so write is called with {"data":"","zz_later":true}, while a method not
  // listed gets only the undeclared member.
  const std::map<std::string, std::string> required = {
      {"write", R"("data":"")"},
      {"resize", R"("columns":80,"rows":24)"},
      {"upload_begin", R"("ref":"upload:x","name":"a","size":1,"batch":"b","index":0,"count":1)"},
      {"download_begin", R"("ref":"download:x","path":"/tmp")"},
  };
  for (const auto& name : bound.MethodNames()) {
    std::string args = R"({"a_member_no_record_declares":{"x":[1,2]}})";
    if (auto it = required.find(name); it != required.end()) args = "{" + it->second + R"(,"zz_later":true})";
    auto out = bound.CallJSON(base::Background(), name, args);
    // The transfers refuse a call without a client before anything else.
    if (!out && out.error().message().find("no client to issue a data ticket to") == std::string::npos) {
      EXPECT_FALSE(base::Is(out.error(), api::ErrInvalidInput)) << name << ": " << out.error().message();
    }
  }
  auto missing = bound.CallJSON(base::Background(), "title_changed", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(method "title_changed" not found)");
  (void)block->Close();
}

// The blob_read case with both numbers negative expects the offset message, which pins the order
// of the checks: offset is judged before max_bytes. The "TEXT" case shows that format names are
// matched with regard to case.
TEST(MethodTableTest, ArgumentChecks) {
  struct Case {
    std::string method, args, want;
  } cases[] = {
      {"format", R"({"format":"TEXT"})", R"(unknown format "TEXT", want "text", "html", or "vt")"},
      {"format", R"({"max_bytes":-1})", "max_bytes -1 is negative"},
      {"blob_read", R"({"offset":-1,"max_bytes":-2})", "offset -1 is negative"},
      {"blob_read", R"({"max_bytes":-2})", "max_bytes -2 is negative"},
      {"clipboard_read", R"({"offset":-3})", "offset -3 is negative"},
      {"resize", R"({"columns":0,"rows":1})", "columns must be between 1 and 65535"},
  };
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  auto bound = block->API();
  for (const auto& c : cases) {
    auto out = bound.CallJSON(base::Background(), c.method, c.args);
    ASSERT_FALSE(out) << c.method << " " << c.args;
    EXPECT_TRUE(base::Is(out.error(), api::ErrInvalidInput)) << out.error().message();
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
  (void)block->Close();
}

TEST(MethodTableTest, PlainMethodsOnARealTerminal) {
  // The shell's printf turns \033 and \007 into ESC and BEL, which makes the sequence that sets
  // the window title. The sleep after it keeps the shell alive, so the later calls find a running
  // child.
  auto block = NewTestBlock({"/bin/sh", "-c", "printf '\\033]2;hello\\007'; sleep 1000"});
  ASSERT_TRUE(block);
  auto bound = block->API();
  auto ctx = base::Background();

  // The title is set only once the shell has run and its output has been parsed, so poll for it.
  ASSERT_TRUE(WaitFor([&] {
    auto t = bound.CallJSON(ctx, "title", "{}");
    return t && t->MarshalJSON().value_or("").find("hello") != std::string::npos;
  }));
  auto title = bound.CallJSON(ctx, "title", "{}");
  ASSERT_TRUE(title);
  // Only the start is compared, because the pid differs from run to run.
  EXPECT_TRUE(title->MarshalJSON().value_or("").starts_with(R"({"title":"hello","owner":{"pid":)"))
      << "the stamp of this title names the shell that set it";

  // An empty write succeeds and reports zero bytes; it is not an input error.
  auto empty = bound.CallJSON(ctx, "write", R"({"data":""})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->MarshalJSON().value_or(""), R"({"bytes_written":0})");
  auto wrote = bound.CallJSON(ctx, "write", R"({"data":"abc"})");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->MarshalJSON().value_or(""), R"({"bytes_written":3})");

  // Nothing has changed the terminal's line settings yet, so echo, line editing and signal keys
  // are all expected to be on.
  auto mode = bound.CallJSON(ctx, "input_mode", "{}");
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(mode->MarshalJSON().value_or(""), R"({"echo":true,"canonical":true,"signals":true})");

  auto modes = bound.CallJSON(ctx, "modes", "{}");
  ASSERT_TRUE(modes);
  auto modesText = modes->MarshalJSON().value_or("");
  EXPECT_TRUE(modesText.starts_with(R"({"screen":"primary","modes":[{"name":"disable_keyboard","number":2,"ansi":true)"))
      << modesText;

  auto records = bound.CallJSON(ctx, "program_resume_records", "{}");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->MarshalJSON().value_or(""), R"({"records":[]})");

  // While the child runs there is no exit to report, so last_exit is null and both the child and
  // the foreground process have a pid.
  auto proc = bound.CallJSON(ctx, "process", "{}");
  ASSERT_TRUE(proc);
  auto procText = proc->MarshalJSON().value_or("");
  EXPECT_TRUE(procText.starts_with(R"({"last_exit":null,"child":{"pid":)")) << procText;
  EXPECT_NE(procText.find(R"("foreground":{"pid":)"), std::string::npos) << procText;

  EXPECT_TRUE(bound.CallJSON(ctx, "reset", "{}"));
  EXPECT_TRUE(bound.CallJSON(ctx, "clear", "{}"));

  // A call whose context is already cancelled must fail with the context's own error, even though
  // the same call succeeded above.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  auto late = bound.CallJSON(cancelled, "title", "{}");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::ErrCanceled));

  (void)block->Close();
  // The bound API can still be called after Close; the call then fails with an error that says
  // what was being attempted.
  auto closed = bound.CallJSON(ctx, "reset", "{}");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("resetting terminal: ")) << closed.error().message();
}

TEST(MethodTableTest, BlobReadThroughTheResultsSpool) {
  auto block = NewTestBlock({"/bin/sleep", "1000"});
  ASSERT_TRUE(block);
  auto bound = block->API();
  auto none = bound.CallJSON(base::Background(), "blob_read", "{}");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), api::ErrNotFound));
  EXPECT_EQ(none.error().message(), "not found: no result is stored");

  // Only 100 of the 200000 bytes come back as the first part, and the nonzero id shows that the
  // text was stored. The read names no id and still gets this result: from offset 199990 there are
  // 200000 - 199990 = 10 bytes left, hence ten x's and eof.
  std::string text(200000, 'x');
  auto part = block->firstPart(text, "text/plain", 100);
  ASSERT_TRUE(part) << part.error().message();
  EXPECT_EQ(part->text.size(), 100u);
  ASSERT_NE(part->id, 0u);
  auto read = bound.CallJSON(base::Background(), "blob_read", R"({"offset":199990})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->MarshalJSON().value_or(""),
            R"({"id":)" + std::to_string(part->id) + R"(,"data":"xxxxxxxxxx","total":200000,"eof":true})");
  // Five bytes fit in the limit of 100, so nothing is stored and the id stays 0.
  auto whole = block->firstPart("short", "text/plain", 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->id, 0u);
  (void)block->Close();
}

// A caller that only sends format's text on gets the very text the record
// written whole gives, made in the content's storage, the value keeping no
// content; other callers get the whole value with the same text. Each
// format, whole and cut to a first part, and again once the first reply's
// storage was given back to be reused, so that the next output is written
// over a reply's stale bytes.
TEST(MethodTableTest, FormatForATextCallerGivesTheSameText) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/jov-format-text-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/lines";
  {
    // Each line mixes what the encoders have to treat specially: quotes, a backslash, a tab, HTML
    // markup, and UTF-8 characters of two and three bytes, among them the line separator U+2028.
    // The inner scope closes the file before the shell reads it.
    std::ofstream out(file);
    for (int i = 0; i < 5000; ++i) {
      out << fmt::format("{:05d} <b>\"quoted\" & \\ back</b>\tend \xc3\xa9 \xe2\x82\xac \xe6\xbc\xa2 \xe2\x80\xa8|\r\n",
                         i);
    }
  }
  auto block = NewTestBlock({"/bin/sh", "-c", "cat " + file + "; exec sleep 1000"});
  ASSERT_TRUE(block);
  auto bound = block->API();
  const auto ctx = base::Background();
  const auto textCtx = api::WithTextResult(ctx);
  // Wait for the last of the 5000 lines, numbered 04999, so that the content no longer changes
  // between the calls compared below.
  ASSERT_TRUE(WaitFor([&] {
    auto f = bound.CallJSON(ctx, "format", R"({"trim":true})");
    return f && f->MarshalJSON().value_or("").find("04999 ") != std::string::npos;
  }));
  for (const char* args : {R"({"format":"text"})", R"({"format":"html","trim":true})", R"({"format":"vt"})",
                           R"({"format":"text","max_bytes":983040})", R"({"format":"html","max_bytes":100})",
                           R"({"format":"text","unwrap":true,"trim":true,"max_bytes":1})"}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", args, round));
      auto plain = bound.CallJSON(ctx, "format", args);
      ASSERT_TRUE(plain) << plain.error().message();
      const FormatResp* value = std::as_const(*plain).get<FormatResp>();
      ASSERT_NE(value, nullptr);
      ASSERT_FALSE(value->Content.empty());
      EXPECT_EQ(plain->MarshalJSON().value_or(""), base::json::Marshal(*value).value_or(""));

      auto text = bound.CallJSON(textCtx, "format", args);
      ASSERT_TRUE(text) << text.error().message();
      const FormatResp* rest = std::as_const(*text).get<FormatResp>();
      ASSERT_NE(rest, nullptr);
      EXPECT_TRUE(rest->Content.empty());
      // The ids themselves may differ, but both calls must agree on whether the text was cut and
      // stored.
      EXPECT_EQ(rest->Id != 0, value->Id != 0);
      // A part cut short is stored anew at each call, under a new id.
      FormatResp same = *value;
      same.Id = rest->Id;
      const std::string want = base::json::Marshal(same).value_or("");
      std::string got = std::move(*text).TakeJSON().value_or("");
      // Stale bytes left behind the new text in a reused buffer would show here as a length that
      // is too large.
      EXPECT_EQ(got.size(), want.size());
      EXPECT_EQ(got, want);
      // As a sent reply's storage is.
      base::KeepLargeBuffer(std::move(got));
    }
  }
  base::ReleaseFreedMemory();
  (void)block->Close();
  // rmdir removes only an empty directory, so the file has to go first.
  std::remove(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace blocks::terminal
