#include "sdk/apiclient/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync/chan.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace sdk::apiclient {
namespace {

namespace at = sdk::apitypes;
using internal::apitest::Peer;
using internal::apitest::Server;
using internal::apitest::WelcomeJSON;

// Sample IDs, written @S, @T (sessions), @W (window), @B, @C (blocks), @L
// (layer), @P (split), @K (client) and @H (host) in the tables below.
std::string typedFill(std::string s) {
  static const std::vector<std::pair<std::string, std::string>> ids = {
      {"@S", "session:11111111-1111-4111-8111-111111111111"}, {"@T", "session:22222222-2222-4222-8222-222222222222"},
      {"@W", "window:33333333-3333-4333-8333-333333333333"},  {"@B", "block:44444444-4444-4444-8444-444444444444"},
      {"@C", "block:55555555-5555-4555-8555-555555555555"},   {"@L", "layer:66666666-6666-4666-8666-666666666666"},
      {"@P", "split:77777777-7777-4777-8777-777777777777"},   {"@K", "client:88888888-8888-4888-8888-888888888888"},
      {"@H", "host:99999999-9999-4999-8999-999999999999"},
  };
  for (const auto& [from, to] : ids) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }
  return s;
}

template <class T>
T typedFrom(const std::string& json) {
  T v{};
  if (!json.empty()) {
    base::Error err = base::json::Unmarshal(json, v);
    EXPECT_FALSE(err) << json << ": " << err.message();
  }
  return v;
}

// What an operation gave back, encoded again: the record, the raw result, or
// "" for an operation whose result is never read.
using TypedGot = base::Result<std::string>;

template <class T>
TypedGot typedEncoded(const base::Result<T>& r) {
  if (!r) return base::Unexpected(r.error());
  if constexpr (std::is_same_v<T, base::json::Raw>) {
    return r->text;
  } else {
    return base::json::Marshal(*r);
  }
}
TypedGot typedEncoded(const base::Error& err) {
  if (err) return base::Unexpected(err);
  return std::string();
}

// One operation: its wire method, the sample argument as its exact request
// payload ("" for none; the argument record is decoded from it), the canned
// reply, the result it must decode to (encoded again; "" when the result is
// never read), its empty result, and whether a vanished session is marked.
template <class Target>
struct TypedRow {
  std::string name, method, payload, canned, want, empty;
  bool marks = false;
  std::function<TypedGot(Target&, const std::string& payload)> call;
};
using TypedAPIRow = TypedRow<const API>;
using TypedControlRow = TypedRow<ControlClient>;

// A reply the operations that never read their result could not decode.
constexpr std::string_view kTypedUnread = "[1,2]";

template <class Out>
std::string typedEmpty() {
  if constexpr (std::is_same_v<Out, base::json::Raw>) {
    return "";
  } else {
    return *base::json::Marshal(Out{});
  }
}

template <class In, class Out>
TypedAPIRow typedOp(base::Result<Out> (*op)(const base::Context&, const API&, const In&), std::string method,
                    std::string payload, std::string canned, bool marks = false) {
  canned = typedFill(canned);
  return {"",
          method,
          typedFill(payload),
          canned,
          canned,
          typedEmpty<Out>(),
          marks,
          [op](const API& a, const std::string& p) { return typedEncoded(op({}, a, typedFrom<In>(p))); }};
}
template <class Out>
TypedAPIRow typedOp(base::Result<Out> (*op)(const base::Context&, const API&), std::string method, std::string canned) {
  canned = typedFill(canned);
  return {"",     method,
          "",     canned,
          canned, typedEmpty<Out>(),
          false,  [op](const API& a, const std::string&) { return typedEncoded(op({}, a)); }};
}
template <class In>
TypedAPIRow typedOp(base::Error (*op)(const base::Context&, const API&, const In&), std::string method,
                    std::string payload, bool marks = false) {
  return {"",
          method,
          typedFill(payload),
          std::string(kTypedUnread),
          "",
          "",
          marks,
          [op](const API& a, const std::string& p) { return typedEncoded(op({}, a, typedFrom<In>(p))); }};
}

constexpr bool kTypedMarks = true;

#define JOV_OP(op, ...)                \
  [&] {                                \
    auto r = typedOp(op, __VA_ARGS__); \
    r.name = #op;                      \
    return r;                          \
  }()

// Every typed operation of API.
std::vector<TypedAPIRow> typedRows() {
  const std::string rect = "[0.25,0.25,0.5,0.5]";
  const std::string layout = R"({"block":{"flavor":"terminal"}})";
  std::vector<TypedAPIRow> rows = {
      JOV_OP(ServerVersion, "server.version",
             R"({"jov_version":"1.6.0","platform":"linux","commit":"abc","dirty":true,"api_revision":31})"),
      JOV_OP(
          ServerStatus, "server.status",
          R"({"pid":42,"instance_id":"i-1","started_at":"2024-05-01T10:20:30Z","exit_empty":true,"session_count":2,"config":{"generation":3,"hash":"h"}})"),
      JOV_OP(ServerStop, "server.stop", R"({"if_idle":true})", "{}"),
      JOV_OP(
          ServerApplePrivacyStatus, "server.apple.privacy_status",
          R"({"services":[{"service":"accessibility","status":"granted"}],"responsible_path":"/Applications/Jov.app"})"),
      JOV_OP(ServerWhoami, "server.whoami",
             R"({"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"account":"root"})"),
      JOV_OP(
          ServerTailscaleEnable, "server.tailscale.enable",
          R"({"hostname":"box","allow_tailnet_members":true,"auth_key":"tskey-x","advertise_tags":["tag:jov"],"control_url":"https://hs.example"})",
          R"({"tailscale":{"state":"running","dns_name":"box.ts.net","allow_tailnet_members":true}})"),
      JOV_OP(ServerTailscaleDisable, "server.tailscale.disable",
             R"({"tailscale":{"state":"disabled","allow_tailnet_members":false}})"),
      JOV_OP(ServerTailscaleLogout, "server.tailscale.logout",
             R"({"tailscale":{"state":"needs_login","allow_tailnet_members":false}})"),
      JOV_OP(
          ServerTailscaleLogin, "server.tailscale.login",
          R"({"tailscale":{"state":"needs_login","auth_url":"https://login.example/a","allow_tailnet_members":false}})"),
      JOV_OP(ServerTailscaleRename, "server.tailscale.rename", R"({"hostname":"box2"})",
             R"({"tailscale":{"state":"running","dns_name":"box2.ts.net","allow_tailnet_members":false}})"),
      JOV_OP(ServerPairingOpen, "server.pairing.open", R"({"name":"studio"})",
             R"({"pairing":{"state":"on","open_until":"2024-05-01T10:25:30Z"},"link":"https://pair.example/x"})"),
      JOV_OP(ServerPairingClose, "server.pairing.close", R"({"pairing":{"state":"off"}})"),
      JOV_OP(ServerPairingConfirm, "server.pairing.confirm", R"({"device_id":"nodekey:ab"})",
             R"({"pairing":{"state":"on","devices":[{"id":"nodekey:ab","paired_at":"2024-05-01T10:20:30Z"}]}})"),
      JOV_OP(ServerPairingReject, "server.pairing.reject", R"({"device_id":"nodekey:cd"})",
             R"({"pairing":{"state":"on"}})"),
      JOV_OP(ServerPairingRemove, "server.pairing.remove", R"({"device_id":"nodekey:ef"})",
             R"({"pairing":{"state":"starting"}})"),
      JOV_OP(SessionCreate, "session.create", R"({"session_id":"@S"})"),
      JOV_OP(SessionCreateWithInput, "session.create",
             R"({"label":"work","initial_windows":[{"window_label":"main","layout":)" + layout +
                 R"(}],"idempotency_key":"k1"})",
             R"({"session_id":"@S","initial_windows":[{"window_id":"@W","block_ids":["@B"],"revision":2}]})"),
      JOV_OP(SessionList, "session.list", R"({"sessions":[{"session_id":"@S","label":"work"}]})"),
      JOV_OP(
          TargetResolve, "target.resolve", R"({"kinds":["block"],"queries":["work:1"],"context":{"session_id":"@S"}})",
          R"({"results":[{"query":"work:1","status":"resolved","target":{"kind":"block","session_id":"@S","block_id":"@B","label":"shell"}}]})"),
      JOV_OP(
          TargetComplete, "target.complete", R"({"kinds":["session"],"prefix":"wo"})",
          R"({"completions":[{"value":"work","form":"label","target":{"kind":"session","session_id":"@S","label":"work"}}]})"),
      JOV_OP(SessionDestroy, "session.destroy", R"({"session_id":"@S","undoable":true})", kTypedMarks),
      JOV_OP(SessionMove, "session.move", R"({"session_id":"@S","before_session_id":"@T"})"),
      JOV_OP(SessionTransferWindow, "session.transfer_window",
             R"({"session_id":"@S","window_id":"@W","to_session_id":"@T","focus":true})",
             R"({"revision":5,"to_revision":9})"),
      JOV_OP(SessionView, "session.view", R"({"session_id":"@S"})",
             R"({"revision":4,"session_id":"@S","label":"work"})", kTypedMarks),
      JOV_OP(
          SessionListBlocks, "session.list_blocks", R"({"session_id":"@S"})",
          R"({"blocks":[{"block_id":"@B","label":"shell","creator_name":"terminal","flavor":"terminal","placement":"placed","window_id":"@W"}]})",
          kTypedMarks),
      JOV_OP(SessionDescribeBlock, "session.describe_block", R"({"session_id":"@S","block_id":"@B"})",
             R"({"block":{"block_id":"@B","label":"shell","placement":"detached"},"api":{}})"),
      JOV_OP(SessionNewBlock, "session.new_block",
             R"({"session_id":"@S","flavor":"terminal","options":{"cols":80},"label":"shell","idempotency_key":"k2"})",
             R"({"block_id":"@B","revision":3})"),
      JOV_OP(SessionDetachBlock, "session.detach_block", R"({"session_id":"@S","block_id":"@B"})"),
      JOV_OP(
          SessionListClients, "session.list_clients", R"({"session_id":"@S"})",
          R"({"clients":[{"client_id":"@K","principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"connected_at":"2024-05-01T10:20:30Z"}]})",
          kTypedMarks),
      JOV_OP(SessionSetLabel, "session.set_label", R"({"session_id":"@S","label":"play"})"),
      JOV_OP(SessionSetWindowLabel, "session.set_window_label",
             R"({"session_id":"@S","window_id":"@W","label":"main"})"),
      JOV_OP(SessionSetBlockLabel, "session.set_block_label", R"({"session_id":"@S","block_id":"@B","label":"shell"})"),
      JOV_OP(SessionNewWindow, "session.new_window",
             R"({"session_id":"@S","window_label":"logs","layout":)" + layout +
                 R"(,"focus":false,"idempotency_key":"k3"})",
             R"({"window_id":"@W","block_ids":["@B"],"revision":6})"),
      JOV_OP(SessionNewLayer, "session.new_layer",
             R"({"session_id":"@S","window_id":"@W","bounds":)" + rect + R"(,"layout":)" + layout + R"(,"focus":true})",
             R"({"layer_id":"@L","block_ids":["@B"],"revision":7})"),
      JOV_OP(SessionFloatBlock, "session.float_block", R"({"session_id":"@S","block_id":"@B","bounds":)" + rect + "}",
             R"({"layer_id":"@L","revision":8})"),
      JOV_OP(SessionResizeLayer, "session.resize_layer",
             R"({"session_id":"@S","layer_id":"@L","bounds":)" + rect + "}"),
      JOV_OP(SessionSetLayerState, "session.set_layer_state",
             R"({"session_id":"@S","layer_id":"@L","state":"minimized","focus":true})"),
      JOV_OP(SessionRaiseLayer, "session.raise_layer",
             R"({"session_id":"@S","layer_id":"@L","relative_layer_id":"@L"})"),
      JOV_OP(SessionLowerLayer, "session.lower_layer", R"({"session_id":"@S","layer_id":"@L"})"),
      JOV_OP(SessionCloseLayer, "session.close_layer", R"({"session_id":"@S","layer_id":"@L"})"),
      JOV_OP(SessionCloseWindow, "session.close_window", R"({"session_id":"@S","window_id":"@W","undoable":true})",
             kTypedMarks),
      JOV_OP(SessionNewSplit, "session.new_split",
             R"({"session_id":"@S","anchor_id":"@B","direction":"vertical","side":"after","ratio":0.25,"layout":)" +
                 layout + R"(,"focus":true})",
             R"({"anchor_id":"@B","block_ids":["@C"],"split_ids":["@P"],"revision":9})"),
      JOV_OP(SessionOwnBlock, "session.own_block", R"({"session_id":"@S","block_ids":["@B"],"mode":"steal"})",
             R"({"blocks":[{"block_id":"@B","owner":"@K"}]})"),
      JOV_OP(SessionDisownBlock, "session.disown_block", R"({"session_id":"@S","block_ids":["@B"]})",
             R"({"blocks":[{"block_id":"@B"}]})"),
      JOV_OP(FocusHistoryReverse, "focus_history.reverse", R"({"session_id":"@S","not_window_id":"@W","cursor":12})",
             R"({"reversed":true,"cursor":11,"session_id":"@S","window_id":"@W","block_id":"@B"})"),
      JOV_OP(SessionFocusBlock, "session.focus_block", R"({"session_id":"@S","block_id":"@B"})"),
      JOV_OP(SessionZoomBlock, "session.zoom_block", R"({"session_id":"@S","block_id":"@B","zoom":false})",
             R"({"block_id":"@B","zoomed":false,"revision":10})"),
      JOV_OP(
          SessionMoveBlock, "session.move_block",
          R"({"session_id":"@S","block_id":"@B","anchor_block_id":"@C","direction":"horizontal","side":"before","ratio":0.5})",
          R"({"created_split_id":"@P","revision":11})"),
      JOV_OP(SessionSwapBlocks, "session.swap_blocks", R"({"session_id":"@S","block_id":"@B","other_block_id":"@C"})"),
      JOV_OP(ClientUndoClose, "client.undo_close", "{}", R"({"session_id":"@S","window_id":"@W","block_id":"@B"})"),
      JOV_OP(SessionMoveWindow, "session.move_window", R"({"session_id":"@S","window_id":"@W"})"),
      JOV_OP(SessionFocusDirection, "session.focus_direction", R"({"session_id":"@S","direction":"left","wrap":true})"),
      JOV_OP(SessionFocusNextPane, "session.focus_next_pane", R"({"session_id":"@S","wrap":true})"),
      JOV_OP(SessionFocusPreviousPane, "session.focus_previous_pane", R"({"session_id":"@S"})"),
      JOV_OP(SessionFocusNextWindow, "session.focus_next_window", R"({"session_id":"@S","wrap":true})"),
      JOV_OP(SessionFocusPreviousWindow, "session.focus_previous_window", R"({"session_id":"@S"})"),
      JOV_OP(SessionFocusWindow, "session.focus_window", R"({"session_id":"@S","window_id":"@W"})"),
      JOV_OP(
          SessionResizePane, "session.resize_pane",
          R"({"session_id":"@S","direction":"horizontal","before_block_id":"@B","after_block_id":"@C","ratio":0.4})"),
      JOV_OP(
          BlockCreatorList, "block_creator.list",
          R"({"creators":[{"name":"terminal","title":"Terminal","description":"A shell.","flavors":[{"name":"shell","flavor":"terminal.shell","title":"Shell","description":"A login shell."}],"api":{}}]})"),
      // The raw result comes back as the server wrote it, spaces and all.
      JOV_OP(BlockMethod, "block.method",
             R"({"session_id":"@S","block_id":"@B","method":"scroll","args":{"lines":-3}})",
             R"({"top": 1,  "rows": [ ]})"),
      JOV_OP(BlockEventRaw, "block.event",
             R"({"session_id":"@S","block_id":"@B","event":{"type":"paste","payload":{"text":"hi"}}})"),
      JOV_OP(BlockClose, "block.close", R"({"session_id":"@S","block_id":"@B","keep_last":true})",
             R"({"block_id":"@B","revision":12})", kTypedMarks),
  };
  // BlockEvent composes its argument record itself.
  rows.push_back(
      {"BlockEvent", "block.event",
       typedFill(R"({"session_id":"@S","block_id":"@B","event":{"type":"focus","payload":{"action":"out"}}})"),
       std::string(kTypedUnread), "", "", false, [](const API& a, const std::string&) {
         block::event::FocusEvent focus;
         focus.Action = block::event::FocusAction::Out;
         auto sid = *at::ParseSessionID(typedFill("@S"));
         auto bid = *at::ParseBlockID(typedFill("@B"));
         return typedEncoded(BlockEvent({}, a, sid, bid, focus));
       }});
  return rows;
}
#undef JOV_OP

// A fake server that answers every request with the reply set last (a
// leading '!' makes it an error object) and records each request with its id
// blanked, so that requests of a Client and a ControlClient compare byte for
// byte.
class TypedFake {
 public:
  TypedFake() {
    srv_.OnControl([this](Peer& p) {
      if (!p.Read()) return;
      (void)p.WriteText(WelcomeJSON());
      for (;;) {
        auto m = p.Read();
        if (!m) return;
        auto at = m->data.find("\"control-");
        std::string id = m->data.substr(at, m->data.find('"', at + 1) - at + 1);
        std::string blanked = m->data;
        blanked.replace(at, id.size(), "\"ID\"");
        (void)sent_.TrySend(blanked);
        std::string reply = Reply(), out;
        if (!reply.empty() && reply[0] == '!') {
          out = fmt::format(R"({{"type":"response","id":{},"error":{}}})", id, reply.substr(1));
        } else {
          out = fmt::format(R"({{"type":"response","id":{},"payload":{}}})", id, reply);
        }
        if (p.WriteText(out)) return;
      }
    });
  }
  Client NewClient() { return *NewConfig({.HTTPClient = UnixSocketHTTPClient(srv_.SocketPath())}); }
  void SetReply(std::string r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::string Reply() {
    std::lock_guard lock(mu_);
    return reply_;
  }
  // The next request received; "" when none came.
  std::string Next() {
    auto m = sent_.TryRecv();
    return m ? *m : std::string();
  }
  int Accepted() const { return srv_.Accepted(); }
  Server& Srv() { return srv_; }

 private:
  std::mutex mu_;
  std::string reply_;
  base::Chan<std::string> sent_{64};
  Server srv_;
};

std::string typedRequest(std::string_view method, std::string_view payload) {
  if (payload.empty()) return fmt::format(R"({{"type":"request","id":"ID","method":"{}"}})", method);
  return fmt::format(R"({{"type":"request","id":"ID","method":"{}","payload":{}}})", method, payload);
}

TEST(TypedAPI, EveryOperationThroughBothClients) {
  TypedFake fake;
  Client client = fake.NewClient();
  auto control = *client.Control({});
  int accepted = fake.Accepted();
  for (const auto& row : typedRows()) {
    SCOPED_TRACE(row.name);
    fake.SetReply(row.canned);
    auto one = row.call(client.Api(), row.payload);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(*one, row.want);
    std::string sent_one = fake.Next();
    EXPECT_EQ(fake.Accepted(), ++accepted) << "a Client opens one connection per call";
    auto two = row.call(control->Api(), row.payload);
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(*two, row.want);
    std::string sent_two = fake.Next();
    EXPECT_EQ(sent_one, sent_two);
    EXPECT_EQ(sent_one, typedRequest(row.method, row.payload));
  }
  EXPECT_EQ(fake.Accepted(), accepted) << "the ControlClient kept its one connection";
}

// What a reply may look like, for every operation: blank gives the empty
// result, members a result does not declare are ignored, and a reply that
// does not decode names the method and is never marked.
class TypedInvoker final : public Invoker {
 public:
  std::string reply;
  int calls = 0;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    ++calls;
    return reply;
  }
};

TEST(TypedAPI, RepliesOfEveryOperation) {
  for (const auto& row : typedRows()) {
    SCOPED_TRACE(row.name);
    auto fake = std::make_shared<TypedInvoker>();
    API api(fake);
    fake->reply = " \n\t ";
    auto got = row.call(api, row.payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.empty) << "a blank reply gives the empty result";
    if (row.want.empty() || row.method == "block.method") continue;

    fake->reply = row.canned;
    fake->reply.insert(1, row.canned == "{}" ? R"("zz_new":[1,{"a":2}])" : R"("zz_new":[1,{"a":2}],)");
    got = row.call(api, row.payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want) << "unknown members are ignored";

    fake->reply = "{nope";
    got = row.call(api, row.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(fmt::format("decoding API method \"{}\" response: ", row.method), 0), 0u)
        << got.error().message();
    EXPECT_FALSE(base::Is(got.error(), ErrSessionGone)) << "a result that does not decode is never marked";
  }
}

TEST(TypedAPI, AServerStopReplyIsAnyObject) {
  auto fake = std::make_shared<TypedInvoker>();
  fake->reply = R"({"stopping":true,"sessions":[1,2]})";
  EXPECT_TRUE(ServerStop({}, API(fake), {}));
  fake->reply = "[1]";
  EXPECT_FALSE(ServerStop({}, API(fake), {}));
}

TEST(TypedAPI, AnEventThatDoesNotEncodeSendsNothing) {
  auto fake = std::make_shared<TypedInvoker>();
  block::event::FocusEvent focus;
  focus.Action = block::event::FocusAction(7);
  auto want = block::event::JSONEvent(focus).MarshalJSON();
  ASSERT_FALSE(want);
  base::Error err = BlockEvent({}, API(fake), {}, {}, focus);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), want.error().message());
  EXPECT_EQ(fake->calls, 0);
}

// For every operation, a server error comes back reading exactly as the
// server wrote it, and only the marked operations mark a vanished session.
TEST(TypedAPI, OnlyTheMarkedOperationsMarkAVanishedSession) {
  TypedFake fake;
  Client client = fake.NewClient();
  const std::string gone = R"(!{"code":"session_not_found","message":"no such session","status":404})";
  const std::string conflict = R"(!{"code":"conflict","message":"busy","status":409})";
  for (const auto& row : typedRows()) {
    SCOPED_TRACE(row.name);
    fake.SetReply(gone);
    auto got = row.call(client.Api(), row.payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(base::Is(got.error(), ErrSessionGone), row.marks) << got.error().message();
    EXPECT_EQ(got.error().message(),
              "stream response \"control-1\" failed: no such session (status=404 code=session_not_found)");
    fake.SetReply(conflict);
    got = row.call(client.Api(), row.payload);
    ASSERT_FALSE(got);
    EXPECT_FALSE(base::Is(got.error(), ErrSessionGone)) << got.error().message();
  }
}

// session.destroy marks by status, the other five by code.
TEST(TypedAPI, SessionGoneByStatusOrByCode) {
  struct Case {
    std::string name, method, code;
    int status;
    std::function<base::Error(const API&)> call;
    bool gone;
  };
  auto destroy = [](const API& a) { return SessionDestroy({}, a, {}); };
  auto view = [](const API& a) { return SessionView({}, a, {}).error(); };
  auto close = [](const API& a) { return BlockClose({}, a, {}).error(); };
  std::vector<Case> cases = {
      {"destroy, 404", "session.destroy", "not_found", 404, destroy, true},
      {"destroy, conflict", "session.destroy", "conflict", 409, destroy, false},
      {"view, session_not_found with another status", "session.view", "session_not_found", 410, view, true},
      {"view, not_found", "session.view", "not_found", 404, view, false},
      {"close, block not found", "block.close", "not_found", 404, close, false},
  };
  TypedFake fake;
  Client client = fake.NewClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetReply(fmt::format(R"(!{{"code":"{}","message":"gone","status":{}}})", c.code, c.status));
    base::Error err = c.call(client.Api());
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Is(err, ErrSessionGone), c.gone) << err.message();
    EXPECT_EQ(err.message(),
              fmt::format("stream response \"control-1\" failed: gone (status={} code={})", c.status, c.code));
  }
}

template <class Call>
TypedControlRow typedControl(std::string name, std::string method, std::string payload, std::string canned,
                             std::string want, Call call) {
  return {name,
          method,
          typedFill(payload),
          typedFill(canned),
          typedFill(want),
          "",
          false,
          [call](ControlClient& c, const std::string& p) { return call(c, p); }};
}

template <class In, class Out>
TypedControlRow typedControlOp(std::string name, std::string method, std::string payload, std::string canned,
                               base::Result<Out> (*op)(const base::Context&, ControlClient&, const In&)) {
  canned = typedFill(canned);
  return {name, method, typedFill(payload), canned, canned, "", false, [op](ControlClient& c, const std::string& p) {
            return typedEncoded(op({}, c, typedFrom<In>(p)));
          }};
}

// The calls only a control client offers, made on it directly.
std::vector<TypedControlRow> controlRows() {
  auto sid = [] { return *at::ParseSessionID(typedFill("@S")); };
  const std::string peer = R"({"kind":"peer","transport":"unix","display":"uid 0","uid":0})";
  const std::string status =
      R"({"pid":42,"instance_id":"i-1","started_at":"2024-05-01T10:20:30Z","exit_empty":false,"session_count":1,"config":{"generation":1,"hash":"h"}})";
  return {
      typedControl("SessionAttach", "session.attach", R"({"session_id":"@S"})",
                   R"({"client_id":"@K","view":{"revision":4,"session_id":"@S"}})",
                   R"({"client_id":"@K","view":{"revision":4,"session_id":"@S"}})",
                   [sid](ControlClient& c, const std::string&) { return typedEncoded(SessionAttach({}, c, sid())); }),
      typedControl("SessionDetach", "session.detach", R"({"session_id":"@S"})", std::string(kTypedUnread), "",
                   [sid](ControlClient& c, const std::string&) { return typedEncoded(SessionDetach({}, c, sid())); }),
      typedControl(
          "SessionAttachAll", "session.attach_all", R"({"event_scope":"session"})",
          R"({"sessions":[{"session_id":"@S","label":"work"}]})", R"([{"session_id":"@S","label":"work"}])",
          [](ControlClient& c, const std::string&) { return typedEncoded(SessionAttachAll({}, c, "session")); }),
      typedControlOp(
          "SessionBootstrap", "session.bootstrap",
          R"({"event_scope":"all","preferred_session_id":"@S","data_tickets":[{"creator_name":"terminal","data_ref_id":"terminal"}]})",
          R"({"client_id":"@K","server_status":)" + status +
              R"(,"attach_all":{"sessions":[{"session_id":"@S","label":"work"}]},"selected_session":{"session":{"session_id":"@S","label":"work"},"view":{"revision":4,"session_id":"@S"}}})",
          &SessionBootstrap),
      typedControlOp("DataConnectRaw", "data.connect",
                     R"({"session_id":"@S","block_id":"@B","data_ref_id":"terminal","subprotocol":"jov.terminal.v1"})",
                     R"({"ticket":"AAECAwQFBgcICQoLDA0ODw","expires_in_ms":30000})", &DataConnectRaw),
      typedControlOp("ClientSetScript", "client.set_script", R"({"scripts":[{"name":"init.lua","source":"x = 1"}]})",
                     R"({"bindings":["ctrl+b"],"all_keys":true})", &ClientSetScript),
      typedControlOp(
          "ClientKey", "client.key",
          R"({"session_id":"@S","key":{"key":"enter","mods":"","consumed_mods":"","text":"","unshifted_codepoint":0,"composing":false,"action":"press"},"block_id":"@B","prefix":["ctrl+b"]})",
          R"({"handled":true})", &ClientKey),
      typedControlOp(
          "ClientAction", "client.action",
          R"({"action":"split","args":{"side":"after"},"origin":"keymap","session_id":"@S","servers":[{"name":"lab","id":"i-2"}],"server":"i-2"})",
          R"({"result":{"ok":true},"client_actions":[{"action":"focus","args":{"to":"left"}}],"ordered_after":"e-9"})",
          &ClientAction),
      typedControl(
          "ClientList", "client.list", R"({"kinds":["cli"]})",
          R"({"clients":[{"client_id":"@K","principal":)" + peer + R"(,"connected_at":"2024-05-01T10:20:30Z"}]})",
          R"([{"client_id":"@K","principal":)" + peer + R"(,"connected_at":"2024-05-01T10:20:30Z"}])",
          [](ControlClient& c, const std::string& p) {
            return typedEncoded(ClientList({}, c, typedFrom<at::ClientListInput>(p)));
          }),
      typedControlOp(
          "ClientInspect", "client.inspect", R"({"client_id":"@K"})",
          R"({"client":{"client_id":"@K","principal":)" + peer + R"(,"connected_at":"2024-05-01T10:20:30Z"}})",
          &ClientInspect),
      typedControlOp(
          "ClientPerform", "client.perform",
          R"({"client_id":"@K","action":"open","args":{"path":"/tmp"},"origin":"cli","block_id":"@B","timeout_ms":5000})",
          R"({"result":[1,2],"performed_by":"@K"})", &ClientPerform),
      typedControl("ClientReply", "client.reply", R"({"call_id":"c-1","result":{"picked":2}})", "{}", "",
                   [](ControlClient& c, const std::string& p) {
                     return typedEncoded(ClientReply({}, c, typedFrom<at::ClientReplyInput>(p)));
                   }),
      typedControl("ClientSetLabel", "client.set_label", R"({"label":"studio"})", "{}", "",
                   [](ControlClient& c, const std::string& p) {
                     return typedEncoded(ClientSetLabel({}, c, typedFrom<at::ClientSetLabelInput>(p)));
                   }),
      typedControlOp(
          "ClientKeymap", "client.keymap", R"({"server_actions":"none"})",
          R"({"bindings":[],"diagnostics":[],"config":{"path":"/home/u/init.lua","exists":true,"generation":2,"instance_id":"i-1","hash":"h"}})",
          &ClientKeymap),
      typedControl("ServerConfigReload", "server.config_reload", "{}", R"({"generation":3,"diagnostics":[]})",
                   R"({"generation":3,"diagnostics":[]})",
                   [](ControlClient& c, const std::string&) { return typedEncoded(ServerConfigReload({}, c)); }),
      typedControl("ServerAppleGrantFileAccess", "server.apple.grant_file_access",
                   R"({"files":[{"path":"/a"},{"path":"/b","token":"t0k"}]})",
                   R"({"files":[{"path":"/a","access":"readable"},{"path":"/b","access":"denied","message":"no"}]})",
                   R"([{"path":"/a","access":"readable"},{"path":"/b","access":"denied","message":"no"}])",
                   [](ControlClient& c, const std::string& p) {
                     return typedEncoded(
                         ServerAppleGrantFileAccess({}, c, typedFrom<at::ServerAppleGrantFileAccessInput>(p)));
                   }),
      typedControl("HostsList", "hosts.list", "{}",
                   R"({"hosts":[{"id":"@H","label":"lab","endpoints":["ssh://lab"]}],"hash":"ab"})",
                   R"({"hosts":[{"id":"@H","label":"lab","endpoints":["ssh://lab"]}],"hash":"ab"})",
                   [](ControlClient& c, const std::string&) { return typedEncoded(HostsList({}, c)); }),
      typedControlOp(
          "HostsPut", "hosts.put", R"({"host":{"label":"lab","endpoints":["ssh://lab"]}})",
          R"({"host":{"id":"@H","label":"lab","endpoints":["ssh://lab"],"updated_at":"2024-05-01T10:20:30Z"},"hash":"cd"})",
          &HostsPut),
      typedControlOp("HostsRemove", "hosts.remove", R"({"id":"@H"})", R"({"removed":true,"hash":"ef"})", &HostsRemove),
  };
}

TEST(TypedAPI, ControlOnlyCalls) {
  TypedFake fake;
  auto control = *fake.NewClient().Control({});
  for (const auto& row : controlRows()) {
    SCOPED_TRACE(row.name);
    fake.SetReply(row.canned);
    auto got = row.call(*control, row.payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
    EXPECT_EQ(fake.Next(), typedRequest(row.method, row.payload));
  }
  // The two calls that return nothing still decode into an empty record, so
  // a reply that is no object fails.
  fake.SetReply(std::string(kTypedUnread));
  for (auto [method, err] : {std::pair{"client.set_label", ClientSetLabel({}, *control, {})},
                             std::pair{"client.reply", ClientReply({}, *control, {})}}) {
    ASSERT_TRUE(err) << method;
    EXPECT_EQ(err.message().rfind(fmt::format("decoding API method \"{}\" response: ", method), 0), 0u)
        << err.message();
  }
}

// The control-only calls go to the control client itself, never through the
// API that SetAPI replaced.
TEST(TypedAPI, ControlOnlyCallsBypassAReplacedAPI) {
  TypedFake fake;
  auto control = *fake.NewClient().Control({});
  auto recorder = std::make_shared<TypedInvoker>();
  control->SetAPI(API(recorder));
  for (const auto& row : controlRows()) {
    SCOPED_TRACE(row.name);
    fake.SetReply(row.canned);
    ASSERT_TRUE(row.call(*control, row.payload));
    EXPECT_EQ(fake.Next(), typedRequest(row.method, row.payload));
  }
  EXPECT_EQ(recorder->calls, 0);
  (void)ServerVersion({}, control->Api());
  EXPECT_EQ(recorder->calls, 1) << "the typed operations do go through it";
}

TEST(TypedAPI, Help) {
  TypedFake fake;
  Client client = fake.NewClient();
  const std::string doc =
      R"({"http":{"help_path":"/api/help","control_path":"/api/control","llms_txt_path":"/llms.txt","llms_html_path":"/llms.html"},"methods":[{"name":"server.version","description":"The version.","invoke":{"method":"server.version"}}]})";
  fake.Srv().SetHelp(200, doc);
  auto got = Help({}, client);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*base::json::Marshal(*got), doc);

  fake.Srv().SetHelp(200, "<html>");
  got = Help({}, client);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("decoding API help: ", 0), 0u) << got.error().message();

  fake.Srv().SetHelp(503, "starting");
  got = Help({}, client);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::As<ResponseError>(got.error())) << got.error().message();
}

}  // namespace
}  // namespace sdk::apiclient
