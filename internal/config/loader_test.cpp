// The loader over real files and the real script host: generations, what a
// load keeps, the last good load, sources, settings, the content hash and
// hostile files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding/hash.h"
#include "internal/config/config.h"
#include "internal/config/loader_internal.h"
#include "internal/config/loader_test_util.h"
#include "internal/script/script.h"

namespace internal::config {
namespace {

using namespace std::chrono_literals;

// A generation counts a load that ran, not a call to Load. Two loads take it from 0 to 2; the
// calls with a cancelled context and on a closed loader are answered with the state already there,
// still at 2.
TEST_F(LoaderTest, GenerationsCountLoadsThatRan) {
  auto l = NewLoader(path(), nullptr);
  State first = l->State();
  // Before the first load the state is blank, without even the default settings. Those arrive with
  // a load, also with one that finds no file.
  EXPECT_EQ(first.Generation, 0u);
  EXPECT_EQ(first.Path, path());
  EXPECT_FALSE(first.Exists);
  EXPECT_TRUE(first.Hash.empty());
  EXPECT_TRUE(first.Layer.Name.empty());
  EXPECT_EQ(first.Settings.Len(), 0u);

  write("init.lua", "jov.bind('ctrl+a', 'pane.zoom')\n");
  EXPECT_EQ(l->Load(base::Background()).Generation, 1u);
  EXPECT_EQ(l->Load(base::Background()).Generation, 2u);

  // The context is already cancelled when Load gets it, so the file is not run and nothing new is
  // published.
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel(base::Error());
  EXPECT_EQ(l->Load(done).Generation, 2u);
  EXPECT_EQ(l->State().Generation, 2u);

  // Close returns an error value that tests false when there is none, so ASSERT_FALSE here means
  // that closing worked.
  ASSERT_FALSE(l->Close());
  State closed = l->Load(base::Background());
  EXPECT_EQ(closed.Generation, 2u);
  // This has to be an ASSERT: back() on an empty vector is undefined, so the test must stop here
  // if there is no diagnostic.
  ASSERT_FALSE(closed.Layer.Diagnostics.empty());
  EXPECT_EQ(closed.Layer.Diagnostics.back().Message,
            "the configuration loader is closed, so the file was not read again");
  EXPECT_EQ(closed.Layer.Diagnostics.back().Severity, apitypes::DiagnosticSeverityError);
  // The closing diagnostic is the answer's own, never published.
  EXPECT_TRUE(l->State().Layer.Diagnostics.empty());
}

// Having no path is not a failure. The load runs, counts as generation 1 and publishes the
// defaults under a layer without a name.
TEST_F(LoaderTest, EmptyPathGivesDefaultsOnly) {
  auto l = NewLoader("", nullptr);
  State st = l->Load(base::Background());
  EXPECT_EQ(st.Generation, 1u);
  EXPECT_FALSE(st.Exists);
  EXPECT_TRUE(st.Hash.empty());
  EXPECT_GT(st.Settings.Len(), 0u);
  // Settings that merely hold their default are not reported as changed, so this list is empty
  // although Settings is not.
  EXPECT_TRUE(st.ChangedSettings().empty());
  EXPECT_TRUE(st.Layer.Name.empty());
  EXPECT_EQ(st.Layer.Scope, overlay::Scope::everywhere);
}

// What one first load of a file keeps.
TEST_F(LoaderTest, WhatALoadKeeps) {
  struct Case {
    std::string name;
    std::string file;
    bool script;                     // a script is kept
    std::vector<std::string> diags;  // severity and message of each diagnostic
  };
  // A script is kept only where a key or an action can call a Lua function later. Bindings to
  // named actions are plain data, and handlers alone do not hold the script, as the last row
  // shows.
  const std::vector<Case> cases = {
      {"bindings to actions only", "jov.bind('ctrl+a', 'pane.zoom')\njov.bind('ctrl+b', 'pane.split')\n", false, {}},
      {"a function binding", "jov.bind('ctrl+t', function() end)\n", true, {}},
      {"an action", "jov.action{name = 'greet', title = 'Greet', run = function() end}\n", true, {}},
      {"one handler", "jov.on('bell', function() end)\njov.bind('ctrl+t', function() end)\n", true,
       {"warning: 1 jov.on handler here does nothing. Handlers in init.lua run from a later version of Jov"}},
      {"three handlers and nothing else to run",
       "jov.on('bell', function() end)\njov.on('bell', function() end)\njov.on('title', function() end)\n", false,
       {"warning: 3 jov.on handlers here do nothing. Handlers in init.lua run from a later version of Jov"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("init.lua", c.file);
    // Each row gets its own loader, so this is a first load with no last good load from the row
    // before to fall back on.
    auto l = NewLoader(path(), nullptr);
    State st = l->Load(base::Background());
    EXPECT_TRUE(st.Exists);
    EXPECT_FALSE(st.SettingsIncomplete);
    EXPECT_EQ(st.Layer.Name, "init.lua");
    EXPECT_EQ(st.Layer.Scope, overlay::Scope::everywhere);
    EXPECT_EQ(st.Layer.Origin, overlay::Origin::file);
    EXPECT_EQ(loaderTestAccess::vm(*l) != nullptr, c.script);
    // The layer names the forwarding action exactly when a script is held; with no script there
    // would be nothing to answer a forwarded key.
    EXPECT_EQ(st.Layer.ScriptAction, c.script ? "client.key.forward" : "");
    EXPECT_EQ(diagTexts(st.Layer.Diagnostics), c.diags);
    // In the first row ctrl+a is bound, but to a named action, so the loader itself has no
    // interest in it. Dispatching a key without a script gives false, not an error.
    if (!c.script) {
      EXPECT_FALSE(l->Interested(key("ctrl+a"), {}));
      auto took = l->DispatchKey(base::Background(), key("ctrl+a"), {});
      ASSERT_TRUE(took) << took.error().message();
      EXPECT_FALSE(*took);
    }
    ASSERT_FALSE(l->Close());
  }
}

TEST_F(LoaderTest, SourcesAreRelativeToTheConfigurationDirectory) {
  write("lib/keys.lua", "jov.bind('ctrl+k', 'pane.kill')\nerror('module broke')\n");
  write("init.lua", std::string(11, '\n') + "jov.bind('ctrl+a', 'pane.zoom')\n" +
                        "jov.action{name = 'greet', title = 'G', run = function() end}\n" +
                        "jov.host{label = 'studio', endpoint = 'ssh://studio'}\n" + "jov.set('resume.defaults', false)\n" +
                        "jov.bind('ctrl+nosuchkey', 'x')\n");
  auto l = NewLoader(path(), nullptr);
  State st = l->Load(base::Background());
  ASSERT_EQ(st.Layer.Entries.size(), 1u);
  ASSERT_EQ(st.Layer.Diagnostics.size(), 1u);
  EXPECT_EQ(st.Layer.Diagnostics[0].Source, "init.lua:16");
  EXPECT_EQ(st.Layer.Entries[0].Source.String(), "init.lua:12");
  ASSERT_EQ(st.Actions.size(), 1u);
  EXPECT_EQ(st.Actions[0].Source, "init.lua:13");
  ASSERT_EQ(st.Hosts.size(), 1u);
  EXPECT_EQ(st.Hosts[0].Source.String(), "init.lua:14");
  auto set = st.Settings.Get("resume.defaults");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Source.String(), "init.lua:15");
  EXPECT_EQ(set->Layer, "init.lua");
  for (const auto& d : st.Layer.Diagnostics) EXPECT_TRUE(d.Source.starts_with("init.lua:")) << d.Source;

  // A module's sources keep their path below the directory.
  write("init.lua", "jov.bind('ctrl+a', 'pane.zoom')\nrequire('lib.keys')\n");
  st = l->Load(base::Background());
  ASSERT_FALSE(st.Layer.Diagnostics.empty());
  // The path is shortened inside the message text too, not only in the Source field. The module
  // raises the error on its second line.
  EXPECT_NE(st.Layer.Diagnostics.back().Message.find("lib/keys.lua:2: module broke"), std::string::npos);
  write("lib/keys.lua", "jov.bind('ctrl+k', 'pane.kill')\n");
  st = l->Load(base::Background());
  // Entries stand in the order the calls ran: the binding in init.lua comes before the require, so
  // the module's binding is at index 1.
  ASSERT_EQ(st.Layer.Entries.size(), 2u);
  EXPECT_EQ(st.Layer.Entries[1].Source.String(), "lib/keys.lua:1");

  // Elsewhere the full path stays.
  std::string outside = dir2() + "/far.lua";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the load reads it.
  std::ofstream(outside) << "jov.bind('ctrl+f', 'pane.far')\n";
  // The second directory is added to Lua's search path, so that require('far') finds a module that
  // does not lie below the configuration directory.
  write("init.lua", "package.path = package.path .. ';" + dir2() + "/?.lua'\nrequire('far')\n");
  st = l->Load(base::Background());
  ASSERT_EQ(st.Layer.Entries.size(), 1u) << (st.Layer.Diagnostics.empty() ? "" : st.Layer.Diagnostics[0].Message);
  EXPECT_EQ(st.Layer.Entries[0].Source.String(), outside + ":1");
}

TEST_F(LoaderTest, SettingsLayerAndChangedSettings) {
  auto l = NewLoader(path(), nullptr);
  State defaults = l->Load(base::Background());  // no file yet
  ASSERT_GT(defaults.Settings.Len(), 0u);
  std::string builtIn;  // a built-in trust rule
  for (const auto& s : defaults.Settings.All()) {
    EXPECT_EQ(s.Layer, "default");
    // The rule's key is taken from the loaded defaults, so the test does not depend on which rules
    // are built in or what they are called.
    if (builtIn.empty() && s.RegisteredKey == "resume.trust") builtIn = s.Key;
  }
  ASSERT_FALSE(builtIn.empty());

  // The second call sets only the rule's dirs, not the rule as a whole. That difference shows in
  // the layer names checked at the end.
  write("init.lua", "jov.set('resume.defaults', false)\njov.set('" + builtIn + ".dirs', {'/src'})\n");
  State st = l->Load(base::Background());
  // The resume rules compiled from these settings say the changed built-in
  // rule is not in force; nothing else is wrong with the file.
  ASSERT_EQ(st.Layer.Diagnostics.size(), 1u) << st.Layer.Diagnostics[0].Message;
  EXPECT_NE(st.Layer.Diagnostics[0].Message.find("but resume.defaults is false, so the rule is not in force"),
            std::string::npos)
      << st.Layer.Diagnostics[0].Message;
  std::vector<std::string> changed;
  for (const auto& s : st.ChangedSettings()) changed.push_back(s.Key + "@" + s.Layer);
  // The rule is listed as changed because one of its parts was set, yet its own layer remains
  // default. resume.defaults was set directly and so carries the file's name.
  EXPECT_EQ(changed, (std::vector<std::string>{"resume.defaults@init.lua", builtIn + "@default"}));
}

// When a reload fails, generation, hash and diagnostics describe the new attempt, while bindings,
// modes, actions, hosts, settings and the script all stay those of the last good load. They must
// stay together, since the kept bindings and actions call into that script.
TEST_F(LoaderTest, BrokenReloadKeepsTheLastGoodLoadAndItsScript) {
  write("init.lua", R"(jov.bind('ctrl+t', function() return true end)
jov.bind('resize/h', 'pane.resize', {dir = 'left'})
jov.mode('resize', {exclusive = true})
jov.action{name = 'greet', title = 'Greet', args = {who = 'string'}, run = function(ctx, args) return 'hi ' .. args.who end}
jov.host{label = 'studio', endpoint = 'ssh://studio'}
jov.set('resume.defaults', false)
)");
  auto l = NewLoader(path(), nullptr);
  State good = l->Load(base::Background());
  // The streamed text is evaluated only when the assertion fails, so an empty list is never
  // indexed here.
  ASSERT_TRUE(good.Layer.Diagnostics.empty()) << good.Layer.Diagnostics[0].Message;
  auto vm = loaderTestAccess::vm(*l);
  ASSERT_TRUE(vm);

  write("init.lua", "jov.bind('ctrl+x', 'pane.zoom')\njov.set('resume.defaults', true)\nlocal x = = 1\n");
  State broken = l->Load(base::Background());
  EXPECT_EQ(broken.Generation, 2u);
  // The hash is that of the file now on disk, although what is in force came from the earlier
  // text.
  EXPECT_EQ(broken.Hash, sha256Hex(read("init.lua")));
  EXPECT_NE(broken.Hash, good.Hash);
  EXPECT_EQ(broken.Layer.Entries, good.Layer.Entries);
  EXPECT_EQ(broken.Layer.Modes, good.Layer.Modes);
  EXPECT_EQ(broken.Layer.Name, "init.lua");
  EXPECT_EQ(broken.Layer.ScriptAction, "client.key.forward");
  EXPECT_EQ(broken.Actions, good.Actions);
  ASSERT_TRUE(broken.ActionSchemas);
  EXPECT_EQ(broken.ActionSchemas, good.ActionSchemas);
  EXPECT_EQ(broken.Hosts, good.Hosts);
  EXPECT_EQ(broken.Settings.Get("resume.defaults")->Value, "false");
  // The settings in force are the complete set of the last good load, so they are not incomplete.
  // A first load that fails has no such set and reports the opposite.
  EXPECT_FALSE(broken.SettingsIncomplete);
  ASSERT_EQ(broken.Layer.Diagnostics.size(), 1u);
  EXPECT_EQ(broken.Layer.Diagnostics[0].Severity, apitypes::DiagnosticSeverityError);
  EXPECT_TRUE(broken.Layer.Diagnostics[0].Source.starts_with("init.lua:3")) << broken.Layer.Diagnostics[0].Source;
  EXPECT_EQ(broken.Layer.Diagnostics[0].Message, "unexpected symbol near '='");

  // The earlier script still answers its keys and actions.
  EXPECT_EQ(loaderTestAccess::vm(*l), vm);
  EXPECT_TRUE(l->Interested(key("ctrl+t"), {}));
  auto took = l->DispatchKey(base::Background(), key("ctrl+t"), {});
  ASSERT_TRUE(took) << took.error().message();
  EXPECT_TRUE(*took);
  auto out = l->Invoke(base::Background(), {.Name = "greet", .Args = R"({"who":"ann"})"});
  ASSERT_TRUE(out) << out.error().message();
  // The result is JSON text, so the returned string still has its quotes.
  EXPECT_EQ(out->Result, "\"hi ann\"");

  // A good reload replaces the script and closes the old one.
  write("init.lua", "jov.bind('ctrl+y', function() end)\n");
  State again = l->Load(base::Background());
  // The test's own pointer keeps the old script object alive, so the new one cannot have the same
  // address and the comparison is sound.
  EXPECT_NE(loaderTestAccess::vm(*l), vm);
  EXPECT_FALSE(l->Interested(key("ctrl+t"), {}));
  EXPECT_TRUE(again.Actions.empty());
  // The new file declares no action with arguments, and the schemas are then null rather than an
  // empty map.
  EXPECT_FALSE(again.ActionSchemas);
  // Closing stops the script, not the lifetime of the object: a holder of the old pointer can
  // still call it and gets an error back.
  auto stale = vm->Invoke(base::Background(), {.Name = "greet", .Args = R"({"who":"ann"})"});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), script::ErrScriptClosed)) << stale.error().message();
}

// With no earlier load to return to, the bindings, settings and hosts made before the error are
// used. The script is dropped, and the actions with it, since their functions could no longer be
// run.
TEST_F(LoaderTest, AFirstLoadThatFailsHalfWayKeepsWhatItMade) {
  write("init.lua",
        "jov.bind('ctrl+a', 'pane.zoom')\njov.set('resume.defaults', false)\n"
        "jov.host{label = 'studio', endpoint = 'ssh://studio'}\n"
        "jov.action{name = 'greet', title = 'G', run = function() end}\nerror('half way')\n");
  auto l = NewLoader(path(), nullptr);
  State st = l->Load(base::Background());
  EXPECT_TRUE(st.SettingsIncomplete);
  ASSERT_EQ(st.Layer.Entries.size(), 1u);
  EXPECT_EQ(st.Settings.Get("resume.defaults")->Value, "false");
  EXPECT_EQ(st.Hosts.size(), 1u);
  EXPECT_TRUE(st.Actions.empty());
  EXPECT_FALSE(st.ActionSchemas);
  EXPECT_FALSE(loaderTestAccess::vm(*l));
  EXPECT_EQ(st.Layer.ScriptAction, "");
  ASSERT_FALSE(st.Layer.Diagnostics.empty());
  EXPECT_NE(st.Layer.Diagnostics[0].Message.find("half way"), std::string::npos);
  // The pieces of the literal join into five lines, and error is called on the fifth.
  EXPECT_EQ(st.Layer.Diagnostics[0].Source, "init.lua:5");
}

// Failed tells a file that did not load from one that loaded with problems
// in some of its lines and from no file at all; a first load that runs out
// of time keeps what it made before and says so in words a person can use.
TEST_F(LoaderTest, FailedSaysWhetherTheFileLoaded) {
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    bool exists, failed;
    size_t bindings;
    std::string lastDiagnostic;  // empty: none
  };
  const std::vector<Case> cases = {
      {"no file", "", false, false, 0, ""},
      {"a good file", "jov.bind('ctrl+a', 'pane.zoom')\n", true, false, 1, ""},
      {"a bad line", "jov.set('resume.defaults', 'yes')\njov.bind('ctrl+a', 'pane.zoom')\n", true, false, 1, ""},
      {"a syntax error", "jov.bind('ctrl+a', 'pane.zoom')\nlocal x = = 1\n", true, true, 0,
       "error: unexpected symbol near '='"},
      {"a runtime error", "jov.bind('ctrl+a', 'pane.zoom')\nerror('stop')\n", true, true, 1, ""},
      {"its time limit", "jov.bind('ctrl+a', 'pane.zoom')\nwhile true do end\n", true, true, 1,
       "error: init.lua did not finish loading within 300ms; only what it set before that takes effect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row wrote, so that the row without text really has no file. A path
    // that does not exist is no error for remove_all.
    std::filesystem::remove_all(path());
    if (!c.text.empty()) write("init.lua", c.text);
    // The first of the three limits is the one for loading, and the time-out message quotes it. It
    // is short because one row runs into it on purpose.
    auto l = NewLoader(path(), nullptr, {withTimeouts(300ms, 5s, 30s)});
    State st = l->Load(base::Background());
    EXPECT_EQ(st.Exists, c.exists);
    EXPECT_EQ(st.Failed, c.failed);
    // The two flags agree here because each row is a first load. After a good load they part: a
    // failed reload sets Failed but not SettingsIncomplete.
    EXPECT_EQ(st.SettingsIncomplete, c.failed);
    EXPECT_EQ(st.Layer.Entries.size(), c.bindings);
    // A row with no expected text skips this check; it does not demand an empty list.
    if (!c.lastDiagnostic.empty()) {
      ASSERT_FALSE(st.Layer.Diagnostics.empty());
      EXPECT_EQ(diagTexts(st.Layer.Diagnostics).back(), c.lastDiagnostic);
    }
    if (c.name == "its time limit") EXPECT_EQ(st.Layer.Diagnostics.back().Source, "init.lua:2");
    EXPECT_FALSE(l->Close());
  }
}

// A missing file is a valid configuration, unlike a broken one. The load succeeds with the
// defaults, closes the script and leaves nothing for a later failure to fall back on.
TEST_F(LoaderTest, RemovingTheFileForgetsTheLastGoodLoad) {
  write("init.lua", "jov.action{name = 'greet', title = 'G', run = function() end}\njov.set('resume.defaults', false)\n");
  auto l = NewLoader(path(), nullptr);
  l->Load(base::Background());
  auto vm = loaderTestAccess::vm(*l);
  ASSERT_TRUE(vm);

  std::filesystem::remove(path());
  State gone = l->Load(base::Background());
  EXPECT_FALSE(gone.Exists);
  EXPECT_TRUE(gone.Hash.empty());
  EXPECT_TRUE(gone.Actions.empty());
  EXPECT_TRUE(gone.ChangedSettings().empty());
  EXPECT_FALSE(loaderTestAccess::vm(*l));
  auto closed = vm->Invoke(base::Background(), {.Name = "greet"});
  EXPECT_FALSE(closed);
  // The loader is still open, so the answer is that there is no such action, not that the loader
  // is closed.
  auto none = l->Invoke(base::Background(), {.Name = "greet"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoAction));

  write("init.lua", "syntax error here\n");
  State broken = l->Load(base::Background());
  // Had the removed file's load been remembered, this failure would bring its action and its
  // complete settings back. Instead it behaves like a first load.
  EXPECT_TRUE(broken.SettingsIncomplete);
  EXPECT_TRUE(broken.Actions.empty());
}

// Closing ends the script but not the published state, which can still be read. A second Close
// does nothing and reports no error.
TEST_F(LoaderTest, CloseTwiceKeepsTheLastState) {
  write("init.lua", "jov.bind('ctrl+t', function() end)\n");
  auto l = NewLoader(path(), nullptr);
  State st = l->Load(base::Background());
  auto vm = loaderTestAccess::vm(*l);
  ASSERT_TRUE(vm);
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(l->State().Generation, st.Generation);
  EXPECT_EQ(l->State().Layer.Entries, st.Layer.Entries);
  EXPECT_FALSE(loaderTestAccess::vm(*l));
  EXPECT_FALSE(l->Interested(key("ctrl+t"), {}));
  auto took = l->DispatchKey(base::Background(), key("ctrl+t"), {});
  // After Close a dispatched key gives an error, whereas an open loader without a script just
  // answers false.
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error(), base::Error(ErrClosed));
  auto out = l->Invoke(base::Background(), {.Name = "x"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), base::Error(ErrClosed));
  // The script itself was stopped.
  EXPECT_FALSE(vm->Invoke(base::Background(), {.Name = "x"}));
}

// A bad argument schema costs only the checking of bindings to that action. The action itself
// stays, and the schemas of the others are still used.
TEST_F(LoaderTest, UnresolvableArgsSchemaWarnsAndKeepsTheAction) {
  write("init.lua", R"(jov.action{name = 'ok', title = 'Ok', args = {n = 'number'}, run = function() end}
jov.action{name = 'bad', title = 'Bad', args = {type = 'object', properties = {n = {type = 'bogus'}}}, run = function() end}
)");
  auto l = NewLoader(path(), nullptr);
  State st = l->Load(base::Background());
  ASSERT_EQ(st.Actions.size(), 2u);
  ASSERT_TRUE(st.ActionSchemas);
  EXPECT_TRUE(st.ActionSchemas->contains("ok"));
  EXPECT_FALSE(st.ActionSchemas->contains("bad"));
  ASSERT_EQ(st.Layer.Diagnostics.size(), 1u);
  // This reference points into st, so it must not be used after the next load is assigned to st
  // below.
  const auto& d = st.Layer.Diagnostics[0];
  EXPECT_EQ(d.Severity, apitypes::DiagnosticSeverityWarning);
  EXPECT_EQ(d.Source, "init.lua:2");
  EXPECT_EQ(d.Action, "bad");
  EXPECT_EQ(d.Message,
            "action \"bad\": bindings to this action are not checked, because its args schema is invalid: schema at "
            "\"/properties/n\": unknown type \"bogus\"");

  // A reload finds the schemas it resolved before by their text, and still
  // resolves a text that changed.
  st = l->Load(base::Background());
  ASSERT_TRUE(st.ActionSchemas);
  EXPECT_TRUE(st.ActionSchemas->contains("ok"));
  // The file is unchanged, yet the warning comes again: a schema that does not resolve is reported
  // on every load, not just the first.
  EXPECT_EQ(st.Layer.Diagnostics.size(), 1u);
  // The two actions keep their names but now ok has the invalid schema and bad a valid one.
  // Reusing schemas by action name instead of by text would give the wrong answer for both.
  write("init.lua", R"(jov.action{name = 'ok', title = 'Ok', args = {type = 'object', minProperties = -1}, run = function() end}
jov.action{name = 'bad', title = 'Bad', args = {n = 'number'}, run = function() end}
)");
  st = l->Load(base::Background());
  ASSERT_TRUE(st.ActionSchemas);
  EXPECT_FALSE(st.ActionSchemas->contains("ok"));
  EXPECT_TRUE(st.ActionSchemas->contains("bad"));
  ASSERT_EQ(st.Layer.Diagnostics.size(), 1u);
  EXPECT_EQ(st.Layer.Diagnostics[0].Action, "ok");

  // Prefixes are cut only from the start of the text: one in the first example, two in a row in
  // the second. In the third, other text comes first and everything stays.
  EXPECT_EQ(trimSchemaError("schema: keyword \"x\" is not supported"), "keyword \"x\" is not supported");
  EXPECT_EQ(trimSchemaError("jsonschema: schema: bad"), "bad");
  EXPECT_EQ(trimSchemaError("other: schema: bad"), "other: schema: bad");
}

// ---------------------------------------------------------------- hash

TEST_F(LoaderTest, HashCoversTheFileAndItsModules) {
  const std::string init = "require('lib.a')\njov.bind('ctrl+a', 'pane.zoom')\n";
  write("init.lua", init);
  write("lib/a.lua", "jov.bind('ctrl+b', 'pane.split')\n");
  auto l = NewLoader(path(), nullptr);
  State st = l->Load(base::Background());
  ASSERT_TRUE(st.Layer.Diagnostics.empty()) << st.Layer.Diagnostics[0].Message;
  // The hash runs over the main file's bytes, then for the module a zero byte, its relative path,
  // another zero byte and its bytes. The zero bytes mark where path and content begin and end.
  base::Sha256Hasher want;
  want.Write(init);
  // The length 1 is needed: a view made from the bare literal would stop at the zero byte and be
  // empty.
  want.Write(std::string_view("\0", 1));
  want.Write("lib/a.lua");
  want.Write(std::string_view("\0", 1));
  want.Write(read("lib/a.lua"));
  EXPECT_EQ(st.Hash, base::HexEncode(want.Sum()));
  EXPECT_EQ(st.Hash, sha256Hex(init + std::string(1, '\0') + "lib/a.lua" + std::string(1, '\0') + read("lib/a.lua")));

  // Only files the load actually ran count, so another file in the directory leaves the hash as it
  // was.
  write("unrelated.lua", "whatever");
  EXPECT_EQ(l->Load(base::Background()).Hash, st.Hash);
  // init.lua is the same as before; the changed module alone must give a new hash.
  write("lib/a.lua", "jov.bind('ctrl+c', 'pane.split')\n");
  EXPECT_NE(l->Load(base::Background()).Hash, st.Hash);

  // A module outside the directory enters with its absolute path.
  std::ofstream(dir2() + "/far.lua") << "return 1\n";
  const std::string far = "package.path = '" + dir2() + "/?.lua'\nrequire('far')\n";
  write("init.lua", far);
  EXPECT_EQ(l->Load(base::Background()).Hash,
            sha256Hex(far + std::string(1, '\0') + dir2() + "/far.lua" + std::string(1, '\0') + "return 1\n"));

  // A file without modules hashes as its bytes alone, also when it fails.
  write("init.lua", "error('x')\n");
  // The module required by the previous load leaves no trace: the hash is built afresh from what
  // this load read.
  EXPECT_EQ(l->Load(base::Background()).Hash, sha256Hex("error('x')\n"));
}

// ---------------------------------------------------------------- hostile files

TEST_F(LoaderTest, HostileFilesGiveADiagnosticAndKeepTheLastGoodLoad) {
  struct Case {
    std::string name;
    // Runs after a good load and puts the hostile file in its place. The lambdas capture nothing
    // and reach the directory through the fixture passed in.
    std::function<void(LoaderTest&)> make;
    std::string want;  // in the last diagnostic's message
  };
  const std::vector<Case> cases = {
      {"endless loop at the top", [](LoaderTest& t) { t.write("init.lua", "while true do end\n"); },
       "init.lua did not finish loading within 300ms; the last good configuration stays in force"},
      {"endless loop in a module",
       [](LoaderTest& t) {
         t.write("spin.lua", "while true do end\n");
         t.write("init.lua", "require('spin')\n");
       },
       "init.lua did not finish loading within 300ms; the last good configuration stays in force"},
      {"deep recursion", [](LoaderTest& t) { t.write("init.lua", "local function f(n) return 1 + f(n + 1) end\nf(1)\n"); },
       "stack"},
      {"a module that requires itself",
       [](LoaderTest& t) {
         t.write("self.lua", "require('self')\n");
         t.write("init.lua", "require('self')\n");
       },
       ""},
      {"a directory at the path",
       [](LoaderTest& t) {
         // The good init.lua has to go first, because a directory cannot be created where a file
         // exists. The same holds for the FIFO below.
         std::filesystem::remove(t.path());
         std::filesystem::create_directory(t.path());
       },
       "is a directory"},
      {"a FIFO at the path",
       [](LoaderTest& t) {
         std::filesystem::remove(t.path());
         // Opening a FIFO for reading normally blocks until a writer comes, and none ever does
         // here. A loader that simply opened the path would hang.
         ASSERT_EQ(::mkfifo(t.path().c_str(), 0600), 0);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path());
    // The function binding makes the loader hold a script, so the checks below can tell whether
    // that same script survives the failure.
    write("init.lua", "jov.bind('ctrl+t', function() end)\njov.set('resume.defaults', false)\n");
    auto l = NewLoader(path(), nullptr, {withTimeouts(300ms, 5s, 30s)});
    State good = l->Load(base::Background());
    auto vm = loaderTestAccess::vm(*l);
    c.make(*this);
    const auto start = std::chrono::steady_clock::now();
    State st = l->Load(base::Background());
    // The bound is far above the 300ms limit to allow for slow machines. It only shows that the
    // load comes back at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_FALSE(st.Layer.Diagnostics.empty());
    EXPECT_EQ(st.Layer.Diagnostics.back().Severity, apitypes::DiagnosticSeverityError);
    // An empty want is found in any text, so the module that requires itself needs only to end in
    // some error.
    EXPECT_NE(st.Layer.Diagnostics.back().Message.find(c.want), std::string::npos)
        << st.Layer.Diagnostics.back().Message;
    // A time-out is told in the loader's own words; the context's error text must not show
    // through.
    EXPECT_EQ(st.Layer.Diagnostics.back().Message.find("context deadline exceeded"), std::string::npos)
        << st.Layer.Diagnostics.back().Message;
    EXPECT_FALSE(good.Failed);
    EXPECT_TRUE(st.Failed);
    // The reload failed, but the settings are the whole set of the good load, so only Failed is
    // set.
    EXPECT_FALSE(st.SettingsIncomplete);
    EXPECT_EQ(st.Layer.Entries, good.Layer.Entries);
    EXPECT_EQ(st.Settings.Get("resume.defaults")->Value, "false");
    EXPECT_EQ(loaderTestAccess::vm(*l), vm);
    EXPECT_TRUE(l->Interested(key("ctrl+t"), {}));
    EXPECT_FALSE(l->Close());
    std::filesystem::remove_all(path());
  }
}

TEST_F(LoaderTest, LargeFilesLoad) {
  std::string many;
  for (int i = 0; i < 10000; i++) {
    // The index is written as three base-26 digits, so no two of the 10000 key sequences are equal
    // and none replaces another. The last, 9999, gives ctrl+p>u>o. The casts are needed because
    // adding an int to a char gives an int.
    const std::string keys = std::string("ctrl+") + char('a' + i % 26) + ">" + char('a' + i / 26 % 26) + ">" +
                             char('a' + i / 676);
    many += "jov.bind('" + keys + "', 'act" + std::to_string(i) + "')\n";
  }
  write("init.lua", many);
  auto l = NewLoader(path(), nullptr, {withTimeouts(20s, 5s, 30s)});
  State st = l->Load(base::Background());
  EXPECT_EQ(st.Layer.Entries.size(), 10000u) << (st.Layer.Diagnostics.empty() ? "" : st.Layer.Diagnostics[0].Message);
  EXPECT_TRUE(st.Layer.Diagnostics.empty());

  // A 64 MiB string either loads or runs out of the load's time (a build
  // with sanitizers is slow); both leave the loader answering.
  write("init.lua", "local s = string.rep('x', 64 * 1024 * 1024)\njov.bind('ctrl+a', function() return #s > 0 end)\n");
  // A new loader has no last good load, so a time-out here is worded as that of a first load. The
  // loader above would keep its 10000 bindings instead.
  auto big = NewLoader(path(), nullptr, {withTimeouts(3s, 5s, 30s)});
  st = big->Load(base::Background());
  if (st.Layer.Diagnostics.empty()) {
    EXPECT_EQ(st.Layer.Entries.size(), 1u);
    EXPECT_TRUE(big->Interested(key("ctrl+a"), {}));
  } else {
    EXPECT_EQ(st.Layer.Diagnostics.back().Message,
              "init.lua did not finish loading within 3s; only what it set before that takes effect");
    EXPECT_TRUE(st.SettingsIncomplete);
    EXPECT_TRUE(st.Failed);
  }
  EXPECT_FALSE(big->Close());
}

// ---------------------------------------------------------------- location

TEST(DefaultPath, WhereTheFileIs) {
  struct Case {
    std::string name;
    std::string platform;
    std::map<std::string, std::string> env;
    std::string home;  // empty: none
    // For a row that fails this is the complete error text, compared for equality.
    std::string want;  // or the error
    bool fails = false;
  };
  const std::string cwd = std::filesystem::current_path().string();
  // JOV_CONFIG is made absolute and normalised, so conf/../my.lua becomes my.lua in the working
  // directory. A relative XDG_CONFIG_HOME falls back to the home directory. On windows neither
  // XDG_CONFIG_HOME nor the home directory stands in for a missing APPDATA.
  const std::vector<Case> cases = {
      {"JOV_CONFIG relative", "linux", {{"JOV_CONFIG", "conf/../my.lua"}}, "/h", cwd + "/my.lua"},
      {"JOV_CONFIG absolute", "linux", {{"JOV_CONFIG", "/etc//x.lua"}}, "/h", "/etc/x.lua"},
      {"XDG_CONFIG_HOME", "linux", {{"XDG_CONFIG_HOME", "/x/conf"}}, "/h", "/x/conf/jov/init.lua"},
      {"relative XDG_CONFIG_HOME is ignored", "linux", {{"XDG_CONFIG_HOME", "conf"}}, "/h", "/h/.config/jov/init.lua"},
      {"home", "linux", {}, "/home/ann", "/home/ann/.config/jov/init.lua"},
      {"no home", "linux", {}, "", "locating the home directory: no home", true},
      {"windows", "windows", {{"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"}, {"XDG_CONFIG_HOME", "/x"}}, "/h",
       "C:\\Users\\ann\\AppData\\Roaming\\jov\\init.lua"},
      {"windows without APPDATA", "windows", {{"XDG_CONFIG_HOME", "/x"}}, "/h",
       "locating the configuration directory: APPDATA is not set", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Platform, environment and home directory are all passed in, so the windows rows run on any
    // system and the process environment is neither read nor changed.
    auto got = defaultPath(
        c.platform,
        [&](std::string_view name) {
          auto it = c.env.find(std::string(name));
          // An unset variable is given as an empty string, the form in which the lookup reports
          // that there is no value.
          return it == c.env.end() ? std::string() : it->second;
        },
        [&]() -> base::Result<std::string> {
          // The row without a home expects this text after a prefix, which shows that the cause is
          // wrapped and not replaced.
          if (c.home.empty()) return base::Unexpected(base::New("no home"));
          return c.home;
        });
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace internal::config
