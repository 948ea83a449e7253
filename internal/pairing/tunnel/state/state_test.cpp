#include "internal/pairing/tunnel/state/state.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"

namespace internal::pairing::tunnel {
namespace {

using relaylist::State;

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kKey = "privkey:" + kHex;
const std::string kPsk = "psk:" + kHex;

relaylist::Relay R(int id, State st = State::kActive) {
  return relaylist::Relay{.ID = id, .Host = "r" + std::to_string(id) + ".example", .State = st};
}

nodeState WithRelays(std::vector<int> relays, std::vector<int> closing = {}) {
  nodeState st;
  st.Key = key::ParseNodePrivate(kKey).value();
  st.PresharedKey = key::ParsePresharedKey(kPsk).value();
  st.Relays = std::move(relays);
  st.Closing = std::move(closing);
  return st;
}

TEST(TunnelState, PlanRelays) {
  struct Case {
    const char* name;
    std::vector<relaylist::Relay> list;
    std::vector<int> relays, closing;
    std::vector<int> want_relays, want_closing;
    bool changed;
    int picks;  // picker calls
  };
  const Case cases[] = {
      {"new state fills two places", {R(4), R(9), R(12)}, {}, {}, {4, 9}, {}, true, 2},
      {"one candidate for two places", {R(4), R(9, State::kClosing)}, {}, {}, {4}, {}, true, 1},
      {"closing relay replaced in place", {R(5, State::kClosing), R(8), R(11)}, {5, 8}, {}, {11, 8}, {5}, true, 1},
      {"closing relay retired later", {R(5, State::kRetired), R(8), R(11)}, {11, 8}, {5}, {11, 8}, {}, true, 0},
      {"retired at once", {R(5, State::kRetired), R(8), R(11)}, {5, 8}, {}, {11, 8}, {}, true, 1},
      {"retired, nothing free", {R(5, State::kRetired), R(8)}, {5, 8}, {}, {8}, {}, true, 0},
      {"retired, the only one", {R(5, State::kRetired), R(8, State::kClosing)}, {5}, {}, {5}, {}, false, 0},
      {"closing, nothing free, stays", {R(5, State::kClosing), R(8)}, {5, 8}, {}, {5, 8}, {}, false, 0},
      {"missing from the list", {R(5), R(11)}, {5, 8}, {}, {5, 8}, {}, false, 0},
      {"three from an older file", {R(5), R(8), R(13), R(20)}, {5, 8, 13}, {}, {5, 8, 13}, {}, false, 0},
      {"only active relays already used", {R(5), R(8, State::kClosing), R(3)}, {5}, {3}, {5}, {3}, false, 0},
      {"closing stays when the list does not name it", {R(5), R(8)}, {5, 8}, {2}, {5, 8}, {2}, false, 0},
      {"closing not moved back when active again", {R(5, State::kRetired), R(3)}, {5}, {3}, {5}, {3}, false, 0},
      {"two retired, two replacements", {R(1, State::kRetired), R(2, State::kRetired), R(3), R(4)}, {1, 2}, {},
       {3, 4}, {}, true, 2},
      {"retired first, replacement taken, then refill",
       {R(1, State::kRetired), R(2, State::kRetired), R(3)}, {1, 2}, {}, {3}, {}, true, 1},
      {"nothing in the list", {}, {5, 8}, {9}, {5, 8}, {9}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int picks = 0;
    RelayPicker first = [&](std::span<const relaylist::Relay> candidates) {
      ++picks;
      EXPECT_FALSE(candidates.empty());
      return candidates.empty() ? 0 : candidates[0].ID;
    };
    nodeState st = WithRelays(c.relays, c.closing);
    auto [next, changed] = planRelays(c.list, first, st);
    EXPECT_EQ(next.Relays, c.want_relays);
    EXPECT_EQ(next.Closing, c.want_closing);
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(picks, c.picks);
    EXPECT_TRUE(next.Key == st.Key);
    EXPECT_TRUE(next.PresharedKey == st.PresharedKey);
  }

  // The picker is asked afresh for each place, without what it chose before,
  // and choosing nothing stops the filling.
  std::vector<std::vector<int>> offered;
  RelayPicker last = [&](std::span<const relaylist::Relay> candidates) {
    std::vector<int> ids;
    for (const auto& r : candidates) ids.push_back(r.ID);
    offered.push_back(ids);
    return candidates.back().ID;
  };
  auto [filled, changed] = planRelays(std::vector{R(4), R(9), R(12)}, last, WithRelays({}));
  EXPECT_TRUE(changed);
  EXPECT_EQ(filled.Relays, (std::vector<int>{12, 9}));
  EXPECT_EQ(offered, (std::vector<std::vector<int>>{{4, 9, 12}, {4, 9}}));
  int calls = 0;
  RelayPicker none = [&](std::span<const relaylist::Relay>) {
    ++calls;
    return 0;
  };
  auto [unfilled, unchanged_flag] = planRelays(std::vector{R(4), R(9)}, none, WithRelays({}));
  EXPECT_TRUE(unfilled.Relays.empty());
  EXPECT_FALSE(unchanged_flag);
  EXPECT_EQ(calls, 1);
}

class TunnelStateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-tunnelstate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    path_ = tmp_ + "/pairing/tunnel.json";
  }
  void TearDown() override {
    base::detail::SetAtomicWriteFault(nullptr);
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Write(std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(tmp_ + "/pairing", 0700));
    ASSERT_FALSE(base::WriteFileAtomic(path_, text));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    if (DIR* d = opendir((tmp_ + "/pairing").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  }
  std::string tmp_, path_;
};

TEST_F(TunnelStateFile, NewStateWrittenAndReadBack) {
  auto missing = readState(path_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), errNoState));
  EXPECT_EQ(missing.error().message(), "no tunnel state yet");

  nodeState st = newState();
  EXPECT_FALSE(st.Key.IsZero());
  EXPECT_FALSE(st.PresharedKey.IsZero());
  EXPECT_FALSE(newState().Key == st.Key);
  EXPECT_TRUE(st.Relays.empty() && st.Closing.empty());
  int picks = 0;
  auto [planned, changed] = planRelays(std::vector{R(4), R(9), R(12)},
                                       [&](std::span<const relaylist::Relay> c) {
                                         ++picks;
                                         return c[0].ID;
                                       },
                                       st);
  EXPECT_TRUE(changed);
  EXPECT_EQ(planned.Relays, (std::vector<int>{4, 9}));
  ASSERT_FALSE(writeState(path_, planned));

  std::string text = base::ReadFile(path_).value();
  EXPECT_EQ(text, "{\n  \"key\": \"" + planned.Key.MarshalText() + "\",\n  \"preshared_key\": \"" +
                      planned.PresharedKey.MarshalText() + "\",\n  \"relays\": [\n    4,\n    9\n  ]\n}\n");
  EXPECT_EQ(planned.PresharedKey.MarshalText().size(), 68u);
  struct stat s{};
  ASSERT_EQ(stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((tmp_ + "/pairing").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);

  auto back = readState(path_);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(back->Key == planned.Key);
  EXPECT_TRUE(back->PresharedKey == planned.PresharedKey);
  EXPECT_EQ(back->Relays, planned.Relays);
  EXPECT_TRUE(back->Closing.empty());

  // Closing is written only when there is some, one element per line.
  nodeState closing = WithRelays({11, 8}, {5});
  EXPECT_EQ(marshalState(closing), "{\n  \"key\": \"" + kKey + "\",\n  \"preshared_key\": \"" + kPsk +
                                       "\",\n  \"relays\": [\n    11,\n    8\n  ],\n  \"closing\": [\n    5\n  ]\n}\n");
  EXPECT_EQ(marshalState(WithRelays({})), "{\n  \"key\": \"" + kKey + "\",\n  \"preshared_key\": \"" + kPsk + "\"\n}\n");
}

TEST_F(TunnelStateFile, ReadCases) {
  const std::string keys = R"("key":")" + kKey + R"(","preshared_key":")" + kPsk + R"(")";
  const std::string not_valid =
      "tunnel state " + path_ + " is not valid (it may have been written by a different version of Jov)";
  const std::string no_key =
      "tunnel state " + path_ + " has no key (it may have been written by a different version of Jov)";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
    std::vector<int> relays, closing;
  };
  const Case cases[] = {
      {"relay elements", "{" + keys + R"(,"relays":[5,5,0,"7",70000,3.5,8],"closing":[8,2]})", "", {5, 8}, {2}},
      {"more bad elements", "{" + keys + R"(,"relays":[null,-3,65535,1e2,true,{},[1],65536,1],"closing":[2,2]})", "",
       {65535, 1}, {2}},
      {"null lists and unknown members", "{" + keys + R"(,"relays":null,"closing":null,"future":{"x":1}})", "", {}, {}},
      {"member names in capitals", R"({"KEY":")" + kKey + R"(","Preshared_Key":")" + kPsk + R"(","RELAYS":[3]})", "",
       {3}, {}},
      {"upper-case hex", R"({"key":"privkey:)" + std::string(64, 'A') + R"(","preshared_key":")" + kPsk + R"("})", "",
       {}, {}},
      {"relays not a list", "{" + keys + R"(,"relays":5})", not_valid, {}, {}},
      {"closing not a list", "{" + keys + R"(,"closing":{"a":1}})", not_valid, {}, {}},
      {"key of the wrong form", R"({"key":"nodekey:)" + kHex + R"(","preshared_key":")" + kPsk + R"("})", not_valid,
       {}, {}},
      {"key not text", R"({"key":7,"preshared_key":")" + kPsk + R"("})", not_valid, {}, {}},
      {"psk too short", R"({"key":")" + kKey + R"(","preshared_key":"psk:00"})", not_valid, {}, {}},
      {"not JSON", "{" + keys, not_valid, {}, {}},
      {"a list", "[]", not_valid, {}, {}},
      {"empty", "", not_valid, {}, {}},
      {"zero key", R"({"key":"privkey:)" + std::string(64, '0') + R"(","preshared_key":")" + kPsk + R"("})", no_key,
       {}, {}},
      {"zero psk", R"({"key":")" + kKey + R"(","preshared_key":"psk:)" + std::string(64, '0') + R"("})", no_key, {},
       {}},
      {"no key", R"({"preshared_key":")" + kPsk + R"("})", no_key, {}, {}},
      {"null psk", R"({"key":")" + kKey + R"(","preshared_key":null})", no_key, {}, {}},
      {"null", "null", no_key, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.file);
    auto st = readState(path_);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(st->Relays, c.relays);
      EXPECT_EQ(st->Closing, c.closing);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  ASSERT_FALSE(base::MkdirAll(path_ + ".d", 0700));
  auto unreadable = readState(path_ + ".d");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().message().starts_with("reading tunnel state: ")) << unreadable.error().message();
}

base::detail::AtomicWriteStep g_state_fault;
std::string g_state_temp;

TEST_F(TunnelStateFile, FaultsLeaveTheOldFile) {
  nodeState st = WithRelays({4, 9});
  ASSERT_FALSE(writeState(path_, st));
  const std::string before = base::ReadFile(path_).value();
  for (auto step : {base::detail::AtomicWriteStep::kWrite, base::detail::AtomicWriteStep::kSync,
                    base::detail::AtomicWriteStep::kRename}) {
    SCOPED_TRACE(int(step));
    g_state_fault = step;
    base::detail::SetAtomicWriteFault([](base::detail::AtomicWriteStep s, const std::string& temp) -> base::Error {
      g_state_temp = temp;
      return s == g_state_fault ? base::New("injected fault") : base::Error();
    });
    base::Error err = writeState(path_, WithRelays({11, 9}, {4}));
    base::detail::SetAtomicWriteFault(nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("saving tunnel state: ")) << err.message();
    EXPECT_EQ(base::ReadFile(path_).value(), before);
    EXPECT_EQ(Names(), std::vector<std::string>{"tunnel.json"});
    std::string temp = base::Base(g_state_temp);
    ASSERT_TRUE(temp.starts_with(".tunnel.json-") && temp.ends_with(".tmp")) << temp;
    std::string digits = temp.substr(13, temp.size() - 13 - 4);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << temp;
  }
}

}  // namespace
}  // namespace internal::pairing::tunnel
