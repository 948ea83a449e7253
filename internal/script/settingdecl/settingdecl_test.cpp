/*
 * Runs short Lua snippets against the collecting, refusing and checking libraries and compares
 * what comes back with expected text. A snippet runs either on a bare state with the fake runtime
 * or in a real script context, and most cases expect the same diagnostics from both. Diagnostics
 * and layers are flattened to strings first, so a whole result compares as one vector and a
 * mismatch prints readably. A collector accepts one script, so the tests make a new library for
 * each state, except where the second install is the point, and read its layer after the run has
 * returned.
 */
#include "internal/script/settingdecl/settingdecl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/text/format.h"
#include "internal/script/lualib/fakeruntime.h"
#include "internal/script/luajson/luajson.h"
#include "internal/script/script.h"
#include "internal/settingkeys/settingkeys.h"

namespace internal::script::settingdecl {
namespace {

using Lines = std::vector<std::string>;

// "severity source message", one per diagnostic.
Lines texts(const std::vector<::sdk::apitypes::ConfigDiagnostic>& ds) {
  Lines out;
  // A severity other than warning prints as "error". Source already carries file and line, which
  // gives lines such as "error init.lua:2 jov.set: ...".
  for (const auto& d : ds) out.push_back(std::string(d.Severity == ::sdk::apitypes::DiagnosticSeverityWarning ? "warning" : "error") + " " + d.Source + " " + d.Message);
  return out;
}

Lines entries(const settings::Layer& l) {
  Lines out;
  for (const auto& e : l.Entries) out.push_back(e.Key + "=" + e.Value + "@" + e.Source.String());
  for (const auto& r : l.Removals) out.push_back("-" + r.Key + "@" + r.Source.String());
  return out;
}

// The file run on a plain state with the fake runtime.
struct plainRun {
  Lines diagnostics;
  // Empty when the file installed and ran to its end. Mistakes that a library reports without
  // raising go to diagnostics and leave this empty.
  std::string err;
};
// Takes the library by reference, so that the caller can still ask a collector for its layer after
// the state is gone.
plainRun runPlain(lualib::Library& lib, const std::string& code) {
  lua::StatePtr state = lualib::FakeRuntime::NewState();
  // A collection at every allocation finds a value the library left
  // unreachable while it still used it.
  state->G->SetStress(code.find("string.rep") == std::string::npos && code.find("for i") == std::string::npos);
  // Declared after the state because it holds a bare pointer to it: locals are destroyed in
  // reverse order, so the runtime goes first.
  lualib::FakeRuntime rt(state.get());
  // The "install: " prefix tells a library that failed to install from a script that raised an
  // error.
  if (base::Error err = lib.Install(rt)) return {{}, "install: " + err.message()};
  std::string err = rt.Run("init.lua", code);
  return {texts(rt.reports), err};
}

// The file run by the script host.
plainRun runHosted(std::shared_ptr<lualib::Library> lib, const std::string& code) {
  // The hostile cases take their time under the sanitizers of a loaded
  // machine; the limit of a load is not what they test.
  auto s = NewContext(base::Background(), WithLoadTimeout(std::chrono::minutes(2)), WithLibrary(std::move(lib)),
                      WithSource("init.lua", code));
  // A context that cannot be created ends up in err with no diagnostics, so a caller that expects
  // an empty err fails with the message.
  if (!s) return {{}, s.error().message()};
  // The diagnostics are turned into strings before Close, so the result holds nothing that belongs
  // to the context.
  plainRun out{texts((*s)->Keymap().Diagnostics), ""};
  (void)(*s)->Close();
  return out;
}

// 1 << 20 is 1048576, the count that the mebibyte cases pass to string.rep, so the expected key or
// excerpt is built from the same text as the script's.
const std::string kMiB(1 << 20, 'a');

// One script with what the collecting form must report and record. The other two forms are checked
// against the same script, with expectations derived from these fields.
struct setCase {
  const char* name;
  std::string code;
  Lines diagnostics;
  Lines entries;
  // False when a call is wrong only because of an earlier one. The checking form records nothing
  // between calls, so it has to stay silent in such a case.
  bool alone = true;  // every diagnostic comes from one call taken by itself
};

// The expected layer for a single call that sets resume.trust to a table of 10000 items: one entry
// per item, each with the line of that call, rather than one entry for the whole table.
Lines manyItems() {
  Lines out;
  for (int i = 1; i <= 10000; ++i) out.push_back("resume.trust.k" + std::to_string(i) + "={\"command\":[\"x\"]}@init.lua:1");
  // Compares the keys alone, without the value. '=' sorts after the digits, so whole lines would
  // put "k10=" before "k1=", while as keys "k1" comes before "k10".
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
  });
  return out;
}

// Line numbers in the expected text follow from the newlines in the code: "\n jov.set(1, true)" is
// reported at init.lua:2. The two nesting cases meet different limits. A loop of 10000 inside one
// more table is 10002 tables deep and fails while the value is encoded, where 10000 is the limit;
// a loop of 150 makes 152, which encodes but exceeds the depth of 100 allowed for a setting. The
// mistake cases expect a diagnostic and no entry for the bad call, while valid calls beside it are
// still recorded.
std::vector<setCase> setCases() {
  return {
      {"a value", "jov.set('resume.defaults', false)", {}, {"resume.defaults=false@init.lua:1"}},
      {"a number is no name",
       "\n jov.set(1, true)",
       {"error init.lua:2 jov.set: expected the setting's name as a string, got number"},
       {}},
      {"no arguments", "jov.set()", {"error init.lua:1 jov.set: expected the setting's name as a string, got nil"}, {}},
      {"no value",
       "jov.set('resume.defaults')",
       {"error init.lua:1 jov.set(\"resume.defaults\"): expected a value, got nil. Set an item to false to remove it"},
       {}},
      {"an explicit nil",
       "jov.set('resume.trust.x', nil)",
       {"error init.lua:1 jov.set(\"resume.trust.x\"): expected a value, got nil. Set an item to false to remove it"},
       {}},
      {"a function",
       "jov.set('resume.defaults', function() end)",
       {"error init.lua:1 jov.set(\"resume.defaults\"): a value may only hold tables, strings, finite numbers and "
        "booleans (cannot encode Lua function as JSON)"},
       {}},
      {"a table that holds itself",
       "local t = {}\nt.t = t\njov.set('resume.trust.x', t)",
       {"error init.lua:3 jov.set(\"resume.trust.x\"): a value may only hold tables, strings, finite numbers and "
        "booleans (cannot encode a table that contains itself)"},
       {}},
      {"not a number",
       "jov.set('resume.trust.x', {n = 0/0})",
       {"error init.lua:1 jov.set(\"resume.trust.x\"): a value may only hold tables, strings, finite numbers and "
        "booleans (cannot encode infinity or NaN as JSON)"},
       {}},
      {"an unknown setting",
       "jov.set('editor.theme', true)",
       {"warning init.lua:1 jov.set: this version of Jov does not know the setting \"editor.theme\", so this line "
        "has no effect"},
       {}},
      {"a misspelled setting",
       "jov.set('resume.defualts', true)",
       {"warning init.lua:1 jov.set: this version of Jov does not know the setting \"resume.defualts\" (did you "
        "mean \"resume.defaults\"?), so this line has no effect"},
       {}},
      {"a setting in capitals",
       "jov.set('Resume.Defaults', true)",
       {"warning init.lua:1 jov.set: this version of Jov does not know the setting \"Resume.Defaults\" (did you "
        "mean \"resume.defaults\"?), so this line has no effect"},
       {}},
      {"a rule under a misspelled key",
       "jov.set('resume.trsut.dev.flags.--port', 'keep')",
       {"warning init.lua:1 jov.set: this version of Jov does not know the setting "
        "\"resume.trsut.dev.flags.--port\" (did you mean \"resume.trust.dev.flags.--port\"?), so this line has no "
        "effect"},
       {}},
      {"the wrong type",
       "jov.set('resume.defaults', 'yes')",
       {"error init.lua:1 jov.set: \"resume.defaults\" must be a boolean, got string"},
       {}},
      {"an item that is not a table",
       "jov.set('resume.trust.x', 'keep')",
       {"error init.lua:1 jov.set: \"resume.trust.x\" must be a table, or false to remove it, got string"},
       {}},
      {"a member below a string set before",
       "jov.set('resume.trust.x', {run = 'a'})\njov.set('resume.trust.x.run.y', 1)",
       {"error init.lua:2 jov.set: \"resume.trust.x.run\" is a string, not a table, so \"resume.trust.x.run.y\" "
        "cannot be set"},
       {"resume.trust.x={\"run\":\"a\"}@init.lua:1"},
       false},
      {"a number keeps its text",
       "jov.set('resume.trust.x', {n = 1.5, big = 1e300, list = {1, 2}})",
       {},
       {"resume.trust.x={\"big\":1e+300,\"list\":[1,2],\"n\":1.5}@init.lua:1"}},
      {"a removal and a flag",
       "jov.set('resume.trust.claude', false)\njov.set('resume.trust.codex.flags.--model', 'drop')",
       {},
       {"resume.trust.codex.flags.--model=\"drop\"@init.lua:2", "-resume.trust.claude@init.lua:1"}},
      {"the script goes on after each mistake",
       "jov.set(true)\njov.set('resume.defaults')\njov.set('resume.defaults', true)",
       {"error init.lua:1 jov.set: expected the setting's name as a string, got boolean",
        "error init.lua:2 jov.set(\"resume.defaults\"): expected a value, got nil. Set an item to false to remove it"},
       {"resume.defaults=true@init.lua:3"}},
      {"a path of a mebibyte",
       "jov.set('resume.trust.' .. string.rep('a', 1048576), {})",
       {},
       {"resume.trust." + kMiB + "={}@init.lua:1"}},
      {"an unknown path of a mebibyte",
       "jov.set(string.rep('a', 1048576), true)",
       {"warning init.lua:1 jov.set: this version of Jov does not know the setting " + base::QuoteExcerpt(kMiB) +
        ", so this line has no effect"},
       {}},
      {"a path of a hundred thousand dots",
       "jov.set('resume.trust.x' .. string.rep('.', 100000), 1)",
       {"error init.lua:1 jov.set: setting " + base::QuoteExcerpt("resume.trust.x" + std::string(100000, '.')) +
        " has an empty part"},
       {}},
      {"a value nested past the limit",
       "local t = {} for i = 1, 10000 do t = {t} end jov.set('resume.trust.x', {t})",
       {"error init.lua:1 jov.set(\"resume.trust.x\"): a value may only hold tables, strings, finite numbers and "
        "booleans (cannot encode tables nested more than 10000 deep)"},
       {}},
      {"a value deeper than a setting may be",
       "local t = {} for i = 1, 150 do t = {t} end jov.set('resume.trust.x', {t})",
       {"error init.lua:1 jov.set: exceeded max depth of 100"},
       {}},
      {"ten thousand items",
       "local t = {} for i = 1, 10000 do t['k' .. i] = {command = {'x'}} end jov.set('resume.trust', t)",
       {},
       manyItems()},
      {"a string of 16 MiB",
       "jov.set('resume.trust.x', {run = string.rep('x', 16777216)})",
       {},
       {"resume.trust.x={\"run\":\"" + std::string(16777216, 'x') + "\"}@init.lua:1"}},
  };
}

// Runs each script four times: collecting on a plain state, collecting in the script host,
// checking, and refusing. A new case is therefore held to all four, and its code must suit the
// call count at the end.
TEST(SettingDecl, SetTable) {
  for (const auto& c : setCases()) {
    SCOPED_TRACE(c.name);
    auto builder = std::make_shared<settings::Builder>(settingkeys::Registry());
    auto collector = Collect(builder);
    plainRun plain = runPlain(*collector, c.code);
    // A bad call is reported, not raised. An error here would mean that the rest of the script was
    // skipped.
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.diagnostics, c.diagnostics);
    EXPECT_EQ(entries(collector->Layer()), c.entries);

    // The script host gives the same.
    auto hostedBuilder = std::make_shared<settings::Builder>(settingkeys::Registry());
    // A second collector is needed because the first is already installed, and a second builder
    // keeps the entries of the plain run out of this layer.
    auto hostedCollector = Collect(hostedBuilder);
    plainRun hosted = runHosted(hostedCollector, c.code);
    EXPECT_EQ(hosted.err, "");
    EXPECT_EQ(hosted.diagnostics, c.diagnostics);
    EXPECT_EQ(entries(hostedCollector->Layer()), c.entries);

    // The checking form says what the collector says of each call alone,
    // and records nothing.
    auto checking = Library(&settingkeys::Registry());
    // The library keeps a pointer to the registry, not a copy, so what is passed has to live as
    // long as the script does.
    plainRun checked = runPlain(*checking, c.code);
    EXPECT_EQ(checked.err, "");
    if (c.alone) { EXPECT_EQ(checked.diagnostics, c.diagnostics); }
    // The streamed diagnostics[0] is evaluated only when the expectation fails, and then the
    // vector has at least one element.
    if (!c.alone) { EXPECT_TRUE(checked.diagnostics.empty()) << checked.diagnostics[0]; }

    // The refusing form warns its text for every call, whatever it holds.
    auto refusing = Refuse(std::string(kClientRefusal));
    plainRun refused = runHosted(refusing, c.code);
    EXPECT_EQ(refused.err, "");
    // Only the line number between prefix and text is left open here; the number of warnings is
    // checked separately below.
    for (const auto& d : refused.diagnostics) {
      EXPECT_TRUE(d.starts_with("warning init.lua:") && d.ends_with(std::string(" ") + std::string(kClientRefusal)))
          << d;
    }
    size_t calls = 0;
    // Counts the calls in the source text, not at run time. A case that called jov.set in a loop,
    // or held "jov.set(" inside a string, would break the comparison. Three calls, two of them
    // wrong, must give three warnings.
    for (size_t at = c.code.find("jov.set("); at != std::string::npos; at = c.code.find("jov.set(", at + 1)) ++calls;
    EXPECT_EQ(refused.diagnostics.size(), calls) << "one warning per jov.set call";
    // This form has no builder, so its layer stays empty even for calls that are valid.
    EXPECT_TRUE(entries(refusing->Layer()).empty());
  }
}

// Snippets evaluated as `result = <expression>`, compared through FromLua.
TEST(SettingDecl, MatchTable) {
  // 250 arguments, a nil among them.
  const std::string many =
      "(function() local t = {} for i = 1, 250 do t[i] = i end t[3] = nil return jov.match.name(unpack(t, 1, 250)) end)()";
  // The nil at position 3 is left out and the rest close up, so the list reads 1, 2, 4 and so on
  // to 250, which is 249 values. The explicit bound given to unpack passes all 250 arguments
  // despite the hole.
  std::string manyJSON = "{\"args\":[1,2";
  for (int i = 4; i <= 250; ++i) manyJSON += "," + std::to_string(i);
  manyJSON += "],\"match\":\"name\"}";
  // The expression's value is compared as JSON, so the form of the returned table counts, not just
  // its kind.
  struct matchCase {
    std::string expression;
    std::string json;  // empty: nil
    Lines diagnostics;
  };
  // The kinds uuid, id and name merge a lone options table into the result, so {prefix = 'T-'}
  // becomes a "prefix" member. A table with its own "match", or a second argument, makes
  // everything go under "args". Other kinds such as foo put even a lone table under "args", and
  // without arguments give an empty "args", which encodes as {}. A key that is not a string yields
  // nil, while the empty string still names a kind. under takes a directory and, on a wrong
  // argument, reports the mistake and returns a table without "dir".
  const matchCase cases[] = {
      {"jov.match.uuid()", R"({"match":"uuid"})", {}},
      {"jov.match.any", R"({"match":"any"})", {}},
      {"jov.match.uuid(nil, 'x')", R"({"args":["x"],"match":"uuid"})", {}},
      {"jov.match.uuid({prefix = 'T-'})", R"({"match":"uuid","prefix":"T-"})", {}},
      {"jov.match.uuid(jov.match.id)", R"({"args":[{"match":"id"}],"match":"uuid"})", {}},
      {"jov.match.name('a', 'b')", R"({"args":["a","b"],"match":"name"})", {}},
      {"jov.match.id({prefix = 'a'}, 'b')", R"({"args":[{"prefix":"a"},"b"],"match":"id"})", {}},
      {"jov.match.foo('x')", R"({"args":["x"],"match":"foo"})", {}},
      {"jov.match.foo()", R"({"args":{},"match":"foo"})", {}},
      {"jov.match.foo({a = 1})", R"({"args":[{"a":1}],"match":"foo"})", {}},
      {"jov.match.under('/src')", R"({"dir":"/src","match":"under"})", {}},
      {"jov.match.under(42)",
       R"({"match":"under"})",
       {"error init.lua:1 jov.match.under: expected a directory as a string, got number"}},
      {"jov.match.under()",
       R"({"match":"under"})",
       {"error init.lua:1 jov.match.under: expected a directory as a string, got nil"}},
      {"jov.match[1]", "", {}},
      {"jov.match[nil]", "", {}},
      {"jov.match[0/0]", "", {}},
      {"jov.match[true]", "", {}},
      {"jov.match[jov.match]", "", {}},
      {"jov.match[function() end]", "", {}},
      {"jov.match['']", R"({"match":""})", {}},
      {"jov.match['a.b']()", R"({"args":{},"match":"a.b"})", {}},
      {many, manyJSON, {}},
      // The kind comes from the called table's own "match".
      {"getmetatable(jov.match.uuid).__call({match = 7}, 'x')", R"({"args":["x"],"match":"7"})", {}},
      {"getmetatable(jov.match.uuid).__call({})", R"({"match":""})", {}},
      {"select(2, pcall(getmetatable(jov.match.uuid).__call, 5))",
       R"x("init.lua:1: bad argument #1 to (anonymous) (table expected, got number)")x",
       {}},
      // Options are read raw: a lying metatable is never asked.
      {"jov.match.uuid(setmetatable({}, {__index = function() error('asked') end, "
       "__pairs = function() error('asked') end}))",
       R"({"match":"uuid"})",
       {}},
      {"jov.match.uuid(setmetatable({p = 1}, {__index = {match = 'id'}}))", R"({"match":"uuid","p":1})", {}},
      // Nothing is stored in jov.match itself.
      {"(function() local _ = jov.match.uuid, jov.match.under, jov.match.zz return next(jov.match) end)()", "", {}},
      {"jov.match.uuid ~= jov.match.uuid and jov.match.under == jov.match.under", "true", {}},
      {"getmetatable(jov.match.uuid) == getmetatable(jov.match.name) and "
       "getmetatable(jov.match.uuid) ~= getmetatable(jov.match.foo) and "
       "getmetatable(jov.match.foo) == getmetatable(jov.match.bar) and getmetatable(jov.match.under('x')) == nil",
       "true",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    lua::StatePtr state = lualib::FakeRuntime::NewState();
    // Collects at every allocation, so a table under construction that nothing refers to would be
    // lost and the case would fail.
    state->G->SetStress(true);
    lualib::FakeRuntime rt(state.get());
    auto lib = Refuse("refused");
    ASSERT_FALSE(lib->Install(rt));
    // Assigning to a global keeps the value reachable after the run, until it is read back below.
    EXPECT_EQ(rt.Run("init.lua", "result = " + c.expression), "");
    auto json = luajson::FromLua(state->GetGlobal("result"));
    ASSERT_TRUE(json) << json.error().message();
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(texts(rt.reports), c.diagnostics);
    // The hosted run returns diagnostics only, so the JSON is compared just for the plain state.
    EXPECT_EQ(runHosted(Refuse("refused"), "result = " + c.expression).diagnostics, c.diagnostics);
  }
}

// After the file has loaded every form raises, with the caller's position.
TEST(SettingDecl, AfterLoading) {
  // All three forms must give the same errors here, which is why one loop with one set of texts
  // covers them.
  const std::shared_ptr<lualib::Library> libs[] = {
      Collect(std::make_shared<settings::Builder>(settingkeys::Registry())), Refuse(std::string(kClientRefusal)),
      Library(&settingkeys::Registry())};
  for (const auto& lib : libs) {
    lua::StatePtr state = lualib::FakeRuntime::NewState();
    lualib::FakeRuntime rt(state.get());
    ASSERT_FALSE(lib->Install(rt));
    // Cleared only after Install, as the functions have to be set up during the load and then
    // called after it.
    rt.loading = false;
    EXPECT_EQ(rt.Run("late.lua", "\njov.set('resume.defaults', true)"),
              "late.lua:2: jov.set: settings can only be set while the file loads");
    // The check for loading comes before the check of the name: without arguments the message is
    // still about loading, not about a missing string.
    EXPECT_EQ(rt.Run("late.lua", "jov.set()"), "late.lua:1: jov.set: settings can only be set while the file loads");
    // The same mistake that is reported during the load is raised now, so the handler that made it
    // stops there.
    EXPECT_EQ(rt.Run("late.lua", "jov.match.under(1)"),
              "late.lua:1: jov.match.under: expected a directory as a string, got number");
    // Matchers are not tied to the load: a correct call still returns its table afterwards.
    EXPECT_EQ(rt.Run("late.lua", "assert(jov.match.under('/x').dir == '/x')"), "");
    EXPECT_TRUE(rt.reports.empty());
  }

  // Through the script host: a handler runs after the load.
  auto collector = Collect(std::make_shared<settings::Builder>(settingkeys::Registry()));
  auto s = NewContext(base::Background(), WithLibrary(collector),
                      WithSource("init.lua",
                                 "jov.on('session_created', function()\n"
                                 "  jov.set('resume.defaults', true)\n"
                                 "end)\n"
                                 "jov.on('session_destroyed', function() jov.match.under({}) end)"));
  ASSERT_TRUE(s) << s.error().message();
  // Dispatches an event and waits for its handlers to finish. An empty string means that no error
  // arrived, so comparing with the full message also proves that the handler ran.
  auto errorOf = [&](const char* type) {
    DispatchResult r = (*s)->Dispatch(base::Background(), {.Source = "server", .Type = type});
    auto done = r.Done.Recv(base::Background());
    return done && *done ? done->message() : std::string();
  };
  EXPECT_EQ(errorOf("session_created"), "init.lua:2: jov.set: settings can only be set while the file loads");
  EXPECT_EQ(errorOf("session_destroyed"),
            "init.lua:4: jov.match.under: expected a directory as a string, got table");
  // The collector has a builder, yet the late call must leave no trace in it.
  EXPECT_TRUE(collector->Layer().Entries.empty());
  (void)(*s)->Close();
}

TEST(SettingDecl, OneScriptPerCollector) {
  auto collector = Collect(std::make_shared<settings::Builder>(settingkeys::Registry()));
  lua::StatePtr one = lualib::FakeRuntime::NewState(), two = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime a(one.get()), b(two.get());
  EXPECT_FALSE(collector->Install(a));
  // The state is a different one, and still the install fails: the limit belongs to the collector,
  // not to the state.
  base::Error again = collector->Install(b);
  EXPECT_TRUE(base::Is(again, ErrAlreadyInstalled));
  EXPECT_EQ(again.message(), "settingdecl: Collector already installed in another script");

  // A jov table that has the members already keeps them.
  lua::StatePtr three = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime c(three.get());
  ASSERT_EQ(c.Run("x.lua", "jov.set = 1"), "");
  EXPECT_FALSE(Refuse("r")->Install(c));
  // Install itself reports success. The fake runtime keeps the clash in setErr, so a test that
  // looked only at the returned error would miss it.
  EXPECT_EQ(c.setErr.message(), "jov.set is already set, so a library cannot set it");

  // The debug library cannot reach the functions' state: they go on.
  lua::StatePtr five = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime e(five.get());
  ASSERT_FALSE(Refuse("r")->Install(e));
  EXPECT_EQ(e.Run("d.lua",
                  "debug.setupvalue(jov.set, 1, 5) debug.setupvalue(getmetatable(jov.match).__index, 2, 1)\n"
                  "local u = jov.match.under debug.setupvalue(u, 1, {})\n"
                  "jov.set('x', 1) assert(jov.match.x.match == 'x' and u('y').dir == 'y')"),
            "");
  // The warning with the right line shows that jov.set still has its message after its upvalue was
  // overwritten. The asserts in the script show the same for jov.match and under.
  EXPECT_EQ(texts(e.reports), Lines{"warning d.lua:3 r"});

  // Without a registry the checking library is an error, not an abort.
  lua::StatePtr four = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime d(four.get());
  EXPECT_EQ(Library(nullptr)->Install(d).message(), "settingdecl: the checking library was made without a registry");
}

// jov.set's settings over the built-in default layer give what was written.
TEST(SettingDecl, SettingsResolveOverTheDefaults) {
  auto builder = std::make_shared<settings::Builder>(settingkeys::Registry());
  auto collector = Collect(builder);
  auto s = NewContext(base::Background(), WithLibrary(collector),
                      WithSource("init.lua",
                                 "jov.set('resume.trust.demo', {\n"
                                 "  command = {'demo', jov.match.name('x', 'y')},\n"
                                 "  flags = {['--fast'] = 'keep'},\n"
                                 "})\n"
                                 "jov.set('resume.trust.demo.flags.--slow', 'drop')\n"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->Keymap().Diagnostics.empty());
  (void)(*s)->Close();
  // Layer returns a value, so the name given on the next line changes this copy alone. That name
  // is what the resolved setting later shows as its layer.
  settings::Layer file = collector->Layer();
  file.Name = "init.lua";
  // The defaults come first and the file second, so the file's settings lie on top.
  auto r = settingkeys::Registry().Resolve(std::vector<settings::Layer>{**settingkeys::Defaults(), file});
  EXPECT_TRUE(r.Diagnostics.empty());
  auto demo = r.Resolved.Get("resume.trust.demo");
  ASSERT_TRUE(demo);
  // The flag set by the second call is merged into the table of the first, and the matcher is
  // stored as its plain table.
  EXPECT_EQ(demo->Value,
            R"({"command":["demo",{"args":["x","y"],"match":"name"}],"flags":{"--fast":"keep","--slow":"drop"}})");
  EXPECT_EQ(demo->Layer, "init.lua");
  // The setting keeps the line of the call that created it, though a later call added to it.
  EXPECT_EQ(demo->Source.String(), "init.lua:1");
  ASSERT_EQ(demo->Members.size(), 1u);
  EXPECT_EQ(demo->Members[0].Key, "resume.trust.demo.flags.--slow");
  EXPECT_EQ(demo->Members[0].Source.String(), "init.lua:5");
  // A setting that the file does not mention still comes through from the defaults.
  EXPECT_TRUE(r.Resolved.Get("resume.trust.claude"));
}

}  // namespace
}  // namespace internal::script::settingdecl
