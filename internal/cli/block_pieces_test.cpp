/*
 * Tests the helpers behind the block, send, client and open commands by calling them directly,
 * mostly through tables of inputs with the exact text or error wanted. Blocks are built in memory
 * from fixed IDs, and input comes from small readers, so these tests need no session. The open
 * tests are the exception in touching the disk: they work in a temporary directory that becomes
 * the process's current one. The last test runs whole commands with --help and compares their
 * joined output with a golden file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "internal/cli/actions.h"
#include "internal/cli/block_commands.h"
#include "internal/cli/errors.h"
#include "sdk/apitypes/keymap.h"

namespace internal::cli {
namespace {

namespace input = ::sdk::block::input;
namespace api = ::sdk::apitypes;

// A blank schema gives no text, and one that cannot be read or has no properties falls back to
// "object". Otherwise the property names come out in byte order, so "Z" precedes "a", and a name
// not in required gets a "?". A required name that is no property, like "gone", is ignored.
TEST(BlockPiecesActions, DescribeActionArgs) {
  struct {
    std::string schema, want;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"{}", "object"},
      {R"({"type":"object"})", "object"},
      {R"({"properties":{}})", "object"},
      {"not json", "object"},
      {R"({"properties":[1]})", "object"},
      {R"({"properties":{"quiet":{},"branch":{},"layout":{}},"required":["branch"]})", "branch, layout?, quiet?"},
      {R"({"properties":{"b":{},"a":{}},"required":["b","a","gone"]})", "a, b"},
      {R"({"properties":{"Z":{},"a":{}}})", "Z?, a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeActionArgs(c.schema), c.want) << c.schema;
}

TEST(BlockPiecesActions, RenderActions) {
  base::BufferWriter none;
  // An empty list writes nothing at all, not even the header row.
  ASSERT_FALSE(renderActions(none, {}));
  EXPECT_EQ(none.str(), "");

  std::vector<api::Action> actions(2);
  actions[0].Name = "term.copy";
  actions[0].Title = "Copy";
  actions[1].Name = "pane.split";
  actions[1].Title = "Split Pane";
  actions[1].Args = base::json::Raw{R"({"properties":{"dir":{}},"required":["dir"]})"};
  base::BufferWriter out;
  ASSERT_FALSE(renderActions(out, actions));
  // The first action has no arguments, and its row ends after the title without padding up to the
  // ARGS column.
  EXPECT_EQ(out.str(),
            "NAME        TITLE       ARGS\n"
            "term.copy   Copy\n"
            "pane.split  Split Pane  dir\n");
}

// Blank results print nothing, and other results end in one newline whether compact or indented.
// An empty object stays "{}" even when indented.
TEST(BlockPiecesActions, RenderAPIJSON) {
  struct {
    std::string raw;
    bool indent;
    std::string want, err;
  } cases[] = {
      {"", true, "", ""},
      {" \n ", false, "", ""},
      {R"( {"a": [1, 2], "b": {}} )", false, "{\"a\":[1,2],\"b\":{}}\n", ""},
      {R"({"a":[1],"b":{}})", true, "{\n  \"a\": [\n    1\n  ],\n  \"b\": {}\n}\n", ""},
      {"{", false, "", "formatting API result: "},
  };
  for (const auto& c : cases) {
    base::BufferWriter out;
    base::Error err = renderAPIJSON(out, c.raw, c.indent);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with(c.err)) << err.message();
    }
    // This runs for the failing case too: malformed JSON must leave the writer empty instead of
    // holding half a result.
    EXPECT_EQ(out.str(), c.want) << c.raw;
  }
}

// Blank names and control characters are refused, while inner spaces and letters beyond ASCII
// pass. U+0085 is two bytes in UTF-8, so a check of single bytes below 0x20 would miss it. The
// error shows the character escaped, which keeps it from reaching the terminal raw.
TEST(BlockPiecesActions, ValidateAPIMethodName) {
  struct {
    std::string name, err;
  } cases[] = {
      {"format", ""},
      {"a.b c", ""},
      {"", "METHOD must not be empty"},
      {" \t", "METHOD must not be empty"},
      {"a\tb", "METHOD \"a\\tb\" contains a control character"},
      {"a\x7f", "METHOD \"a\\x7f\" contains a control character"},
      {"a\u0085", "METHOD \"a\\u0085\" contains a control character"},
      {"\u00e9t\u00e9", ""},
  };
  // An empty Error has the message "<nil>", which is why a case without an error compares with
  // that text.
  for (const auto& c : cases) EXPECT_EQ(validateAPIMethodName(c.name).message(), c.err.empty() ? "<nil>" : c.err);
}

// IDs are made by decoding their JSON form, and a missing window leaves WindowID unset. The checks
// are EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
// that returns one.
api::SessionBlockInfo BlockPiecesBlock(const std::string& id_hex, std::optional<std::string> window) {
  api::SessionBlockInfo b;
  EXPECT_FALSE(base::json::Unmarshal("\"block:" + id_hex + "\"", b.BlockID));
  if (window) {
    api::WindowID w;
    EXPECT_FALSE(base::json::Unmarshal("\"window:" + *window + "\"", w));
    b.WindowID = w;
  }
  return b;
}

TEST(BlockPiecesList, FilterRawBlocksKeepsOtherMembersInOrder) {
  const std::vector<api::SessionBlockInfo> blocks = {
      BlockPiecesBlock("00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-0000000000a1"),
      BlockPiecesBlock("00000000-0000-4000-8000-000000000002", std::nullopt),
      BlockPiecesBlock("00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-0000000000a1"),
  };
  // The odd spacing is deliberate input: the space inside "x":[1, 2] must survive, since elements
  // are copied as text, while the spaces around the outer members disappear.
  const std::string raw =
      R"({"z":1, "blocks":[{"block_id":"b1","x":[1, 2]},{"block_id":"b2"},{"block_id":"b3"}], "a":"k"})";
  // Blocks 1 and 3 have a window, so the middle element goes and a single comma joins the other
  // two. The members "z" and "a" keep their places around "blocks".
  auto got = filterRawBlocks(raw, blocks, [](const api::SessionBlockInfo& b) { return b.WindowID.has_value(); });
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, R"({"z":1,"blocks":[{"block_id":"b1","x":[1, 2]},{"block_id":"b3"}],"a":"k"})");

  auto none = filterRawBlocks(raw, blocks, [](const api::SessionBlockInfo&) { return false; });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, R"({"z":1,"blocks":[],"a":"k"})");

  // No raw elements and no decoded blocks count as a match, so a reply without the member is
  // accepted.
  auto missing = filterRawBlocks(R"({"a":1})", {}, [](const api::SessionBlockInfo&) { return true; });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, R"({"a":1,"blocks":[]})");

  auto mismatch = filterRawBlocks(R"({"blocks":[{}]})", blocks, [](const api::SessionBlockInfo&) { return true; });
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "block list reply has 1 raw blocks but 3 decoded");

  // The reply has to be an object at the top, so an array fails even with no blocks to match.
  EXPECT_FALSE(filterRawBlocks("[1]", {}, [](const api::SessionBlockInfo&) { return true; }).has_value());
}

TEST(BlockPiecesInspect, Lines) {
  api::SessionID session;
  ASSERT_FALSE(base::json::Unmarshal("\"session:00000000-0000-4000-8000-00000000c0de\"", session));
  api::SessionDescribeBlockOutput bare;
  bare.Block = BlockPiecesBlock("00000000-0000-4000-8000-0000001234ab", std::nullopt);
  bare.Block.Placement = "detached";
  // Unset text fields print as nothing after the colon, whereas an absent owner or window prints
  // "-". With both maps empty the text ends at the counts.
  EXPECT_EQ(formatBlockInspection(session, bare),
            "block: block:00000000-0000-4000-8000-0000001234ab\n"
            "session: session:00000000-0000-4000-8000-00000000c0de\n"
            "label: \ncreator: \nflavor: \nhost: \nplacement: detached\nowner: -\nwindow: -\n"
            "methods: 0\nevents: 0\n");

  api::SessionDescribeBlockOutput full = bare;
  full.Block = BlockPiecesBlock("00000000-0000-4000-8000-0000001234ab", "00000000-0000-4000-8000-0000000000a1");
  full.Block.Label = api::Label("logs");
  full.Block.CreatorName = std::string(kTerminalCreatorName);
  full.Block.Flavor = "terminal";
  full.Block.Placement = "placed";
  ASSERT_FALSE(base::json::Unmarshal("\"client:00000000-0000-4000-8000-00000000beef\"", full.Block.Owner));
  // Inserted in the opposite order to the one expected below: the map sorts by bytes, and "Z"
  // comes before "w".
  full.API.Methods["write"].Description = "Write bytes";
  full.API.Methods["Zap"].Description = "Upper case first";
  api::BlockActionDesc copy, paste;
  copy.Name = "copy";
  copy.Title = "Copy";
  paste.Name = "paste";
  paste.Title = "Paste text";
  // Actions are a list and keep the order given, so paste stays ahead of copy.
  full.API.Methods["write"].Actions = {paste, copy};
  full.API.Events["title_changed"] = base::json::Raw{"{}"};
  full.API.Events["Bell"] = base::json::Raw{"{}"};
  // The owner is cut to an ellipsis and the last six digits of its ID, "00beef". The longest first
  // cell is "  action paste", 14 characters, and it sets the description column for the method
  // rows as well.
  EXPECT_EQ(formatBlockInspection(session, full),
            "block: block:00000000-0000-4000-8000-0000001234ab\n"
            "session: session:00000000-0000-4000-8000-00000000c0de\n"
            "label: logs\ncreator: com.brindlewharf.terminal\nflavor: terminal\nhost: \nplacement: placed\n"
            "owner: \u202600beef\nwindow: window:00000000-0000-4000-8000-0000000000a1\n"
            "methods: 2\nevents: 2\n"
            "\n"
            "METHOD          DESCRIPTION\n"
            "Zap             Upper case first\n"
            "write           Write bytes\n"
            "  action paste  Paste text\n"
            "  action copy   Copy\n"
            "\n"
            "EVENT\n"
            "Bell\n"
            "title_changed\n");

  EXPECT_EQ(requireTerminalBlock(full.Block).message(), "<nil>");
  // Only the creator name matters to the check, and the changed flavor is there to show up in the
  // message.
  api::SessionBlockInfo tunnel = full.Block;
  tunnel.CreatorName = "com.brindlewharf.tunnel";
  tunnel.Flavor = "tunnel";
  EXPECT_EQ(requireTerminalBlock(tunnel).message(), "block 1234ab is tunnel, not a terminal");
}

// Without an action each key becomes a press followed by a release, and with one it becomes a
// single event of that kind. Text goes with a press or repeat and not with a release, and ctrl+c
// carries none. Shift counts as consumed where it shaped the text, as in "shift+1", which types
// "!".
TEST(BlockPiecesSendKey, Events) {
  struct {
    std::vector<std::string> keys;
    std::optional<input::KeyAction> action;
    // Each event: action, text, consumed shift.
    std::vector<std::tuple<input::KeyAction, std::string, bool>> want;
  } cases[] = {
      {{"enter"}, std::nullopt, {{input::KeyAction::Press, "", false}, {input::KeyAction::Release, "", false}}},
      {{"shift+a"}, std::nullopt, {{input::KeyAction::Press, "A", true}, {input::KeyAction::Release, "", false}}},
      {{"ctrl+c"}, std::nullopt, {{input::KeyAction::Press, "", false}, {input::KeyAction::Release, "", false}}},
      {{"ctrl+[KeyQ]"}, input::KeyAction::Release, {{input::KeyAction::Release, "", false}}},
      {{"a", "shift+1"}, input::KeyAction::Repeat, {{input::KeyAction::Repeat, "a", false}, {input::KeyAction::Repeat, "!", true}}},
  };
  for (const auto& c : cases) {
    auto keys = parseSendKeys(c.keys);
    ASSERT_TRUE(keys.has_value()) << keys.error().message();
    auto events = sendKeyEvents(*keys, c.action);
    ASSERT_EQ(events.size(), c.want.size()) << c.keys[0];
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].Action, std::get<0>(c.want[i])) << c.keys[0] << " " << i;
      EXPECT_EQ(events[i].Text, std::get<1>(c.want[i])) << c.keys[0] << " " << i;
      // The flag is true only if Shift is the sole consumed modifier; any other value, including
      // none, reads as false.
      EXPECT_EQ(events[i].ConsumedMods == input::Mods::Shift, std::get<2>(c.want[i])) << c.keys[0] << " " << i;
    }
  }
  // A name in brackets is a physical key, and the modifier in front of it is parsed as usual.
  auto q = parseSendKeys(std::vector<std::string>{"ctrl+[KeyQ]"});
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE((*q)[0].Physical);
  EXPECT_EQ((*q)[0].Mods, input::Mods::Ctrl);

  // One bad key fails the whole list, although "enter" before it is valid.
  auto bad = parseSendKeys(std::vector<std::string>{"enter", "nokey"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid key \"nokey\": ")) << bad.error().message();

  EXPECT_EQ(*parseSendKeyAction("repeat"), input::KeyAction::Repeat);
  // Action names are matched exactly, so an empty string and a capitalised "Press" are both
  // errors.
  EXPECT_EQ(parseSendKeyAction("").error().message(), "unknown key action \"\"");
  EXPECT_EQ(parseSendKeyAction("Press").error().message(), "unknown key action \"Press\"");
}

// A capital is its letter with shift, as a person typing it means; a key no
// terminal sends anything for is refused before anything is sent.
TEST(BlockPiecesSendKey, CapitalsAndKeysThatCannotArrive) {
  // Each key is compared in its printed form, which puts modifiers in a fixed order and lowers the
  // letter. "ctrl+G" gains a shift and becomes "ctrl+shift+g", while "shift+G" already has one and
  // gets no second. Names of more than one letter, such as "F5" and "Enter", are lowered without a
  // shift.
  struct {
    std::string key;
    std::string want;  // the binding, or the error
  } cases[] = {
      {"G", "shift+g"},
      {"g", "g"},
      {"shift+G", "shift+g"},
      {"ctrl+G", "ctrl+shift+g"},
      {"alt+B", "alt+shift+b"},
      {"alt + B", "alt+shift+b"},
      {"[KeyG]", "[KeyG]"},
      {"F5", "f5"},
      {"Enter", "enter"},
      {"alt+b", "alt+b"},
      {"super+b", "cmd+b"},
      {"[IntlRo]", "invalid key \"[IntlRo]\": a terminal sends nothing for [IntlRo]"},
      {"alt+[IntlYen]", "invalid key \"alt+[IntlYen]\": a terminal sends nothing for alt+[IntlYen]"},
  };
  for (const auto& c : cases) {
    auto keys = parseSendKeys(std::vector<std::string>{c.key});
    EXPECT_EQ(keys ? (*keys)[0].String() : keys.error().message(), c.want) << c.key;
  }
  // The added shift must reach the text as well: an explicit press yields one event, and it types
  // "G" rather than "g".
  auto g = sendKeyEvents(*parseSendKeys(std::vector<std::string>{"G"}), input::KeyAction::Press);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Text, "G");
}

// A reader that never reports an end. It fills whatever buffer it is given and adds the full size
// to given, so the test can tell how much was asked for.
struct BlockPiecesEndless : base::Reader {
  size_t given = 0;
  base::IOResult Read(std::span<char> buf) override {
    std::fill(buf.begin(), buf.end(), 'y');
    given += buf.size();
    return {buf.size(), {}};
  }
};

TEST(BlockPiecesSend, StdinStopsAtTheBound) {
  BlockPiecesEndless endless;
  auto got = readSendInput(endless);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "reading stdin: input exceeds 64 MiB");
  EXPECT_EQ(ExitStatus(got.error()), 1);
  // One byte past the bound is enough to know the input is too long. Because given counts whole
  // buffers, the last read has to be trimmed to the bytes still allowed; a fixed block size could
  // overshoot.
  EXPECT_LE(endless.given, kMaxSendInputBytes + 1);

  base::StringReader pipe("y\n");
  // Input that ends below the bound comes back unchanged, with its newline.
  EXPECT_EQ(*readSendInput(pipe), "y\n");
}

TEST(BlockPiecesClient, Cells) {
  api::ClientInfo info;
  info.Name = " Jov.app";
  info.Version = "1.0 ";
  // Stray spaces around the joined name and version are trimmed, and two empty parts give an empty
  // string, not the space between them.
  EXPECT_EQ(describeProgram(info), "Jov.app 1.0");
  info.Name = "";
  info.Version = "";
  EXPECT_EQ(describeProgram(info), "");

  const std::string forty(40, 'x');
  EXPECT_EQ(cutClientCell(forty), forty);
  // 40 characters fit, and 41 are cut to 39 plus an ellipsis, so a cell is never wider than 40.
  EXPECT_EQ(cutClientCell(forty + "y"), std::string(39, 'x') + "\u2026");
  std::string wide;
  // Each of these letters takes two bytes in UTF-8. Cutting by bytes would keep about half as many
  // or split one in the middle, so the limit has to count characters.
  for (int i = 0; i < 41; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 39; ++i) cut += "\u00e9";
  EXPECT_EQ(cutClientCell(wide), cut + "\u2026");
}

// Gives each test a directory of awkwardly named files and makes it the current directory. That
// setting belongs to the whole process, so TearDown has to put the old one back for the tests that
// follow.
class BlockPiecesOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("block_pieces_open_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "sub");
    for (const char* name : {"page.html", "a\\b.pdf", "a b%.txt", "mailto:x", "C:x"}) {
      std::ofstream(dir_ / name) << "x";
    }
    // Nothing named "C:x" may remain, because its case expects the lookup to find no file.
    std::filesystem::remove(dir_ / "C:x");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before deleting it, or the process would be left with a current
    // directory that no longer exists.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

// A file that exists wins over a URL reading: "mailto:x" is on disk and becomes a file URL, while
// "mailto:someone" is not and passes through as typed. Relative paths are joined to cwd and
// tidied, so "./sub/../page.html" loses its detour. Backslash, space and percent are escaped as
// %5C, %20 and %25.
TEST_F(BlockPiecesOpen, Operands) {
  const std::string cwd = dir_.string();
  struct {
    std::string arg, want, err;
    int status;
  } cases[] = {
      {"", "", "an empty argument names nothing to open", 2},
      {".", "", ". is a directory, and only files can be opened", 2},
      {"sub/", "", "sub/ is a directory, and only files can be opened", 2},
      {"nosuchfile", "", "nosuchfile: no such file, and not a URL", 3},
      {"C:x", "", "C:x: no such file, and not a URL", 3},
      {"mailto:someone", "mailto:someone", "", 0},
      {"https://example.com/a?b", "https://example.com/a?b", "", 0},
      {"mailto:x", "file://" + cwd + "/mailto:x", "", 0},
      {"page.html", "file://" + cwd + "/page.html", "", 0},
      {"./sub/../page.html", "file://" + cwd + "/page.html", "", 0},
      {"a\\b.pdf", "file://" + cwd + "/a%5Cb.pdf", "", 0},
      {"a b%.txt", "file://" + cwd + "/a%20b%25.txt", "", 0},
  };
  for (const auto& c : cases) {
    auto got = openOperandURL(c.arg, cwd);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.arg;
      EXPECT_EQ(got.error().message(), c.err);
      // An error that carries no status of its own is counted as 2, the value expected for empty
      // and directory operands. A missing file must carry 3.
      EXPECT_EQ(hasExitStatus(got.error()) ? ExitStatus(got.error()) : 2, c.status) << c.arg;
    }
  }
}

// A scheme starts with a letter, continues with letters, digits, "+", "-" or ".", and needs at
// least two characters before the colon. That minimum keeps a drive prefix like "C:" from passing
// as a URL.
TEST(BlockPiecesOpenURL, SchemeAndFileURL) {
  struct {
    std::string text;
    bool scheme;
  } cases[] = {{"http://x", true}, {"mailto:a", true}, {"a+b-c.d:x", true}, {"C:x", false},
               {"1a:x", false},    {"a_b:x", false},   {"nocolon", false},  {":x", false}};
  for (const auto& c : cases) EXPECT_EQ(hasURLScheme(c.text), c.scheme) << c.text;
  EXPECT_EQ(fileURL("/Users/a b/r.pdf"), "file:///Users/a%20b/r.pdf");
  EXPECT_EQ(fileURL("rel"), "file:///rel");
  // Escaping works on UTF-8 bytes, so one accented letter becomes %C3%A9. "?" and "#" are escaped
  // because they would otherwise begin a query or a fragment.
  EXPECT_EQ(fileURL("/x/\u00e9?#"), "file:///x/%C3%A9%3F%23");
}

}  // namespace
}  // namespace internal::cli

#include <cstdlib>
#include <sstream>

#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

// Every help of the block, capture, send, client and open commands in one
// file (JOV_UPDATE_GOLDEN=1 rewrites it): option order, long texts and the
// texts the block group hands to the shared constructors.
TEST(BlockPiecesHelp, Golden) {
  // The golden file follows this order, so moving or adding an entry means rewriting it.
  const std::vector<std::vector<std::string>> commands = {
      {"block"},          {"block", "inspect"},  {"block", "types"},   {"block", "call"},
      {"block", "rename"}, {"block", "close"},   {"block", "ls"},      {"capture"},
      {"block", "capture"}, {"send"},            {"block", "send"},    {"send-key"},
      {"block", "send-key"}, {"client"},         {"client", "ls"},     {"client", "inspect"},
      {"open"},           {"block", "new"},      {"block", "stream"},
  };
  std::string got;
  // Taken by value so that "--help" can be appended without changing the constant list; the title
  // is built first and therefore leaves it out.
  for (std::vector<std::string> args : commands) {
    std::string title = "jov";
    for (const std::string& a : args) title += " " + a;
    args.push_back("--help");
    TestRun r = RunJov(args);
    EXPECT_EQ(r.status, 0) << title;
    got += "==== " + title + "\n" + r.out;
  }
  const std::string path = JOV_TEST_SOURCE_DIR "/testdata/block_help.txt";
  // Any value of the variable triggers the rewrite, even an empty one. The temporary stream is
  // destroyed at the end of this statement, which flushes and closes the file before it is opened
  // for reading below.
  if (std::getenv("JOV_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  // Binary mode on both sides keeps line endings as they are. If the file cannot be opened, want
  // stays empty and the comparison fails.
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

}  // namespace
}  // namespace internal::cli
