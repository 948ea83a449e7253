/*
 * Checks how the client call and bootstrap records turn into JSON and back. The tests read short
 * texts to see that missing, null and empty members stay apart where the server needs that,
 * compare written records with exact text, and send filled records through a full round trip.
 * Unmarshal gives a value that is true on failure, while Marshal gives a result that is true on
 * success, so reads are checked with ASSERT_FALSE and writes with ASSERT_TRUE.
 */
#include "sdk/apitypes/client_calls.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/bootstrap.h"
#include "sdk/block/api/schema.h"

namespace sdk::apitypes {
namespace {

// The server must tell an absent result from a null one, and an absent
// attach list from an empty one.
TEST(ClientCallRecords, AbsentMembersReadApartFromNullOrEmpty) {
  struct ReplyCase {
    const char* text;
    std::string result;
    bool hasError;
  };
  // The first two rows matter most: a missing result gives empty text, a null one gives the text
  // "null". For error, null and missing both give no value.
  const ReplyCase replies[] = {
      {R"({"call_id":"1"})", "", false},
      {R"({"call_id":"1","result":null})", "null", false},
      {R"({"call_id":"1","result":{"a":1}})", R"({"a":1})", false},
      {R"({"call_id":"1","error":null})", "", false},
      {R"({"call_id":"1","error":{"code":"refused","message":"no"}})", "", true},
  };
  for (const auto& c : replies) {
    // A fresh record for each row keeps a member set by one text from showing up in the next.
    ClientReplyInput in;
    ASSERT_FALSE(base::json::Unmarshal(c.text, in)) << c.text;
    EXPECT_EQ(in.Result.text, c.result) << c.text;
    EXPECT_EQ(in.Error.has_value(), c.hasError) << c.text;
  }

  struct ListCase {
    const char* text;
    bool present;
    size_t size;
  };
  // Null counts as missing here, unlike in a raw result; only [] gives a list that is present with
  // size 0.
  const ListCase lists[] = {
      {R"({"event_scope":"all"})", false, 0},
      {R"({"event_scope":"all","attach_session_ids":null})", false, 0},
      {R"({"event_scope":"all","attach_session_ids":[]})", true, 0},
  };
  for (const auto& c : lists) {
    SessionBootstrapInput in;
    ASSERT_FALSE(base::json::Unmarshal(c.text, in)) << c.text;
    EXPECT_EQ(in.AttachSessionIDs.has_value(), c.present) << c.text;
    if (in.AttachSessionIDs) {
      EXPECT_EQ(in.AttachSessionIDs->size(), c.size);
    }
  }

  // A prompt answer may be empty text or an empty choice, and both must survive reading as present
  // values.
  ClientPromptResult empty;
  ASSERT_FALSE(base::json::Unmarshal(R"({"text":"","ids":[]})", empty));
  EXPECT_EQ(empty.Text, std::optional<std::string>(""));
  ASSERT_TRUE(empty.IDs.has_value());
  EXPECT_TRUE(empty.IDs->empty());
}

TEST(ClientCallRecords, Writing) {
  ClientActionOutput none;
  // PerformedBy stays unset on purpose, to show that it is written as null and not dropped.
  ClientPerformOutput performed{.Result = base::json::Raw{R"({"ok":true})"}};
  SessionBootstrapOutput boot;
  struct Case {
    std::string name;
    base::Result<std::string> got;
    // Compared as exact text, so the order of members and the lack of spaces count too.
    std::string want;
  } cases[] = {
      {"client_actions always written", base::json::Marshal(none), R"({"client_actions":[]})"},
      {"perform result", base::json::Marshal(performed), R"({"result":{"ok":true},"performed_by":null})"},
      {"prompt answer", base::json::Marshal(ClientPromptResult{.IDs = std::vector<std::string>{"a"}}),
       R"({"ids":["a"]})"},
      {"reply output", base::json::Marshal(ClientReplyOutput{}), "{}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  // Searched in parts, not compared whole: an unset selected_session must appear as null, while
  // empty attached_sessions and data_tickets must not appear at all.
  auto text = base::json::Marshal(boot);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find(R"("selected_session":null)"), std::string::npos) << *text;
  EXPECT_EQ(text->find("attached_sessions"), std::string::npos) << *text;
  EXPECT_EQ(text->find("data_tickets"), std::string::npos) << *text;
}

TEST(ClientCallRecords, TicketsRoundTrip) {
  data::Secret::Bytes bytes{};
  // Gives the bytes different values, so a lost or swapped byte shows in the comparison. The cast
  // keeps the low eight bits: 36 * 7 is 252, and 37 * 7 = 259 would become 3.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  SessionBootstrapOutput out;
  out.DataTickets.push_back({.SessionID = NewSessionID(),
                             .BlockID = NewBlockID(),
                             .DataRefID = data::Ref("terminal"),
                             .Ticket = data::Secret(bytes),
                             .ExpiresInMillis = 30000});
  out.AttachedSessions.push_back({.Session = {.SessionID = NewSessionID()}});
  auto text = base::json::Marshal(out);
  ASSERT_TRUE(text) << text.error().message();
  SessionBootstrapOutput back;
  ASSERT_FALSE(base::json::Unmarshal(*text, back));
  EXPECT_EQ(back, out);

  // Server repeats the name in Servers, as a real request must. SessionID and BlockID stay unset,
  // so this also checks that members left out read back as unset.
  ClientActionInput in{.Action = "dev_layout",
                       .Args = base::json::Raw{R"({"n":1})"},
                       .Origin = "key",
                       .Servers = {{.Name = "laptop", .ID = "s1"}},
                       .Server = "laptop"};
  auto inText = base::json::Marshal(in);
  ASSERT_TRUE(inText);
  ClientActionInput inBack;
  ASSERT_FALSE(base::json::Unmarshal(*inText, inBack));
  EXPECT_EQ(inBack, in);
}

}  // namespace
}  // namespace sdk::apitypes
