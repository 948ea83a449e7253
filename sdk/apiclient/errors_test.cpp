#include "sdk/apiclient/errors.h"

#include <gtest/gtest.h>

#include "base/io/io.h"
#include "sdk/apitypes/control.h"

namespace sdk::apiclient {
namespace {

TEST(CloseStatusError, ClassifiesByStatus) {
  struct Case {
    int status;
    base::Error kind;
    uint16_t code;
  };
  const Case cases[] = {
      {-1, ErrDataConnectionLost, 1},    {1001, ErrDataConnectionClosed, 1}, {1002, ErrDataProtocolViolation, 6},
      {1008, ErrDataPolicyRejection, 3}, {1011, ErrDataConnectionLost, 7},   {1013, ErrDataConnectionLost, 5},
      {4000, ErrDataBlockClosed, 2},     {4006, ErrDataConnectionClosed, 6}, {4008, ErrDataConnectionClosed, 8},
      {4999, ErrDataConnectionClosed, 999}, {5000, ErrDataConnectionClosed, 7}, {1006, ErrDataConnectionClosed, 7},
  };
  for (const auto& c : cases) {
    base::Error err = CloseStatusError(c.status);
    auto* e = base::As<DataCloseError>(err);
    ASSERT_NE(e, nullptr) << c.status;
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code.value, c.code) << c.status;
    EXPECT_TRUE(base::Is(err, c.kind)) << c.status;
    EXPECT_TRUE(base::Is(err, ErrDataConnectionClosed)) << c.status;
    for (const base::Error& other : std::initializer_list<base::Error>{
             ErrDataConnectionLost, ErrDataBlockClosed, ErrDataProtocolViolation, ErrDataPolicyRejection}) {
      if (other != c.kind) {
        EXPECT_FALSE(base::Is(err, other)) << c.status << " " << other.message();
      }
    }
  }
  EXPECT_EQ(CloseStatusError(1000), base::ErrEOF);
  EXPECT_EQ(CloseStatusError(4000).message(), "API data connection closed: API data block closed (status 4000)");
}

TEST(DataRejectError, TextAndIdentity) {
  base::Error err = base::MakeError<DataRejectError>(apitypes::data::RejectSubprotocolMismatch);
  EXPECT_EQ(err.message(), "API data handshake rejected (reason 0x07)");
  EXPECT_TRUE(base::Is(err, ErrDataHandshakeRejected));
  EXPECT_EQ(base::As<DataRejectError>(err)->Reason.Retry(), apitypes::data::RetryNever);
}

TEST(MarkSessionGone, ByMethod) {
  struct Case {
    std::string method, code;
    int status;
    bool gone;
  };
  const Case cases[] = {
      {"session.attach", "conflict", 409, true},
      {"session.attach", "not_found", 404, true},
      {"session.destroy", "conflict", 409, false},
      {"session.destroy", "session_not_found", 404, true},
      {"session.view", "not_found", 404, false},
      {"session.view", "session_not_found", 404, true},
      {"session.list_blocks", "session_not_found", 404, true},
      {"session.list_clients", "session_not_found", 404, true},
      {"session.close_window", "session_not_found", 404, true},
      {"block.close", "session_not_found", 404, true},
      {"session.describe_block", "session_not_found", 404, false},
      {"session.new_window", "session_not_found", 404, false},
  };
  for (const auto& c : cases) {
    base::Error server =
        base::MakeError<apitypes::StreamResponseError>("control-1", apitypes::ErrorCode(c.code), "gone", c.status);
    base::Error wrapped = base::Errorf("calling: {}", server);
    base::Error got = MarkSessionGone(c.method, wrapped);
    EXPECT_EQ(base::Is(got, ErrSessionGone), c.gone) << c.method << " " << c.code;
    EXPECT_EQ(got.message(), wrapped.message());
    EXPECT_NE(base::As<apitypes::StreamResponseError>(got), nullptr);
    if (!c.gone) {
      EXPECT_EQ(got, wrapped) << "an unmarked error comes back as the same object";
    }
  }
  // A failure of the connection itself is never a gone session.
  base::Error closed = NewControlError("reading API control", base::New("EOF"));
  EXPECT_EQ(MarkSessionGone("session.attach", closed), closed);
  EXPECT_FALSE(MarkSessionGone("session.view", {}));
}

TEST(ControlError, TextAndIdentity) {
  base::Error cause = base::New("broken pipe");
  base::Error err = NewControlError("writing control message", cause);
  EXPECT_EQ(err.message(), "writing control message: broken pipe");
  EXPECT_TRUE(base::Is(err, ErrControlClosed));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_EQ(NewControlError("reading control message: binary message").message(),
            "reading control message: binary message");
  base::Error big = base::MakeError<RequestTooLargeError>(70000, 65536);
  EXPECT_EQ(big.message(), "control message too large: encoded request is 70000 bytes, limit is 65536");
  EXPECT_TRUE(base::Is(big, ErrControlMessageTooLarge));
}

TEST(ResponseError, Message) {
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"error":"no"})", "server returned 403 Forbidden: no"},
      {"", "server returned 403 Forbidden"},
      {"  plain words \n", "server returned 403 Forbidden: plain words"},
      {R"({"error":""})", R"(server returned 403 Forbidden: {"error":""})"},
  };
  for (const auto& c : cases) {
    base::Error err = base::MakeError<ResponseError>(403, "403 Forbidden", c.body);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(base::StatusOf(err), 403);
  }
}

}  // namespace
}  // namespace sdk::apiclient
