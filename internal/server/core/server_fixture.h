// A server object from NewConfig over fake parts, with two fake block
// creators whose blocks answer one method, write, for the tests of this
// folder.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "internal/server/core/server.h"
#include "internal/server/servertest/server_fakes.h"
#include "internal/server/servertest/stream_fakes.h"
#include "internal/session/sessiontest/fake.h"
#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace internal::server::testing {

namespace sst = ::internal::server::servertest;
namespace sessiontest = ::internal::session::sessiontest;
namespace blockapi = ::sdk::block::api;

// The state behind the write method: one running byte count. Both creators of a rig bind the same
// target, so blocks of either add to one total. It is atomic so that concurrent calls lose no
// bytes.
struct rigWriteTarget {
  std::atomic<int64_t> total{0};
};

struct rigWriteReq {
  std::string data;
  // Left out, it counts as 1; an explicit 0 adds nothing and still gets a normal answer.
  std::optional<int32_t> repeat;
  JOV_JSON_FIELDS(field(&rigWriteReq::data, "data", "Bytes to write."),
                  field(&rigWriteReq::repeat, "repeat", omitempty, "How often to write them."))
};

struct rigWriteResp {
  int64_t written = 0;
  int64_t total = 0;
  JOV_JSON_FIELDS(field(&rigWriteResp::written, "written", "Bytes written."),
                  field(&rigWriteResp::total, "total", "Bytes written so far."))
};

// Compiles the method table once, on first use, and shares it between rigs. The handler gets its
// target as an argument, so each rig can bind its own to the one table.
inline const blockapi::Compiled<rigWriteTarget*>& rigWriteTable() {
  static const auto table = blockapi::MustCompile(blockapi::Spec<rigWriteTarget*>{
      .Methods = {blockapi::Method<rigWriteTarget*, rigWriteReq, rigWriteResp>(
          "write", "Writes bytes.", blockapi::SchemaOf<rigWriteReq>(), blockapi::SchemaOf<rigWriteResp>(),
          [](rigWriteTarget* t, const base::Context&, rigWriteReq req) -> base::Result<rigWriteResp> {
            // With data "abc" and repeat 2 this is 3 * 2 = 6. The += below yields the sum after
            // the addition, so a second such call answers written 6 and total 12.
            int64_t n = int64_t(req.data.size()) * req.repeat.value_or(1);
            return rigWriteResp{n, t->total += n};
          })}});
  return table;
}

// Only "unix" gets an account identity, with uid standing in for the group id too. Other transport
// names, "named_pipe" among them, become anonymous principals, and uid is then ignored.
inline identity::Principal rigPrincipal(std::string transport, int64_t uid = 1000) {
  if (transport == "unix") return identity::UnixPrincipal(identity::Peer{.UID = uid, .GID = uid}, "");
  identity::Principal p;
  p.Transport = std::move(transport);
  p.Display = "anonymous";
  p.Identity = identity::Anonymous{};
  return p;
}

// A context as a listener's request has it; none for an empty transport.
inline base::Context rigCaller(const std::string& transport, int64_t uid = 1000) {
  if (transport.empty()) return base::Background();
  return identity::WithPrincipal(base::Background(), rigPrincipal(transport, uid));
}

inline netapi::Request rigRequest(std::string method, std::string args = {}) {
  netapi::Request r;
  r.Method = std::move(method);
  r.Args = std::move(args);
  return r;
}

// The order of the members matters. The creators bind the address of target, so target must be
// built before them, and srv comes last so that it is destroyed before the clock, parts and
// creators it was built over.
struct ServerRig {
  base::FakeClock clock;
  sst::FakeParts parts;
  rigWriteTarget target;
  std::shared_ptr<sessiontest::FakeCreator> fake = newCreator();
  std::shared_ptr<sessiontest::FakeCreator> other = newCreator();
  ServerPtr srv;

  // Creators and logger are filled in only where cfg has none, so a test that lists its own
  // creators gets neither fake nor other. tweak sees the finished fake parts just before the
  // server is built, the last chance to affect what happens during construction.
  explicit ServerRig(Config cfg = {}, std::function<void(serverDeps&)> tweak = {}) {
    if (cfg.Creators.empty()) cfg.Creators = {{"test.fake", fake}, {"test.other", other}};
    if (!cfg.Logger) cfg.Logger = base::Logger();
    auto deps = parts.deps(&clock);
    if (tweak) tweak(deps);
    srv = newConfigWith(std::move(cfg), std::move(deps));
  }
  ~ServerRig() {
    if (srv) (void)srv->Close();
  }

  // The one flavor, "shell", is what block() appends to the creator's name.
  std::shared_ptr<sessiontest::FakeCreator> newCreator() {
    sessiontest::FakeBlockConfig bc;
    bc.apiProvider = true;
    bc.record = false;
    bc.api = rigWriteTable().Bind(&target);
    return std::make_shared<sessiontest::FakeCreator>(std::vector<std::string>{"shell"}, bc);
  }

  // A failure is recorded without ending the test, and the caller then gets null.
  SessionPtr session() {
    auto out = srv->Sessions()->create(base::Background(), apitypes::CreateSessionInput{});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? srv->Sessions()->Lookup(out->SessionID).first : nullptr;
  }
  // A detached block of the creator in the session.
  BlockID block(const SessionPtr& s, const std::string& creator = "test.fake") {
    auto b = s->NewBlock(base::Background(), creator + ".shell");
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return b ? b->id : BlockID();
  }

  // Goes straight to ServeAPI with no listener between, so the transport name alone decides who
  // the caller is.
  base::Result<netapi::Output> call(const std::string& transport, std::string method, std::string args = {}) {
    return srv->ServeAPI(rigCaller(transport), rigRequest(std::move(method), std::move(args)));
  }
  // The call's result as JSON, or "error: " and the error's text.
  std::string text(const std::string& transport, std::string method, std::string args = {}) {
    auto out = call(transport, std::move(method), std::move(args));
    if (!out) return "error: " + out.error().message();
    auto t = out->Encode();
    return t ? *t : "error: " + t.error().message();
  }
};

// The two members without braces around them, for splicing into a larger JSON object.
inline std::string rigIDs(const SessionPtr& s, const BlockID& b) {
  return R"("session_id":")" + s->ID().String() + R"(","block_id":")" + b.String() + R"(")";
}

}  // namespace internal::server::testing
