// The client's own methods as its stream serves them: decoded with their
// refusals, run as the calling client with the stream's ports, in order
// where the transport orders them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/sync/signal.h"
#include "internal/client/clienttest/fake_script.h"
#include "internal/server/servertest/client_fakes.h"
#include "internal/server/streams/stream_fixture.h"
#include "sdk/block/followers.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT
namespace apitypes = ::sdk::apitypes;
namespace input = ::sdk::block::input;
namespace clienttest = ::internal::client::clienttest;

// Adds nothing to APIDescription: the tests need only an object of this type to hand to the method
// environment.
class fakeStreamSessionAPI final : public ::internal::client::APIDescription {};

// The ports outlive the streams that use them.
struct ClientPorts {
  servertest::FakeConfigLoader config;
  servertest::FakeKeymaps keymaps;
  clienttest::FakeScriptHost scripts;
  std::shared_ptr<fakeStreamSessionAPI> sessionAPI = std::make_shared<fakeStreamSessionAPI>();
  // Stores the addresses of this object's own members, so a ClientPorts must neither move nor end
  // while a server built from cfg is in use. Only sessionAPI is shared by ownership.
  void inject(StreamServerConfig& cfg) {
    cfg.clientMethods = ClientMethodEnv{
        .config = &config,
        .keymaps = &keymaps,
        .scripts = &scripts,
        .sessionAPI = sessionAPI,
        .instanceID = "instance-1",
    };
  }
};

// Member order carries the lifetimes: ports is built first because the initializer of f injects
// it, and it is destroyed last, after the server, the connection and the handler that use it.
struct Fixture {
  ClientPorts ports;
  Streams f{smallHistory(), [this](StreamServerConfig& cfg) { ports.inject(cfg); }};
  servertest::FakeControlConn conn;
  StreamConnection c = f.connect(conn);
  std::shared_ptr<const netapi::Handler> api = c.Stream()->APIHandler();

  // Calls the handler directly, without taking the stream's ordered gate, so a test that cares
  // about order must take the gate itself. A refusal by the method and a failure to encode its
  // answer both come back as the error of one result.
  base::Result<std::string> call(std::string method, std::string args) {
    auto out = api->ServeAPI({}, request(std::move(method), std::move(args)));
    if (!out) return base::Unexpected(out.error());
    auto text = out->Encode();
    if (!text) return base::Unexpected(text.error());
    return *text;
  }
};

// The key code is fixed and only the text varies, so a test can tell one key press from another by
// its text.
std::string keyJSON(std::string text) {
  input::KeyEvent k;
  k.Key = input::Key::KeyX;
  k.Text = std::move(text);
  return base::json::Marshal(k).value();
}

// The session ID is put between quotes, but the key is spliced in bare because keyJSON already
// returns a whole JSON value.
std::string keyArgs(const SessionID& s, const std::string& text) {
  return R"({"session_id":")" + s.String() + R"(","key":)" + keyJSON(text) + "}";
}

// One fixture serves all the steps, so they build on each other: the attachment made first is what
// lets both client.key and the script's session.view through.
TEST(StreamClientMethods, EachReachesItsHandlerAsTheCallingClient) {
  Fixture x;
  auto s = x.f.create();
  ASSERT_TRUE(x.c.Stream()->attach(s->ID()));
  const auto& record = x.c.Stream()->client();

  // client.keymap: the stream's configuration loader and runtime facts.
  ConfigState state{.Generation = 4};
  state.Layer.Name = "init.lua";
  x.ports.config.setState(std::move(state));
  auto keymap = x.call("client.keymap", "");
  ASSERT_TRUE(keymap) << keymap.error().message();
  EXPECT_NE(keymap->find(R"("instance_id":"instance-1")"), std::string::npos) << *keymap;
  EXPECT_NE(keymap->find(R"("generation":4)"), std::string::npos) << *keymap;

  // client.key: the configuration file takes it, in a context naming the stream.
  StreamPtr inScope;
  // Wanting every key sends the key on to answer, whose true becomes the handled flag in the
  // reply.
  x.ports.config.wants = [](const input::KeySequence&, const ::internal::client::ScriptEvent&) { return true; };
  x.ports.config.answer = [&](const base::Context& ctx) -> base::Result<bool> {
    inScope = StreamFromContext(ctx);
    return true;
  };
  auto key = x.call("client.key", keyArgs(s->ID(), "a"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, R"({"handled":true})");
  EXPECT_EQ(inScope, x.c.Stream());

  // client.set_script: built by the stream's host, with an invoker that
  // calls back through this stream and its session check.
  // A script hears its sessions' events, so while it is loaded the client
  // counts as following them, taken or not.
  auto following = std::make_shared<std::atomic<bool>>(false);
  ::sdk::block::WatchFollowers([following](bool any) { following->store(any); });
  // The client is already attached to a session here, so this shows that an attachment alone does
  // not make it a follower; the loaded script does. The flag is held by shared pointer, so it
  // stays valid for the watcher even after this test's body has ended.
  EXPECT_FALSE(following->load());
  auto script = x.call("client.set_script", R"({"scripts":[{"name":"a.lua","source":"x"}]})");
  ASSERT_TRUE(script) << script.error().message();
  EXPECT_TRUE(record->HasScript());
  EXPECT_TRUE(following->load());
  std::shared_ptr<::internal::client::Invoker> invoker;
  const auto builds = x.ports.scripts.builds();
  ASSERT_EQ(builds.size(), 1u);
  // The invoker reaches the script host as one option among those of the single build, so it is
  // picked out by kind.
  for (const auto& o : builds[0]) {
    if (o.kind == ::internal::client::ScriptOption::Kind::Invoker) invoker = o.invoker;
  }
  ASSERT_NE(invoker, nullptr);
  const size_t dispatched = x.f.dispatch.calls().size();
  // The first argument is left empty, yet the dispatched call below carries this client's ID: the
  // identity comes from the invoker, not from what the script's caller passes in.
  ASSERT_TRUE(invoker->InvokeRaw({}, "session.view", R"({"session_id":")" + s->ID().String() + R"("})"));
  ASSERT_EQ(x.f.dispatch.calls().size(), dispatched + 1);
  EXPECT_EQ(x.f.dispatch.calls().back().client, record->ID());
  // The second session exists but was never attached, so the invoker's own check has to refuse it.
  // The dispatch count at the end of the test shows that the call went no further.
  auto foreign = invoker->InvokeRaw({}, "session.view", R"({"session_id":")" + x.f.create()->ID().String() + R"("})");
  ASSERT_FALSE(foreign);
  EXPECT_NE(base::As<StreamSessionNotAttachedError>(foreign.error()), nullptr) << foreign.error().message();
  // An empty list is how a client unloads its script; the record and the follower count must both
  // fall back.
  ASSERT_TRUE(x.call("client.set_script", R"({"scripts":[]})"));
  EXPECT_FALSE(record->HasScript());
  EXPECT_FALSE(following->load());

  // client.set_label and client.undo_close: the record and the registry's stacks.
  ASSERT_TRUE(x.call("client.set_label", R"({"label":"studio"})"));
  EXPECT_EQ(record->Info().Label, "studio");
  // This client has closed nothing, so the call gets as far as the undo stack and fails there, not
  // in decoding.
  auto undo = x.call("client.undo_close", "{}");
  ASSERT_FALSE(undo);
  EXPECT_TRUE(base::Is(undo.error(), session::ErrNothingToUndo));
  // The one extra call is the script's session.view on the attached session. The refused one and
  // the client.* calls added none.
  EXPECT_EQ(x.f.dispatch.calls().size(), dispatched + 1) << "none of them reaches the server's dispatch";
}

TEST(StreamClientMethods, RefusedMembersAndBadArguments) {
  Fixture x;
  const std::string other = x.f.create()->ID().String();
  // The refusal depends on the member being present, not on its value: the rows try a string,
  // null, a number, an empty string and an object, and expect the same words each time.
  const std::string actsAs = R"("client_id" is not accepted: the request always acts as the calling client)";
  struct row {
    std::string method, args, err;
  };
  // An empty err means that only the class of the error is checked, not its wording. Those rows
  // send a label with a control character, a label of 65 letters, and an array in place of an
  // object.
  std::vector<row> rows = {
      {"client.keymap", R"({"client_id":"client:x"})", "client keymap request: decoding client.keymap input: " + actsAs},
      {"client.key", R"({"client_id":null})", "client key request: decoding client.key input: " + actsAs},
      {"client.set_script", R"({"scripts":[],"client_id":1})",
       "client script request: decoding client.set_script input: " + actsAs},
      {"client.set_label", R"({"label":"x","client_id":""})",
       "client set label request: decoding client.set_label input: " + actsAs},
      {"client.undo_close", R"({"client_id":{}})", "client undo close request: decoding client.undo_close input: " + actsAs},
      {"client.keymap", R"({"bindings":[]})",
       R"(client keymap request: decoding client.keymap input: "bindings" is not accepted: send the client's bindings as layers in defaults)"},
      // Refused before any session check: the session is not even attached.
      {"client.set_script", R"({"scripts":[],"session_id":")" + other + R"("})",
       R"(client script request: decoding client.set_script input: "session_id" is not accepted: a client script applies to every session the client is attached to)"},
      {"client.key", R"({"session_id":")" + other + R"(","key":)" + keyJSON("a") + "}",
       "stream is not attached to session " + other},
      {"client.set_label", R"({"label":"a\u0007b"})", ""},
      {"client.set_label", R"({"label":)" + std::string("\"") + std::string(65, 'a') + "\"}", ""},
      {"client.undo_close", "[1]", ""},
  };
  for (const auto& r : rows) {
    auto got = x.call(r.method, r.args);
    ASSERT_FALSE(got) << r.method << " " << r.args;
    if (!r.err.empty()) {
      EXPECT_EQ(got.error().message(), r.err) << r.args;
    }
    // Only the row for the unattached session has a message starting with "stream". Its arguments
    // are well formed and it fails on the stream's state, hence 409; the client.key row with
    // client_id is an invalid request like the others.
    if (r.method == "client.key" && r.err.starts_with("stream")) {
      EXPECT_EQ(base::StatusOf(got.error()), 409);
    } else {
      EXPECT_TRUE(base::Is(got.error(), netapi::ErrInvalidRequest)) << r.method << " " << r.args << ": "
                                                                   << got.error().message();
    }
  }
  // Each row has to fail before the server's dispatch sees anything.
  EXPECT_TRUE(x.f.dispatch.calls().empty());
}

TEST(StreamClientMethods, SetLabelReportsOnlyAChange) {
  Fixture x;
  const ClientID id = x.c.Stream()->ID();
  // Matches on the client as well as the label, and reads the label out of the event, so it also
  // checks that the event carries the new value.
  auto changes = [&](const std::string& label) {
    return x.f.count<apitypes::ClientChanged>(
        [&](const apitypes::ClientChanged& e) { return e.Client.ClientID == id && e.Client.Info.Label == label; });
  };
  ASSERT_TRUE(x.call("client.set_label", R"({"label":"studio"})"));
  // Setting the same label again succeeds but must stay silent, so the count below remains 1.
  ASSERT_TRUE(x.call("client.set_label", R"({"label":"studio"})"));
  EXPECT_EQ(changes("studio"), 1);
  // Clearing the label is a change like any other and gets its own event.
  ASSERT_TRUE(x.call("client.set_label", R"({"label":""})"));
  EXPECT_EQ(changes(""), 1);
  // Three calls, two events: one for "studio", one for the cleared label, none for the repeat.
  EXPECT_EQ(x.f.count<apitypes::ClientChanged>([](const auto&) { return true; }), 2);
}

TEST(StreamClientMethods, UndoCloseThroughTheRegistryStacks) {
  Fixture x;
  // Held only with a window to bring back.
  auto withWindow = [&] {
    apitypes::CreateSessionInput in;
    in.InitialWindows.push_back(window());
    auto out = x.f.sessions->create(base::Background(), in);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    // Returns null when the creation failed, so the assertion on a and b stops the test before
    // either is dereferenced.
    return out ? x.f.sessions->Lookup(out->SessionID).first : nullptr;
  };
  auto a = withWindow();
  auto b = withWindow();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(x.c.Stream()->attach(a->ID()));
  ASSERT_TRUE(x.c.Stream()->attach(b->ID()));
  // The closes as the server's dispatch runs them for this client.
  const base::Context asClient = x.c.Stream()->client()->WithContext(base::Background());
  // destroy returns an error, so false means it worked. The context names the client, which files
  // both closes on that client's own stack; closing a before b leaves b on top.
  ASSERT_FALSE(x.f.sessions->destroy(asClient, {a->ID(), true}));
  ASSERT_FALSE(x.f.sessions->destroy(asClient, {b->ID(), true}));

  // Empty arguments are accepted just like the empty object used in the calls that follow.
  auto first = x.call("client.undo_close", "");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->find(b->ID().String()), std::string::npos) << "the newest close first: " << *first;
  auto second = x.call("client.undo_close", "{}");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->find(a->ID().String()), std::string::npos) << *second;
  // Two closes were undone, so the third call finds the stack empty.
  auto none = x.call("client.undo_close", "{}");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), session::ErrNothingToUndo));

  // The stack lives as long as the stream, not as long as one connection.
  const ClientID id = x.c.Stream()->ID();
  // The stack is drained by now but still present: being empty does not remove it.
  EXPECT_NE(x.f.sessions->undoStacks().lookup(id), nullptr);
  // This is the stream's current connection, so closing it ends the stream itself, and its stack
  // goes with it.
  x.c.Close();
  EXPECT_EQ(x.f.sessions->undoStacks().lookup(id), nullptr);
}

TEST(StreamClientMethods, TheOrderedOnesAreMarked) {
  struct row {
    std::string method;
    bool ordered;
  };
  // The last two names are not among the stream's own methods listed below; for them the answer
  // has to be a plain false.
  for (const auto& r : std::vector<row>{{"client.key", true},
                                        {"client.undo_close", true},
                                        {"client.action", true},
                                        {"client.keymap", false},
                                        {"client.set_script", false},
                                        {"client.set_label", false},
                                        {"client.reply", false},
                                        {"session.attach", false},
                                        {"client.list", false}}) {
    EXPECT_EQ(isOrderedStreamMethod(r.method), r.ordered) << r.method;
  }
  std::vector<std::string> names;
  for (const auto& d : streamMethodDescs()) {
    names.push_back(d.Method);
    EXPECT_FALSE(d.Description.empty()) << d.Method;
    EXPECT_FALSE(d.Local) << d.Method;
  }
  // Compares whole vectors, so a method added, dropped or moved in the list fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"client.set_script", "client.key", "client.keymap", "client.action",
                                             "client.reply", "client.set_label", "client.undo_close"}));
}

// Keys run one at a time in arrival order through the stream's gate, as the
// transport runs them; a method that is not ordered passes a waiting key.
TEST(StreamClientMethods, OrderedMethodsRunInArrivalOrder) {
  Fixture x;
  auto s = x.f.create();
  ASSERT_TRUE(x.c.Stream()->attach(s->ID()));
  // Guards order, which the two key threads append to while the main thread takes snapshots.
  std::mutex mu;
  std::vector<std::string> order;
  base::Signal firstEntered, releaseFirst;
  // Records the key on entry, before answer can block, so a key that is being held already shows
  // up in order.
  x.ports.config.wants = [&](const input::KeySequence&, const ::internal::client::ScriptEvent& key) {
    std::lock_guard l(mu);
    order.push_back(key.InputKey.Text);
    return true;
  };
  x.ports.config.answer = [&](const base::Context&) -> base::Result<bool> {
    // Only the first key blocks. Checking the signal and then closing it takes no lock here
    // because the gate lets one key in at a time.
    if (!firstEntered.IsClosed()) {
      firstEntered.Close();
      base::WaitAny({releaseFirst});
    }
    return true;
  };
  Stream& stream = *x.c.Stream();
  // Plays the transport's part: an ordered method holds the gate for the whole call, any other
  // goes straight to the handler.
  auto serve = [&](std::string method, std::string args) {
    const bool ordered = isOrderedStreamMethod(method);
    // Acquire returns an error, so false means the gate is held.
    if (ordered) { EXPECT_FALSE(stream.OrderedGate().Acquire(base::Background())); }
    auto out = x.api->ServeAPI({}, request(method, std::move(args)));
    // Released before the result is checked, so a failed call cannot leave the other key waiting
    // forever.
    if (ordered) stream.OrderedGate().Release();
    EXPECT_TRUE(out) << method << ": " << (out ? "" : out.error().message());
  };
  auto snapshot = [&] {
    std::lock_guard l(mu);
    return order;
  };

  std::thread first([&] { serve("client.key", keyArgs(s->ID(), "1")); });
  // The second key is started only once the first is inside its handler, which fixes the arrival
  // order without sleeping.
  base::WaitAny({firstEntered});
  std::thread second([&] { serve("client.key", keyArgs(s->ID(), "2")); });
  // Not ordered: answered while the first key still holds the gate.
  serve("client.set_label", R"({"label":"meanwhile"})");
  // The label call ran on this thread before releaseFirst is closed, so had it needed the gate the
  // test would hang. Whether or not the second thread has reached the gate yet, its key cannot be
  // in order.
  EXPECT_EQ(snapshot(), std::vector<std::string>{"1"}) << "the second key waits for the first";
  releaseFirst.Close();
  first.join();
  second.join();
  EXPECT_EQ(snapshot(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(x.ports.config.dispatches(), 2);
  EXPECT_EQ(x.c.Stream()->client()->Info().Label, "meanwhile");
}

}  // namespace
}  // namespace internal::server
