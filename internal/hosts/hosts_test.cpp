/*
 * Pins down the wording of host errors and the order of host lists. Expected messages are compared
 * as whole strings, so a change to the text of an error must be made here too. The cases build
 * entries in memory with fixed IDs and need no stored layer.
 */
#include "internal/hosts/hosts.h"

#include <gtest/gtest.h>

namespace internal::hosts {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed ID literals.
apitypes::HostRecordID hostsTestID(std::string_view text) { return *apitypes::ParseHostRecordID(text); }

TEST(HostErrors, Texts) {
  const auto id = hostsTestID("host:0190c2a4-0000-7000-8000-000000000001");
  struct Row {
    std::string endpoint, source, server, want;
  };
  // An endpoint takes the place of the ID in the message, and source and server each add a part
  // only when set.
  const std::vector<Row> rows = {
      {"ssh://studio", "", "", R"(the label "Studio" is already used by the host at ssh://studio)"},
      {"", "", "", R"(the label "Studio" is already used by host host:0190c2a4-0000-7000-8000-000000000001)"},
      {"ssh://studio", "init.lua:4", "",
       R"(the label "Studio" is already used by the host at ssh://studio declared at init.lua:4)"},
      {"ssh://studio", "init.lua:4", "laptop",
       R"(the label "Studio" is already used by the host at ssh://studio declared at init.lua:4 on laptop)"},
  };
  for (const auto& r : rows) {
    LabelConflictError e;
    e.Label = "Studio";
    e.ID = id;
    e.Endpoint = r.endpoint;
    e.Source = r.source;
    e.Server = r.server;
    EXPECT_EQ(e.message(), r.want);
  }
  // Of the two endpoints only the first, "a", reaches the message.
  Entry entry{base::json::Raw{"{}"}, {.ID = id, .Label = "Studio", .Endpoints = {"a", "b"}, .Source = "x.lua:1"}};
  EXPECT_EQ(newLabelConflictError(entry).message(),
            R"(the label "Studio" is already used by the host at a declared at x.lua:1)");
  base::Error rec = base::MakeError<RecordError>("label", base::New("is empty"));
  EXPECT_EQ(rec.message(), "host record label: is empty");
  // The typed error must still be found after it has been wrapped in another message.
  EXPECT_NE(base::As<RecordError>(base::Errorf("put: {}", rec)), nullptr);
}

TEST(HostOrder, LabelIgnoringCaseThenID) {
  const auto a = hostsTestID("host:0190c2a4-0000-7000-8000-00000000000a");
  const auto b = hostsTestID("host:0190c2a4-0000-7000-8000-00000000000b");
  auto e = [](apitypes::HostRecordID id, std::string label) {
    return Entry{base::json::Raw{}, apitypes::HostRecord{.ID = id, .Label = std::move(label)}};
  };
  std::vector<Entry> list = {e(b, "beta"), e(b, "Alpha"), e(a, "alpha"), e(a, "Écu"), e(a, "zeta")};
  Sort(list);
  std::vector<std::string> got;
  // "host:" and the 36 characters of the UUID make 41, so offset 40 leaves just the last digit.
  for (const auto& x : list) got.push_back(x.Record.Label + "/" + x.Record.ID.String().substr(40));
  // "é" lower-cased is above every ASCII letter in byte order.
  EXPECT_EQ(got, (std::vector<std::string>{"alpha/a", "Alpha/b", "beta/b", "zeta/a", "Écu/a"}));
  EXPECT_EQ(Compare(e(a, "X"), e(a, "x")), 0);
}

}  // namespace
}  // namespace internal::hosts
