/*
 * Calls the serve functions directly, with typed input, and checks their replies, their error
 * texts and kinds, and the side effects on the client record, stream and blocks. The ClientMethods
 * fixture combines a test registry and client with a fake configuration, fake key maps, a fake
 * script host and a fake stream, and points one ClientMethodEnv at them. KeyFixture adds an
 * attached session for the key tests. The last test swaps in the server's own key maps to check
 * real diagnostics. Table tests mostly build a new fixture for each case, since counters and
 * declared actions persist within one.
 */
#include "internal/server/streams/client_methods.h"

#include <gtest/gtest.h>

#include "internal/client/clienttest/fake_script.h"
#include "internal/keymap/schemas.h"
#include "internal/server/streams/client_ports.h"
#include "internal/server/core/keymaps.h"
#include "internal/server/registry/registry_fixture.h"
#include "internal/server/servertest/client_fakes.h"

namespace internal::server {
namespace {

using namespace testing;
namespace client = ::internal::client;
namespace input = ::sdk::block::input;
namespace blk = ::sdk::block;
using client::clienttest::FakeScript;

// A layer that binds one key to a named action.
client::Layer oneBinding(std::string name, std::string_view key, std::string action) {
  client::Layer l;
  // The name is moved into the layer first because the entry's Source below copies it from there.
  l.Name = std::move(name);
  l.Entries.push_back({.Key = ::sdk::block::input::ParseKeyBinding(key).value(),
                       .Action = std::move(action),
                       .Source = {l.Name, 0}});
  return l;
}
using client::clienttest::FakeScriptHost;

// A creator whose only use is the actions of its API.
class actionsCreator final : public blk::Creator {
 public:
  // Public so that a test can add methods before an action cache is built from this creator.
  blk::api::Descriptor desc;
  base::Result<std::shared_ptr<blk::Block>> Create(const base::Context&, std::string_view,
                                                   const blk::Options&) override {
    // Creating or restoring a block through this type fails, so a test that did so by accident
    // would see an error.
    return base::Unexpected(base::New("unused"));
  }
  blk::CreatorInfo Describe() override { return {"T", "D", ""}; }
  blk::api::Descriptor DescribeAPI() override { return desc; }
  blk::Flavors Flavors() override { return {}; }
  base::Result<std::shared_ptr<blk::Block>> Restore(const base::Context&, std::string_view, const blk::Options&,
                                                    ::sdk::fsx::ReadFS*) override {
    return base::Unexpected(base::New("unused"));
  }
};

// Has no content because the tests compare only the pointer, to see that the environment's
// description reaches the script host.
class fakeSessionAPI final : public client::APIDescription {};

// The environment holds raw pointers to the other members, so a fixture has to stay where it was
// constructed and must not be copied or moved.
struct ClientMethods {
  Registry r;
  Client c;
  servertest::FakeConfigLoader config;
  servertest::FakeKeymaps keymaps;
  FakeScriptHost scripts;
  std::shared_ptr<servertest::FakeClientStream> stream = std::make_shared<servertest::FakeClientStream>();
  std::shared_ptr<actionsCreator> blockType = std::make_shared<actionsCreator>();
  // Declared before the action cache, which keeps a pointer to it; members are destroyed in
  // reverse order, so the map outlives the cache.
  creatorMap creators;
  std::unique_ptr<actionCache> actions;
  std::shared_ptr<fakeSessionAPI> sessionAPI = std::make_shared<fakeSessionAPI>();
  ClientMethodEnv env;

  ClientMethods() {
    // The method is added before the creators are wrapped and the cache is made. Registered under
    // "term", it appears in action lists as "term.write".
    blockType->desc.Methods["write"] = {.Description = "Write."};
    creators = wrapCreators({{"term", blockType}});
    // No schema resolver is passed here. The test with the real key maps builds its own cache with
    // one.
    actions = std::make_unique<actionCache>(&creators, base::Logger(), nullptr);
    // The configuration contributes one binding and one Lua action, both called split, so the
    // tests can tell its entries from term.write and from the client's. The file details are there
    // to be compared with the Config part of the reply.
    config.setState(ConfigState{
        .Layer = oneBinding("init.lua", "ctrl+t", "split"),
        .Actions = std::make_shared<const std::vector<apitypes::Action>>(
            std::vector<apitypes::Action>{{.Name = "split", .Kind = apitypes::ActionKindLua}}),
        .Path = "/home/u/.config/jov/init.lua",
        .Exists = true,
        .Generation = 3,
        .Hash = "abc",
    });
    // Every port is filled in, so a test that needs different behaviour changes a fake or replaces
    // a single pointer.
    env = ClientMethodEnv{
        .sessions = r.s.get(),
        .config = &config,
        .keymaps = &keymaps,
        .scripts = &scripts,
        .actions = actions.get(),
        .sessionAPI = sessionAPI,
        .instanceID = "instance-1",
        .stream = stream,
    };
  }

  // Loads a client script whose layer binds ctrl+k to a Lua function.
  std::shared_ptr<FakeScript> loadScript() {
    // The script stays shared with the caller, so a test can set its hooks after it has been
    // loaded.
    auto script = std::make_shared<FakeScript>();
    script->keymapLayer = oneBinding("client", "ctrl+k", "lua.fn");
    scripts.next = script;
    // Goes straight to the record rather than through serveClientSetScript, with no invoker and no
    // API, so tests of other methods do not depend on that function.
    auto set = c.record->SetScript(scripts, nullptr, {{"a.lua", "x"}}, {});
    EXPECT_TRUE(set);
    return script;
  }
};

// Keeps the order of the list, so comparing the result checks order as well as content.
std::vector<std::string> names(const std::vector<apitypes::Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.Name);
  return out;
}

// Gives each binding as source and action, for example "init.lua:split", which shows both the
// winner and the layer it came from.
std::vector<std::string> sources(const std::vector<apitypes::KeymapBinding>& bindings) {
  std::vector<std::string> out;
  for (const auto& b : bindings) out.push_back(b.Source + ":" + b.Action);
  return out;
}

// Checks the exact text and the error kind, since a right message on a wrong kind would reach the
// client as a different sort of failure.
void expectBadRequest(const base::Error& err, const std::string& want) {
  EXPECT_EQ(err.message(), want);
  EXPECT_TRUE(base::Is(err, netapi::ErrInvalidRequest)) << want;
}

// ---------------------------------------------------------------- client.keymap

TEST(ClientKeymap, EmptyRequestMergesConfigurationAndScriptAndRecordsNothing) {
  ClientMethods f;
  f.loadScript();
  auto out = serveClientKeymap(f.c.ctx, f.c.record, {}, f.env);
  ASSERT_TRUE(out) << out.error().message();
  // Neither binding hides the other, as ctrl+t and ctrl+k differ, so both layers show up.
  EXPECT_EQ(sources(out->Bindings), (std::vector<std::string>{"init.lua:split", "client:lua.fn"}));
  // An empty ServerActions lists everything: split from the configuration and term.write from the
  // block type.
  EXPECT_EQ(names(out->Actions), (std::vector<std::string>{"split", "term.write"}));
  EXPECT_EQ(out->Config, (apitypes::KeymapConfig{.Path = "/home/u/.config/jov/init.lua",
                                                 .Exists = true,
                                                 .Generation = 3,
                                                 .InstanceID = "instance-1",
                                                 .Hash = "abc"}));
  auto merge = f.keymaps.lastMerge();
  ASSERT_TRUE(merge);
  EXPECT_TRUE(merge->actions.empty()) << "no declared actions: the merge skips its action checks";
  // Nothing was declared, so the record stays empty and no client_changed event is sent.
  EXPECT_TRUE(f.c.record->Actions().empty());
  EXPECT_EQ(f.stream->changes(), 0);

  // Bindings and diagnostics are lists even when empty.
  ClientMethods bare;
  // The default state removes the configuration's binding, and no script is loaded here, so there
  // is nothing left to merge.
  bare.config.setState({});
  auto empty = serveClientKeymap(bare.c.ctx, bare.c.record, {}, bare.env);
  ASSERT_TRUE(empty);
  // The JSON text is checked because an empty vector alone would not show whether the member is
  // written as a list or left out.
  std::string text = base::json::Marshal(*empty).value();
  EXPECT_NE(text.find(R"("bindings":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("diagnostics":[])"), std::string::npos) << text;
}

TEST(ClientKeymap, LayersAreStackedLowestFirst) {
  ClientMethods f;
  f.loadScript();
  apitypes::ClientKeymapInput in;
  // Two defaults are used so that their order among themselves is checked, not just their place
  // below the configuration.
  in.Defaults = {{.Name = "base", .Bindings = {{.Keys = {"a"}, .Action = "x"}}},
                 {.Name = "base2", .Bindings = {{.Keys = {"b"}, .Action = "y"}}}};
  in.Overrides = {{.Name = "mine", .Bindings = {{.Keys = {"c"}, .Action = "z"}}}};
  ASSERT_TRUE(serveClientKeymap(f.c.ctx, f.c.record, in, f.env));
  auto merge = f.keymaps.lastMerge();
  ASSERT_TRUE(merge);
  std::vector<std::string> order;
  for (const auto& l : merge->layers) order.push_back(l.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"base", "base2", "init.lua", "client", "mine"}));
  // Index 3 is the client's own layer, after the two defaults and the configuration.
  const client::Layer& own = merge->layers[3];
  EXPECT_EQ(own.Scope, ::internal::overlay::Scope::device);
  EXPECT_EQ(own.Origin, ::internal::overlay::Origin::client);
  // This value is set by serveClientKeymap; the layer made by loadScript does not carry it.
  EXPECT_EQ(own.ScriptAction, "client.key.forward");
  // Layers from the defaults are silent. The last test shows the effect: an argument warning about
  // such a layer is not reported.
  EXPECT_TRUE(merge->layers[0].Silent);
  ASSERT_EQ(merge->schemas.size(), 2u) << "the configuration's schemas, then the block types'";
}

// ServerActions decides what the reply lists, while the actions handed to the merge depend on
// whether the request declares some. The table varies the two separately.
TEST(ClientKeymap, ServerActionsChooseTheListNotTheChecks) {
  struct Case {
    std::string serverActions;
    bool declare;
    std::vector<std::string> listed;
    // The actions the merge received. This is empty in the rows that declare nothing, whatever
    // they list.
    std::vector<std::string> checkedAgainst;
  };
  // The fifth row shows that an unknown value lists everything. The last two show that "none" and
  // "configured" shorten the reply but not the list used for checking.
  const Case cases[] = {
      {"", false, {"split", "term.write"}, {}},
      {"all", false, {"split", "term.write"}, {}},
      {"configured", false, {"split"}, {}},
      {"none", false, {}, {}},
      {"something else", false, {"split", "term.write"}, {}},
      {"none", true, {}, {"copy", "split", "term.write"}},
      {"configured", true, {"split"}, {"copy", "split", "term.write"}},
  };
  for (const auto& tc : cases) {
    // A new fixture for each row keeps lastMerge and the declared actions from carrying over.
    ClientMethods f;
    apitypes::ClientKeymapInput in{.ServerActions = tc.serverActions};
    // The declared copy is expected ahead of split and term.write, because the request's own
    // actions are put first.
    if (tc.declare) in.Actions = {{.Name = "copy", .Kind = apitypes::ActionKindClient}};
    auto out = serveClientKeymap(f.c.ctx, f.c.record, in, f.env);
    ASSERT_TRUE(out) << tc.serverActions;
    EXPECT_EQ(names(out->Actions), tc.listed) << tc.serverActions;
    EXPECT_EQ(names(f.keymaps.lastMerge()->actions), tc.checkedAgainst) << tc.serverActions;
  }
}

TEST(ClientKeymap, DeclaredActionsAreRecordedOnlyAfterSuccess) {
  ClientMethods f;
  apitypes::ClientKeymapInput in;
  // The argument of zoom is a JSON string instead of a schema object, so it cannot be resolved.
  // copy has no arguments and serves as the ordinary case.
  in.Actions = {{.Name = "copy", .Kind = apitypes::ActionKindClient},
                {.Name = "zoom", .Kind = apitypes::ActionKindClient, .Args = {"\"bad\""}}};
  // The fake key maps reject this layer, which fails the request before the actions are declared.
  in.Defaults = {{.Name = "bad"}};
  auto failed = serveClientKeymap(f.c.ctx, f.c.record, in, f.env);
  ASSERT_FALSE(failed);
  expectBadRequest(failed.error(), "client keymap request: defaults[0] (bad): a bad layer");
  EXPECT_TRUE(f.c.record->Actions().empty()) << "a failed request declares nothing";
  EXPECT_EQ(f.stream->changes(), 0);

  // The actions stay the same and only the bad layer goes, so what is recorded next is due to the
  // request succeeding.
  in.Defaults.clear();
  ASSERT_TRUE(serveClientKeymap(f.c.ctx, f.c.record, in, f.env));
  EXPECT_EQ(names(f.c.record->Actions()), (std::vector<std::string>{"copy", "zoom"}));
  EXPECT_TRUE(f.c.record->ActionSchema("zoom").second) << "an unresolvable schema leaves the action declared";
  EXPECT_EQ(f.stream->changes(), 1);

  ASSERT_TRUE(serveClientKeymap(f.c.ctx, f.c.record, in, f.env));
  EXPECT_EQ(f.stream->changes(), 1) << "the same list again changes nothing";

  // A request without actions keeps the declared ones.
  ASSERT_TRUE(serveClientKeymap(f.c.ctx, f.c.record, {}, f.env));
  // Both the list and the event count stay as they were, so leaving actions out is different from
  // clearing them.
  EXPECT_EQ(names(f.c.record->Actions()), (std::vector<std::string>{"copy", "zoom"}));
  EXPECT_EQ(f.stream->changes(), 1);
}

// ---------------------------------------------------------------- client.key

struct KeyFixture : ClientMethods {
  SessionPtr s;
  // Attaching the session to the fake stream is what lets checkSessionAccess pass; without it the
  // key tests would stop at the access error.
  KeyFixture() {
    s = r.create();
    stream->attach(s->ID());
  }
  // The first block made by the registry's creator, which belongs to the fixture's session because
  // that one is created first. Sessions a test adds later do not change the answer, and at throws
  // if no block was made.
  std::shared_ptr<sessiontest::FakeBlock> block() { return r.creator->made().at(0); }
  // The key code is the same for every text, so the tests recognise a key by its Text.
  static input::KeyEvent key(std::string text) {
    input::KeyEvent k;
    k.Key = input::Key::KeyX;
    k.Text = std::move(text);
    return k;
  }
  // Picks the key events out of what the block received and keeps their order. It does not wait,
  // so a test that expects a key first waits for events on the block.
  std::vector<input::KeyEvent> blockKeys() {
    std::vector<input::KeyEvent> out;
    for (const auto& ev : block()->events()) {
      if (const auto* k = std::get_if<input::KeyEvent>(&ev)) out.push_back(*k);
    }
    return out;
  }
};

TEST(ClientKey, BadRequests) {
  KeyFixture f;
  struct Case {
    const char* name;
    apitypes::ClientKeyInput in;
    // An empty string marks the row whose message ends in the key parser's own words, so only its
    // beginning is compared.
    std::string want;
  };
  // The first two rows each leave out one required member. In the third the first prefix entry is
  // valid, so the index in the message has to be 1.
  const Case cases[] = {
      {"no session", {.Key = KeyFixture::key("x")}, "client key request: session_id is required"},
      {"no key", {.SessionID = f.s->ID()}, "client key request: key is required"},
      {"bad prefix",
       {.SessionID = f.s->ID(), .Key = KeyFixture::key("x"), .Prefix = {"ctrl+b", "ctrl+nosuchkey"}},
       ""},
  };
  for (const auto& tc : cases) {
    auto out = serveClientKey(f.c.ctx, f.c.record, tc.in, f.env);
    ASSERT_FALSE(out) << tc.name;
    if (tc.want.empty()) {
      EXPECT_TRUE(out.error().message().starts_with(R"(client key request: prefix[1] "ctrl+nosuchkey": )"))
          << out.error().message();
      EXPECT_TRUE(base::Is(out.error(), netapi::ErrInvalidRequest));
    } else {
      expectBadRequest(out.error(), tc.want);
    }
  }
  // A refused request must not leak the key to the focused block.
  EXPECT_TRUE(f.blockKeys().empty());
}

TEST(ClientKey, TheStreamMustBeAllowedInTheSession) {
  KeyFixture f;
  // This session exists but is not attached to the stream, so the refusal has to come from the
  // access check and not from the lookup.
  SessionPtr other = f.r.create();
  auto refused = serveClientKey(f.c.ctx, f.c.record, {.SessionID = other->ID(), .Key = KeyFixture::key("x")}, f.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "stream is not attached to session " + other->ID().String());

  apitypes::SessionID gone = apitypes::NewSessionID();
  // The opposite case: the stream is attached to an ID the registry does not hold, so access
  // passes and the lookup fails.
  f.stream->attach(gone);
  auto missing = serveClientKey(f.c.ctx, f.c.record, {.SessionID = gone, .Key = KeyFixture::key("x")}, f.env);
  ASSERT_FALSE(missing);
  EXPECT_EQ(base::CodeOf(missing.error()), "session_not_found");
}

// Checks the order script, configuration, focused block. In the first row both of the earlier
// takers want the key, so only the order can explain why the configuration sees nothing.
TEST(ClientKey, WhoGetsTheKey) {
  enum class Taker { script, config, block };
  struct Case {
    const char* name;
    bool scriptWants;
    bool configWants;
    Taker want;
  };
  const Case cases[] = {
      {"the client script first", true, true, Taker::script},
      {"the configuration when the script does not want it", false, true, Taker::config},
      {"the focused block otherwise", false, false, Taker::block},
  };
  for (const auto& tc : cases) {
    KeyFixture f;
    auto script = f.loadScript();
    // The hooks capture the row by reference, which is fine because they run within the same turn
    // of the loop.
    script->wantsKey = [&](const input::KeySequence&, const client::ScriptEvent&) { return tc.scriptWants; };
    f.config.wants = [&](const input::KeySequence&, const client::ScriptEvent&) { return tc.configWants; };
    const servertest::FakeClientStream* scope = nullptr;
    // Stands for the configuration's key handler: it notes which stream the context names and then
    // reports the key as taken.
    f.config.answer = [&](const base::Context& ctx) -> base::Result<bool> {
      scope = servertest::FakeClientStream::inScope(ctx);
      return true;
    };
    auto out = serveClientKey(f.c.ctx, f.c.record, {.SessionID = f.s->ID(), .Key = KeyFixture::key("x")}, f.env);
    ASSERT_TRUE(out) << tc.name << ": " << out.error().message();
    // A key that ends up at the block is reported as not handled, because no binding took it.
    EXPECT_EQ(out->Handled, tc.want != Taker::block) << tc.name;
    EXPECT_EQ(script->keys().size(), tc.want == Taker::script ? 1u : 0u) << tc.name;
    EXPECT_EQ(f.config.dispatches(), tc.want == Taker::config ? 1 : 0) << tc.name;
    if (tc.want == Taker::config) { EXPECT_EQ(scope, f.stream.get()) << "the stream is the client in scope"; }
    if (tc.want == Taker::block) {
      // The key may reach the block after the call has returned, so the test waits for it before
      // counting.
      ASSERT_TRUE(f.block()->WaitEvents([](const auto& evs) {
        return std::any_of(evs.begin(), evs.end(), [](const auto& e) { return std::holds_alternative<input::KeyEvent>(e); });
      }));
      EXPECT_EQ(f.blockKeys().size(), 1u);
    } else {
      EXPECT_TRUE(f.blockKeys().empty()) << tc.name;
    }
    if (tc.want == Taker::script) {
      // Checks the whole event the script saw. The request gave no block ID, so a non-zero one
      // shows that the focused block was filled in before dispatch.
      const client::ScriptEvent seen = script->keys()[0];
      EXPECT_EQ(seen.Source, "input");
      EXPECT_EQ(seen.Type, "key");
      EXPECT_EQ(seen.SessionID, f.s->ID());
      EXPECT_FALSE(seen.BlockID.IsZero()) << "the focused block";
      EXPECT_TRUE(seen.HasInputKey);
      EXPECT_EQ(seen.InputKey.Text, "x");
    }
  }
}

TEST(ClientKey, APrefixReachesTheScriptButNeverTheBlock) {
  KeyFixture f;
  auto script = f.loadScript();
  input::KeySequence seen;
  // The script wants the key only because of the prefix, so being asked at all proves that the
  // prefix got through.
  script->wantsKey = [&](const input::KeySequence& prefix, const client::ScriptEvent&) { return !prefix.empty(); };
  script->onKey = [&](const base::Context&, const input::KeySequence& prefix, const client::ScriptEvent&) {
    seen = prefix;
    // Returning false without an error lets the key go on to the block.
    return std::pair<bool, base::Error>{false, {}};  // looked at, left
  };
  auto out = serveClientKey(f.c.ctx, f.c.record,
                            {.SessionID = f.s->ID(), .Key = KeyFixture::key("x"), .Prefix = {"ctrl+b"}}, f.env);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->Handled);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], input::ParseKeyBinding("ctrl+b").value());
  ASSERT_TRUE(f.block()->WaitEvents([](const auto& evs) { return !evs.empty(); }));
  auto keys = f.blockKeys();
  // One key event, not two: had the prefix been replayed, ctrl+b would have arrived as well.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Text, "x") << "only the key itself";
}

TEST(ClientKey, NoFocusedBlockAndNoTaker) {
  KeyFixture f;
  // This session has no focused block, so the target stays zero and no block event is sent. The
  // call succeeds with the key unhandled.
  SessionPtr empty = f.r.create({}, 0);
  f.stream->attach(empty->ID());
  auto out = serveClientKey(f.c.ctx, f.c.record, {.SessionID = empty->ID(), .Key = KeyFixture::key("x")}, f.env);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->Handled);
}

TEST(ClientKey, HandlerFailures) {
  struct Case {
    const char* name;
    bool fromOwnScript;
    bool scriptFails;
    std::string want;
  };
  // In the first row the script fails although the configuration would take the key, so a failure
  // does not fall through. In the second the script is not interested and the configuration's own
  // error comes out. The third fails with a script that does not want the key, so the refusal does
  // not depend on its interest.
  const Case cases[] = {
      {"client script fails", false, true, "dispatching client key to script: boom"},
      {"configuration fails", false, false, "dispatching client key to the configuration file: config boom"},
      {"sent by the client's own script", true, false,
       "dispatching client key to script: client operation cannot re-enter its script"},
  };
  for (const auto& tc : cases) {
    KeyFixture f;
    auto script = f.loadScript();
    script->wantsKey = [&](const input::KeySequence&, const client::ScriptEvent&) { return tc.scriptFails; };
    script->onKey = [](const base::Context&, const input::KeySequence&, const client::ScriptEvent&) {
      return std::pair<bool, base::Error>{false, base::New("boom")};
    };
    // The configuration wants every key and fails on it, so its error appears whenever dispatch
    // gets that far.
    f.config.wants = [](const input::KeySequence&, const client::ScriptEvent&) { return true; };
    f.config.answer = [](const base::Context&) -> base::Result<bool> { return base::Unexpected(base::New("config boom")); };
    // Marks the context as already running inside this client's script, as it would be for a key
    // the script sends itself.
    base::Context ctx = tc.fromOwnScript ? client::WithActiveOwner(f.c.ctx, f.c.record.get()) : f.c.ctx;
    auto out = serveClientKey(ctx, f.c.record, {.SessionID = f.s->ID(), .Key = KeyFixture::key("x")}, f.env);
    ASSERT_FALSE(out) << tc.name;
    EXPECT_EQ(out.error().message(), tc.want) << tc.name;
    // An error must not turn into delivery: the block gets nothing in these cases.
    EXPECT_TRUE(f.blockKeys().empty()) << tc.name;
  }
}

// ---------------------------------------------------------------- client.set_script

TEST(ClientSetScript, BadRequests) {
  ClientMethods f;
  struct Case {
    const char* name;
    apitypes::ClientSetScriptInput in;
    std::string want;
  };
  // A missing array and a missing source are separate errors. In the last row sources 1 and 2 are
  // both missing and index 1 is the one named.
  const Case cases[] = {
      {"no scripts", {}, "client script request: scripts array is required"},
      {"a name without source", {.Scripts = std::vector<apitypes::ClientScriptSource>{{.Name = "init.lua"}}},
       "client script request: scripts[0].source is required"},
      {"the first missing source",
       {.Scripts = std::vector<apitypes::ClientScriptSource>{{.Source = "a()"}, {.Name = "b"}, {.Name = "c"}}},
       "client script request: scripts[1].source is required"},
  };
  for (const auto& tc : cases) {
    auto out = serveClientSetScript(f.c.ctx, f.c.record, tc.in, f.env);
    ASSERT_FALSE(out) << tc.name;
    expectBadRequest(out.error(), tc.want);
  }
  // The whole list is validated before SetScript is called, so a bad entry builds no script
  // context.
  EXPECT_TRUE(f.scripts.builds().empty());
}

TEST(ClientSetScript, LoadReplaceAndUnload) {
  ClientMethods f;
  auto script = std::make_shared<FakeScript>();
  script->interestsOfKeys.Bindings = {input::ParseKeyBinding("ctrl+k").value()};
  // Defines one action that the script does not offer, which produces the single warning expected
  // below.
  script->definedActions.resize(1);
  f.scripts.next = script;
  apitypes::ClientSetScriptInput in{
      .Scripts = std::vector<apitypes::ClientScriptSource>{{.Name = "init.lua", .Source = "jov.bind()"}}};
  auto out = serveClientSetScript(f.c.ctx, f.c.record, in, f.env);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Bindings, script->interestsOfKeys.Bindings);
  EXPECT_FALSE(out->AllKeys);
  ASSERT_EQ(out->Diagnostics.size(), 1u) << "the unoffered-actions warning";

  // The host records the options of each build; the first entry belongs to the load above.
  const auto opts = f.scripts.builds().at(0);
  // Options are found by kind, so their order in the list does not matter to the test.
  auto api = std::find_if(opts.begin(), opts.end(), [](const auto& o) { return o.kind == client::ScriptOption::Kind::API; });
  ASSERT_NE(api, opts.end());
  EXPECT_EQ(api->name, "session");
  EXPECT_EQ(api->api, f.sessionAPI);
  auto inv = std::find_if(opts.begin(), opts.end(),
                          [](const auto& o) { return o.kind == client::ScriptOption::Kind::Invoker; });
  ASSERT_NE(inv, opts.end());
  // Only the type is checked here; the invoker's behaviour has its own test below.
  EXPECT_NE(dynamic_cast<clientScriptInvoker*>(inv->invoker.get()), nullptr);

  // The array is present but empty, which unloads the script. Leaving it out would be an error.
  auto unloaded = serveClientSetScript(
      f.c.ctx, f.c.record, {.Scripts = std::vector<apitypes::ClientScriptSource>{}}, f.env);
  ASSERT_TRUE(unloaded);
  EXPECT_TRUE(unloaded->Bindings.empty());
  EXPECT_TRUE(unloaded->Diagnostics.empty());
  // Unloading closes the replaced script exactly once.
  EXPECT_EQ(script->closes(), 1);
  // Empty lists are left out of this reply, unlike the key map reply, where they are written as
  // [].
  EXPECT_EQ(base::json::Marshal(*unloaded).value(), "{}");
}

TEST(ClientSetScript, FailuresKeepTheirKinds) {
  ClientMethods f;
  apitypes::ClientSetScriptInput in{.Scripts = std::vector<apitypes::ClientScriptSource>{{.Source = "("}}};
  // Makes the host refuse to build, as it would for a script with a syntax error.
  f.scripts.fail = base::New("a.lua:1: unexpected symbol");
  auto broken = serveClientSetScript(f.c.ctx, f.c.record, in, f.env);
  ASSERT_FALSE(broken);
  expectBadRequest(broken.error(), "client script request: a.lua:1: unexpected symbol");

  // The host's failure is cleared so that the closed record is the only reason left for an error.
  f.scripts.fail = {};
  f.c.record->Close();
  auto closed = serveClientSetScript(f.c.ctx, f.c.record, in, f.env);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), client::ErrClientClosed) << "returned as is, not as a bad request";
  EXPECT_FALSE(base::Is(closed.error(), netapi::ErrInvalidRequest));
}

TEST(ClientScriptInvoker, CallsAsTheClientExceptItsOwnScript) {
  auto stream = std::make_shared<servertest::FakeClientStream>();
  // Answers with a JSON body, an empty output or an error, depending on the method. The error
  // repeats the method and arguments, so an unplanned call is easy to identify.
  stream->serve = [](const base::Context&, std::string_view method, std::string args) -> base::Result<netapi::Output> {
    if (method == "session.list") return netapi::Output::Raw(R"({"sessions":[]})");
    if (method == "client.set_label") return netapi::Output{};
    return base::Unexpected(base::New("unexpected " + std::string(method) + " " + args));
  };
  clientScriptInvoker inv(stream);
  base::Context ctx = base::Background();

  // The text and kind come from the invoker itself; had the call reached the stream, the error
  // would start with "unexpected".
  auto own = inv.InvokeRaw(ctx, "client.set_script", "{}");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(),
            "client scripts cannot call client.set_script: client operation cannot re-enter its script");
  EXPECT_TRUE(base::Is(own.error(), client::ErrCannotReenterScript));

  auto list = inv.InvokeRaw(ctx, "session.list", "{}");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, std::optional<std::string>(R"({"sessions":[]})"));
  // The call succeeds but has no result, so the outer value is present and the inner optional is
  // empty.
  auto none = inv.InvokeRaw(ctx, "client.set_label", R"({"label":"x"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  // With the stream released and the invoker's reference cleared, lock yields null, and the call
  // ends with the closed-client error.
  stream.reset();
  inv.stream.reset();
  auto gone = inv.InvokeRaw(ctx, "session.list", "{}");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), client::ErrClientClosed);
}

// ---------------------------------------------------------------- client.set_label

TEST(ClientSetLabel, ChangesAreReported) {
  ClientMethods f;
  // Set directly on the record, so the stream's change count still starts at zero.
  ASSERT_TRUE(f.c.record->SetLabel("studio"));
  struct Case {
    const char* name;
    std::string label;
    std::string wantErr;
    int wantChanges;
    std::string wantLabel;
  };
  // The rows run in order on one fixture, so wantChanges is a running total: 0, 1, 2, 2. The last
  // label is one byte over the limit of 64; it is refused, sends no event and leaves the label
  // empty from the row before.
  const Case cases[] = {
      {"the current label", "studio", "", 0, "studio"},
      {"a new label", "desk", "", 1, "desk"},
      {"empty removes it", "", "", 2, ""},
      {"65 bytes", std::string(65, 'x'), "client set label request: label must be at most 64 bytes", 2, ""},
  };
  for (const auto& tc : cases) {
    auto out = serveClientSetLabel(f.c.ctx, f.c.record, {.Label = tc.label}, f.env);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(out) << tc.name << ": " << out.error().message();
    } else {
      ASSERT_FALSE(out) << tc.name;
      expectBadRequest(out.error(), tc.wantErr);
    }
    EXPECT_EQ(f.stream->changes(), tc.wantChanges) << tc.name;
    EXPECT_EQ(f.c.record->Info().Label, tc.wantLabel) << tc.name;
  }
}

// ---------------------------------------------------------------- client.undo_close

TEST(ClientUndoClose, ThroughTheRegistryStacks) {
  ClientMethods f;
  // Undo stacks are kept by client ID, and this client's is added before anything is closed.
  f.r.s->undoStacks().add(f.c.id());
  SessionPtr a = f.r.create();
  SessionPtr b = f.r.create();
  f.c.attach(*a);
  f.c.attach(*b);
  // destroy returns an error value, so ASSERT_FALSE here means that it succeeded. Session a is
  // closed before b, which makes b the first to come back.
  ASSERT_FALSE(f.r.s->destroy(f.c.ctx, {a->ID(), true}));
  ASSERT_FALSE(f.r.s->destroy(f.c.ctx, {b->ID(), true}));

  auto first = serveClientUndoClose(f.c.ctx, f.c.record, {}, f.env);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->SessionID, b->ID()) << "the newest close first";
  EXPECT_FALSE(first->WindowID.IsZero());
  EXPECT_FALSE(first->BlockID.IsZero());
  // Read under the principal's key, the same key serveClientUndoClose records under.
  auto recent = f.r.s->recentFocus(f.c.record->Principal().Key(), b->ID());
  ASSERT_FALSE(recent.empty()) << "the landing is the caller's newest place";
  EXPECT_EQ(recent[0], (session::FocusPlace{first->WindowID, first->BlockID}));

  auto second = serveClientUndoClose(f.c.ctx, f.c.record, {}, f.env);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->SessionID, a->ID());

  // Two closes were undone, so the third call finds the stack empty.
  auto none = serveClientUndoClose(f.c.ctx, f.c.record, {}, f.env);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), session::ErrNothingToUndo));

  // Another client has nothing to undo, not even the first one's closes.
  Client other;
  auto foreign = serveClientUndoClose(other.ctx, other.record, {}, f.env);
  // The environment and registry are the same as before; only the client record differs.
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Is(foreign.error(), session::ErrNothingToUndo));
}

}  // namespace
}  // namespace internal::server

namespace internal::server {
namespace {

// client.keymap through the server's own key maps: a block method whose
// schema requires "direction", the defaults binding it bare on ctrl+a and the
// overrides binding ctrl+a then b.
TEST(ClientKeymap, RealMergeChecksBlockActionsAndShadowing) {
  ClientMethods f;
  auto schema = ::internal::jsonschema::Read(R"({"type":"object","required":["direction"]})");
  ASSERT_TRUE(schema);
  // The method has to be in the descriptor before the new cache is built from it. Its schema makes
  // a binding without arguments incomplete.
  f.blockType->desc.Methods["move"] = {.Description = "Move.", .Input = *schema};
  // Replaces the fixture's cache, this time with a resolver, so that the required property can be
  // checked. The old cache is destroyed here, which is why the environment is pointed at the new
  // one.
  f.actions = std::make_unique<actionCache>(&f.creators, base::Logger(), ::internal::keymap::ResolveSchemaPtr);
  f.env.actions = f.actions.get();
  std::unique_ptr<Keymaps> real = newKeymaps();
  f.env.keymaps = real.get();

  apitypes::ClientKeymapInput in;
  // Declaring an action is what turns the merge's action checks on; without it no argument warning
  // could appear.
  in.Actions = {{.Name = "own", .Kind = apitypes::ActionKindClient}};
  // Binds the action without the direction it requires, on a key that is also the start of the
  // override's sequence.
  in.Defaults = {{.Name = "default", .Bindings = {{.Keys = {"ctrl+a"}, .Action = "term.move"}}}};
  in.Overrides = {{.Name = "mine", .Bindings = {{.Keys = {"ctrl+a", "b"}, .Action = "own"}}}};
  auto out = serveClientKeymap(f.c.ctx, f.c.record, in, f.env);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> bound;
  for (const auto& b : out->Bindings) bound.push_back(b.Source + ":" + b.Action);
  // The real merge lists the highest layer first, the reverse of the order in which the layers are
  // stacked.
  EXPECT_EQ(bound, (std::vector<std::string>{"mine:own", "init.lua:split", "default:term.move"}));
  std::vector<std::string> messages;
  for (const auto& d : out->Diagnostics) messages.push_back(d.Message);
  // The defaults are silent, so the argument warning is not shown; the
  // shadowing warning about them is charged to the overrides.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"("ctrl+a" (default) cannot fire, because key sequence "ctrl+a b" is bound above it (mine))"}));
  const auto listed = names(out->Actions);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "term.move"), listed.end());

  // The same default bound by an override layer is not silent.
  in.Defaults.clear();
  // Inserted in front, loud sits below mine, so ctrl+a is still shadowed by the longer sequence
  // above it. Both warnings now appear, the one about arguments first.
  in.Overrides.insert(in.Overrides.begin(), {.Name = "loud", .Bindings = {{.Keys = {"ctrl+a"}, .Action = "term.move"}}});
  out = serveClientKeymap(f.c.ctx, f.c.record, in, f.env);
  ASSERT_TRUE(out) << out.error().message();
  messages.clear();
  for (const auto& d : out->Diagnostics) messages.push_back(d.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          R"(arguments for "term.move": missing required property "direction")",
                          R"("ctrl+a" (loud) cannot fire, because key sequence "ctrl+a b" is bound above it (mine))"}));

  // A layer name with a colon could be mistaken for a file and line in a binding's source, so the
  // request is refused as a whole and not merely given a diagnostic.
  in.Overrides = {{.Name = "a:b"}};
  auto refused = serveClientKeymap(f.c.ctx, f.c.record, in, f.env);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), netapi::ErrInvalidRequest));
  EXPECT_NE(refused.error().message().find(
                R"(overrides[0]: layer name "a:b" contains a colon, which is reserved for the "file:line" of a configuration)"),
            std::string::npos)
      << refused.error().message();
}

}  // namespace
}  // namespace internal::server
