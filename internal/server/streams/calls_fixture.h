// Connected clients with their event pumps over the stream fixture, with the
// neighbours of calls, client.action and session.bootstrap faked, for the
// tests of this folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/streams/client_calls_stream.h"
#include "internal/server/servertest/calls_fakes.h"
#include "internal/server/streams/stream_fixture.h"

namespace internal::server::testing {

struct CallPorts {
  servertest::FakeActionLoader loader;
  servertest::FakeArgsKeymaps keymaps;
  servertest::FakeBlockMethods blocks;
  servertest::FakeTickets tickets;
  CreatorTable creators;
  netapi::Router router;  // client.perform, once registered

  void inject(StreamServerConfig& cfg) {
    cfg.clientMethods.config = &loader;
    cfg.clientMethods.keymaps = &keymaps;
    cfg.calls.serverStatus = servertest::FakeServerStatus();
    cfg.calls.blockMethod = blocks.func();
    cfg.calls.dataConnect = tickets.func();
    cfg.calls.promptCheck = servertest::FakePromptCheck();
    cfg.calls.creators = creators;
    cfg.dispatch = [this](const base::Context& ctx, const netapi::Request& req) { return router.ServeAPI(ctx, req); };
  }
};

// One connected client, its pump running.
struct CallClient {
  servertest::FakeControlConn conn;
  StreamConnection c;

  const StreamPtr& s() const { return c.Stream(); }

  base::Result<std::string> call(const std::string& method, const std::string& args,
                                 const base::Context& ctx = base::Background()) {
    auto out = s()->APIHandler()->ServeAPI(ctx, request(method, args));
    if (!out) return base::Unexpected(out.error());
    return out->Encode();
  }

  // The received events of type T, in order.
  template <class T>
  std::vector<T> events() const {
    std::vector<T> out;
    for (const auto& r : conn.received()) {
      apitypes::JSONEvent ev;
      if (ev.UnmarshalJSON(*r.payload)) continue;
      if (ev.Event) {
        if (const T* e = std::get_if<T>(&*ev.Event)) out.push_back(*e);
      }
    }
    return out;
  }
  // Waits (a few seconds at most) for the nth event of type T.
  template <class T>
  std::optional<T> waitEvent(size_t n = 1) const {
    for (int i = 0; i < 5000; i++) {
      auto got = events<T>();
      if (got.size() >= n) return got[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  base::Result<std::string> reply(const std::string& callID, const std::string& member) {
    return call("client.reply", R"({"call_id":")" + callID + R"(",)" + member + "}");
  }
};

struct CallWorld {
  CallPorts ports;
  Streams f;

  explicit CallWorld(compat::Registry history = smallHistory(), std::function<void(CallPorts&)> setup = {})
      : f(std::move(history), [this, setup](StreamServerConfig& cfg) {
          if (setup) setup(ports);
          ports.inject(cfg);
        }) {
    registerClientPerform(*f.server, ports.router);
  }

  std::unique_ptr<CallClient> connect(std::string kind, std::string label = {}, uint32_t revision = 3) {
    auto c = std::make_unique<CallClient>();
    apitypes::ControlHello h = hello({}, revision);
    h.Client = apitypes::ClientInfo{.Kind = apitypes::ClientKind(kind), .Label = std::move(label)};
    c->c = f.connect(c->conn, h);
    c->c.ConfirmWelcome();
    c->conn.startEvents(c->s());
    return c;
  }
};

}  // namespace internal::server::testing
