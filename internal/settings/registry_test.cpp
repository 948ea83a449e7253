/*
 * Exercises the registry from declaration to merge, using two sample keys: one that holds named
 * items with named maps, and one that holds a single boolean. Most tests are tables of inputs with
 * the exact error text, so rewording a message breaks them. Paths come from Parse, go through ops
 * to become operations, and reach applyInto or addMember as they would when a setting is changed.
 * An error object tests true when it holds an error, so EXPECT_FALSE around such a call means
 * success.
 */
#include "internal/settings/registry.h"

#include <gtest/gtest.h>

namespace internal::settings {
namespace {

using Words = std::vector<std::string>;

Key trustKey() {
  Key k;
  k.Name = "resume.trust";
  k.Side = Side::server;
  k.Items = true;
  k.NamedMaps = {"flags", "env"};
  // Keeps an earlier flag's arity when a later layer names only the action.
  k.MergeNamedItem = [](std::string_view prev, std::string_view next) -> MergeResult {
    // An empty result has merged false, which leaves the choice to the caller. The merge takes
    // place just for a JSON string meeting an earlier JSON object, told apart by the first
    // character of each text: {"1":"keep","values":1} followed by "drop" gives
    // {"1":"drop","values":1}.
    if (next.front() != '"' || prev.front() != '{') return {};
    auto p = decode(prev);
    Table t = *p->table();
    t["1"] = *decode(next);
    return {encode(Value(t)), true};
  };
  return k;
}

// The counterpart of the key above: no items and a fixed type, so it serves the cases where a path
// goes too deep or a value has the wrong type.
Key defaultsKey() {
  Key k;
  k.Name = "resume.defaults";
  k.Side = Side::server;
  k.Type = Type::boolean;
  return k;
}

// The keys are declared out of alphabetical order on purpose for the check that Keys sorts them.
// The result is dereferenced unchecked, so both keys must stay valid.
Registry testRegistry() { return *NewRegistry({trustKey(), defaultsKey()}); }

TEST(Registry, NewRegistryChecks) {
  const auto key = [](std::string name, Side side = Side::server) {
    Key k;
    k.Name = std::move(name);
    k.Side = side;
    return k;
  };
  struct Case {
    std::vector<Key> keys;
    std::string err;
  };
  // The map name is empty as well, which would be an error of its own, yet the expected message is
  // about the missing items: that rule is checked first.
  Key mapsNoItems = key("x");
  mapsNoItems.NamedMaps = {""};
  Key badMap = key("x");
  badMap.Items = true;
  badMap.NamedMaps = {"a.b"};
  // Two keys overlap when one equals the other or is a whole-part prefix of it, in either order of
  // declaration. "resume.trust" and "resume.trusted" share letters but not parts, so they may
  // stand together.
  const Case cases[] = {
      {{key("resume"), key("resume.trust")}, "settings: keys \"resume\" and \"resume.trust\" overlap"},
      {{key("resume.trust"), key("resume")}, "settings: keys \"resume.trust\" and \"resume\" overlap"},
      {{key("a"), key("a")}, "settings: keys \"a\" and \"a\" overlap"},
      {{key("resume.trust"), key("resume.trusted")}, ""},
      {{key("a..b")}, "settings: key \"a..b\" has an empty part"},
      {{key("")}, "settings: key \"\" has an empty part"},
      {{key(".a")}, "settings: key \".a\" has an empty part"},
      {{key("a", Side{})}, "settings: key \"a\" has no side"},
      {{mapsNoItems}, "settings: key \"x\" has named maps but no items"},
      {{badMap}, "settings: key \"x\": named map \"a.b\" must not be empty or contain a dot"},
  };
  for (const auto& c : cases) {
    auto r = NewRegistry(c.keys);
    EXPECT_EQ(r ? "" : r.error().message(), c.err);
  }
  EXPECT_EQ(String(Side::client), "client");
  // An enum with a fixed underlying type can hold numbers without a name, and the text form must
  // still show them.
  EXPECT_EQ(String(Side{7}), "side(7)");
  EXPECT_EQ(String(Sync::local), "this machine only");
  EXPECT_EQ(String(Sync{1}), "may sync");
  EXPECT_EQ(String(Sync{9}), "sync(9)");
  const Registry r = testRegistry();
  auto keys = r.Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Name, "resume.defaults");
  EXPECT_TRUE(r.Lookup("resume.trust"));
  // Lookup takes a full key name; a leading part of one, such as "resume", finds nothing.
  EXPECT_FALSE(r.Lookup("resume"));
}

TEST(Registry, Parse) {
  const Registry r = testRegistry();
  struct Case {
    std::string text;
    std::string item;
    Words members;
    std::string err;
  };
  // Below a named map the rest of the path is one entry name, dots included: flags.a.b gives the
  // members "flags" and "a.b", and even flags.a..b is accepted. "run" is no named map, so its tail
  // is split at each dot and run..x fails for its empty part.
  const Case cases[] = {
      {"resume.trust", "", {}, ""},
      {"resume.trust.claude", "claude", {}, ""},
      {"resume.trust.claude.flags", "claude", {"flags"}, ""},
      {"resume.trust.claude.flags.a.b", "claude", {"flags", "a.b"}, ""},
      {"resume.trust.claude.flags.a..b", "claude", {"flags", "a..b"}, ""},
      {"resume.trust.claude.run.x", "claude", {"run", "x"}, ""},
      {"resume.trust.", "", {}, "setting \"resume.trust.\" has an empty part"},
      {"resume.trust..x", "", {}, "setting \"resume.trust..x\" has an empty part"},
      {"resume.trust.claude.", "", {}, "setting \"resume.trust.claude.\" has an empty part"},
      {"resume.trust.claude.run..x", "", {}, "setting \"resume.trust.claude.run..x\" has an empty part"},
      {"resume.trust.claude.flags.", "", {}, "setting \"resume.trust.claude.flags.\" has an empty part"},
      {"resume.defaults.x", "", {},
       "unknown setting \"resume.defaults.x\": \"resume.defaults\" holds a single value with no parts"},
      {"resume.trusted", "", {}, "unknown setting \"resume.trusted\""},
      {"", "", {}, "unknown setting \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = r.Parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.err);
      // Callers tell an unknown setting from a malformed path by the sentinel. A part below a
      // single-value key counts as unknown; an empty part does not.
      EXPECT_EQ(base::Is(p.error(), ErrUnknownSetting), c.err.starts_with("unknown"));
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Item, c.item);
    EXPECT_EQ(p->Member, c.members);
    EXPECT_EQ(p->String(), c.text);
    // Path equality compares the Key pointers, so this also shows that both parses refer to the
    // same registry entry.
    EXPECT_EQ(*r.Parse(p->String()), *p);
  }
  // Resolved settings are kept per item, so the members are dropped from the key.
  EXPECT_EQ(r.Parse("resume.trust.claude.flags.a.b")->SettingKey(), "resume.trust.claude");
  // A megabyte of dots ends in an error, not a deep or long walk.
  std::string dots = "resume.trust.x.run" + std::string(1 << 20, '.');
  EXPECT_FALSE(r.Parse(dots));
}

// Runs Parse, decode and ops, but reports the errors of ops alone. The path must parse and the
// value must decode, since both results are dereferenced unchecked.
std::vector<op> opsOf(const Registry& r, std::string_view path, std::string_view value, std::string* err) {
  auto p = r.Parse(path);
  auto o = ops(*p, *decode(value), overlay::Source{"init.lua", 3});
  if (!o) {
    *err = o.error().message();
    return {};
  }
  err->clear();
  return *o;
}

TEST(Registry, Ops) {
  const Registry r = testRegistry();
  std::string err;
  opsOf(r, "resume.trust", "[]", &err);
  EXPECT_EQ(err, "\"resume.trust\" must be a table with one named item per entry, got list");
  // One bad item name refuses the whole table; the valid "ok" beside it yields no operation.
  EXPECT_TRUE(opsOf(r, "resume.trust", R"({"ok": {}, "": {}})", &err).empty());
  EXPECT_EQ(err, "\"resume.trust\": item name \"\" must not be empty or contain a dot");
  EXPECT_TRUE(opsOf(r, "resume.trust", R"({"ok": {}, "a.b": {}})", &err).empty());
  EXPECT_EQ(err, "\"resume.trust\": item name \"a.b\" must not be empty or contain a dot");

  // A table set on the whole key becomes one operation per item, in name order rather than as
  // written. A false item turns into a removal that carries no value.
  auto two = opsOf(r, "resume.trust", R"({"zed": {"x": 1}, "abc": false})", &err);
  ASSERT_EQ(two.size(), 2u) << err;
  EXPECT_EQ(two[0].path.String(), "resume.trust.abc");
  EXPECT_TRUE(two[0].remove);
  EXPECT_FALSE(two[0].value);
  EXPECT_EQ(two[1].path.String(), "resume.trust.zed");
  EXPECT_FALSE(two[1].remove);
  EXPECT_EQ(two[1].source, (overlay::Source{"init.lua", 3}));
  // An empty table is a valid request that asks for nothing, so the list is empty without an
  // error.
  EXPECT_TRUE(opsOf(r, "resume.trust", "{}", &err).empty());
  EXPECT_EQ(err, "");

  struct Case {
    std::string path;
    std::string value;
    bool remove;
    std::string stored;  // encoded, when set
    std::string err;
  };
  // What false means depends on the place. It removes an item or an entry of a named map, but on
  // "flags" itself, on "run" or on a boolean key it is stored as a plain value. Inside a larger
  // value the same holds: flags loses its false "-a" while run keeps "x":false.
  const Case cases[] = {
      {"resume.trust.claude", "false", true, "", ""},
      {"resume.trust.claude.flags.x", "false", true, "", ""},
      {"resume.trust.claude.flags", "false", false, "false", ""},
      {"resume.trust.claude.run", "false", false, "false", ""},
      {"resume.trust.claude", "\"x\"", false, "", "\"resume.trust.claude\" must be a table, or false to remove it, got string"},
      {"resume.trust.claude", R"({"flags": {"-a": false, "-b": true}, "run": {"x": false}})", false,
       R"({"flags":{"-b":true},"run":{"x":false}})", ""},
      {"resume.trust.claude.flags", R"({"-a": false, "-b": "keep"})", false, R"({"-b":"keep"})", ""},
      {"resume.defaults", "\"yes\"", false, "", "\"resume.defaults\" must be a boolean, got string"},
      {"resume.defaults", "null", false, "", "\"resume.defaults\" must be a boolean, got nil"},
      {"resume.defaults", "false", false, "false", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " = " + c.value);
    auto got = opsOf(r, c.path, c.value, &err);
    EXPECT_EQ(err, c.err);
    if (!c.err.empty()) continue;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remove, c.remove);
    if (!c.remove) { EXPECT_EQ(encode(*got[0].value), c.stored); }
  }
  EXPECT_FALSE(r.Check("resume.trust.claude", R"({"command": ["claude"]})"));
  EXPECT_EQ(r.Check("resume.trust.claude", "").message(), "no value");
  EXPECT_TRUE(base::Is(r.Check("nope", "1"), ErrUnknownSetting));
}

// What a person most likely meant by a path no key takes: a near key, or
// the same path under a near key; nothing for a name no key is close to.
TEST(Registry, Suggest) {
  const Registry r = testRegistry();
  // A near key may differ in case, in swapped letters or in a few missing or extra ones, and the
  // tail after it is carried over unchanged. "resume.t" lacks four letters of "resume.trust",
  // which is too far.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"resume.defualts", "resume.defaults"},
      {"resume.default", "resume.defaults"},
      {"RESUME.DEFAULTS", "resume.defaults"},
      {"resume.trusted", "resume.trust"},
      {"resume.trsut.dev", "resume.trust.dev"},
      {"resum.trust.claude.flags.--model", "resume.trust.claude.flags.--model"},
      {"resume.trst", "resume.trust"},
      {"editor.theme", ""},
      {"resume.t.dev", ""},
      {"resume", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Suggest is meant for text that Parse has refused, so each case must first be such a text.
    ASSERT_FALSE(r.Parse(c.text));
    EXPECT_EQ(r.Suggest(c.text), c.want);
    if (!c.want.empty()) EXPECT_TRUE(r.Parse(c.want)) << c.want;
  }
  // A default-made registry has a null key list, and Suggest must cope with it.
  EXPECT_EQ(Registry().Suggest("resume.defualts"), "");
}

TEST(Registry, ApplyIntoAndMembers) {
  const Registry r = testRegistry();
  Key k;
  k.Name = "k";
  k.Side = Side::server;
  k.Items = true;
  k.NamedMaps = {"flags"};
  const Registry kr = *NewRegistry({k});
  const Path deep = *kr.Parse("k.i.a.b.c");
  // The walk towards k.i.a.b.c meets a string at "a". The error names that blocking path, and the
  // string must survive.
  Value item = *decode(R"({"a": "text"})");
  base::Error err = applyInto(item, deep.Member, deep, false, Value(Number{"1"}));
  EXPECT_EQ(err.message(), "\"k.i.a\" is a string, not a table, so \"k.i.a.b.c\" cannot be set");
  EXPECT_EQ(encode(item), R"({"a":"text"})");
  Value empty = Value(Table{});
  // Removing what is absent succeeds and builds no tables on the way, whereas the set below
  // creates the missing "a" and "b".
  EXPECT_FALSE(applyInto(empty, deep.Member, deep, true, std::nullopt));
  EXPECT_EQ(encode(empty), "{}");
  EXPECT_FALSE(applyInto(empty, deep.Member, deep, false, Value(Number{"1"})));
  EXPECT_EQ(encode(empty), R"({"a":{"b":{"c":1}}})");
  // Here the container itself is no table, so the error names the item, one level above the first
  // member.
  Value notTable = Value(true);
  EXPECT_EQ(applyInto(notTable, deep.Member, deep, false, Value()).message(),
            "\"k.i\" is a boolean, not a table, so \"k.i.a.b.c\" cannot be set");

  // A named-map entry meets its earlier value through the key's merge.
  const Path flag = *r.Parse("resume.trust.claude.flags.--model");
  Value claude = *decode(R"({"flags": {"--model": {"1": "keep", "values": 1}}})");
  EXPECT_FALSE(applyInto(claude, flag.Member, flag, false, Value("drop")));
  EXPECT_EQ(encode(claude), R"({"flags":{"--model":{"1":"drop","values":1}}})");
  const Path run = *r.Parse("resume.trust.claude.run");
  // "run" is no named-map entry, so the key's merge is not used and the new value replaces the
  // old.
  EXPECT_EQ(encode(mergeNamedItem(Value("a"), run, false, Value("b"))), "\"b\"");

  const overlay::Source s{"init.lua", 1};
  std::vector<Member> m = {{"k.i.a", s, false}, {"k.i.a.b", s, false}, {"k.i.ab", s, false},
                           {"k.i.flags.x", s, false}, {"k.i.flags.x.y", s, false}};
  // A change to a path drops the earlier records at or below it, then adds its own at the end.
  // k.i.a.b goes with k.i.a, but k.i.ab stays because whole parts are compared.
  auto after = addMember(m, *kr.Parse("k.i.a"), true, overlay::Source{"x", 2});
  Words keys;
  for (const auto& e : after) keys.push_back(e.Key);
  EXPECT_EQ(keys, (Words{"k.i.ab", "k.i.flags.x", "k.i.flags.x.y", "k.i.a"}));
  EXPECT_TRUE(after.back().Removed);
  // Under a named map "x.y" is an entry of its own, not a part of "x", so its record stays while
  // that of "x" moves to the end.
  after = addMember(m, *kr.Parse("k.i.flags.x"), false, s);
  keys.clear();
  for (const auto& e : after) keys.push_back(e.Key);
  EXPECT_EQ(keys, (Words{"k.i.a", "k.i.a.b", "k.i.ab", "k.i.flags.x.y", "k.i.flags.x"}));
}

}  // namespace
}  // namespace internal::settings

namespace internal::settings {
namespace {

TEST(Registry, HostileInput) {
  Key k;
  k.Name = "resume.trust";
  k.Side = Side::server;
  k.Items = true;
  k.NamedMaps = {"flags"};
  const Registry r = *NewRegistry({k});
  // A megabyte-long path, 100,000 dots, empty parts and NUL bytes.
  const std::string longItem = "resume.trust." + std::string(1 << 20, 'a');
  EXPECT_EQ(r.Parse(longItem)->Item.size(), size_t(1) << 20);
  std::string dots = "resume.trust.i";
  for (int i = 0; i < 100000; ++i) dots += ".m";
  auto tooMany = r.Parse(dots);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(tooMany.error().message().ends_with(" has more than 64 parts below its item"))
      << tooMany.error().message();
  // Exactly 64 members are accepted and the next one is refused, which pins the limit as
  // inclusive.
  dots = "resume.trust.i";
  for (size_t i = 0; i < kMaxMembers; ++i) dots += ".m";
  auto many = r.Parse(dots);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Member.size(), kMaxMembers);
  EXPECT_FALSE(r.Parse(dots + ".m"));
  // The length is passed because a plain C string would end at the NUL. The item keeps all three
  // bytes.
  EXPECT_EQ(r.Parse(std::string("resume.trust.i\0x", 16))->Item, std::string("i\0x", 3));
  auto empty = r.Parse("resume.trust.i" + std::string(100000, '.'));
  ASSERT_FALSE(empty);
  EXPECT_LT(empty.error().message().size(), 200u);  // the path is quoted cut short

  // The deepest path: the value it makes still reads back.
  Value item = Value(Table{});
  // Setting at the depth limit nests 64 tables, so encode and decode must both accept at least the
  // depth that Parse allows.
  EXPECT_FALSE(applyInto(item, many->Member, *many, false, Value(true)));
  EXPECT_EQ(*decode(encode(item)), item);
  EXPECT_FALSE(applyInto(item, many->Member, *many, true, std::nullopt));

  // A named map of 100,000 entries, every other one false.
  std::string map = "{";
  for (int i = 0; i < 100000; ++i) {
    map += (i ? ",\"-f" : "\"-f") + std::to_string(i) + "\":" + (i % 2 ? "false" : "true");
  }
  map += "}";
  // The odd-numbered entries are false and fall away, which leaves 50,000 of the 100,000 in a
  // single set operation.
  auto o = ops(*r.Parse("resume.trust.i.flags"), *decode(map), {});
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)[0].value->table()->size(), 50000u);
}

}  // namespace
}  // namespace internal::settings
