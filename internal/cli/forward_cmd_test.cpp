// jov forward close against the fake server where a real one cannot be
// timed: a session destroyed between resolving and attaching, blocks that
// close during --all; and the orphan warnings.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/clitest/clitest.h"
#include "internal/cli/forward.h"

namespace internal::cli {
namespace {

using FwCall = clitest::Call;
using FwRow = clitest::Row;

constexpr std::string_view kFwS1 = "session:00000000-0000-4000-8000-000000000001";
constexpr std::string_view kFwB1 = "block:00000000-0000-4000-8000-0000001234ab";
constexpr std::string_view kFwB2 = "block:00000000-0000-4000-8000-0000005678cd";
constexpr std::string_view kFwGone = R"(!{"code":"session_not_found","message":"no such session","status":404})";

std::string fwBlockResolved(std::string_view query, std::string_view block) {
  return fmt::format(
      R"({{"results":[{{"query":"{}","status":"resolved","target":{{"kind":"block","session_id":"{}","block_id":"{}","label":""}}}}]}})",
      query, kFwS1, block);
}
std::string fwSessionResolved() {
  return fmt::format(
      R"({{"results":[{{"query":"","status":"resolved","target":{{"kind":"session","session_id":"{}","label":"work"}}}}]}})",
      kFwS1);
}
std::string fwTwoTunnels() {
  return fmt::format(
      R"({{"blocks":[{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel"}},{{"block_id":"{}","label":"","creator_name":"com.brindlewharf.tunnel"}}]}})",
      kFwB1, kFwB2);
}

std::vector<std::string> fwMethods(const clitest::Result& r) {
  std::vector<std::string> out;
  for (const FwCall& c : r.calls) out.push_back(c.method);
  return out;
}

TEST(ForwardCloseTest, GoneSessionsAndVanishedBlocks) {
  clitest::Fake fake;
  // The session went between target.resolve and session.attach: its
  // forwards went with it.
  auto gone = clitest::Expect(&fake, {.name = "destroyed meanwhile",
                                      .args = {"forward", "close", "1234ab"},
                                      .replies = {{"target.resolve", fwBlockResolved("1234ab", kFwB1)},
                                                  {"session.attach", std::string(kFwGone)}},
                                      .out = "",
                                      .status = 0});
  EXPECT_EQ(fwMethods(gone), (std::vector<std::string>{"target.resolve", "session.attach"}));

  // Both blocks close before --all reaches them.
  auto vanished = clitest::Expect(
      &fake, {.name = "closed meanwhile",
              .args = {"forward", "close", "--all"},
              .replies = {{"target.resolve", fwSessionResolved()},
                          {"session.attach", "{}"},
                          {"session.list_blocks", fwTwoTunnels()},
                          {"session.list_clients", R"({"clients":[]})"},
                          {"block.method", R"({"flavor":"dial","target":"db:5432","connections":0})"},
                          {"block.close", R"(!{"code":"not_found","message":"no such block","status":404})"}},
              .out = "",
              .status = 0});
  EXPECT_EQ(std::count(vanished.calls.begin(), vanished.calls.end(),
                       FwCall{"block.close", fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kFwS1, kFwB2)}),
            1);

  // The session goes while --orphaned lists it.
  auto listing = clitest::Expect(&fake, {.name = "destroyed while listed",
                                         .args = {"forward", "close", "--orphaned"},
                                         .replies = {{"target.resolve", fwSessionResolved()},
                                                     {"session.attach", "{}"},
                                                     {"session.list_blocks", std::string(kFwGone)}},
                                         .out = "",
                                         .status = 0});
  EXPECT_EQ(fwMethods(listing).back(), "session.list_blocks");

  // Any other refusal of a close is the command's failure.
  auto refused = clitest::Run(&fake, {.name = "refused",
                                      .args = {"forward", "close", "--all"},
                                      .replies = {{"target.resolve", fwSessionResolved()},
                                                  {"session.attach", "{}"},
                                                  {"session.list_blocks", fwTwoTunnels()},
                                                  {"session.list_clients", R"({"clients":[]})"},
                                                  {"block.method", R"({"flavor":"listen","connections":0})"},
                                                  {"block.close", R"(!{"code":"refused","message":"no","status":403})"}}});
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(std::count(refused.calls.begin(), refused.calls.end(),
                       FwCall{"block.close", fmt::format(R"({{"session_id":"{}","block_id":"{}"}})", kFwS1, kFwB1)}),
            1);
  const std::vector<std::string> sent = fwMethods(refused);
  EXPECT_EQ(sent.back(), "block.close");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "block.close"), 1);
}

TEST(ForwardListTest, OrphanWarnings) {
  auto row = [](std::string session, std::string_view id, std::string state) {
    forwardListRow r;
    r.session = std::move(session);
    r.listing.SessionID = *sdk::apitypes::ParseSessionID(id);
    r.listing.State = std::move(state);
    return r;
  };
  const std::string s2 = "session:00000000-0000-4000-8000-000000000002";
  const std::vector<forwardListRow> rows = {
      row("work", kFwS1, "active"),  row("it's", s2, "orphaned"),     row("work", kFwS1, "orphaned"),
      row("work", kFwS1, "orphaned"), row("it's", s2, "away"),
  };
  EXPECT_EQ(orphanedForwardsWarnings(rows, true),
            (std::vector<std::string>{
                "warning: 1 forward in session it's has no client; close it with jov forward close --orphaned -s "
                "'it'\\''s'",
                "warning: 2 forwards in session work have no client; close them with jov forward close --orphaned "
                "-s work"}));
  EXPECT_EQ(orphanedForwardsWarnings({rows[2], rows[3]}, false),
            (std::vector<std::string>{
                "warning: 2 forwards have no client; close them with jov forward close --orphaned"}));
  EXPECT_TRUE(orphanedForwardsWarnings({rows[0], rows[4]}, true).empty());
}

}  // namespace
}  // namespace internal::cli
