#include "internal/cli/wait.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/sync/chan.h"
#include "internal/apitest/apitest.h"
#include "internal/cli/errors.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/http.h"

namespace internal::cli {
namespace {

using namespace std::chrono_literals;
namespace apitypes = ::sdk::apitypes;

TEST(WaitResults, ChildExitStatuses) {
  struct {
    int64_t code;
    std::string text;
    int status;
    std::string message;
    bool child;
  } cases[] = {
      {0, "", 0, "", true},
      {3, "exit status 3", 3, "exit status 3", true},
      {3, "", 3, "child exited with status 3", true},
      {300, "", 44, "child exited with status 44", true},
      {256, "", 0, "", true},
      {257, "", 1, "child exited with status 1", true},
      {-1, "signal: killed", 1, "signal: killed", false},
      {-1, "", 1, "child exited with status 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    waitResult r = waitResultForChildExit(c.code, c.text);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.errorMessage, c.message);
    EXPECT_EQ(r.childExited, c.child);
    base::Error err = waitExitError(r);
    EXPECT_EQ(ExitStatus(err), c.status);
    if (c.status != 0) {
      EXPECT_EQ(err.message(), c.message);
      EXPECT_EQ(base::As<childExitError>(err) != nullptr, c.child);
    }
  }
  EXPECT_EQ(waitResultForChildExit(3, "boom").payload.text, R"({"exit_code":3,"error":"boom"})");
  EXPECT_EQ(waitResultForChildExit(0, "").payload.text, R"({"exit_code":0})");
  EXPECT_EQ(waitExitError({.exitStatus = 5}).message(), "wait ended with status 5");
}

TEST(WaitResults, ClosedAndDestroyed) {
  const auto block = apitypes::NewBlockID();
  waitResult plain = waitResultForClosedBlock(false, block);
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(plain.payload.text, R"({"block_id":")" + block.String() + R"("})");
  waitResult term = waitResultForClosedBlock(true, block);
  EXPECT_EQ(term.exitStatus, 1);
  EXPECT_EQ(term.errorMessage, "block \u2026" + block.Short() + " closed");
  const auto session = apitypes::NewSessionID();
  EXPECT_EQ(waitResultForDestroyedSession(session).payload.text, R"({"session_id":")" + session.String() + R"("})");
}

TEST(EventStreamErrors, Classified) {
  struct {
    std::string name;
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {"interrupt", base::ErrCanceled, 130, "context canceled"},
      {"other", base::New("boom"), 1, "boom"},
      {"went away", sdk::apiclient::ErrControlClosed, 4, "server went away: api control closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = classifyEventStreamError(c.err);
    EXPECT_EQ(ExitStatus(got), c.status);
    EXPECT_EQ(got.message(), c.message);
  }
  EXPECT_FALSE(classifyEventStreamError({}));
  auto s = base::MakeError<streamClosedError>("event backlog exceeded", sdk::apiclient::ErrControlClosed);
  EXPECT_EQ(s.message(),
            "server closed the event stream: event backlog exceeded (more than 8 MiB of events were waiting to be "
            "read)");
  EXPECT_EQ(base::MakeError<streamClosedError>("bye\n  now", base::Error{}).message(),
            "server closed the event stream: bye now");
}

TEST(DecodeStreamEvent, KnownUnknownAndBroken) {
  auto known = decodeStreamEvent(R"({"type":"session_destroyed","payload":{"session_id":null}})");
  ASSERT_TRUE(known) << known.error().message();
  EXPECT_TRUE(std::holds_alternative<apitypes::SessionDestroyed>(*known));
  auto misfit = decodeStreamEvent(R"({"type":"session_destroyed","payload":{"session_id":12}})");
  ASSERT_TRUE(misfit) << misfit.error().message();
  ASSERT_TRUE(std::holds_alternative<apitypes::UnknownEvent>(*misfit));
  EXPECT_EQ(std::get<apitypes::UnknownEvent>(*misfit).Type, "session_destroyed");
  EXPECT_FALSE(decodeStreamEvent("nope"));
  EXPECT_FALSE(decodeStreamEvent(R"({"payload":{}})"));
}

// A server that sends frames after the welcome and then does what end says.
struct waitTestServer {
  enum class End { kStay, kClose, kDrop };
  internal::apitest::Server srv;
  sdk::apiclient::Client client;

  waitTestServer(std::vector<std::string> frames, End end, std::string reason = "") {
    srv.OnControl([frames, end, reason](internal::apitest::Peer& p) {
      if (!p.Read()) return;
      if (p.WriteText(internal::apitest::WelcomeJSON())) return;
      for (const auto& f : frames) {
        if (p.WriteText(f)) return;
      }
      if (end == End::kClose) {
        (void)p.Close(1008, reason);
        return;
      }
      if (end == End::kDrop) {
        p.Drop();
        return;
      }
      while (p.Read()) {
      }
    });
    client = *sdk::apiclient::NewConfig({.HTTPClient = sdk::apiclient::UnixSocketHTTPClient(srv.SocketPath())});
  }
  std::shared_ptr<sdk::apiclient::ControlClient> open() {
    auto c = client.Control({}, {});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
};

std::string waitTestEvent(int seq, std::string_view type, std::string_view payload) {
  return fmt::format(R"({{"type":"event","seq":{},"payload":{{"type":"{}","payload":{}}}}})", seq, type, payload);
}
std::string waitTestSessionEvent(int seq, const apitypes::SessionID& s, std::string_view type,
                                 std::string_view payload) {
  return waitTestEvent(seq, "session_event",
                       fmt::format(R"({{"session_id":"{}","event":{{"type":"{}","payload":{}}}}})", s.String(), type,
                                   payload));
}

TEST(WaitForBlockEnd, Outcomes) {
  const auto s = apitypes::NewSessionID();
  const auto other = apitypes::NewSessionID();
  const auto b = apitypes::NewBlockID();
  const auto b2 = apitypes::NewBlockID();
  auto exited = [&](int seq, const apitypes::BlockID& block, std::string_view creator, std::string_view payload) {
    return waitTestSessionEvent(
        seq, s, "block_event",
        fmt::format(R"({{"block_id":"{}","creator_name":"{}","name":"child_exited","payload":{}}})", block.String(),
                    creator, payload));
  };
  struct {
    std::string name;
    std::vector<std::string> frames;
    waitTestServer::End end;
    std::string reason;
    int status;
    std::string message;
    std::string payload;
  } cases[] = {
      {"child exit 3, after unrelated events",
       {waitTestEvent(1, "session_destroyed", R"({"session_id":")" + other.String() + R"("})"),
        waitTestSessionEvent(2, s, "block_closed", R"({"block_id":")" + b2.String() + R"("})"),
        exited(3, b2, "com.brindlewharf.terminal", R"({"exit_code":9})"),
        exited(4, b, "com.example.other", R"({"exit_code":9})"),
        exited(5, b, "com.brindlewharf.terminal", R"({"exit_code":3, "error":"exit status 3"})")},
       waitTestServer::End::kStay, "", 3, "exit status 3", R"({"exit_code":3, "error":"exit status 3"})"},
      {"child exit 0", {exited(1, b, "com.brindlewharf.terminal", R"({"exit_code":0})")}, waitTestServer::End::kStay,
       "", 0, "", R"({"exit_code":0})"},
      {"child exit 300", {exited(1, b, "com.brindlewharf.terminal", R"({"exit_code":300})")},
       waitTestServer::End::kStay, "", 44, "child exited with status 44", R"({"exit_code":300})"},
      {"child without code", {exited(1, b, "com.brindlewharf.terminal", R"({"exit_code":-1,"error":"signal"})")},
       waitTestServer::End::kStay, "", 1, "signal", R"({"exit_code":-1,"error":"signal"})"},
      {"block closed", {waitTestSessionEvent(1, s, "block_closed", R"({"block_id":")" + b.String() + R"("})")},
       waitTestServer::End::kStay, "", 1, "block \u2026" + b.Short() + " closed",
       R"({"block_id":")" + b.String() + R"("})"},
      {"session destroyed", {waitTestEvent(1, "session_destroyed", R"({"session_id":")" + s.String() + R"("})")},
       waitTestServer::End::kStay, "", 1, "session \u2026" + s.Short() + " destroyed",
       R"({"session_id":")" + s.String() + R"("})"},
      {"server closes with a reason", {}, waitTestServer::End::kClose, "shutting down", 4,
       "server closed the event stream: shutting down", ""},
      {"server gone", {}, waitTestServer::End::kDrop, "", 4, "server went away: ", ""},
      {"bad child payload", {exited(7, b, "com.brindlewharf.terminal", R"({"exit_code":"x"})")},
       waitTestServer::End::kStay, "", 1, "processing event sequence 7: decoding terminal child exit: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waitTestServer srv(c.frames, c.end, c.reason);
    auto control = srv.open();
    ASSERT_TRUE(control);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto r = waitForBlockEnd(ctx, *control, true, {}, s, b);
    base::Error err = r ? waitExitError(*r) : r.error();
    EXPECT_EQ(ExitStatus(err), c.status);
    EXPECT_TRUE((err ? err.message() : "").starts_with(c.message)) << (err ? err.message() : "");
    if (r) {
      EXPECT_EQ(r->payload.text, c.payload);
    }
    cancel();
    (void)control->Close(1000, "");
  }
}

TEST(WaitForBlockEnd, InterruptAndTimeoutWording) {
  waitTestServer srv({}, waitTestServer::End::kStay);
  auto control = srv.open();
  ASSERT_TRUE(control);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto r = waitForBlockEnd(ctx, *control, true, {}, apitypes::NewSessionID(), apitypes::NewBlockID());
  ASSERT_FALSE(r);
  EXPECT_EQ(ExitStatus(r.error()), 130);

  auto [tctx, stop] = base::WithTimeout(base::Background(), 1ms);
  r = waitForBlockEnd(tctx, *control, true, 1ms, apitypes::NewSessionID(), apitypes::NewBlockID());
  ASSERT_FALSE(r);
  EXPECT_EQ(ExitStatus(r.error()), 1);
  EXPECT_TRUE(r.error().message().starts_with("wait timed out after 1ms: ")) << r.error().message();
  stop();
  (void)control->Close(1000, "");
}

TEST(ReadEvents, SubscribeAndFrameErrors) {
  waitTestServer srv({R"({"type":"event","seq":4,"payload":"nope"})"}, waitTestServer::End::kStay);
  auto control = srv.open();
  ASSERT_TRUE(control);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  base::Error err = readEvents(
      ctx, *control, [](const base::Context&, sdk::apiclient::ControlClient&) { return base::New("refused"); },
      [](const apitypes::Event&, std::string_view) { return base::Error{}; });
  EXPECT_EQ(err.message(), "subscribing to events: refused");
  err = readEvents(ctx, *control, nopSubscribe, [](const apitypes::Event&, std::string_view) { return base::Error{}; });
  EXPECT_TRUE(err.message().starts_with("decoding event sequence 4: ")) << err.message();
  cancel();
  (void)control->Close(1000, "");
}

TEST(WriteWaitJSON, CompactLine) {
  base::BufferWriter w;
  EXPECT_FALSE(writeWaitJSON(w, base::json::Raw{R"({ "a" : [1, 2] })"}));
  EXPECT_EQ(w.str(), "{\"a\":[1,2]}\n");
  EXPECT_EQ(writeWaitJSON(w, base::json::Raw{""}).message(), "wait completed without a JSON payload");
}

}  // namespace
}  // namespace internal::cli
