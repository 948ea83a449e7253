/*
 * Checks the text and JSON helpers behind the session and window commands on values built in
 * memory, without a server. Most tests are tables of inputs and expected text, while the move
 * placement is compared with a simple list model over random orders. Object IDs are made fresh in
 * the rendering tests, so expected text is put together from the IDs and their lengths. Two
 * helpers serve several checks: one applies the server's placement rule, the other builds a window
 * with a chosen number of blocks.
 */
#include "internal/cli/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/cli/session_place.h"
#include "internal/cli/window.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/session_methods.h"

namespace internal::cli {
namespace {

using namespace std::chrono_literals;

// Ages are cut down, not rounded: 59.9 seconds stays 59s, and one nanosecond short of a day is
// still 23h. Negative ages read as 0s, and days are the largest unit tried here, so 9 days and 5
// hours give 9d.
TEST(DescribeAge, Boundaries) {
  struct {
    std::chrono::nanoseconds age;
    std::string text;
  } cases[] = {
      {-5s, "0s ago"},         {0s, "0s ago"},          {59900ms, "59s ago"},   {60s, "1m ago"},
      {3599s, "59m ago"},      {1h, "1h ago"},          {24h - 1ns, "23h ago"}, {24h, "1d ago"},
      {24h * 9 + 5h, "9d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeAge(c.age), c.text) << c.age.count();
}

// The kind decides what follows the transport. The tailscale cases show the path joined with
// slashes and the node, each left out when empty, and the anonymous one shows the remote address.
// The peer, paired device and unknown kinds show neither.
TEST(DescribePrincipal, Kinds) {
  using sdk::apitypes::Principal;
  // Several cases fill in fields their kind must not print, such as the address of a unix peer, so
  // a description that lets one through fails.
  auto make = [](std::string kind, std::string transport, std::vector<std::string> path, std::string node,
                 std::string addr) {
    Principal p;
    p.Kind = sdk::apitypes::PrincipalKind(kind);
    p.Transport = sdk::apitypes::PrincipalTransport(transport);
    p.Display = "ana";
    p.Path = std::move(path);
    p.Node = std::move(node);
    p.RemoteAddr = std::move(addr);
    return p;
  };
  struct {
    Principal p;
    std::string text;
  } cases[] = {
      {make("peer", "unix", {}, "", "1.2.3.4"), "ana over unix"},
      {make("tailscale", "tailscale", {"mine", "login"}, "laptop", ""),
       "ana over tailscale via mine/login from laptop"},
      {make("tailscale", "tailscale", {}, "", ""), "ana over tailscale"},
      {make("anonymous", "tcp", {}, "laptop", "10.0.0.2:5"), "ana over tcp from 10.0.0.2:5"},
      {make("paired_device", "pairing", {}, "laptop", "10.0.0.2:5"), "ana over pairing"},
      {make("robot", "carrier-pigeon", {}, "laptop", "x"), "ana over carrier-pigeon"},
  };
  for (const auto& c : cases) EXPECT_EQ(describePrincipal(c.p), c.text);
}

// The dash value is the number of arguments before the separator, and -1 means there was none.
// With build and make and a dash of 1, build is the label and make the command. A dash of 0 leaves
// no label, and one equal to the argument count leaves no command.
TEST(SplitNewArgs, ByDashPosition) {
  struct {
    command::Args args;
    int dash;
    std::string label;
    std::vector<std::string> command;
  } cases[] = {
      {{}, -1, "", {}},
      {{"work"}, -1, "work", {}},
      {{"make", "x"}, 0, "", {"make", "x"}},
      {{"build", "make"}, 1, "build", {"make"}},
      {{"build"}, 1, "build", {}},
  };
  for (const auto& c : cases) {
    newArgs got = splitNewArgs(c.args, c.dash);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.command, c.command);
  }
}

// The server's placement rule: the moved item leaves its place, then stands
// just before B, or at the end without one.
std::vector<int> sessionTestApply(std::vector<int> order, int moved, std::optional<int> before) {
  // The moved item is gone before the search, so naming it as its own successor would send it to
  // the end: 1, 2, 3 with 2 placed before 2 becomes 1, 3, 2. This is why the placement functions
  // skip the moved item.
  std::erase(order, moved);
  auto at = before ? std::find(order.begin(), order.end(), *before) : order.end();
  order.insert(at, moved);
  return order;
}

// Each round turns a move into the item to stand before, applies the server's rule to it and
// expects the order the model gets directly. For 100, 101, 102 with 100 moved after 101, the
// placement is 102 and both sides give 101, 100, 102.
TEST(MovePlacement, MatchesAListModel) {
  // The fixed seed repeats the same rounds with the same standard library, so the round number in
  // the trace leads back to a failing case.
  std::mt19937 rng(4417);
  for (int round = 0; round < 2000; ++round) {
    const int n = 1 + int(rng() % 7);
    std::vector<int> order(n);
    // The items must differ from each other, because std::erase removes every equal one. Starting
    // at 100 also keeps them apart from indexes.
    for (int i = 0; i < n; ++i) order[i] = 100 + i;
    std::shuffle(order.begin(), order.end(), rng);
    const int moved = order[rng() % n];
    SCOPED_TRACE(::testing::Message() << "round " << round);
    if (rng() % 2 == 0) {
      // --after A: the model removes the moved item and puts it right after A.
      const int anchor = order[rng() % n];
      auto b = placeAfter(order, moved, anchor);
      // The outer value says the anchor was found. The inner one may still be empty, which means
      // the end of the order.
      ASSERT_TRUE(b);
      std::vector<int> want = order;
      // An item moved after itself stays where it is: for 1, 2, 3 with 2 after 2, the placement is
      // 3 and the order does not change.
      if (anchor != moved) {
        std::erase(want, moved);
        want.insert(std::find(want.begin(), want.end(), anchor) + 1, moved);
      }
      EXPECT_EQ(sessionTestApply(order, moved, *b), want);
    } else {
      // --index N: the moved item ends at position min(N, n).
      const int64_t index = 1 + int64_t(rng() % (n + 2));
      // The index runs from 1 to n + 2, while n - 1 items remain without the moved one. The last
      // three values therefore all lie past the end and must put the item last.
      auto b = placeAtIndex(order, moved, index);
      ASSERT_TRUE(b);
      std::vector<int> want = order;
      std::erase(want, moved);
      // The model clamps in the same way: with three items and index 5, two are left, and min(4,
      // 2) inserts at the end.
      want.insert(want.begin() + std::min<int64_t>(index - 1, int64_t(want.size())), moved);
      EXPECT_EQ(sessionTestApply(order, moved, *b), want);
    }
  }
  // An anchor that left the order meanwhile.
  EXPECT_FALSE(placeAfter(std::vector<int>{1, 2}, 1, 9));
}

// The window always has one layer, even when it holds no blocks, and the blocks are labelled b0,
// b1 and so on.
sdk::apitypes::WindowView sessionTestWindow(std::string label, int blocks, bool focusFirst) {
  sdk::apitypes::WindowView w;
  w.WindowID = sdk::apitypes::NewWindowID();
  w.Label = sdk::apitypes::Label(std::move(label));
  sdk::apitypes::LayerView layer;
  for (int i = 0; i < blocks; ++i) {
    sdk::apitypes::BlockView b;
    b.BlockID = sdk::apitypes::NewBlockID();
    b.Label = sdk::apitypes::Label("b" + std::to_string(i));
    b.Flavor = "com.brindlewharf.terminal.shell";
    layer.Blocks.push_back(b);
  }
  // Without blocks the focus stays a zero ID, which the renderers print as a dash.
  if (focusFirst && blocks > 0) w.FocusedBlockID = layer.Blocks[0].BlockID;
  w.Layers.push_back(layer);
  return w;
}

TEST(SessionInspect, Text) {
  sdk::apitypes::SessionView view;
  view.SessionID = sdk::apitypes::NewSessionID();
  view.Label = sdk::apitypes::Label("work");
  sdk::apitypes::SessionListClientsOutput clients;
  // No windows, no clients, no active window.
  EXPECT_EQ(renderSessionInspect(base::Unix(1000, 0), view, clients),
            "session: " + view.SessionID.String() + "\nlabel: work\nactive-window: -\nwindows: 0\nclients: none\n");

  view.Windows = {sessionTestWindow("editor", 2, true), sessionTestWindow("logs-long-label", 0, false)};
  view.ActiveWindowID = view.Windows[0].WindowID;
  sdk::apitypes::SessionClient c;
  c.ClientID = sdk::apitypes::NewClientID();
  c.Principal.Display = "ana";
  c.Principal.Transport = sdk::apitypes::PrincipalTransport("unix");
  // This is 125 seconds before the now passed to the renderer, which gives 2m ago.
  c.ConnectedAt = base::Unix(1000 - 125, 0);
  clients.Clients.push_back(c);
  const auto& w0 = view.Windows[0];
  const auto& w1 = view.Windows[1];
  // A column is as wide as its longest cell plus two spaces. The IDs are longer than their
  // headings, so the padding is the ID length less 6 for WINDOW, 13 for FOCUSED BLOCK or 1 for the
  // dash, plus 2. The last column has no padding.
  const std::string want = "session: " + view.SessionID.String() + "\nlabel: work\nactive-window: " +
                           w0.WindowID.String() + "\nwindows: 2\nclients:\n  ana over unix  2m ago  " +
                           c.ClientID.String() + "\n\nWINDOW" + std::string(w0.WindowID.String().size() - 6 + 2, ' ') +
                           "LABEL            ACTIVE  FOCUSED BLOCK" +
                           std::string(w0.FocusedBlockID.String().size() - 13 + 2, ' ') + "BLOCKS\n" +
                           w0.WindowID.String() + "  editor           true    " + w0.FocusedBlockID.String() +
                           "  2\n" + w1.WindowID.String() + "  logs-long-label  false   -" +
                           std::string(w0.FocusedBlockID.String().size() - 1 + 2, ' ') + "0\n";
  EXPECT_EQ(renderSessionInspect(base::Unix(1000, 0), view, clients), want);
}

// The cases cover a null list appended as an empty array, an existing member replaced in place,
// and a list missing on both sides. The spaces inside the value of a must survive, which encoding
// it again could lose.
TEST(SessionInspect, JSONKeepsOrderAndSetsClients) {
  struct {
    std::string view, clients, want;
  } cases[] = {
      {R"({"revision":3,"session_id":"s","windows":[]})", R"({"clients":null})",
       R"({"revision":3,"session_id":"s","windows":[],"clients":[]})"},
      {R"({"z":1,"clients":5,"a":{"b" : 2}})", R"({"clients":[{"x":1}]})",
       R"({"z":1,"clients":[{"x":1}],"a":{"b" : 2}})"},
      {R"({"z":1})", R"({})", R"({"z":1,"clients":[]})"},
  };
  for (const auto& c : cases) {
    auto got = renderSessionInspectJSON(c.view, c.clients);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // An array is valid JSON but not an object, so it is refused too. The prefix tells which input
  // failed.
  auto bad = renderSessionInspectJSON("[1]", "{}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading the session view: ")) << bad.error().message();
  bad = renderSessionInspectJSON("{}", "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("reading the client list: ")) << bad.error().message();
}

TEST(WindowInspect, ZoomLinesAndBlocks) {
  const auto session = sdk::apitypes::NewSessionID();
  // A window without blocks ends after its count, with no table heading.
  auto empty = sessionTestWindow("", 0, false);
  EXPECT_EQ(formatWindowInspection(session, false, empty),
            "window: " + empty.WindowID.String() + "\nsession: " + session.String() +
                "\nlabel: \nactive: false\nfocused-block: -\nzoomed-block: -\nblocks: 0\n");

  auto w = sessionTestWindow("w", 1, true);
  const auto b = w.Layers[0].Blocks[0].BlockID;
  // This ID belongs to no block in the window, so the case also shows that a zoomed ID is printed
  // without being looked up.
  const auto floating = sdk::apitypes::NewBlockID();
  // The zoomed block is shown when set, and otherwise the tiled one takes its place. The extra
  // line appears when both are set and differ.
  struct {
    sdk::apitypes::BlockID zoomed, tiled;
    std::string zoomLine, extra;
  } cases[] = {
      {floating, b, floating.String(), "tiled-zoomed-block: " + b.String() + "\n"},
      {{}, b, b.String(), ""},
      {b, b, b.String(), ""},
  };
  for (const auto& c : cases) {
    // The same window serves all cases, so both fields are set each time and nothing is left from
    // the case before.
    w.ZoomedBlockID = c.zoomed;
    w.TiledZoomedBlockID = c.tiled;
    EXPECT_EQ(formatWindowInspection(session, true, w),
              "window: " + w.WindowID.String() + "\nsession: " + session.String() +
                  "\nlabel: w\nactive: true\nfocused-block: " + b.String() + "\nzoomed-block: " + c.zoomLine + "\n" +
                  c.extra + "blocks: 1\n\nBLOCK" + std::string(b.String().size() - 5 + 2, ' ') +
                  "LABEL  FLAVOR                           FOCUSED\n" + b.String() +
                  "  b0     com.brindlewharf.terminal.shell  true\n");
  }
}

// The index starts at zero, so 2 is the first one past these two windows. The result must be the
// window's exact text, with the spaces around its colon.
TEST(WindowInspect, RawWindow) {
  const std::string view = R"({"session_id":"s","windows":[{"window_id":"a", "label" : "x"},{"window_id":"b"}]})";
  auto w = rawWindow(view, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, R"({"window_id":"a", "label" : "x"})");
  auto missing = rawWindow(view, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "session view has no window at index 2");
}

}  // namespace
}  // namespace internal::cli
