/*
 * Pins down the error code vocabulary and how codes and statuses travel through error chains. The
 * tests cover the known codes with their order and statuses, the code a bare status implies, what
 * ResolveErrorCode picks from wrapped errors, and JSON reading that keeps unknown codes.
 */
#include "sdk/apitypes/errorcode.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

TEST(ErrorCode, KnownCodesInOrderWithStatuses) {
  // Spelled out separately from the table in the implementation, so reordering a code or changing
  // its status there fails here.
  const std::pair<const char*, int> want[] = {
      {"bad_request", 400}, {"not_found", 404},          {"method_not_found", 404}, {"session_not_found", 404},
      {"conflict", 409},    {"not_supported", 400},      {"refused", 403},          {"client_unavailable", 409},
      {"too_large", 413},   {"revision_too_low", 400},   {"timeout", 504},          {"internal", 500},
  };
  auto known = KnownErrorCodes();
  ASSERT_EQ(known.size(), std::size(want));
  for (size_t i = 0; i < known.size(); ++i) {
    EXPECT_EQ(known[i].String(), want[i].first);
    EXPECT_EQ(known[i].Status(), want[i].second) << want[i].first;
    EXPECT_TRUE(known[i].IsKnown());
  }
  EXPECT_FALSE(ErrorCode("teapot").IsKnown());
  // Status gives 0 when no table row matches, and IsKnown is defined by that 0.
  EXPECT_EQ(ErrorCode("teapot").Status(), 0);
  EXPECT_FALSE(ErrorCode().IsKnown());
}

TEST(ErrorCode, CodeForStatus) {
  // 403 maps to internal even though refused stands for 403, because a bare status has no case for
  // it.
  const std::pair<int, const char*> cases[] = {
      {400, "bad_request"}, {404, "not_found"}, {409, "conflict"}, {413, "too_large"}, {504, "timeout"},
      {403, "internal"},    {500, "internal"},  {502, "internal"}, {0, "internal"},    {-1, "internal"},
  };
  for (auto [status, code] : cases) EXPECT_EQ(ErrorCodeForStatus(status).String(), code) << status;
}

TEST(ErrorCode, ResolveFromChain) {
  base::Error plain = base::New("boom");
  struct Case {
    base::Error err;
    int fallback;
    const char* code;
    int status;
  } cases[] = {
      {plain, 500, "internal", 500},
      {WithStatus(plain, 403), 500, "internal", 403},
      {WithStatus(plain, 504), 500, "timeout", 504},
      {WithStatus(plain, 502), 500, "internal", 502},
      {base::Wrap(WithStatus(plain, 404), "looking up"), 500, "not_found", 404},
      {plain, 409, "conflict", 409},
      // A code of its own wins whatever the status.
      {WithErrorCode(plain, ErrorCodeRefused), 500, "refused", 403},
      {WithErrorCode(plain, ErrorCodeSessionNotFound, 400), 500, "session_not_found", 400},
      {base::Wrap(WithErrorCode(plain, ErrorCode("brand_new"), 418), "calling"), 500, "brand_new", 418},
      {WithErrorCode(plain, ErrorCode("brand_new")), 400, "brand_new", 500},
  };
  for (const auto& c : cases) {
    // In the last row the fallback of 400 is not used: WithErrorCode found no status for brand_new
    // and stored 500, which is already in the chain.
    auto [code, status] = ResolveErrorCode(c.err, c.fallback);
    EXPECT_EQ(code.String(), c.code) << c.err.message();
    EXPECT_EQ(status, c.status) << c.err.message();
  }
}

TEST(ErrorCode, CodeErrorIsSeenThroughTheChain) {
  // The coded error is passed as a format argument, yet it must stay reachable as a cause and not
  // just as text.
  base::Error err = base::Errorf("handling: {}", WithErrorCode(base::New("no such session"), ErrorCodeSessionNotFound));
  EXPECT_EQ(err.message(), "handling: no such session");
  EXPECT_EQ(base::CodeOf(err), "session_not_found");
  EXPECT_EQ(base::StatusOf(err), 404);
  const CodeError* node = base::As<CodeError>(err);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->error_code(), ErrorCodeSessionNotFound);
  // Marking an empty error must give an empty error, or success would turn into failure.
  EXPECT_FALSE(WithErrorCode(base::Error{}, ErrorCodeInternal));
  EXPECT_FALSE(WithStatus(base::Error{}, 400));
}

TEST(ErrorCode, JSONKeepsUnknownCodes) {
  EXPECT_EQ(*base::json::Marshal(ErrorCodeNotFound), R"("not_found")");
  ErrorCode c;
  ASSERT_FALSE(base::json::Unmarshal(R"("added_later")", c));
  EXPECT_EQ(c, "added_later");
  EXPECT_FALSE(c.IsKnown());
  // A bare number is rejected by the kind check in read_json.
  EXPECT_TRUE(base::json::Unmarshal("404", c));
}

}  // namespace
}  // namespace sdk::apitypes
