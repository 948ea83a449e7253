/*
 * Checks a Client record from creation to close: its place in a context, its info and label, its
 * declared actions and its script. A fake schema resolver and a fake script host stand in, so
 * nothing here parses a schema or runs a script. Where a test shapes the script itself, it puts a
 * FakeScript in the host's next slot before SetScript, since the host uses that slot for a single
 * build; DispatchEvent and DispatchKey then reach the same object, and the test reads back what it
 * received.
 */
#include "internal/client/client.h"

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "internal/client/clienttest/fake_script.h"

namespace internal::client {
namespace {

// An empty layer with the marks a client gives its script's layer.
Layer clientMarked() {
  Layer l;
  l.Scope = ::internal::overlay::Scope::device;
  l.Origin = ::internal::overlay::Origin::client;
  return l;
}

namespace identity = ::internal::server::identity;
namespace apitypes = ::sdk::apitypes;
using clienttest::FakeScript;
using clienttest::FakeScriptHost;

identity::Principal testPrincipal() { return identity::UnixPrincipal(identity::Peer{.UID = 1000, .GID = 1000}, ""); }

TEST(Client, RecordTravelsInTheContext) {
  identity::Principal p = testPrincipal();
  auto c = New(p, apitypes::ClientInfo{.Name = "jov"});
  auto other = New(p, {});
  EXPECT_FALSE(c->ID().IsZero());
  // Both records belong to the same principal, so the ID has to be drawn per record and not
  // derived from who connected.
  EXPECT_NE(c->ID(), other->ID());
  EXPECT_EQ(c->Principal().Key(), "peer:1000");
  EXPECT_EQ(c->Info().Name, "jov");

  base::Context root = base::Background();
  EXPECT_EQ(FromContext(root), nullptr);
  base::Context ctx = c->WithContext(root);
  ASSERT_EQ(FromContext(ctx), c);
  // ctx already carries c; after wrapping it again with other, the innermost record must win.
  EXPECT_EQ(FromContext(other->WithContext(ctx)), other);
}

// "€" is three bytes: E2 82 AC.
std::string euroAt(size_t offset, size_t total) {
  // total must be at least offset + 3, or resize cuts into the character itself. euroAt(255, 300)
  // puts the character on bytes 255 to 257 and fills 258 to 299 with b.
  std::string s(offset, 'a');
  s += "\xE2\x82\xAC";
  s.resize(total, 'b');
  return s;
}

TEST(Client, TruncateNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  };
  // With a limit of 256, a character on bytes 255 to 257 has one byte inside, so the cut falls
  // back to 255; on 254 to 256 it falls back to 254; on 253 to 255 it fits whole. The 4-byte
  // character covers bytes 62 to 65, so a limit of 64 keeps 62 bytes.
  const Case cases[] = {
      {"short stays", "jov", 256, "jov"},
      {"exactly the limit", std::string(256, 'x'), 256, std::string(256, 'x')},
      {"cut in ascii", std::string(300, 'x'), 256, std::string(256, 'x')},
      {"limit on the second byte of a 3-byte char", euroAt(255, 300), 256, std::string(255, 'a')},
      {"limit on the third byte", euroAt(254, 300), 256, std::string(254, 'a')},
      {"char ends at the limit", euroAt(253, 300), 256, std::string(253, 'a') + "\xE2\x82\xAC"},
      {"4-byte char across the limit", std::string(62, 'a') + "\xF0\x9F\x98\x80" + "zz", 64, std::string(62, 'a')},
      {"nothing kept", "\xE2\x82\xAC", 2, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate(c.in, c.max), c.want) << c.name;
  }
}

TEST(Client, CleanInfo) {
  std::string label65 = std::string(63, 'l') + "\xC3\xA9";  // 65 bytes, é across byte 64
  struct Case {
    const char* name;
    apitypes::ClientInfo in;
    apitypes::ClientInfo want;
  };
  // The last character of the 65-byte label sits on bytes 63 and 64. A cut at 64 would keep half
  // of it, so 63 bytes remain. In the last two rows the label breaks the rule after trimming, and
  // it alone is dropped.
  const Case cases[] = {
      {"name cut mid-character", {.Name = euroAt(255, 300), .Version = "1.0"},
       {.Name = std::string(255, 'a'), .Version = "1.0"}},
      {"version cut", {.Version = std::string(400, 'v')}, {.Version = std::string(256, 'v')}},
      {"65-byte label cut at a boundary and kept", {.Label = label65}, {.Label = std::string(63, 'l')}},
      {"label trimmed before the cut", {.Label = "   studio   "}, {.Label = "studio"}},
      {"control-only label dropped, the rest stays",
       {.Kind = apitypes::ClientKind{"app"}, .Platform = apitypes::ClientPlatform{"linux"}, .Name = "Jov.app",
        .Version = "2", .Label = "\x01\x02\x1b"},
       {.Kind = apitypes::ClientKind{"app"}, .Platform = apitypes::ClientPlatform{"linux"}, .Name = "Jov.app",
        .Version = "2"}},
      {"invalid UTF-8 label dropped", {.Name = "n", .Label = "a\xFFz"}, {.Name = "n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanInfo(c.in), c.want) << c.name;
  }
}

TEST(Client, SetLabelAndSetInfo) {
  auto c = New(testPrincipal(), {.Name = "jov", .Label = "old"});

  // The same 65 bytes that CleanInfo cuts to 63 are refused here: SetLabel reports an over-long
  // label instead of shortening it.
  auto tooLong = c->SetLabel(std::string(63, 'l') + "\xC3\xA9");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "label must be at most 64 bytes");
  auto control = c->SetLabel("a\x07z");
  ASSERT_FALSE(control);
  EXPECT_EQ(c->Info().Label, "old");

  // Trimming comes before the comparison: "  old " becomes "old", which is already stored, so the
  // call succeeds and reports no change.
  EXPECT_EQ(c->SetLabel("  old "), false);
  EXPECT_EQ(c->SetLabel("studio"), true);
  EXPECT_EQ(c->Info().Label, "studio");
  EXPECT_EQ(c->SetLabel(""), true);
  EXPECT_EQ(c->Info().Label, "");
  EXPECT_EQ(c->SetLabel(std::string(64, 'x')), true);

  apitypes::ClientInfo info = c->Info();
  EXPECT_FALSE(c->SetInfo(info));
  info.Version = "2";
  EXPECT_TRUE(c->SetInfo(info));
  EXPECT_EQ(c->Info(), info);
}

class FakeSchema final : public ResolvedSchema {
 public:
  explicit FakeSchema(std::string text) : text(std::move(text)) {}
  std::string text;
};

// Resolves any schema but the text "bad".
class FakeResolver final : public SchemaResolver {
 public:
  // The text handed in is JSON, so the refused schema is the word bad together with its quotes,
  // five characters. Keeping the text inside the FakeSchema lets a test tell which action's schema
  // was stored.
  base::Result<std::shared_ptr<const ResolvedSchema>> ResolveSchemaJSON(std::string_view schema) const override {
    if (schema == "\"bad\"") return base::Unexpected(base::New("not a schema"));
    return std::make_shared<FakeSchema>(std::string(schema));
  }
};

std::string schemaText(const std::shared_ptr<const ResolvedSchema>& s) {
  auto* f = dynamic_cast<const FakeSchema*>(s.get());
  return f ? f->text : "<none>";
}

TEST(Client, DeclaredActionsAreHashed) {
  auto c = New(testPrincipal(), {});
  FakeResolver resolver;
  EXPECT_EQ(c->ActionsHash(), base::Sha256Digest{});

  std::vector<apitypes::Action> list = {
      {.Name = "copy", .Kind = apitypes::ActionKindClient, .Title = "Copy", .Args = {R"({"type":"object"})"}},
      {.Name = "paste", .Kind = apitypes::ActionKindClient, .Title = "Paste"},
  };
  ActionsSet first = c->SetActions(list, resolver);
  EXPECT_TRUE(first.Changed);
  EXPECT_TRUE(first.Unresolved.empty());
  EXPECT_EQ(c->Actions(), list);
  // The expected hash is computed from the whole list in declared order, so the record must hash
  // exactly the JSON that Marshal gives for it.
  EXPECT_EQ(c->ActionsHash(), base::Sha256(base::json::Marshal(list).value()));

  EXPECT_FALSE(c->SetActions(list, resolver).Changed) << "the same list twice";

  list[1].Title = "Paste Text";
  EXPECT_TRUE(c->SetActions(list, resolver).Changed) << "one title changed";
  EXPECT_EQ(c->Actions()[1].Title, "Paste Text");

  auto [schema, declared] = c->ActionSchema("copy");
  EXPECT_TRUE(declared);
  EXPECT_EQ(schemaText(schema), R"({"type":"object"})");
  // paste has no Args, so it gives a null schema with declared true; cut is not in the list and
  // gives declared false. Callers need the second value to tell the two apart.
  auto [none, pasteDeclared] = c->ActionSchema("paste");
  EXPECT_TRUE(pasteDeclared);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(c->ActionSchema("cut").second);
}

TEST(Client, ActionsWithUnresolvableSchemasStayDeclared) {
  auto c = New(testPrincipal(), {});
  FakeResolver resolver;
  std::vector<apitypes::Action> list = {
      {.Name = "zoom", .Args = {"\"bad\""}},
      {.Name = "pan", .Args = {R"({"a":1})"}},
      {.Name = "pan", .Args = {R"({"b":2})"}},
  };
  ActionsSet set = c->SetActions(list, resolver);
  EXPECT_TRUE(set.Changed);
  // A schema that fails to resolve does not fail the call: the action is stored, its name is
  // returned here, and looking it up gives true with a null schema.
  EXPECT_EQ(set.Unresolved, std::vector<std::string>{"zoom"});
  auto [zoom, zoomDeclared] = c->ActionSchema("zoom");
  EXPECT_TRUE(zoomDeclared);
  EXPECT_EQ(zoom, nullptr);
  EXPECT_EQ(schemaText(c->ActionSchema("pan").first), R"({"b":2})") << "the later action of a name wins";

  // Declaring none after some is a change back to the zero hash.
  EXPECT_TRUE(c->SetActions({}, resolver).Changed);
  EXPECT_TRUE(c->Actions().empty());
  EXPECT_EQ(c->ActionsHash(), base::Sha256Digest{});
  EXPECT_FALSE(c->ActionSchema("pan").second);
  EXPECT_FALSE(c->SetActions({}, resolver).Changed);
}

TEST(Client, ConnectionLostTime) {
  auto c = New(testPrincipal(), {});
  EXPECT_TRUE(c->ConnectionLostAt().IsZero());
  base::Time at = base::Now();
  c->SetConnectionLost(at);
  EXPECT_EQ(c->ConnectionLostAt(), at);
  // Storing the zero time marks the client as connected again; the same setter records both the
  // loss and the return.
  c->SetConnectionLost(base::Time{});
  EXPECT_TRUE(c->ConnectionLostAt().IsZero());
}

class FakeAPI final : public APIDescription {};

class NullInvoker final : public Invoker {
 public:
  base::Result<std::optional<std::string>> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    return std::nullopt;
  }
};

TEST(Client, ScriptIsBuiltSandboxedWithItsOptionsInOrder) {
  auto c = New(testPrincipal(), {});
  FakeScriptHost host;
  auto api = std::make_shared<FakeAPI>();
  auto invoker = std::make_shared<NullInvoker>();
  auto script = std::make_shared<FakeScript>();
  // The layer gets a name and an entry but no scope or origin. The result is still expected to
  // carry the client's marks, so SetScript has to add them.
  script->interestsOfKeys.Bindings = {::sdk::block::input::ParseKeyBinding("ctrl+k").value()};
  script->keymapLayer.Name = "client script";
  script->keymapLayer.Entries = {{.Key = ::sdk::block::input::ParseKeyBinding("ctrl+k").value(), .Action = "lua"}};
  host.next = script;

  auto set = c->SetScript(host, invoker, {{"init.lua", "a()"}, {"", "b()"}}, {{"session", api}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->Interests.Bindings.size(), 1u);
  EXPECT_EQ(set->Keymap.Scope, ::internal::overlay::Scope::device);
  EXPECT_EQ(set->Keymap.Origin, ::internal::overlay::Origin::client);
  EXPECT_EQ(set->Keymap.Entries.size(), 1u);
  EXPECT_TRUE(c->HasScript());
  EXPECT_EQ(c->Keymap(), set->Keymap);

  ASSERT_EQ(host.builds().size(), 1u);
  const std::vector<ScriptOption> opts = host.builds()[0];
  using K = ScriptOption::Kind;
  std::vector<K> kinds;
  for (const auto& o : opts) kinds.push_back(o.kind);
  // One option for the sandbox, two for the refused libraries, one API for the single namespace,
  // one for the invoker, then one Source per script text in the order sent: seven in all.
  EXPECT_EQ(kinds, (std::vector<K>{K::Sandbox, K::Library, K::Library, K::API, K::Invoker, K::Source, K::Source}));
  EXPECT_TRUE(opts[0].sandbox);
  EXPECT_EQ(opts[1].library, ScriptOption::LibraryKind::HostDeclarations);
  EXPECT_EQ(opts[1].refusal, "jov.host: hosts are declared in the server's init.lua, so this call has no effect");
  EXPECT_EQ(opts[2].library, ScriptOption::LibraryKind::SettingDeclarations);
  EXPECT_EQ(opts[2].refusal, "jov.set: settings are set in the server's init.lua, so this call has no effect");
  EXPECT_EQ(opts[3].name, "session");
  EXPECT_EQ(opts[3].api, api);
  EXPECT_EQ(opts[4].invoker, invoker);
  EXPECT_EQ(opts[5].name, "init.lua");
  EXPECT_EQ(opts[5].source, "a()");
  EXPECT_EQ(opts[6].source, "b()");
}

TEST(Client, ScriptReplacement) {
  auto c = New(testPrincipal(), {});
  FakeScriptHost host;
  ASSERT_TRUE(c->SetScript(host, nullptr, {{"a.lua", "x"}}, {}));
  auto first = host.lastBuilt();

  // A failed build keeps the old script.
  host.fail = base::New("a.lua:1: syntax error");
  auto failed = c->SetScript(host, nullptr, {{"a.lua", "("}}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "a.lua:1: syntax error");
  // The old script must not be closed before the new one is built, or a syntax error would leave
  // the client with a closed script.
  EXPECT_EQ(first->closes(), 0);
  EXPECT_TRUE(c->HasScript());
  // Unlike next, fail stays set after a build, so without this line the b.lua build would fail
  // too.
  host.fail = {};

  // A new script closes the old one.
  ASSERT_TRUE(c->SetScript(host, nullptr, {{"b.lua", "y"}}, {}));
  auto second = host.lastBuilt();
  EXPECT_EQ(first->closes(), 1);
  EXPECT_EQ(second->closes(), 0);

  // No sources unloads: no interests, an empty layer with the client's marks.
  auto unloaded = c->SetScript(host, nullptr, {}, {});
  ASSERT_TRUE(unloaded);
  EXPECT_EQ(second->closes(), 1);
  EXPECT_FALSE(c->HasScript());
  EXPECT_TRUE(unloaded->Interests.Bindings.empty());
  EXPECT_EQ(unloaded->Keymap, clientMarked());
  EXPECT_EQ(c->Keymap(), unloaded->Keymap);
  // The three are a.lua, the failed one and b.lua: the host records the options before it looks at
  // fail, so a failed build counts.
  EXPECT_EQ(host.builds().size(), 3u) << "unloading builds nothing";
}

TEST(Client, ClosedRecordRefusesScriptsAndKeys) {
  auto c = New(testPrincipal(), {});
  FakeScriptHost host;
  ASSERT_TRUE(c->SetScript(host, nullptr, {{"a.lua", "x"}}, {}));
  auto script = host.lastBuilt();
  c->Close();
  c->Close();
  EXPECT_EQ(script->closes(), 1);
  EXPECT_FALSE(c->HasScript());
  EXPECT_EQ(c->Keymap(), clientMarked());

  auto set = c->SetScript(host, nullptr, {{"a.lua", "x"}}, {});
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::Is(set.error(), ErrClientClosed));
  auto key = c->DispatchKey(base::Background(), {}, ScriptEvent{.Source = "input", .Type = "key"});
  ASSERT_FALSE(key);
  EXPECT_TRUE(base::Is(key.error(), ErrClientClosed));
  // After Close an event is turned away quietly: false means there is no drop to report, while
  // SetScript and DispatchKey return ErrClientClosed.
  EXPECT_FALSE(c->DispatchEvent(base::Background(), ScriptEvent{.Type = "session_event"}));
}

TEST(Client, CloseDuringABuildClosesTheNewScript) {
  auto c = New(testPrincipal(), {});
  FakeScriptHost host;
  // The hook runs inside NewContext, on the thread that is in SetScript, so Close lands between
  // the start of the build and the installing of its result. No std::mutex that Close takes may be
  // held across the build.
  host.duringBuild = [&] { c->Close(); };
  auto set = c->SetScript(host, nullptr, {{"a.lua", "x"}}, {});
  ASSERT_FALSE(set);
  EXPECT_TRUE(base::Is(set.error(), ErrClientClosed));
  // The closed record cannot keep this script, so SetScript has to close it before it returns the
  // error.
  EXPECT_EQ(host.lastBuilt()->closes(), 1);
  EXPECT_FALSE(c->HasScript());
}

TEST(Client, UnofferedActionsWarning) {
  struct Case {
    size_t actions;
    std::string want;  // empty: no warning
  };
  const Case cases[] = {
      {0, ""},
      {1, "1 action defined here is not offered anywhere. Actions in a client script run from a later version of Jov"},
      {2, "2 actions defined here are not offered anywhere. Actions in a client script run from a later version of "
          "Jov"},
  };
  for (const auto& tc : cases) {
    auto c = New(testPrincipal(), {});
    FakeScriptHost host;
    auto script = std::make_shared<FakeScript>();
    script->definedActions.resize(tc.actions);
    // The script's own diagnostic must survive and stay first, with the warning appended after it.
    // Two actions therefore give two diagnostics, and no actions give just this one.
    script->keymapLayer.Diagnostics = {{.Severity = apitypes::DiagnosticSeverityError, .Message = "own"}};
    host.next = script;
    auto set = c->SetScript(host, nullptr, {{"a.lua", "x"}}, {});
    ASSERT_TRUE(set);
    const auto& diags = set->Keymap.Diagnostics;
    ASSERT_EQ(diags.size(), tc.want.empty() ? 1u : 2u) << tc.actions;
    EXPECT_EQ(diags[0].Message, "own");
    if (!tc.want.empty()) {
      EXPECT_EQ(diags[1].Severity, apitypes::DiagnosticSeverityWarning);
      EXPECT_EQ(diags[1].Source, "");
      EXPECT_EQ(diags[1].Message, tc.want);
    }
  }
}

TEST(Client, EventDropsAreReportedOncePerRun) {
  auto c = New(testPrincipal(), {});
  FakeScriptHost host;
  auto script = std::make_shared<FakeScript>();
  script->wantsEvent = [](const ScriptEvent& e) { return e.Type != "ignored"; };
  host.next = script;
  base::Context ctx = base::Background();
  EXPECT_FALSE(c->DispatchEvent(ctx, {.Type = "block_event"})) << "no script yet";
  ASSERT_TRUE(c->SetScript(host, nullptr, {{"a.lua", "x"}}, {}));

  EXPECT_FALSE(c->DispatchEvent(ctx, {.Type = "block_event"}));
  EXPECT_EQ(script->received().size(), 1u);
  EXPECT_EQ(script->lastOwner(), c.get()) << "the script runs with its client named as owner";
  // Interest is checked before the event is handed over, so the script receives nothing and the
  // count below stays at 1.
  EXPECT_FALSE(c->DispatchEvent(ctx, {.Type = "ignored"}));
  EXPECT_EQ(script->received().size(), 1u);

  script->queueFull = true;
  int reports = 0;
  // Ten offers meet a full queue: the first returns true and the other nine false, because the
  // record remembers that this run of drops was already reported.
  for (int i = 0; i < 10; ++i) reports += c->DispatchEvent(ctx, {.Type = "block_event"}) ? 1 : 0;
  EXPECT_EQ(reports, 1) << "a burst of drops is reported once";

  script->queueFull = false;
  EXPECT_FALSE(c->DispatchEvent(ctx, {.Type = "block_event"}));
  script->queueFull = true;
  EXPECT_TRUE(c->DispatchEvent(ctx, {.Type = "block_event"})) << "after one got through, a drop is reported again";
  EXPECT_FALSE(c->DispatchEvent(ctx, {.Type = "block_event"}));
}

TEST(Client, DispatchKey) {
  namespace input = ::sdk::block::input;
  base::Context ctx = base::Background();
  ScriptEvent key{.Source = "input", .Type = "key", .HasInputKey = true};
  input::KeySequence ctrlB;
  ctrlB.push_back(input::ParseKeyBinding("ctrl+b").value());

  struct Case {
    const char* name;
    bool loadScript;
    bool wants;
    std::pair<bool, base::Error> answer;
    bool fromOwnScript;
    bool wantTaken;
    std::string wantErr;
  };
  // In the first two rows the handler would take the key, yet wantTaken is false: without a
  // loaded, interested script it is not asked. A non-empty wantErr means the call itself must
  // fail, and wantTaken is then not read.
  const Case cases[] = {
      {"no script", false, true, {true, {}}, false, false, ""},
      {"not interested", true, false, {true, {}}, false, false, ""},
      {"taken", true, true, {true, {}}, false, true, ""},
      {"left", true, true, {false, {}}, false, false, ""},
      {"handler fails", true, true, {true, base::New("boom")}, false, false, "boom"},
      {"sent by its own script", true, true, {true, {}}, true, false, "client operation cannot re-enter its script"},
  };
  for (const auto& tc : cases) {
    auto c = New(testPrincipal(), {});
    FakeScriptHost host;
    auto script = std::make_shared<FakeScript>();
    input::KeySequence seenPrefix;
    script->wantsKey = [&](const input::KeySequence& prefix, const ScriptEvent&) { return tc.wants && prefix == ctrlB; };
    script->onKey = [&](const base::Context&, const input::KeySequence& prefix, const ScriptEvent&) {
      seenPrefix = prefix;
      return tc.answer;
    };
    host.next = script;
    if (tc.loadScript) { ASSERT_TRUE(c->SetScript(host, nullptr, {{"a.lua", "x"}}, {})); }
    // Naming the client as active owner makes the call look as if it came from inside its own
    // script. DispatchKey waits for the script's answer, so such a call must be refused, or the
    // script would wait on itself.
    base::Context callCtx = tc.fromOwnScript ? WithActiveOwner(ctx, c.get()) : ctx;
    auto got = c->DispatchKey(callCtx, ctrlB, key);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error().message();
      EXPECT_EQ(*got, tc.wantTaken) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().message(), tc.wantErr) << tc.name;
    }
    // This holds for the taken, left and failing rows. In the others the key must not have reached
    // the script at all, so the re-entry check has to come before the hand-over.
    if (tc.loadScript && tc.wants && !tc.fromOwnScript) {
      EXPECT_EQ(seenPrefix, ctrlB) << tc.name;
      EXPECT_EQ(script->lastOwner(), c.get()) << tc.name;
    } else {
      EXPECT_TRUE(script->keys().empty()) << tc.name;
    }
  }
}

}  // namespace
}  // namespace internal::client
