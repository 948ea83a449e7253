/*
 * Checks key bindings, sequences, modes and actions from Lua source to the key-map layer and on to
 * dispatched events. Scripts are loaded from inline Lua whose own asserts test the listings, and
 * C++ then compares the layer, the interests and the answers of Dispatch. Line numbers in the
 * expected texts are lines of the inline chunk, so adding or moving a line of Lua shifts them.
 * Handlers that run after loading report back by raising an error, which keyAnswers returns as
 * text. State owned by the script's task is read through onHost, which queues a request and waits
 * for it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/sync/chan.h"
#include "internal/script/host.h"
#include "internal/script/script.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_set.h"

namespace internal::script {
namespace {

using namespace std::chrono_literals;
namespace in = ::sdk::block::input;

// A script that fails to load is reported with its message and comes back as null, so tests assert
// the pointer first. The chunk name becomes the prefix of the positions in diagnostics, such as
// init.lua:3.
std::shared_ptr<Script> loadKeys(const std::string& body, std::string name = "init.lua") {
  auto s = NewContext(base::Background(), WithSource(std::move(name), body));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Bad text is a test failure but yields an empty binding, so the calling test goes on and may fail
// again at its comparison.
in::KeyBinding kb(std::string_view text) {
  auto b = in::ParseKeyBinding(text);
  EXPECT_TRUE(b) << text;
  return b ? *b : in::KeyBinding{};
}

in::KeySequence ks(std::string_view text) {
  auto s = in::ParseKeySequence(text);
  EXPECT_TRUE(s) << text;
  return s ? *s : in::KeySequence{};
}

// The event carries the key in InputKey and says so in HasInputKey; passing Release or Repeat as
// the action gives the other forms of the same key.
Event keyPress(std::string_view text, in::KeyAction action = in::KeyAction::Press) {
  return Event{.Source = "input", .Type = "key", .InputKey = kb(text).Event(action), .HasInputKey = true};
}

// Waits for both answers of a dispatch under one deadline of 30 seconds and returns whether the
// event was handled and the error text, which is empty when no handler failed. A missing answer
// fails the test and gives a text that no expectation matches.
std::pair<bool, std::string> keyAnswers(DispatchResult r) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto handled = r.Handled.Recv(ctx);
  auto done = r.Done.Recv(ctx);
  cancel();
  EXPECT_TRUE(handled && done) << "no answer";
  if (!handled || !done) return {false, "<no answer>"};
  return {*handled, *done ? done->message() : ""};
}

// What a script reports of one operation run after loading: the handler of
// "x" raises what it found.
std::string afterLoading(Script& s) {
  // An empty result means the handler raised nothing.
  return keyAnswers(s.Dispatch(base::Background(), {.Source = "server", .Type = "x"})).second;
}

std::vector<std::string> diagnosticTexts(const keymap::Layer& l) {
  std::vector<std::string> out;
  for (const auto& d : l.Diagnostics) {
    // One line per diagnostic: severity, position, message and, where there is one, the mode in
    // square brackets. A severity other than error is written as warning.
    out.push_back(std::string(d.Severity == ::sdk::apitypes::DiagnosticSeverityError ? "error" : "warning") + " " + d.Source + " " + d.Message + (d.Mode.empty() ? "" : " [" + d.Mode + "]"));
  }
  return out;
}

// Runs fn on the script's task with its host, as a request of the queue.
class hostProbe final : public request {
 public:
  // fn runs on the script's task, so it may touch the host's registries, which the test's own
  // thread must not do directly.
  explicit hostProbe(std::function<void(luaHost&)> fn) : fn_(std::move(fn)) {}
  // A cancelled request answers false, so onHost fails its assertion and does not wait forever.
  void cancel(const base::Error&) override { (void)done.TrySend(false); }
  void run(luaHost& h) override {
    fn_(h);
    (void)done.TrySend(true);
  }
  // Room for one value lets the script's task answer without waiting for the receiver, and TrySend
  // drops a second answer.
  base::Chan<bool> done{1};

 private:
  std::function<void(luaHost&)> fn_;
};

// Blocks until fn has run, so fn can capture the test's locals by reference. The ASSERT macros
// return just from this function; a failure here does not stop the calling test.
void onHost(Script& s, std::function<void(luaHost&)> fn) {
  auto probe = std::make_shared<hostProbe>(std::move(fn));
  ASSERT_FALSE(scriptTestAccess::core(s).enqueue(base::Background(), probe));
  auto ok = probe->done.Recv(base::Background());
  ASSERT_TRUE(ok && *ok);
}

// ---------------------------------------------------------------- the layer

// Every kind of call a loading script makes, and the layer it gives.
TEST(KeymapLayerTest, AFixtureScriptGivesTheLayerWrittenByHand) {
  auto s = loadKeys(R"(jov.mode("resize", { exclusive = true })
jov.bind("ctrl+a", "pane.zoom")
jov.bind("resize/h", "pane.resize", { dir = "left" })
jov.bind("resize/l", "pane.resize", { dir = "right" })
jov.bind("ctrl+x", function() end)
jov.bind("ctrl+x", function() end)
jov.bind("ctrl+x>y", function() end)
jov.bind("ctrl+a", "pane.zoom")
jov.unbind("ctrl+b")
jov.unbind("ctrl+c", "pane.close")
jov.bind("resize/x", function() end)
jov.bind("ctrl+nosuchkey", "pane.zoom")
jov.bind(true, "pane.zoom")
jov.mode("resize")
jov.mode("Bad")
jov.mode("copy", { b = true, a = 1 })
jov.bind("copy/y", "copy.yank")
jov.bind("move/j", "pane.down")
assert(jov.unbind({ mode = "move" }) == 1)
jov.bind("ctrl+x", function() end)
jov.bind("ctrl+s", "save", 5)
jov.on("bell", function() end)
assert(jov.unbind("ctrl+a") == 2)
jov.bind("ctrl+a", "pane.split", { dir = "right" })
jov.bind("f5", "reload")
local b = jov.bindings({ key = "f5" })
assert(jov.unbind(b[1]) == 1)
assert(jov.unbind(b[1]) == 0)
jov.bind("ctrl+z", "undo")
jov.mode("copy", { exclusive = false }))");
  ASSERT_TRUE(s);
  const keymap::Layer& l = s->Keymap();
  auto at = [](int line) { return overlay::Source{"init.lua", line}; };
  // The parser's own message is fetched, so this test does not depend on its wording.
  std::string badKey = in::ParseKeySequence("ctrl+nosuchkey").error().message();
  EXPECT_EQ(diagnosticTexts(l), (std::vector<std::string>{
                                    "error init.lua:11 jov.bind: \"resize/x\" binds a function, but a binding in a mode "
                                    "can only bind an action by name, so define one with jov.action and bind that "
                                    "[resize]",
                                    "error init.lua:12 " + badKey,
                                    "error init.lua:13 jov.bind: expected a string, got boolean",
                                    "warning init.lua:14 mode \"resize\" is already declared at init.lua:1, so this "
                                    "declaration replaces its options [resize]",
                                    "error init.lua:15 jov.mode: mode name \"Bad\" may contain only lowercase letters, "
                                    "digits, underscores and hyphens",
                                    "warning init.lua:16 jov.mode: option \"a\" is not supported by this version of "
                                    "Jov and was ignored",
                                    "warning init.lua:16 jov.mode: option \"b\" is not supported by this version of "
                                    "Jov and was ignored",
                                    "error init.lua:21 jov.bind: expected a table, got number",
                                    "error init.lua:28 jov.unbind: this binding from jov.bindings was already removed",
                                    "warning init.lua:30 mode \"copy\" is already declared at init.lua:16, so this "
                                    "declaration replaces its options [copy]",
                                }));
  std::vector<keymap::Binding> entries = {
      {.Key = kb("h"), .Action = "pane.resize", .Args = {R"({"dir":"left"})"}, .Source = at(3), .Mode = "resize"},
      {.Key = kb("l"), .Action = "pane.resize", .Args = {R"({"dir":"right"})"}, .Source = at(4), .Mode = "resize"},
      {.Key = kb("ctrl+x"), .Rest = ks("y"), .Script = true, .Source = at(7)},
      {.Key = kb("y"), .Action = "copy.yank", .Source = at(17), .Mode = "copy"},
      {.Key = kb("ctrl+x"), .Script = true, .Source = at(20)},
      {.Key = kb("ctrl+a"), .Action = "pane.split", .Args = {R"({"dir":"right"})"}, .Source = at(24)},
      {.Key = kb("ctrl+z"), .Action = "undo", .Source = at(29)},
  };
  EXPECT_EQ(l.Entries, entries);
  std::vector<keymap::Removal> removals = {
      {.Key = kb("ctrl+b"), .Source = at(9)},
      {.Key = kb("ctrl+c"), .Action = "pane.close", .Source = at(10)},
      {.Source = at(19), .Mode = "move"},
      {.Key = kb("ctrl+a"), .Source = at(23)},
  };
  EXPECT_EQ(l.Removals, removals);
  std::vector<keymap::Mode> modes = {{.Name = "resize", .Source = at(14)}, {.Name = "copy", .Source = at(30)}};
  EXPECT_EQ(l.Modes, modes);
  EXPECT_TRUE(l.Name.empty());
  // Function bindings are what a client is asked to send; the three on ctrl+x count once, and keys
  // bound to actions are not listed.
  EXPECT_EQ(s->KeyInterests(), std::vector<in::KeyBinding>{kb("ctrl+x")});
  EXPECT_EQ(s->HandlerEvents(), std::vector<std::string>{"bell"});
  // The same value every time.
  EXPECT_EQ(&s->Keymap(), &l);
}

TEST(KeymapLayerTest, AFailedLoadKeepsWhatWasRecordedAndItsErrorAtItsLine) {
  auto s = NewContext(base::Background(), WithSource("init.lua", R"(jov.bind("ctrl+a", "pane.zoom")
jov.bind(1, {})
jov.unbind("ctrl+q")



error("boom")
)"));
  ASSERT_FALSE(s);
  // LoadError carries the layer, so what was recorded before the error is still available. The
  // cast gives null for another kind of error, which is why it is checked before use.
  const auto* le = dynamic_cast<const LoadError*>(s.error().node());
  ASSERT_NE(le, nullptr) << s.error().message();
  // The position is taken off the Lua message and becomes the diagnostic's source, so boom stands
  // alone.
  EXPECT_EQ(diagnosticTexts(le->Layer), (std::vector<std::string>{
                                            "error init.lua:2 jov.bind: expected an action name or function, got table",
                                            "error init.lua:7 boom",
                                        }));
  ASSERT_EQ(le->Layer.Entries.size(), 1u);
  EXPECT_EQ(le->Layer.Entries[0].Action, "pane.zoom");
  ASSERT_EQ(le->Layer.Removals.size(), 1u);
  EXPECT_EQ(le->Layer.Removals[0].Source, (overlay::Source{"init.lua", 3}));
}

// ---------------------------------------------------------------- jov.bind

TEST(BindTest, ArgumentsAreCheckedInOrderWithTheirTexts) {
  struct Case {
    std::string call;
    std::string diagnostic;  // while loading; empty: none
    std::string raised;      // the load fails with it
  };
  // An argument of the wrong type or a bad key is a diagnostic and the load succeeds; a blank
  // action name or arguments that cannot be encoded raise and fail it. With several bad arguments,
  // as in jov.bind({}, {}, {}), the first alone is reported. The key with a NUL byte is built with
  // an explicit length, since a C string would end there.
  std::vector<Case> cases = {
      {"jov.bind(1, 'pane.zoom')", "", ""},
      {"jov.bind(nil, 'pane.zoom')", "jov.bind: expected a string, got nil", ""},
      {"jov.bind('a', 1)", "jov.bind: expected an action name or function, got number", ""},
      {"jov.bind('a')", "jov.bind: expected an action name or function, got nil", ""},
      {"jov.bind({}, {}, {})", "jov.bind: expected a string, got table", ""},
      {"jov.bind('a', 'x', 'y')", "jov.bind: expected a table, got string", ""},
      {"jov.bind('a', '  \\t')", "", "t.lua: t.lua:1: action name is required"},
      {"jov.bind('a', '')", "", "t.lua: t.lua:1: action name is required"},
      {"jov.bind('a', 'x', { f = function() end })", "", "t.lua: t.lua:1: binding arguments: cannot encode Lua function as JSON"},
      {"jov.bind('Up/a', 'x')", "mode name \"Up\" may contain only lowercase letters, digits, underscores and hyphens",
       ""},
      {"jov.bind('resize/', 'x')", "\"resize/\" names mode \"resize\" but no key after the slash", ""},
      {"jov.bind('', 'x')", in::ParseKeySequence("").error().message(), ""},
      {"jov.bind(('x'):rep(100000), 'x')", in::ParseKeySequence(std::string(100000, 'x')).error().message(), ""},
      {"jov.bind('\\255\\0', 'x')", in::ParseKeySequence(std::string("\xff\0", 2)).error().message(), ""},
      {"jov.unbind(true)", "jov.unbind: expected a string, got boolean", ""},
      {"jov.unbind('a', 3)", "jov.unbind: expected an action name or function, got number", ""},
      {"jov.mode(1)", "jov.mode: expected a string, got number", ""},
      {"jov.mode('root')", "jov.mode: mode name \"root\" is reserved for bindings outside every mode", ""},
      {"jov.mode('')", "jov.mode: a mode needs a name", ""},
      {"jov.mode('m', 1)", "jov.mode: expected a table, got number", ""},
      {"jov.mode('m', { [1] = true })", "jov.mode: option names must be strings, got number", ""},
      {"jov.mode('m', { exclusive = 'yes' })", "jov.mode: option \"exclusive\" must be a boolean, got string", ""},
  };
  for (const auto& c : cases) {
    auto s = NewContext(base::Background(), WithSource("t.lua", c.call + "\nnext_line_ran = true"));
    if (!c.raised.empty()) {
      ASSERT_FALSE(s) << c.call;
      // Just the start is compared, so the message may go on after it.
      EXPECT_TRUE(s.error().message().starts_with(c.raised)) << c.call << ": " << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << c.call << ": " << s.error().message();
    const auto& d = (*s)->Keymap().Diagnostics;
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(d.empty()) << c.call << ": " << d[0].Message;
      continue;
    }
    ASSERT_EQ(d.size(), 1u) << c.call;
    EXPECT_EQ(d[0].Message, c.diagnostic) << c.call;
    EXPECT_EQ(d[0].Source, "t.lua:1") << c.call;
    EXPECT_EQ(d[0].Severity, ::sdk::apitypes::DiagnosticSeverityError) << c.call;
  }
  // A number binds the key its text names.
  auto s = loadKeys("jov.bind(1, 'x')");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Keymap().Entries.size(), 1u);
  EXPECT_EQ(s->Keymap().Entries[0].Key, kb("1"));
}

TEST(BindTest, AnActionAndAFunctionOnOneKeyBothReachTheLayer) {
  auto s = loadKeys(R"(assert(select("#", jov.bind("ctrl+a", "pane.zoom")) == 0)
jov.bind("ctrl+a", function() end)
jov.bind("ctrl+x", function() end)
jov.bind("ctrl+x>y", function() end))");
  ASSERT_TRUE(s);
  std::vector<keymap::Binding> want = {
      {.Key = kb("ctrl+a"), .Action = "pane.zoom", .Source = {"init.lua", 1}},
      {.Key = kb("ctrl+a"), .Script = true, .Source = {"init.lua", 2}},
      {.Key = kb("ctrl+x"), .Script = true, .Source = {"init.lua", 3}},
      {.Key = kb("ctrl+x"), .Rest = ks("y"), .Script = true, .Source = {"init.lua", 4}},
  };
  EXPECT_EQ(s->Keymap().Entries, want);
  EXPECT_EQ(s->KeyInterests(), (std::vector<in::KeyBinding>{kb("ctrl+a"), kb("ctrl+x")}));
}

TEST(BindTest, ModesAreNamedOnceByBindingsAndDeclarations) {
  auto s = loadKeys(R"(
    jov.bind("resize/h", "pane.resize", { d = 1 })
    jov.bind("resize/j", "pane.resize")
    jov.mode("copy")
    jov.bind("copy/y", "x")
    local m = jov.modes()
    assert(#m == 2, #m)
    assert(m[1].name == "resize" and m[1].exclusive == false and m[1].source == "init.lua:2")
    assert(m[2].name == "copy" and m[2].source == "init.lua:4")
    assert(jov.unbind({ mode = "resize" }) == 2)
    assert(#jov.modes() == 1)
    jov.mode("resize", { exclusive = true })
    m = jov.modes()
    assert(m[2].name == "resize" and m[2].exclusive == true)
  )");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Keymap().Diagnostics.empty()) << s->Keymap().Diagnostics[0].Message;
  ASSERT_EQ(s->Keymap().Modes.size(), 2u);
  EXPECT_EQ(s->Keymap().Modes[1].Name, "resize");
  EXPECT_TRUE(s->Keymap().Modes[1].Exclusive);
}

TEST(BindTest, UnbindWhileLoadingTakesBackEarlierBindingsAndRecordsRemovals) {
  // Unbinding ctrl+a takes both kinds of target but leaves m/ctrl+a and ctrl+a>b, which differ in
  // mode and in rest. An explicit nil acts like a missing target.
  auto s = loadKeys(R"(
    local f = function() end
    jov.bind("ctrl+a", "one")
    jov.bind("ctrl+a", f)
    jov.bind("m/ctrl+a", "two")
    jov.bind("ctrl+a>b", "three")
    assert(jov.unbind("ctrl+a") == 2)
    jov.bind("ctrl+a", "four")
    jov.bind("ctrl+a", f)
    assert(jov.unbind("ctrl+a", nil) == 2)
    jov.bind("ctrl+a", "five")
    jov.bind("ctrl+a", f)
    assert(jov.unbind("ctrl+a", f) == 1)
    assert(jov.unbind("ctrl+a", "six") == 0)
    assert(jov.unbind("ctrl+a", "five") == 1)
    assert(jov.unbind("m/ctrl+a") == 1)
    assert(jov.unbind("ctrl+a>b", "three") == 1)
  )");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Keymap().Entries.empty());
  std::vector<std::string> got;
  // Key, rest, action and mode, with a bar between them. The name six matches no binding, so its
  // count is 0, and it is recorded all the same.
  for (const auto& r : s->Keymap().Removals) got.push_back(r.Key.String() + "|" + r.Rest.String() + "|" + r.Action + "|" + r.Mode);
  // The function target records no removal.
  EXPECT_EQ(got, (std::vector<std::string>{"ctrl+a|||", "ctrl+a|||", "ctrl+a||six|", "ctrl+a||five|", "ctrl+a|||m",
                                           "ctrl+a|b|three|"}));
}

TEST(BindTest, AfterLoadingOnlyFunctionsAreBoundAndTheLayerStays) {
  // The handlers split the work after loading into single dispatches: x binds, y unbinds, and v, z
  // and w try what is refused.
  auto s = loadKeys(R"(
    jov.bind("ctrl+a", "pane.zoom")
    local g = function() return true end
    jov.on("v", function() jov.bind("ctrl+a", "pane.zoom") end)
    jov.on("x", function()
      assert(jov.unbind("m/ctrl+k") == 0)
      jov.bind("ctrl+k", function() error("older", 0) end)
      jov.bind("ctrl+k", g)
      jov.bind("ctrl+k", g, { ignored = true })
      jov.bind("ctrl+bogus", g)
    end)
    jov.on("y", function() error(tostring(jov.unbind("ctrl+k", g)), 0) end)
    jov.on("z", function() jov.bind("m/k", function() end) end)
    jov.on("w", function() jov.mode("m") end)
  )");
  ASSERT_TRUE(s);
  // A copy taken before the handlers run, to show that bindings made later leave the layer alone.
  keymap::Layer before = s->Keymap();
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "v"})).second,
            "init.lua:4: jov.bind: a binding to an action is read when the file loads and cannot be added while it "
            "runs");
  // No error came back, so the unknown key ctrl+bogus was passed over in silence, the unused third
  // argument was accepted, and unbinding in a mode gave 0.
  EXPECT_EQ(afterLoading(*s), "");
  EXPECT_EQ(s->Keymap(), before);
  EXPECT_TRUE(s->Keymap().Diagnostics.empty());
  // The newest binding is tried first: it takes the key, the older never runs.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+k"))), std::make_pair(true, std::string()));
  // The same function was bound twice, so unbinding it by identity removes both; the older
  // function is then next in line and its error is what Done reports.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "y"})).second, "2");
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+k"))), std::make_pair(false, std::string("older")));
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "z"})).second,
            "init.lua:13: jov.bind: \"m/k\" binds a function, but a binding in a mode can only bind an action by name, "
            "so define one with jov.action and bind that");
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "w"})).second,
            "init.lua:14: jov.mode: a mode is declared when the file loads and cannot be declared while it runs");
  // The interests were fixed when loading finished.
  EXPECT_TRUE(s->KeyInterests().empty());
  // The script declares no interest in ctrl+k, although Dispatch still runs the function when the
  // event is handed to it, as above.
  EXPECT_FALSE(s->Interested(keyPress("ctrl+k")));
}

// ---------------------------------------------------------------- key dispatch

TEST(KeyDispatchTest, FunctionsRunNewestFirstUntilOneReturnsExactlyTrue) {
  // The action bound last to ctrl+a does not take the key; the newer function answers true, so the
  // older one that would raise is not reached.
  auto s = loadKeys(R"(
    jov.bind("ctrl+a", function() error("second must not run", 0) end)
    jov.bind("ctrl+a", function(c, e) if e.keybinding == "ctrl+a" and e.action == "press" then return true end end)
    jov.bind("ctrl+b", function() return false end)
    jov.bind("ctrl+b", function() return 1 end)
    jov.bind("ctrl+b", function() return "yes" end)
    jov.bind("ctrl+c", function() error("c failed", 0) end)
    jov.bind("ctrl+c", function() return nil end)
    jov.bind("ctrl+a", "pane.zoom")
  )");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->KeyInterests(), (std::vector<in::KeyBinding>{kb("ctrl+a"), kb("ctrl+b"), kb("ctrl+c")}));
  EXPECT_TRUE(s->Interested(keyPress("ctrl+a")));
  EXPECT_FALSE(s->Interested(keyPress("ctrl+a", in::KeyAction::Release)));
  EXPECT_FALSE(s->Interested(keyPress("ctrl+d")));
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+a"))), std::make_pair(true, std::string()));
  // A repeat also matches the binding, but the function wants press and returns nil, so the older
  // one runs and the key stays unhandled.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+a", in::KeyAction::Repeat))).first, false);
  // The values yes, 1 and false are tried in turn, and none of them is exactly true.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+b"))), std::make_pair(false, std::string()));
  // The newer function returns nil, so the older one runs next; its error reaches Done and the key
  // counts as unhandled.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+c"))),
            std::make_pair(false, std::string("c failed")));
  // A release reaches no binding and runs no Lua.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+c", in::KeyAction::Release))),
            std::make_pair(false, std::string()));
  // A key event that handlers of "key" hear reaches them before the bindings.
}

TEST(KeyDispatchTest, SequencesAreListedWhileLoadingAndMatchedByTheirPrefixAfterwards) {
  // A sequence is held by its first key and rest while loading, and afterwards is looked up by the
  // text of the keys before the last. f answers true just for a prefix of the single key ctrl+a,
  // so a wrong prefix would show as unhandled.
  auto s = loadKeys(R"(
    local f = function(c, e) if #e.prefix == 1 and e.prefix[1] == "ctrl+a" then return true end end
    jov.bind("ctrl+a>b", f)
    jov.bind("ctrl+a>b>c", f)
    local l = jov.bindings()
    assert(#l == 2 and l[1].key == "ctrl+a>b" and l[1].fn == f and l[1].action == nil and l[1].source == "init.lua:3")
    jov.on("x", function() error(tostring(jov.unbind("ctrl+a>b", f)) .. tostring(jov.unbind("ctrl+a>b", f)), 0) end)
    jov.on("y", function() jov.bind("ctrl+q>r", f) end)
    jov.on("drop", function() assert(jov.unbind("ctrl+q>r") == 1) end)
  )");
  ASSERT_TRUE(s);
  // A function on a sequence makes no single key interesting, not even its first.
  EXPECT_TRUE(s->KeyInterests().empty());
  ASSERT_EQ(s->Keymap().Entries.size(), 2u);
  EXPECT_EQ(s->Keymap().Entries[0].Rest, ks("b"));
  EXPECT_FALSE(s->Interested(keyPress("b")));
  EXPECT_FALSE(s->InterestedInSequence(ks("ctrl+x"), keyPress("b")));
  EXPECT_TRUE(s->InterestedInSequence(ks("ctrl+a"), keyPress("b")));
  EXPECT_TRUE(s->InterestedInSequence(ks("ctrl+a>b"), keyPress("c")));
  // c belongs under the prefix ctrl+a>b, so it is not matched after ctrl+a alone.
  EXPECT_FALSE(s->InterestedInSequence(ks("ctrl+a"), keyPress("c")));
  EXPECT_EQ(keyAnswers(s->DispatchSequence(base::Background(), ks("ctrl+a"), keyPress("b"))),
            std::make_pair(true, std::string()));
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("b"))).first, false);
  // Two counts in one text: the first unbind removes 1 binding and the second finds 0.
  EXPECT_EQ(afterLoading(*s), "10");
  // The registry of ctrl+a lost its last entry and is gone, while ctrl+a>b has its own.
  // keyBindings is empty, so the sequences recorded there during the load were moved out when it
  // finished.
  onHost(*s, [](luaHost& h) {
    EXPECT_EQ(h.keySequences.find("ctrl+a"), nullptr);
    EXPECT_NE(h.keySequences.find("ctrl+a>b"), nullptr);
    EXPECT_EQ(h.keyBindings.len(), 0u);
  });
  EXPECT_EQ(keyAnswers(s->DispatchSequence(base::Background(), ks("ctrl+a"), keyPress("b"))).first, false);
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "y"})).second, "");
  onHost(*s, [](luaHost& h) { EXPECT_NE(h.keySequences.find("ctrl+q"), nullptr); });
  // An event that carries a key and has a handler: the handler unbinds the
  // only binding under the prefix before the bindings would run.
  Event both = keyPress("r");
  both.Source = "server";
  both.Type = "drop";
  // A failed assert in the handler would show in the error text, so the empty text proves that it
  // removed one binding; the dispatch must then cope with a prefix whose registry is gone.
  EXPECT_EQ(keyAnswers(s->DispatchSequence(base::Background(), ks("ctrl+q"), both)),
            std::make_pair(false, std::string()));
  onHost(*s, [](luaHost& h) { EXPECT_EQ(h.keySequences.find("ctrl+q"), nullptr); });
}

TEST(KeyDispatchTest, ManyBindingsAfterLoadingCostOneRebuildAtTheNextMatch) {
  // The loop spreads 500 bindings over ctrl+a to ctrl+z, since 96 + (i % 26) + 1 runs from 97 to
  // 122.
  auto s = loadKeys(R"(
    jov.bind("f1", function() end)
    jov.on("x", function()
      for i = 1, 500 do jov.bind("ctrl+" .. string.char(96 + (i % 26) + 1), function() end) end
    end)
  )");
  ASSERT_TRUE(s);
  int64_t before = 0;
  // The count is taken after loading, so builds made by the load itself are left out of the
  // difference.
  onHost(*s, [&](luaHost& h) { before = h.keyBindings.rebuilds(); });
  EXPECT_EQ(afterLoading(*s), "");
  // This press builds the matcher once for the 500 additions, and the next press reuses it.
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+b"))).second, "");
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), keyPress("ctrl+c"))).second, "");
  onHost(*s, [&](luaHost& h) {
    EXPECT_EQ(h.keyBindings.len(), 501u);
    EXPECT_EQ(h.keyBindings.rebuilds() - before, 1);
  });
}

// The matcher answers as a plain loop over MatchPress, with 8 keys scanned
// and from 9 on the set.
TEST(KeyInterestTest, TheMatcherAnswersAsAPlainLoopOnBothSidesOfNine) {
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(20261217);
  const std::vector<std::string> words = {"a", "b", "z", "1", "enter", "f5", "left", "[KeyA]", "[KeyZ]", "+", ">", "space"};
  const std::vector<std::string> mods = {"", "ctrl+", "alt+", "shift+", "ctrl+shift+", "cmd+"};
  auto randomBinding = [&] {
    return kb(mods[rng() % mods.size()] + words[rng() % words.size()]);
  };
  for (int round = 0; round < 400; ++round) {
    // Rounds 0 to 39 use exactly that many keys, which covers the small sizes in turn. From round
    // 40 the even rounds take 8 or 9 keys, the two sides of the switch, and the odd ones 0 to 40.
    int n = round < 40 ? round % 41 : static_cast<int>(rng() % 41);
    if (round % 2 == 0 && round >= 40) n = 8 + static_cast<int>(rng() % 2);
    std::vector<in::KeyBinding> keys;
    for (int i = 0; i < n; ++i) keys.push_back(randomBinding());
    auto m = newInterestMatcher({.Keys = keys});
    // One container is filled and the other left empty: up to 8 keys go to the list and more go to
    // the set. Repeated random keys are counted too, as the sizes must equal n.
    EXPECT_EQ(m->keyBindings.size(), n <= 8 ? size_t(n) : 0u);
    EXPECT_EQ(m->keyBindingSet.Len(), n > 8 ? n : 0);
    for (int j = 0; j < 30; ++j) {
      // The event comes from another random binding of the same small vocabulary, so both matches
      // and misses turn up.
      in::KeyEvent ev = randomBinding().Event(static_cast<in::KeyAction>(rng() % 3));
      // About a quarter of the events lose their unshifted codepoint, so matching without it is
      // tested as well.
      if (rng() % 4 == 0) ev.UnshiftedCodepoint = 0;
      bool want = false;
      for (const auto& k : keys) want = want || k.MatchPress(ev);
      EXPECT_EQ(m->Interested({.Source = "input", .Type = "key", .InputKey = ev, .HasInputKey = true}), want)
          << n << " keys, event " << ev.LogicalKeyBinding().String();
    }
  }
  EXPECT_EQ(newKeyInterests({kb("b"), kb("ctrl+a"), kb("b"), kb("a")}),
            (std::vector<in::KeyBinding>{kb("a"), kb("b"), kb("ctrl+a")}));
}

// ---------------------------------------------------------------- listings

TEST(ListingTest, FiltersAndTheirRefusals) {
  // The key filter compares parsed keys, so control+a finds ctrl+a, and a binding in a mode is
  // listed by its bare key h with the mode in its own field. An empty action does not exclude the
  // function on ctrl+b. A filter that is refused gives an empty list, as nope does, and the load
  // goes on to the next line.
  auto s = loadKeys(R"(
    assert(#jov.bindings() == 0)
    local f = function() end
    jov.bind("ctrl+a", "pane.zoom", { n = 2 })
    jov.bind("resize/h", "pane.resize")
    jov.bind("ctrl+b", f)
    local function keys(list) local out = {} for i, r in ipairs(list) do out[i] = r.key end return table.concat(out, ",") end
    assert(keys(jov.bindings()) == "ctrl+a,h,ctrl+b")
    assert(keys(jov.bindings({ key = "control+a" })) == "ctrl+a")
    assert(jov.bindings({ key = "control+a" })[1].args.n == 2)
    assert(keys(jov.bindings({ mode = "resize" })) == "h")
    assert(jov.bindings({ mode = "resize" })[1].mode == "resize")
    assert(keys(jov.bindings({ action = "pane.zoom" })) == "ctrl+a")
    assert(keys(jov.bindings({ key = "ctrl+b", action = "" })) == "ctrl+b")
    assert(#jov.bindings({ action = "x" }) == 0)
    assert(#jov.bindings({ nope = 1 }) == 0)
    jov.bindings({ key = "resize/h" })
    jov.bindings({ [1] = "x" })
    jov.bindings({ key = 1 })
    jov.bindings({ mode = "Up" })
    jov.bindings(5)
    jov.unbind({ mode = "" })
    jov.unbind({ mode = "resize", x = 1 })
    jov.unbind({ mode = 1 })
    jov.unbind({ true })
    jov.on("x", function() jov.bindings() end)
    jov.on("y", function() jov.modes() end)
    jov.on("z", function() jov.unbind({ mode = "resize" }) end)
  )");
  ASSERT_TRUE(s);
  std::vector<std::string> want = {
      "error init.lua:16 jov.bindings: unknown field \"nope\"",
      "error init.lua:17 jov.bindings: field \"key\" \"resize/h\" names mode \"resize\", which belongs in the field "
      "\"mode\"",
      "error init.lua:18 jov.bindings: field names must be strings, got number",
      "error init.lua:19 jov.bindings: field \"key\" must be a string, got number",
      "error init.lua:20 jov.bindings: mode name \"Up\" may contain only lowercase letters, digits, underscores and "
      "hyphens",
      "error init.lua:21 jov.bindings: expected a table, got number",
      "error init.lua:22 jov.unbind: expected { mode = name } or a binding from jov.bindings",
      "error init.lua:23 jov.unbind: expected { mode = name } or a binding from jov.bindings, but the table has the "
      "field \"x\"",
      "error init.lua:24 jov.unbind: field \"mode\" must be a string, got number",
      "error init.lua:25 jov.unbind: expected { mode = name } or a binding from jov.bindings, but the table has a "
      "number key",
  };
  EXPECT_EQ(diagnosticTexts(s->Keymap()), want);
  // The listings and the removal by table belong to loading; afterwards they raise with the
  // position of the call inside the handler.
  EXPECT_EQ(afterLoading(*s),
            "init.lua:26: jov.bindings: bindings are listed while the file loads and cannot be listed while it runs");
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "y"})).second,
            "init.lua:27: jov.modes: modes are listed while the file loads and cannot be listed while it runs");
  EXPECT_EQ(keyAnswers(s->Dispatch(base::Background(), {.Source = "server", .Type = "z"})).second,
            "init.lua:28: jov.unbind: a mode or a binding from jov.bindings is removed while the file loads and cannot "
            "be removed while it runs");
}

// ---------------------------------------------------------------- actions

TEST(ActionTest, SpecificationsAreCheckedWithTheirTexts) {
  struct Case {
    std::string spec;
    std::string diagnostic;
  };
  // Each specification yields exactly one diagnostic, even where two things are off: in the last
  // case the missing title is reported and the unknown field zeta is not. An empty title counts as
  // missing. Problems inside the args shorthand carry the name of the field before their own text.
  std::vector<Case> cases = {
      {"nil", "jov.action: expected a table, got nil"},
      {"'x'", "jov.action: expected a table, got string"},
      {"{ name = 'x', run = function() end }", "jov.action: field \"title\" is required"},
      {"{ name = 'x', title = '', run = function() end }", "jov.action: field \"title\" is required"},
      {"{ name = 'x', title = 'X' }", "jov.action: field \"run\" is required"},
      {"{ title = 'X', run = function() end }", "jov.action: field \"name\" is required"},
      {"{ name = 'pane.split', title = 'X', run = function() end }",
       "jov.action: action name \"pane.split\": a dotted name belongs to a client or a block type"},
      {"{ name = 'Split', title = 'X', run = function() end }",
       "jov.action: action name \"Split\" must match [a-z0-9_]+"},
      {"{ name = 'split-pane', title = 'X', run = function() end }",
       "jov.action: action name \"split-pane\" must match [a-z0-9_]+"},
      {"{ name = 1, title = 'X', run = function() end }", "jov.action: field \"name\" must be a string, got number"},
      {"{ name = 'x', title = 'X', run = 'f' }", "jov.action: field \"run\" must be a function, got string"},
      {"{ name = 'x', title = 'X', run = function() end, args = 1 }",
       "jov.action: field \"args\" must be a table, got number"},
      {"{ name = 'x', title = 'X', run = function() end, repeats = 1 }",
       "jov.action: field \"repeats\" must be a boolean, got number"},
      {"{ name = 'x', title = 'X', run = function() end, [1] = 2 }",
       "jov.action: field names must be strings, got number"},
      {"{ name = 'x', title = 'X', run = function() end, args = { p = 'float' } }",
       "jov.action: field \"args\": unknown shorthand type \"float\" for \"p\""},
      {"{ name = 'x', title = 'X', run = function() end, args = { p = '?' } }",
       "jov.action: field \"args\": unknown shorthand type \"?\" for \"p\""},
      {"{ name = 'x', title = 'X', run = function() end, args = { 'a', 'b' } }",
       "jov.action: field \"args\": shorthand names must be strings, got number"},
      {"{ name = 'x', title = 'X', run = function() end, args = { p = 1 } }",
       "jov.action: field \"args\": shorthand type for \"p\" must be a string, got number"},
      {"{ name = 'x', run = function() end, zeta = 1 }", "jov.action: field \"title\" is required"},
  };
  for (const auto& c : cases) {
    // The load must succeed past the refused action, so the line after it still runs.
    auto s = loadKeys("jov.action(" + c.spec + ")\nassert(true)", "a.lua");
    ASSERT_TRUE(s) << c.spec;
    ASSERT_EQ(s->Keymap().Diagnostics.size(), 1u) << c.spec;
    EXPECT_EQ(s->Keymap().Diagnostics[0].Message, c.diagnostic) << c.spec;
    EXPECT_EQ(s->Keymap().Diagnostics[0].Source, "a.lua:1") << c.spec;
    EXPECT_TRUE(s->Actions().empty()) << c.spec;
  }
}

TEST(ActionTest, DefinitionsKeepTheirPlaceAndSchemasAreCompactJSON) {
  auto s = loadKeys(R"(jov.action{ name = "a", title = "A", run = function() end, zeta = 1, alpha = 2 }
jov.action{ name = "b", title = "B", category = "", keywords = "k", repeats = true, run = function() end,
  args = { path = "string", count = "integer?" } }
jov.action{ name = "a", title = "A2", description = "d", category = "Panes", run = function() end, args = {} }
jov.action{ name = "123", title = "N", run = function() end, args = { n = "number?", v = "any" } }
jov.action{ name = "s", title = "S", run = function() end, args = { type = "string" } }
jov.on("x", function() jov.action{ name = "late", title = "L", run = function() end } end)
)");
  ASSERT_TRUE(s);
  // The unknown fields are named in sorted order, alpha before zeta, though the table was written
  // the other way round.
  EXPECT_EQ(diagnosticTexts(s->Keymap()),
            (std::vector<std::string>{
                "warning init.lua:1 jov.action: field \"alpha\" is not supported by this version of Jov and was ignored",
                "warning init.lua:1 jov.action: field \"zeta\" is not supported by this version of Jov and was ignored",
                "warning init.lua:4 action \"a\" is already defined at init.lua:1, so this definition replaces it",
            }));
  const auto& a = s->Actions();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].Name, "a");
  EXPECT_EQ(a[0].Title, "A2");
  EXPECT_EQ(a[0].Description, "d");
  EXPECT_EQ(a[0].Category, "Panes");
  EXPECT_EQ(a[0].Kind, ::sdk::apitypes::ActionKindLua);
  EXPECT_EQ(a[0].Source, "init.lua:4");
  // An empty args table gives a schema for an object without properties.
  EXPECT_EQ(a[0].Args.text, R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(a[1].Name, "b");
  // An empty category falls back to Actions.
  EXPECT_EQ(a[1].Category, "Actions");
  EXPECT_EQ(a[1].Keywords, "k");
  EXPECT_TRUE(a[1].Repeats);
  EXPECT_EQ(a[1].Source, "init.lua:2");
  // count was written with a question mark, so it is missing from required; the keys are sorted,
  // so the text does not depend on the table's order.
  EXPECT_EQ(a[1].Args.text,
            R"({"additionalProperties":false,"properties":{"count":{"type":"integer"},"path":{"type":"string"}},"required":["path"],"type":"object"})");
  EXPECT_EQ(a[2].Name, "123");
  // The type any gives an empty schema, yet v is still required, as it has no question mark.
  EXPECT_EQ(a[2].Args.text, R"({"additionalProperties":false,"properties":{"n":{"type":"number"},"v":{}},"required":["v"],"type":"object"})");
  // A table whose type field is string is taken as a finished schema and not as shorthand for a
  // parameter named type.
  EXPECT_EQ(a[3].Args.text, R"({"type":"string"})");
  EXPECT_TRUE(s->HasAction("123"));
  // late is defined inside a handler, which has not run yet; when it does run, the call raises and
  // the count stays at four.
  EXPECT_FALSE(s->HasAction("late"));
  EXPECT_EQ(afterLoading(*s),
            "init.lua:7: jov.action: an action is defined when the file loads and cannot be added while it runs");
  EXPECT_EQ(s->Actions().size(), 4u);
}

// ---------------------------------------------------------------- hostile input

TEST(KeysHostileTest, AnyLuaTypeInEveryPositionAndManyBindings) {
  // Six functions times seven values in two positions make 294 calls, and the first value is
  // passed again as the third.
  const std::vector<std::string> values = {"nil", "true", "1.5", "'x'", "{}", "function() end", "coroutine and 1 or 2"};
  std::string code = "local vals = {}\n";
  for (std::string fn : {"jov.bind", "jov.unbind", "jov.mode", "jov.bindings", "jov.modes", "jov.action"}) {
    for (const auto& a : values) {
      for (const auto& b : values) {
        // pcall absorbs the calls that raise, so the load goes on. None of them leaves a binding:
        // a first argument that jov.bind takes as a key comes again as the third, where a table or
        // nil is needed.
        code += "pcall(" + fn + ", " + a + ", " + b + ", " + a + ")\n";
      }
    }
  }
  // Ten keys, ctrl+0 to ctrl+9, get 10000 actions each, which the filter below counts for ctrl+3.
  code += "for i = 1, 100000 do jov.bind('ctrl+' .. (i % 10), 'a' .. i) end\n";
  code += "assert(#jov.bindings({ key = 'ctrl+3' }) == 10000)\n";
  // The sanitizers and a loaded two-core machine make this load take longer
  // than the usual five seconds; bounded time is what is checked, not speed.
  auto made = NewContext(base::Background(), WithSource("init.lua", code), WithLoadTimeout(120s));
  ASSERT_TRUE(made) << made.error().message();
  auto s = *made;
  EXPECT_GE(s->Keymap().Entries.size(), 100000u);
}

}  // namespace
}  // namespace internal::script
