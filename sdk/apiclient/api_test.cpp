#include "sdk/apiclient/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/sync/chan.h"
#include "internal/apitest/apitest.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace sdk::apiclient {
namespace {

using internal::apitest::Peer;
using internal::apitest::Server;
using internal::apitest::WelcomeJSON;
namespace at = sdk::apitypes;

// A fake that answers each method with its canned reply (a leading '!' makes
// it an error object) and records every request with its id blanked, so
// requests of a Client and a ControlClient compare byte for byte.
class Recorder {
 public:
  explicit Recorder(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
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
        std::string method = blanked.substr(blanked.find("\"method\":\"") + 10);
        method = method.substr(0, method.find('"'));
        (void)sent_.TrySend(blanked);
        std::string reply = replies_.at(method), out;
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
  std::string Next() { return *sent_.Recv({}); }
  int Accepted() const { return srv_.Accepted(); }

 private:
  std::map<std::string, std::string> replies_;
  base::Chan<std::string> sent_{64};
  Server srv_;
};

std::string Request(std::string_view method, std::string_view payload) {
  if (payload.empty()) return fmt::format(R"({{"type":"request","id":"ID","method":"{}"}})", method);
  return fmt::format(R"({{"type":"request","id":"ID","method":"{}","payload":{}}})", method, payload);
}

at::Principal Peer0() {
  at::Principal p;
  p.Kind = at::PrincipalKindPeer;
  p.Transport = at::PrincipalTransport{"unix"};
  p.Display = "uid 0";
  p.UID = 0;
  return p;
}

// One row per operation: the wire method, the exact payload ("" for none),
// the canned reply, and the call, which checks its decoded result.
struct APIRow {
  std::string name, method, payload, canned;
  std::function<base::Error(const API&)> call;
};

template <class T>
std::function<base::Error(const API&)> Expect(std::function<base::Result<T>(const API&)> op, T want) {
  return [op, want](const API& api) -> base::Error {
    auto got = op(api);
    if (!got) return got.error();
    EXPECT_EQ(*got, want);
    return {};
  };
}

std::vector<APIRow> APIRows() {
  at::VersionOutput v{.JovVersion = "1.6.0", .Platform = "linux", .Commit = "abc", .Dirty = true,
                      .APIRevision = 31, .APIMinRevision = 0};
  at::ServerApplePrivacyStatusOutput privacy;
  privacy.ResponsiblePath = "/Applications/Jov.app";
  const at::SessionID sid = *at::ParseSessionID("session:11111111-2222-3333-4444-555555555555");
  const at::BlockID bid = *at::ParseBlockID("block:66666666-7777-8888-9999-aaaaaaaaaaaa");
  const std::string sid_json = R"("session:11111111-2222-3333-4444-555555555555")";
  const std::string bid_json = R"("block:66666666-7777-8888-9999-aaaaaaaaaaaa")";
  return {
      {"SessionDestroy", "session.destroy", R"({"session_id":)" + sid_json + R"(,"undoable":true})", "{}",
       [sid](const API& a) { return SessionDestroy({}, a, {.SessionID = sid, .Undoable = true}); }},
      {"BlockClose", "block.close", R"({"session_id":)" + sid_json + R"(,"block_id":)" + bid_json + "}",
       R"({"block_id":)" + bid_json + R"(,"revision":7})",
       Expect<at::BlockCloseOutput>([sid, bid](const API& a) { return BlockClose({}, a, {.SessionID = sid, .BlockID = bid}); },
                                    {.BlockID = bid, .Revision = 7})},
      {"ClientUndoClose", "client.undo_close", "{}", R"({"session_id":)" + sid_json + R"(,"block_id":)" + bid_json + "}",
       Expect<at::ClientUndoCloseOutput>([](const API& a) { return ClientUndoClose({}, a, {}); },
                                         {.SessionID = sid, .BlockID = bid})},
      {"ServerVersion", "server.version", "",
       R"({"jov_version":"1.6.0","platform":"linux","commit":"abc","dirty":true,"api_revision":31,"new":1})",
       Expect<at::VersionOutput>([](const API& a) { return ServerVersion({}, a); }, v)},
      {"ServerStop", "server.stop", R"({"if_idle":true})", R"({"anything":[1,2]})",
       Expect<at::ServerStopOutput>([](const API& a) { return ServerStop({}, a, {.IfIdle = true}); }, {})},
      {"ServerStop without if_idle", "server.stop", "{}", "{}",
       Expect<at::ServerStopOutput>([](const API& a) { return ServerStop({}, a, {}); }, {})},
      {"ServerApplePrivacyStatus", "server.apple.privacy_status", "",
       R"({"services":[],"responsible_path":"/Applications/Jov.app"})",
       Expect<at::ServerApplePrivacyStatusOutput>([](const API& a) { return ServerApplePrivacyStatus({}, a); },
                                                  privacy)},
      {"ServerWhoami", "server.whoami", "",
       R"({"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"account":"root"})",
       Expect<at::ServerWhoamiOutput>([](const API& a) { return ServerWhoami({}, a); },
                                      {.Principal = Peer0(), .Account = "root"})},
  };
}

// Rows differ only by method in the canned map, so one row per method serves.
std::map<std::string, std::string> Replies(const std::vector<APIRow>& rows) {
  std::map<std::string, std::string> m;
  for (const auto& r : rows) m.emplace(r.method, r.canned);
  return m;
}

TEST(TypedAPI, EveryOperationThroughBothClients) {
  auto rows = APIRows();
  // Two rows share server.stop; both are answered with any object.
  Recorder fake(Replies(rows));
  Client client = fake.NewClient();
  auto control = *client.Control({});
  int accepted = fake.Accepted();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.call(client.Api()));
    std::string one = fake.Next();
    EXPECT_EQ(fake.Accepted(), ++accepted) << "a Client opens one connection per call";
    ASSERT_FALSE(row.call(control->Api()));
    std::string two = fake.Next();
    EXPECT_EQ(one, two);
    EXPECT_EQ(one, Request(row.method, row.payload));
  }
  EXPECT_EQ(fake.Accepted(), accepted) << "the ControlClient kept its one connection";
}

// The control-only calls, through a ControlClient alone.
TEST(TypedAPI, ControlOnlyCalls) {
  struct Row {
    std::string name, method, payload, canned;
    std::function<base::Error(ControlClient&)> call;
  };
  at::ClientListInput list_in;
  list_in.Kinds = {at::ClientKindCLI};
  at::ServerAppleGrantFileAccessInput grant_in{.Files = {{.Path = "/a"}, {.Path = "/b", .Token = "t0k"}}};
  std::vector<Row> rows = {
      {"ClientList", "client.list", R"({"kinds":["cli"]})",
       R"({"clients":[{"client_id":null,"principal":{"kind":"peer","transport":"unix","display":"uid 0","uid":0},"connected_at":"2024-05-01T10:20:30Z"}],"x":0})",
       [&](ControlClient& c) -> base::Error {
         JOV_ASSIGN_OR_RETURN(auto got, ClientList({}, c, list_in));
         EXPECT_EQ(got.size(), 1u);
         if (!got.empty()) {
           EXPECT_EQ(got[0].Principal, Peer0());
         }
         return {};
       }},
      {"ServerAppleGrantFileAccess", "server.apple.grant_file_access",
       R"({"files":[{"path":"/a"},{"path":"/b","token":"t0k"}]})",
       R"({"files":[{"path":"/a","access":"readable"},{"path":"/b","access":"denied","message":"no"}]})",
       [&](ControlClient& c) -> base::Error {
         JOV_ASSIGN_OR_RETURN(auto got, ServerAppleGrantFileAccess({}, c, grant_in));
         EXPECT_EQ(got.size(), 2u);
         if (got.size() == 2) {
           EXPECT_EQ(got[0].Path, "/a");
           EXPECT_EQ(got[1].Message, "no");
         }
         return {};
       }},
      {"ServerConfigReload", "server.config_reload", "{}", R"({"generation":3})",
       [](ControlClient& c) -> base::Error {
         JOV_ASSIGN_OR_RETURN(auto got, ServerConfigReload({}, c));
         EXPECT_EQ(got.Generation, 3u);
         return {};
       }},
  };
  std::map<std::string, std::string> replies;
  for (const auto& r : rows) replies.emplace(r.method, r.canned);
  Recorder fake(replies);
  Client client = fake.NewClient();
  auto control = *client.Control({});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.call(*control));
    EXPECT_EQ(fake.Next(), Request(row.method, row.payload));
  }
}

class FakeInvoker final : public Invoker {
 public:
  base::Result<std::string> reply = std::string();
  int calls = 0;
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    ++calls;
    return reply;
  }
};

// What a reply may look like: blank gives the empty record, a reply that is
// not JSON names the method and is never marked, a server error comes back
// unchanged.
TEST(TypedAPI, Replies) {
  struct Case {
    std::string name;
    base::Result<std::string> reply;
    std::string want_error;  // a prefix; "" for success
  };
  base::Error server = base::New("refused");
  std::vector<Case> cases = {
      {"empty", std::string(), ""},
      {"white space", std::string(" \n\t "), ""},
      {"not JSON", std::string("{nope"), "decoding API method \"server.version\" response: "},
      {"not an object", std::string(R"("text")"), "decoding API method \"server.version\" response: "},
      {"an invoker's error", base::Unexpected(server), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeInvoker>();
    fake->reply = c.reply;
    auto got = ServerVersion({}, API(fake));
    EXPECT_EQ(fake->calls, 1);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, at::VersionOutput{});
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.want_error, 0), 0u) << got.error().message();
    EXPECT_FALSE(base::Is(got.error(), ErrSessionGone));
  }
  auto fake = std::make_shared<FakeInvoker>();
  fake->reply = base::Unexpected(server);
  EXPECT_EQ(ServerVersion({}, API(fake)).error(), server) << "an invoker's error comes back unchanged";
}

// A server error reads as the server wrote it, and the methods here never
// mark it, even for a vanished session.
TEST(TypedAPI, ServerErrorsAreNotMarked) {
  Recorder fake(std::map<std::string, std::string>{
      {"server.stop", R"(!{"code":"session_not_found","message":"no such session","status":404})"}});
  auto control = *fake.NewClient().Control({});
  auto got = ServerStop({}, control->Api(), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "stream response \"control-1\" failed: no such session (status=404 code=session_not_found)");
  EXPECT_FALSE(base::Is(got.error(), ErrSessionGone));
}

// The marked operations mark exactly the server's "session gone" answers; the
// message stays the server's.
TEST(TypedAPI, SessionGoneMarking) {
  struct Case {
    std::string name, method, code, message;
    int status;
    std::function<base::Error(const API&)> call;
    bool gone;
  };
  auto destroy = [](const API& a) { return SessionDestroy({}, a, {}); };
  auto close = [](const API& a) { return BlockClose({}, a, {}).error(); };
  auto stop = [](const API& a) { return ServerStop({}, a, {}).error(); };
  std::vector<Case> cases = {
      {"destroy, 404", "session.destroy", "not_found", "no such session", 404, destroy, true},
      {"destroy, conflict", "session.destroy", "conflict", "busy", 409, destroy, false},
      {"close, session_not_found", "block.close", "session_not_found", "no such session", 404, close, true},
      {"close, block not found", "block.close", "not_found", "no such block", 404, close, false},
      {"an unmarked method", "server.stop", "session_not_found", "no such session", 404, stop, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder fake(std::map<std::string, std::string>{
        {c.method, fmt::format(R"(!{{"code":"{}","message":"{}","status":{}}})", c.code, c.message, c.status)}});
    auto control = *fake.NewClient().Control({});
    base::Error err = c.call(control->Api());
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Is(err, ErrSessionGone), c.gone) << err.message();
    EXPECT_EQ(err.message(), fmt::format("stream response \"control-1\" failed: {} (status={} code={})", c.message,
                                         c.status, c.code))
        << "marking keeps the server's text";
  }
}

}  // namespace
}  // namespace sdk::apiclient
