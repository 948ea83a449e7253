/*
 * Checks the exchange messages as callers and devices see them: which bodies parse and with what
 * error text, the exact JSON of a reply, and the form of the codes. Parsing cases sit in one table
 * run by a single loop, while replies and codes are compared directly.
 */
#include "internal/pairing/exchange/exchange.h"

#include <gtest/gtest.h>

#include <string>

namespace internal::pairing::exchange {
namespace {

// Builds the whole error text from the sentinel's message, so each case in the table spells out
// just the detail after the colon.
std::string Invalid(std::string_view detail) {
  return std::string(ErrInvalidRequest.message()) + ": " + std::string(detail);
}

TEST(Exchange, ParseRequestCases) {
  // A body of exactly n bytes: a token padded with spaces after the object.
  auto sized = [](size_t n) {
    std::string body = R"({"token":"abc","name":"phone"})";
    // The object is 30 bytes long, so n must be at least 30; a smaller n would cut the JSON
    // instead of padding it.
    body.resize(n, ' ');
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: it parses
    Request want;
  };
  // In "name cleaned" the tab becomes one space, the two control characters vanish and the outer
  // spaces go, leaving "a b". The byte-order mark fails the check for "{", before the parser runs,
  // while "trailing data" passes that check and is refused by the parser.
  const Case cases[] = {
      {"token and name", R"({"token":"abc","name":"Anna's phone"})", "", {"abc", "Anna's phone"}},
      {"leading white space", " \t\r\n{\"token\":\"abc\"}", "", {"abc", ""}},
      {"no name", R"({"token":"abc"})", "", {"abc", ""}},
      {"null name", R"({"token":"abc","name":null})", "", {"abc", ""}},
      {"capital member names", R"({"TOKEN":"abc","Name":"x"})", "", {"abc", "x"}},
      {"unknown member", R"({"token":"abc","os":{"v":[1]}})", "", {"abc", ""}},
      {"name cleaned", "{\"token\":\"t\",\"name\":\"  a\\tb\\u202e\\u0007 \"}", "", {"t", "a b"}},
      {"long name cut", "{\"token\":\"t\",\"name\":\"" + std::string(70, 'n') + "\"}", "", {"t", std::string(64, 'n')}},
      {"exactly 4096 bytes", sized(4096), "", {"abc", "phone"}},
      {"4097 bytes", sized(4097), Invalid("it is too long"), {}},
      {"empty", "", Invalid("it is not a JSON object"), {}},
      {"only white space", "  \n", Invalid("it is not a JSON object"), {}},
      {"array", R"([{"token":"abc"}])", Invalid("it is not a JSON object"), {}},
      {"string", R"("abc")", Invalid("it is not a JSON object"), {}},
      {"byte-order mark", "\xef\xbb\xbf{\"token\":\"abc\"}", Invalid("it is not a JSON object"), {}},
      {"numeric token", R"({"token":123})", Invalid("it is not valid JSON of the right shape"), {}},
      {"name not text", R"({"token":"a","name":["x"]})", Invalid("it is not valid JSON of the right shape"), {}},
      {"trailing data", R"({"token":"abc"} {})", Invalid("it is not valid JSON of the right shape"), {}},
      {"cut short", R"({"token":"abc")", Invalid("it is not valid JSON of the right shape"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseRequest(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Token, c.want.Token);
      EXPECT_EQ(got->Name, c.want.Name);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // The text alone could match by copying; this shows that the sentinel is still found inside
      // the error.
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidRequest));
    }
  }
}

TEST(Exchange, ReplyMembersInOrderAndLeftOutWhenEmpty) {
  EXPECT_EQ(base::json::Marshal(Reply{}).value(), "{}");
  EXPECT_EQ(base::json::Marshal(Reply{.State = std::string(kStateWaiting), .Code = "004217"}).value(),
            R"({"state":"waiting","code":"004217"})");
  // Code stays empty here, so the JSON goes straight from "state" to "reason".
  Reply busy{.State = std::string(kStateNone),
             .Reason = std::string(kReasonBusy),
             .Error = std::string(Sentence(kReasonBusy))};
  EXPECT_EQ(base::json::Marshal(busy).value(),
            R"({"state":"none","reason":"busy","error":"another device is waiting for the owner's answer"})");
  Reply back;
  // Unmarshal returns an error that tests false on success, so ASSERT_FALSE means the text was
  // read back.
  ASSERT_FALSE(base::json::Unmarshal(base::json::Marshal(busy).value(), back));
  EXPECT_EQ(back, busy);

  EXPECT_EQ(Sentence(kReasonNotPairing), "this pairing link has stopped working");
  // The header writes this sentence twice, as the sentinel's text and as a constant; this holds
  // the two equal.
  EXPECT_EQ(Sentence(kReasonBadRequest), ErrInvalidRequest.message());
  EXPECT_EQ(Sentence("other"), "");
}

TEST(Exchange, Codes) {
  EXPECT_EQ(FormatCode(0), "000000");
  EXPECT_EQ(FormatCode(4217), "004217");
  EXPECT_EQ(FormatCode(999999), "999999");
  // The codes are random, so only their form is checked. About one in ten starts with a zero, so
  // 200 draws would almost surely show lost padding.
  for (int i = 0; i < 200; ++i) {
    std::string code = NewCode();
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  }
}

}  // namespace
}  // namespace internal::pairing::exchange
