/*
 * Pins the layer file format and its file helpers from both sides: what decoding accepts and the
 * exact message of each refusal, the bytes encoding produces, and how the disk functions tell
 * absence from failure. Decoding and name parsing run as tables of rows, while encoding is
 * compared with golden files and inline text. The disk test works in its own temporary folder, and
 * its steps build on each other, so their order matters.
 */
#include "internal/overlay/storedfile.h"

#include <gtest/gtest.h>

#include "internal/overlay/fixture_test.h"

namespace internal::overlay {
namespace {

using base::json::Raw;
namespace ot = internal::overlay::testing;

std::vector<Raw> raws(std::initializer_list<const char*> texts) {
  std::vector<Raw> out;
  for (const char* t : texts) out.push_back(Raw{t});
  return out;
}

// Each row goes through decodeStoredFile under the same name, so the expected messages can be
// built once from it.
TEST(StoredFileDecode, Table) {
  const std::string name = "hosts/everywhere.json";
  const std::string notObject = name + " is not a JSON object";
  // Takes the version as it is spelled in the file, quotes included, because the message repeats
  // that text rather than a parsed number.
  auto version = [&](std::string v) {
    return name + " has version " + v + ", but this Jov reads only version 1, so a newer Jov probably wrote it";
  };
  // 10000 opening brackets and as many closing ones: well-formed JSON, so only the depth can be
  // the reason for refusing it.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  struct Row {
    std::string in;
    std::string err;  // empty: decodes
    storedFile want;
  };
  // Rows with an error leave want empty, as it is not compared for them. Among the refused inputs
  // are a byte order mark before the object, a second object after it and an array cut short;
  // trailing space after the object is accepted.
  const std::vector<Row> rows = {
      {"", notObject, {}},
      {"null", notObject, {}},
      {" [] ", notObject, {}},
      {"\"x\"", notObject, {}},
      {"\xEF\xBB\xBF{}", notObject, {}},
      {"{} x", notObject, {}},
      {"{}{}", notObject, {}},
      {R"({"entries": [1, 2)", notObject, {}},
      {R"({"entries": [1, 2]} )", "", {raws({"1", "2"}), {}, {}}},
      {"{}", "", {}},
      {R"({"version":1})", "", {}},
      {R"({ "version" : 2 })", version("2"), {}},
      {R"({"version":"1"})", version("\"1\""), {}},
      {R"({"version":1.0})", version("1.0"), {}},
      {R"({"version":1e0})", version("1e0"), {}},
      {R"({"version":-0})", version("-0"), {}},
      {R"({"version":1e400})", version("1e400"), {}},
      {R"({"version":null})", version("null"), {}},
      // The version is looked at before the arrays.
      {R"({"version":2,"entries":5})", version("2"), {}},
      {R"({"entries":{}})", name + ": entries is not an array", {}},
      {R"({"entries":[],"removals":"x"})", name + ": removals is not an array", {}},
      {R"({"entries":null,"removals":null})", "", {}},
      {R"({"removals":[]})", "", {}},
      // Elements keep their exact text, numbers and escapes included.
      {"{\"entries\":[ {\"a\" : 1e400} ,-0,\"\\u00e9\\n\", \"\xff\xfe\" ]}", "",
       {raws({"{\"a\" : 1e400}", "-0", "\"\\u00e9\\n\"", "\"\xff\xfe\""}), {}, {}}},
      // A repeated name counts with its last value, as in any JSON map.
      {R"({"entries":5,"entries":[1],"x":1,"x":{"y":2}})", "", {raws({"1"}), {}, {{"x", Raw{R"({"y":2})"}}}}},
      {R"({"z":[1, 2],"a":null,"entries":[]})", "", {{}, {}, {{"a", Raw{"null"}}, {"z", Raw{"[1, 2]"}}}}},
      // Nesting past the reader's bound is refused, inside an entry as in an
      // unknown member, without recursing that deep.
      {R"({"entries":[)" + deep + "]}", notObject, {}},
      {R"({"x":)" + deep + "}", notObject, {}},
  };
  for (const auto& r : rows) {
    auto got = decodeStoredFile(name, r.in);
    if (!r.err.empty()) {
      // Only the first 80 characters are printed, which keeps the deeply nested rows from flooding
      // the output.
      ASSERT_FALSE(got) << r.in.substr(0, 80);
      EXPECT_EQ(got.error().message(), r.err) << r.in.substr(0, 80);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidStoredLayerFile));
      continue;
    }
    ASSERT_TRUE(got) << r.in << ": " << got.error().message();
    // Values compare by their text, so a lost space in "[1, 2]" or a rewritten escape would fail
    // here.
    EXPECT_EQ(*got, r.want) << r.in;
  }
}

// The bytes matter here, not just the meaning: a change in spacing or member order would give the
// same content a different hash.
TEST(StoredFileEncode, GoldenFiles) {
  const std::vector<Raw> host = raws({R"({"id":"host:0190a0e4-7c2b-7d3e-9f41-2a6b8c0d1e2f","label":"build box","endpoints":["ssh://build.lan"]})"});
  EXPECT_EQ(encodeStoredFile(host, {}, {}), ot::Golden("one_host.json"));
  EXPECT_EQ(encodeStoredFile(raws({"{\"id\":\"a\"}", "{\"id\":\"b\"}"}), raws({"{\"id\":\"c\"}"}), {}),
            ot::Golden("with_removals.json"));
  // With nothing to list, entries still appears, closed on one line, while removals is left out
  // altogether.
  EXPECT_EQ(encodeStoredFile({}, {}, {}), "{\n  \"version\": 1,\n  \"entries\": []\n}\n");
  // Other members in byte order of their names, re-indented two spaces a
  // level, continuation lines two spaces in; names with the writer's escapes.
  EXPECT_EQ(encodeStoredFile({}, {}, {{"b", Raw{R"({"k":[1,{}],"e":[]})"}}, {"B<", Raw{" 7 "}}}),
            "{\n  \"version\": 1,\n  \"entries\": [],\n  \"B\\u003c\": 7,\n  \"b\": {\n    \"k\": [\n      1,\n"
            "      {}\n    ],\n    \"e\": []\n  }\n}\n");
}

// Entries and removals come back with their text unchanged, but other members are indented on
// writing, so only those can differ after one round.
TEST(StoredFileEncode, DecodesToWhatWasEncoded) {
  storedFile f{raws({"1", R"({"a":"\u00e9"})"}), raws({"null"}), {{"hash", Raw{"\"abc\""}}, {"z", Raw{R"([{"q":[]}])"}}}};
  std::string bytes = encodeStoredFile(f.entries, f.removals, f.unknown);
  auto back = decodeStoredFile("x", bytes);
  ASSERT_TRUE(back) << back.error().message();
  // The first line has no indent because it follows the member name; the later ones carry the two
  // spaces of the member's own level.
  f.unknown["z"] = Raw{"[\n    {\n      \"q\": []\n    }\n  ]"};  // as indented in the file
  EXPECT_EQ(*back, f);
  // A second encoding has to give the same bytes, which shows that indenting text already indented
  // changes nothing.
  EXPECT_EQ(encodeStoredFile(back->entries, back->removals, back->unknown), bytes);
}

// Only space outside strings goes: 1.50 keeps its last zero, and the string keeps both its inner
// space and its unescaped <&>.
TEST(StoredFileCompact, KeepsTokensAndNamesTheBadValue) {
  auto ok = compactAll(raws({" { \"a\" : [ 1.50 , \"<&> x\" ] } ", "-0"}), "entries");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, raws({R"({"a":[1.50,"<&> x"]})", "-0"}));
  EXPECT_TRUE(compactAll({}, "entries")->empty());
  // The first value is good, so the index in the message must be 1, counted from zero, with the
  // label in front.
  auto bad = compactAll(raws({"1", "{\"a\":}"}), "removals");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("removals[1] is not valid JSON: ")) << bad.error().message();
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidStoredLayer));
  // Empty text is not a JSON value, so it fails instead of being passed over.
  auto empty = compactAll(raws({""}), "entries");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("entries[0] is not valid JSON: "));
}

// Accepted rows are checked in both directions, refused ones only for giving no address.
TEST(StoredFileNames, ParseIsTheInverseOfTheFileName) {
  struct Row {
    std::string folder, file;
    std::optional<Address> want;
  };
  // The refused names include a capital letter in platform or folder, a folder starting with a
  // digit, and a name shaped like the temporary file of writeFileAtomic, so a leftover one is not
  // taken for a layer.
  const std::vector<Row> rows = {
      {"hosts", "everywhere.json", Address{"hosts", Scope::everywhere, ""}},
      {"hosts", "platform-linux.json", Address{"hosts", Scope::platform, "linux"}},
      {"keymap", "platform-linux.x86-64.json", Address{"keymap", Scope::platform, "linux.x86-64"}},
      {"hosts", "platform-.json", std::nullopt},
      {"hosts", "platform-Linux.json", std::nullopt},
      {"hosts", "platform-.hidden.json", std::nullopt},
      {"hosts", "platform-linux", std::nullopt},
      {"hosts", "notes.txt", std::nullopt},
      {"hosts", "everywhere.waiting.json", std::nullopt},
      {"hosts", ".everywhere.json.tmp-0a1b", std::nullopt},
      {"Hosts", "everywhere.json", std::nullopt},
      {"1hosts", "everywhere.json", std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parseLayerFileName(r.folder, r.file), r.want) << r.folder << "/" << r.file;
    // layerFileName returns the folder as well, so the comparison joins folder and file with a
    // slash.
    if (r.want) { EXPECT_EQ(layerFileName(*r.want), r.folder + "/" + r.file); }
  }
}

TEST(StoredFileFiles, ReadRemoveAndWriteOnDisk) {
  ot::TempDir tmp;
  const std::string dir = tmp.path();
  // Missing file, missing folder: absent, no error.
  auto none = readFileIfExists(dir + "/hosts/everywhere.json");
  // Success and existence are separate answers: the result holds a value, and that value says
  // there is no file.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->exists);
  EXPECT_FALSE(readFileIfExists(dir + "/a/b/c.json")->exists);
  // A folder that is a plain file.
  ot::WriteRaw(dir + "/plain", "x");
  auto notDir = readFileIfExists(dir + "/plain/everywhere.json");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "open " + dir + "/plain/everywhere.json: " + dir + "/plain is not a directory");
  // Further up, the system's own message.
  auto deeper = readFileIfExists(dir + "/plain/x/everywhere.json");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().message(), "open " + dir + "/plain/x/everywhere.json: not a directory");
  // A folder in the file's place is a failure, not an absence.
  std::filesystem::create_directories(dir + "/k/everywhere.json");
  EXPECT_FALSE(readFileIfExists(dir + "/k/everywhere.json"));

  // base::Error is true on failure, so ASSERT_FALSE expects the write to succeed. Neither new nor
  // sub exists yet, so both have to be made on the way.
  ASSERT_FALSE(writeFileAtomic(dir + "/new/sub/f.json", "abc"));
  EXPECT_EQ(ot::ReadAll(dir + "/new/sub/f.json"), "abc");
  // The outer of the two new folders is checked: owner only, 0700. The file itself is expected to
  // be 0600.
  EXPECT_EQ(std::filesystem::status(dir + "/new").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir + "/new/sub/f.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The file being alone in its folder shows that the temporary one is gone after the rename.
  EXPECT_EQ(ot::Names(dir + "/new/sub"), std::vector<std::string>{"f.json"});
  auto read = readFileIfExists(dir + "/new/sub/f.json");
  ASSERT_TRUE(read && read->exists);
  EXPECT_EQ(read->bytes, "abc");

  // The first call removes the file and the second finds nothing; both must report no error.
  EXPECT_FALSE(removeIfExists(dir + "/new/sub/f.json"));
  EXPECT_FALSE(removeIfExists(dir + "/new/sub/f.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/new/sub/f.json"));
  EXPECT_TRUE(removeIfExists(dir + "/k/everywhere.json"));  // a folder is not removed
}

}  // namespace
}  // namespace internal::overlay
