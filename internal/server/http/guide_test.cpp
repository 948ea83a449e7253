/*
 * Checks the Markdown guide and the HTML page made from it by rendering small sample methods and
 * block types and comparing the text. The helpers at the top build the input, guideText runs
 * renderLLMSTxt on it, and guideSection cuts one heading's text out of the result, so a test can
 * pin one part without the rest of the page. A second group feeds Markdown to renderLLMSHTML and
 * looks at titles, escaping, links and heading IDs. One test sets the limits the guide states
 * beside constants of the code they describe, so the two cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/keepalive/keepalive.h"
#include "internal/netapi/control/control.h"
#include "internal/server/http/guide.h"
#include "internal/server/streams/stream.h"
#include "internal/wsconn/wsconn.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/data/handshake.h"

namespace internal::server::http {
namespace {

namespace apitypes = ::sdk::apitypes;
using namespace std::chrono_literals;

// The name serves twice, as the entry's own name and as the method to invoke, so it is copied on
// first use and moved on the second; the two lines cannot trade places. Leaving in and out empty
// stands for a method that gives no schema.
apitypes::HelpMethod guideMethod(std::string name, std::string description, std::string in = {},
                                 std::string out = {}) {
  apitypes::HelpMethod m;
  m.Name = name;
  m.Description = std::move(description);
  m.Invoke.Method = std::move(name);
  m.InputSchema.text = std::move(in);
  m.OutputSchema.text = std::move(out);
  return m;
}

std::vector<apitypes::HelpMethod> guideMethods() {
  auto create = guideMethod("session.create", "Creates a session.",
                            R"({"type":"object","properties":{"label":{"type":"string","description":"The label."}}})",
                            R"({"type":"object","properties":{"session_id":{"type":"string"}},"required":["session_id"]})");
  create.RequestExample.text = R"({"label":"work"})";
  create.ResponseExample.text = R"({"session_id":"session:1"})";
  create.ValidationNotes = {"Labels are trimmed."};
  auto key = guideMethod("client.key", "Sends a key.", R"({"type":"object","additionalProperties":false})",
                         R"({"type":"object","additionalProperties":false})");
  auto bare = guideMethod("server.version", "Tells the version.");
  auto block = guideMethod("block.method", "Calls a block method.");
  return {create, key, block, bare};
}

// A test can pass broken JSON for the first action's args, while the default is valid. The method
// has no output schema, so no result is rendered for it, and its second action has neither
// description nor args, which covers the shortest form of an action line.
apitypes::HelpBlockType guideBlockType(std::string args = R"({"mode":"all"})") {
  apitypes::HelpBlockType bt;
  bt.Creator = "com.example.pad";
  bt.Flavors = {"com.example.pad.plain"};
  apitypes::HelpBlockMethod m;
  m.Name = "clear";
  m.Description = "Clears the pad.";
  // The full name is given here because the guide prints Invoke.Method for a block method and does
  // not join creator and method name itself.
  m.Invoke.Method = "com.example.pad.clear";
  m.ArgsSchema.text = R"({"type":"object","properties":{"mode":{"type":"string"}}})";
  apitypes::BlockActionDesc withArgs;
  withArgs.Name = "clear_all";
  withArgs.Title = "Clear All";
  withArgs.Description = "Clears everything.";
  withArgs.Args.text = std::move(args);
  apitypes::BlockActionDesc plain;
  plain.Name = "clear";
  plain.Title = "Clear";
  m.Actions = {withArgs, plain};
  bt.Methods = {m};
  return bt;
}

// Marks a single sample method as ordered, so the list expected in the guide is exactly
// client.key.
bool guideOrdered(std::string_view name) { return name == "client.key"; }

// A failed render is reported here and comes back as an empty string, so the calling test goes on
// and fails in its own checks instead of reading a value that is not there.
std::string guideText(sdk::compat::Revision min, sdk::compat::Revision cur, const llmsOrderedTest& ordered,
                      const std::vector<apitypes::HelpBlockType>& blocks) {
  auto text = renderLLMSTxt(min, cur, ordered, llmsHTTPPaths(), guideMethods(), blocks);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text ? *text : std::string();
}

// The text from the heading line up to the next heading of any level.
std::string guideSection(const std::string& doc, const std::string& heading) {
  // The newline on each side makes the match a whole line, so a heading's words inside a sentence
  // do not count. A heading that is absent gives a marker text, which then shows up in the failed
  // comparison.
  size_t at = doc.find("\n" + heading + "\n");
  if (at == std::string::npos) return "(no section " + heading + ")";
  at++;
  // Blocks are one blank line apart, so the match falls on the second newline and the cut keeps
  // the first: a section ends in one newline, just as the last one in the document does. A
  // level-three heading also starts with ##, so a parent section stops before its first
  // subsection.
  size_t end = doc.find("\n##", at + heading.size());
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(GuideText, RevisionWordings) {
  struct RevisionCase {
    sdk::compat::Revision min, cur;
    std::string want;
  };
  // The ranges reach the different wordings: 0 to 31 is a span that includes the default revision
  // 0, 31 to 31 is a single revision that shuts 0 out, and 0 to 0 is a single revision that is the
  // default itself. Each text ends with the blank line before the next paragraph.
  const std::vector<RevisionCase> cases = {
      {0, 31,
       "### API Revisions\n\nEvery change to what clients and servers send gets a new API revision, one higher than "
       "the last. This page describes API revision 31. This server speaks API revisions 0 through 31, and "
       "translates every message to and from an older client's revision, so older clients keep working.\n\nSend the "
       "revision your client was written for in `api_revision`. A client that leaves it out uses revision 0; send "
       "31 to receive messages in the shapes this page shows.\n\n"},
      {31, 31,
       "### API Revisions\n\nEvery change to what clients and servers send gets a new API revision, one higher than "
       "the last. This page describes API revision 31. This server speaks only that revision.\n\nSend the revision "
       "your client was written for in `api_revision`. A client that leaves it out uses revision 0, which this "
       "server no longer speaks; send 31 to receive messages in the shapes this page shows.\n\n"},
      {0, 0,
       "### API Revisions\n\nEvery change to what clients and servers send gets a new API revision, one higher than "
       "the last. This page describes API revision 0. This server speaks only that revision.\n\nSend the revision "
       "your client was written for in `api_revision`. A client that leaves it out uses revision 0, the one this "
       "page describes.\n\n"},
  };
  for (const auto& c : cases) {
    std::string doc = guideText(c.min, c.cur, guideOrdered, {guideBlockType()});
    std::string section = guideSection(doc, "### API Revisions");
    // The paragraph on api_min_revision follows; compare up to it.
    EXPECT_EQ(section.substr(0, section.find("Send the oldest")), c.want) << c.min.value() << ".." << c.cur.value();
    EXPECT_TRUE(doc.starts_with("# Jov API\n\n> ")) << doc.substr(0, 40);
    EXPECT_NE(doc.find("It describes API revision " + c.cur.String() + "."), std::string::npos);
    // renderLLMSTxt adds one newline after the last block; a second one would mean that the block
    // brought its own.
    EXPECT_TRUE(doc.ends_with("\n") && !doc.ends_with("\n\n"));
  }
}

TEST(GuideText, SectionsInOrder) {
  std::string doc = guideText(0, 31, guideOrdered, {guideBlockType()});
  const std::vector<std::string> headings = {
      "# Jov API", "## How Jov Is Organized", "## Endpoints", "## Methods", "## The Control Connection",
      "### Opening the Connection", "### API Revisions", "### Calling a Method", "### Order of Requests",
      "### Errors", "### Attaching to Sessions", "### Events", "### Combining Results With Events",
      "### Message Size", "### Staying Connected", "### Reconnecting", "### When the Server Closes the Connection",
      "## Data Connections", "### Handshake Messages", "### The Terminal Stream", "### Resuming a Data Connection",
      "### When a Data Connection Closes", "## Calling Block Methods", "## A First Session", "## Event Reference",
      "## Method Reference", "### `session.create`", "### `client.key`", "### `server.version`",
      "## `com.example.pad` Block Methods", "### `com.example.pad.clear`"};
  // Each search starts after the previous heading, so a heading that is present but comes too
  // early is reported as missing.
  size_t pos = 0;
  for (const auto& h : headings) {
    size_t at = doc.find(h + "\n", pos);
    // Stops the test here, since a position computed from npos would make the searches after it
    // meaningless.
    ASSERT_NE(at, std::string::npos) << h;
    pos = at + h.size();
  }
  // The generic entry has to be absent from the method list and the reference alike. Three
  // newlines in a row would mean that an empty block was added or that a block ended in a newline.
  EXPECT_EQ(doc.find("block.method"), std::string::npos);
  EXPECT_EQ(doc.find("\n\n\n"), std::string::npos);
}

TEST(GuideText, GeneratedParts) {
  std::string doc = guideText(0, 31, guideOrdered, {guideBlockType()});
  EXPECT_EQ(guideSection(doc, "### `session.create`"),
            "### `session.create`\n\nCreates a session.\n\nArguments:\n\n- `label` (string): The label.\n\nResult:\n\n"
            "- `session_id` (string, required)\n\nNotes:\n\n- Labels are trimmed.\n\nExample arguments:\n\n```json\n"
            "{\"label\":\"work\"}\n```\n\nExample result:\n\n```json\n{\"session_id\":\"session:1\"}\n```\n");
  EXPECT_EQ(guideSection(doc, "### `client.key`"),
            "### `client.key`\n\nSends a key.\n\nThis method runs in order with the other ordered methods on its "
            "connection. See \"Order of Requests\" above.\n\nArguments:\n\nNone.\n\nResult:\n\nAn empty object, "
            "`{}`.\n");
  // Without schemas only the heading and description remain, unlike client.key above, whose
  // schemas exist but have no fields and so give "None." and an empty object.
  EXPECT_EQ(guideSection(doc, "### `server.version`"), "### `server.version`\n\nTells the version.\n");
  EXPECT_EQ(guideSection(doc, "## `com.example.pad` Block Methods"),
            "## `com.example.pad` Block Methods\n\nBlocks made by `com.example.pad` provide these methods. Each is "
            "called with `session_id`, `block_id` and its own arguments under `args`, as \"Calling Block Methods\" "
            "describes.\n\nThis creator makes blocks of these flavors:\n\n- `com.example.pad.plain`\n");
  EXPECT_EQ(guideSection(doc, "### `com.example.pad.clear`"),
            "### `com.example.pad.clear`\n\nClears the pad.\n\nArguments under `args`:\n\n- `mode` (string)\n\n"
            "Actions that call it:\n\n- `com.example.pad.clear_all` (Clear All) with arguments `{\"mode\":\"all\"}`: "
            "Clears everything.\n- `com.example.pad.clear` (Clear)\n");
  std::string list = guideSection(doc, "## Methods");
  EXPECT_NE(list.find("- `session.create`: Creates a session.\n- `client.key`: Sends a key.\n- `server.version`: "
                      "Tells the version.\n\nBlocks made by `com.example.pad` provide these methods:\n\n"
                      "- `com.example.pad.clear`: Clears the pad.\n"),
            std::string::npos)
      << list;
  std::string order = guideSection(doc, "### Order of Requests");
  EXPECT_NE(order.find("These methods run in order: `client.key`."), std::string::npos) << order;

  // This section holds just the introduction, because the cut ends at the first event's heading.
  // The event entries are therefore looked up in the whole document, starting from the section's
  // heading.
  std::string events = guideSection(doc, "## Event Reference");
  size_t first = doc.find("## Event Reference");
  EXPECT_NE(doc.find("### `session_created`\n\n", first), std::string::npos);
  EXPECT_NE(doc.find(" This is a session event.\n\nFields:\n\n", first), std::string::npos);
  EXPECT_NE(events.find("block_creator.list"), std::string::npos);
}

TEST(GuideText, WithoutBlockMethodsOrOrderedMethods) {
  // A null ordering test has to read as "no ordered methods" and an empty block type list as "no
  // block methods", each with its own wording or omission.
  std::string doc = guideText(0, 31, nullptr, {});
  EXPECT_NE(doc.find("- `server.version`: Tells the version.\n\nNo block on this server provides methods of its own."),
            std::string::npos);
  EXPECT_EQ(doc.find("` Block Methods\n"), std::string::npos);
  std::string order = guideSection(doc, "### Order of Requests");
  EXPECT_EQ(order.find("These methods run in order"), std::string::npos) << order;
  // The terminal write method is named in a paragraph that belongs to the ordered list and goes
  // away with it. The client.action paragraph stands outside that condition and stays.
  EXPECT_EQ(order.find("com.brindlewharf.terminal.write"), std::string::npos) << order;
  EXPECT_NE(order.find("`client.action`"), std::string::npos) << order;
  EXPECT_EQ(doc.find("This method runs in order"), std::string::npos);

  auto noFlavors = guideBlockType();
  noFlavors.Flavors.clear();
  doc = guideText(0, 31, nullptr, {noFlavors});
  EXPECT_EQ(doc.find("This creator makes blocks of these flavors:"), std::string::npos);
}

TEST(GuideText, BadActionArgsFailTheGuide) {
  // Args are compacted while the guide's data is gathered, so broken JSON fails the whole render
  // and does not leave a gap in the page. Only the start of the message is compared, because the
  // rest comes from the JSON code.
  auto text = renderLLMSTxt(0, 31, nullptr, llmsHTTPPaths(), guideMethods(), {guideBlockType("{not json")});
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().message().starts_with(
      R"(rendering args for action "clear_all" of block method "clear" on "com.example.pad": )"))
      << text.error().message();
}

TEST(GuideText, LimitsAgreeWithTheCode) {
  auto parts = llmsStatic();
  ASSERT_TRUE(parts.has_value()) << parts.error().message();
  const auto& L = parts->limits;
  // Numbers are compared with their constants directly. Texts such as "120 seconds" are pinned as
  // literals, and where a duration stands behind one it is checked beside it, so a changed
  // schedule points at the text that changes with it.
  const auto keepalive = internal::keepalive::Schedule{}.Normalized();
  EXPECT_EQ(L.ControlProtocol, apitypes::kControlProtocol);
  EXPECT_EQ(L.MaxMessageBytes, netapi::control::kMaxMessageBytes);
  EXPECT_EQ(L.MaxMessageBytes, apitypes::kDefaultMaxMessageBytes);
  EXPECT_EQ(L.MessageBytes, "1,048,576 bytes (1 MiB)");
  EXPECT_EQ(L.MinMessageBytes, "65,536 bytes (64 KiB)");
  EXPECT_EQ(apitypes::kMinMaxMessageBytes, 65536);
  EXPECT_EQ(size_t(L.CompressionThreshold), wsconn::AcceptOptions{}.DeflateThreshold);
  EXPECT_EQ(size_t(L.CompressionThreshold), wsconn::DialOptions{}.DeflateThreshold);
  EXPECT_EQ(L.KeepaliveInterval, "120 seconds");
  EXPECT_EQ(keepalive.Interval, 120s);
  EXPECT_EQ(L.KeepaliveTimeout, "60 seconds");
  EXPECT_EQ(keepalive.Timeout, 60s);
  EXPECT_EQ(L.KeepaliveMisses, keepalive.Misses);
  EXPECT_EQ(L.ReconnectGrace, "60 seconds");
  // The data protocol gives the grace in milliseconds and the server as a duration, so both are
  // brought to one type before they are compared.
  EXPECT_EQ(std::chrono::milliseconds(apitypes::data::kWelcomeGraceMillis), server::kDefaultReconnectGrace);
  EXPECT_EQ(server::kDefaultReconnectGrace, 60s);
  // 8 << 20 is 8,388,608 bytes. The guide's own backlog constant is local to its source file and
  // is not among the limits, so the expression is repeated here.
  EXPECT_EQ(server::kEventQueueCap, size_t(8) << 20);
  EXPECT_EQ(L.TicketLifetime, "60 seconds");
  EXPECT_EQ(L.DataHandshakeTimeout, "5 seconds");
  EXPECT_EQ(L.DataChunkBytes, "65,536 bytes (64 KiB)");
  EXPECT_EQ(L.TerminalSubprotocol, "jov.data.terminal.v1");
  EXPECT_EQ(L.BlockClosedStatus, 4000);
  EXPECT_EQ(L.BlockClosedReason, "block closed");
  EXPECT_EQ(netapi::control::kHelloTimeout, 5s);

  EXPECT_NE(parts->envelopes.Hello.find("- `type` (string, required)"), std::string::npos) << parts->envelopes.Hello;
  EXPECT_NE(parts->envelopes.Welcome.find("`max_message_bytes`"), std::string::npos) << parts->envelopes.Welcome;
  EXPECT_FALSE(parts->envelopes.Request.empty());
  EXPECT_FALSE(parts->envelopes.Response.empty());
  EXPECT_FALSE(parts->envelopes.Event.empty());
  // The counts match only if the walk over the event types added one entry for each of them.
  EXPECT_EQ(parts->events.size(), apitypes::EventTypes().size());
}

TEST(GuideHTML, TitleRule) {
  // The first line with a single # and a space after it wins, with the spaces around its text
  // trimmed, so "# Later" is not used. A second-level heading, a # without a space and empty input
  // all give the fallback title.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# Jov API\n\ntext", "Jov API"},
      {"intro\n   #   Spaced Title  \n# Later", "Spaced Title"},
      {"## Only second level\n#No space", "Jov"},
      {"", "Jov"},
  };
  for (const auto& [md, want] : cases) EXPECT_EQ(extractLLMSTitle(md), want) << md;
}

TEST(GuideHTML, PageShellEscapesTheTitleAndMarkup) {
  // The same kind of markup is tried in the title, inside a paragraph and as a block of its own.
  // The expected quotes differ, &#34; in the title and &quot; in the body, so both forms are
  // pinned as they are.
  auto page = renderLLMSHTML("# <b>Tom & \"Jerry\"</b>\n\nA note with <script>alert(1)</script> inside.\n\n"
                             "<div onclick=\"x()\">block</div>\n");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_TRUE(page->starts_with("<!doctype html>\n<html lang=\"en\">")) << *page;
  EXPECT_NE(page->find("<title>&lt;b&gt;Tom &amp; &#34;Jerry&#34;&lt;/b&gt;</title>"), std::string::npos) << *page;
  EXPECT_NE(page->find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"),
            std::string::npos);
  EXPECT_NE(page->find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << *page;
  EXPECT_NE(page->find("&lt;div onclick=&quot;x()&quot;&gt;block&lt;/div&gt;"), std::string::npos) << *page;
  // These searches cover the whole page, its shell included, so the shell cannot hold a script or
  // div element either. The last one checks that raw HTML is shown as text and not swapped for a
  // placeholder.
  EXPECT_EQ(page->find("<script"), std::string::npos) << *page;
  EXPECT_EQ(page->find("<div"), std::string::npos) << *page;
  EXPECT_EQ(page->find("raw HTML omitted"), std::string::npos) << *page;
}

TEST(GuideHTML, UnsafeLinksComeOutEmpty) {
  // A link with a refused scheme keeps its text and gets an empty href, as the check on a shows.
  // The https link is there to prove that ordinary links still pass.
  auto page = renderLLMSHTML("[a](javascript:alert(1)) [b](vbscript:x) [c](file:///etc/passwd) "
                             "[d](data:text/html,hi) [e](https://example.com/)\n");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  for (const char* bad : {"javascript:", "vbscript:", "file:", "data:"}) {
    EXPECT_EQ(page->find(bad), std::string::npos) << bad << "\n" << *page;
  }
  EXPECT_NE(page->find("<a href=\"\">a</a>"), std::string::npos) << *page;
  EXPECT_NE(page->find("<a href=\"https://example.com/\">e</a>"), std::string::npos) << *page;
}

TEST(GuideHTML, ExtensionsAndHeadingIDs) {
  // The second "Message Size" is there to force a clash of IDs, which is settled with the suffix
  // -1. The dotted name in backticks shows that punctuation is dropped, giving sessioncreate.
  auto page = renderLLMSHTML("# Jov API\n\n## Message Size\n\n### `session.create`\n\n## Message Size\n\n"
                             "| a | b |\n| --- | --- |\n| 1 | 2 |\n\n~~gone~~ see https://example.com\n\n"
                             "- [x] done\n");
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_NE(page->find("<h1 id=\"jov-api\">Jov API</h1>"), std::string::npos) << *page;
  EXPECT_NE(page->find("<h2 id=\"message-size\">"), std::string::npos) << *page;
  EXPECT_NE(page->find("<h3 id=\"sessioncreate\">"), std::string::npos) << *page;
  EXPECT_NE(page->find("<h2 id=\"message-size-1\">"), std::string::npos) << *page;
  EXPECT_NE(page->find("<table>"), std::string::npos);
  EXPECT_NE(page->find("<del>gone</del>"), std::string::npos);
  EXPECT_NE(page->find("<a href=\"https://example.com\">"), std::string::npos);
  EXPECT_NE(page->find("type=\"checkbox\""), std::string::npos);
}

TEST(GuideHTML, PluginLinkInTheGuideIsInert) {
  auto bt = guideBlockType();
  // Descriptions go into the Markdown unchanged, so this text reaches the HTML step as a live link
  // and tag. Running both renderers in a row shows that the HTML step is where they lose their
  // effect.
  bt.Methods[0].Description = "Clears. [Docs](javascript:fetch('/api/control')) <img src=x onerror=alert(1)>";
  auto md = renderLLMSTxt(0, 31, nullptr, llmsHTTPPaths(), guideMethods(), {bt});
  ASSERT_TRUE(md.has_value()) << md.error().message();
  auto page = renderLLMSHTML(*md);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->find("javascript:"), std::string::npos);
  EXPECT_EQ(page->find("<img"), std::string::npos);
  EXPECT_NE(page->find("<title>Jov API</title>"), std::string::npos);
  EXPECT_NE(page->find("<h2 id=\"event-reference\">"), std::string::npos);
}

}  // namespace
}  // namespace internal::server::http
