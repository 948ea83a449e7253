/*
 * Runs small stacks of layers through Resolve and compares what wins, what is dropped and which
 * warnings come out. rl builds one layer, run resolves a stack under rRules and flattens the
 * result to strings, and the table compares those strings in order. The rules type is what ties
 * Resolve to an entry type: it names the key, the source, the minimum scope and the clashes. Two
 * further tests call Resolve directly, one for silent layers and one with plain int entries whose
 * key is a struct.
 */
#include "internal/overlay/resolve.h"

#include <gtest/gtest.h>

namespace internal::overlay {
namespace {

// An entry sets key to value; entries whose groups share a letter clash.
struct rEntry {
  std::string key, value;
  Source src;
  // Read as a set of letters, not as a name: "gh" belongs with both "g" and "h".
  std::string group;
  bool operator==(const rEntry&) const = default;
};
struct rRemoval {
  std::string key;
  Source src;
};

struct rRules {
  base::Error Conflict(const rEntry& kept, const rEntry& candidate) const {
    // One shared letter is enough, so candidate "gh" clashes with kept "g", while "g" and "h" do
    // not clash. An empty group on either side finds no letter, so entries without a group stay
    // out of the clash rows.
    if (candidate.group.find_first_of(kept.group) == std::string::npos) return {};
    // The loser is named first: "A clashes with B" means that B was kept.
    return base::New(candidate.key + " clashes with " + kept.key);
  }
  std::string Key(const rEntry& e) const { return e.key; }
  // Keys that begin with "P" need a platform layer, so "P1" from a layer at scope everywhere is
  // refused while "A" from the same layer is accepted.
  Scope MinScope(const std::string& key) const { return key.starts_with("P") ? Scope::platform : Scope::base; }
  std::string RemovalKey(const rRemoval& r) const { return r.key; }
  // Qualified because the member function Source below hides the type of that name inside this
  // struct.
  overlay::Source RemovalSource(const rRemoval& r) const { return r.src; }
  overlay::Source Source(const rEntry& e) const { return e.src; }
};
// Checks the rules type at compile time, so a missing or mistyped member stops the build at this
// line.
static_assert(Rules<rRules, std::string, rEntry, rRemoval>);

using rLayer = Layer<rEntry, rRemoval>;

// The scope defaults to everywhere, which is too wide for a "P" key; rows that want such a key
// accepted pass Scope::platform.
rLayer rl(std::string name, std::vector<rEntry> entries, std::vector<rRemoval> removals = {},
          Scope scope = Scope::everywhere) {
  rLayer l;
  l.Name = std::move(name);
  l.Scope = scope;
  l.Entries = std::move(entries);
  l.Removals = std::move(removals);
  return l;
}

// "key=value@source/scope" per entry in force, and "source: message" per
// diagnostic, so that a row reads as the result.
struct rOut {
  std::vector<std::string> entries, diagnostics;
};
rOut run(const std::vector<rLayer>& layers) {
  auto res = Resolve(layers, rRules{});
  rOut out;
  for (const auto& e : res.Entries) {
    out.entries.push_back(e.Value.key + "=" + e.Value.value + "@" + e.Source.String() + "/" + String(e.Scope));
  }
  for (const auto& d : res.Diagnostics) {
    // Not fatal, so a wrong severity is reported and the texts are still collected for the row's
    // comparison.
    EXPECT_EQ(d.Severity, ::sdk::apitypes::DiagnosticSeverityWarning);
    out.diagnostics.push_back(d.Source + ": " + d.Message);
  }
  return out;
}

TEST(Resolve, Table) {
  // Two places in one file, so that a row with two entries in one layer shows which of them a
  // warning blames.
  const Source s3{"init.lua", 3}, s9{"init.lua", 9};
  struct Row {
    std::string name;
    std::vector<rLayer> layers;
    std::vector<std::string> entries, diagnostics;
  };
  // Order is part of each expectation. In the override row l0 sets A and Z and l1 sets A again:
  // the old A leaves its spot and the new one stands where l1 comes, giving Z, A. In the row with
  // two clashes C's "gh" meets both A's "g" and B's "h", yet only the clash with A is reported.
  const std::vector<Row> rows = {
      {"empty stack", {}, {}, {}},
      {"one layer in written order",
       {rl("l0", {{"B", "1", {}, ""}, {"A", "2", s3, ""}})},
       {"B=1@l0/everywhere", "A=2@init.lua:3/everywhere"},
       {}},
      {"later layer overrides at its place",
       {rl("l0", {{"A", "0", {}, ""}, {"Z", "z", {}, ""}}), rl("l1", {{"A", "1", {}, ""}}, {}, Scope::platform)},
       {"Z=z@l0/everywhere", "A=1@l1/platform"},
       {}},
      {"remove and set again in one layer",
       {rl("l0", {{"A", "0", {}, ""}}), rl("l1", {{"A", "1", {}, ""}}, {{"A", {}}})},
       {"A=1@l1/everywhere"},
       {}},
      {"a removal does not bring back what was overridden",
       {rl("l0", {{"A", "0", {}, ""}}), rl("l1", {{"A", "1", {}, ""}}), rl("l2", {}, {{"A", {}}})},
       {},
       {}},
      {"nothing to remove, at its source or the layer",
       {rl("l0", {}, {{"B", {}}, {"C", s9}})},
       {},
       {"l0: \"B\" is not set by a lower layer, so there is nothing to remove",
        "init.lua:9: \"C\" is not set by a lower layer, so there is nothing to remove"}},
      {"a layer removes and sets a key nobody set",
       {rl("l0", {{"D", "1", {}, ""}}, {{"D", {}}})},
       {"D=1@l0/everywhere"},
       {"l0: \"D\" is not set by a lower layer, so there is nothing to remove"}},
      {"set twice in one layer: the first counts",
       {rl("l0", {{"C", "first", s3, ""}, {"C", "second", s9, ""}})},
       {"C=first@init.lua:3/everywhere"},
       {"init.lua:9: \"C\" is already set at init.lua:3, so this entry at init.lua:9 is ignored"}},
      {"set twice without sources names the layer",
       {rl("l0", {{"C", "1", {}, ""}, {"C", "2", {}, ""}})},
       {"C=1@l0/everywhere"},
       {"l0: \"C\" is already set at l0, so this entry at l0 is ignored"}},
      {"below the key's minimum scope; the lower winner stays",
       {rl("l0", {{"P1", "low", {}, ""}}, {}, Scope::platform), rl("l1", {{"P1", "high", s3, ""}})},
       {"P1=low@l0/platform"},
       {"init.lua:3: \"P1\" can only be set at scope \"platform\" or more specific"}},
      {"a clash between layers: the later one wins",
       {rl("l0", {{"A", "0", s3, "g"}}), rl("l1", {{"B", "1", s9, "g"}})},
       {"B=1@init.lua:9/everywhere"},
       {"init.lua:3: A clashes with B"}},
      {"a clash within a layer: the earlier one wins",
       {rl("l0", {{"A", "0", s3, "g"}, {"B", "1", s9, "g"}})},
       {"A=0@init.lua:3/everywhere"},
       {"init.lua:9: B clashes with A"}},
      {"two clashes reported once, with the earlier kept",
       {rl("l0", {{"C", "c", {}, "gh"}}), rl("l1", {{"A", "a", {}, "g"}, {"B", "b", {}, "h"}}),
        rl("l2", {{"X", "x", {}, ""}})},
       {"A=a@l1/everywhere", "B=b@l1/everywhere", "X=x@l2/everywhere"},
       {"l0: C clashes with A"}},
      {"apply warnings layer by layer, then the conflicts in stack order",
       {rl("l0", {{"A", "0", {}, "g"}, {"E", "1", {}, ""}, {"E", "2", {}, ""}}, {{"Q", {}}}),
        rl("l1", {{"B", "0", {}, "g"}, {"P", "p", {}, ""}}, {{"R", {}}}),
        rl("l2", {{"C", "0", {}, "g"}})},
       {"E=1@l0/everywhere", "C=0@l2/everywhere"},
       {"l0: \"Q\" is not set by a lower layer, so there is nothing to remove",
        "l0: \"E\" is already set at l0, so this entry at l0 is ignored",
        "l1: \"R\" is not set by a lower layer, so there is nothing to remove",
        "l1: \"P\" can only be set at scope \"platform\" or more specific", "l0: A clashes with C",
        "l1: B clashes with C"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rOut got = run(r.layers);
    EXPECT_EQ(got.entries, r.entries);
    EXPECT_EQ(got.diagnostics, r.diagnostics);
  }
}

TEST(Resolve, SilentLayersWarnOfNothingButKeepTheirDiagnostics) {
  // Four things here would draw a warning in a layer that is not silent: the removal of a key
  // nobody set, the second C, P at too wide a scope, and A, which loses its clash with B in the
  // next layer.
  rLayer quiet = rl("default", {{"A", "0", {}, "g"}, {"C", "1", {}, ""}, {"C", "2", {}, ""}, {"P", "p", {}, ""}},
                    {{"nothing", {}}});
  quiet.Silent = true;
  quiet.Diagnostics.push_back({::sdk::apitypes::DiagnosticSeverityError, "default", "its own", "", "", ""});
  rLayer loud = rl("l1", {{"B", "1", {}, "g"}}, {{"gone", {}}});
  loud.Diagnostics.push_back({::sdk::apitypes::DiagnosticSeverityWarning, "l1", "loud's own", "", "", ""});
  auto res = Resolve(std::vector<rLayer>{quiet, loud}, rRules{});
  std::vector<std::string> diags;
  for (const auto& d : res.Diagnostics) diags.push_back(d.Source + ": " + d.Message);
  // Of the silent layer only its own diagnostic remains. In the loud layer its own diagnostic
  // comes before the warning that resolving adds.
  EXPECT_EQ(diags, (std::vector<std::string>{"default: its own", "l1: loud's own",
                                             "l1: \"gone\" is not set by a lower layer, so there is nothing to remove"}));
  // Silence changes the warnings, not the outcome: A still loses to B, P is still refused, and the
  // first C still counts.
  ASSERT_EQ(res.Entries.size(), 2u);
  EXPECT_EQ(res.Entries[0].Value.key, "C");
  EXPECT_EQ(res.Entries[1].Value.key, "B");
}

// Keys need not be text: anything with a String() and a hash or an order.
struct rID {
  int n = 0;
  // This text is what a warning quotes for the key, as "id-7" below.
  std::string String() const { return "id-" + std::to_string(n); }
  // The defaulted comparison also brings a defaulted ==, so the key has an order and equality but
  // no hash.
  auto operator<=>(const rID&) const = default;
};
struct rIDRules {
  base::Error Conflict(const int&, const int&) const { return {}; }
  // Integer division makes 10 and 11 share id-1, while 21 belongs to id-2.
  rID Key(const int& e) const { return rID{e / 10}; }
  Scope MinScope(const rID&) const { return Scope::base; }
  rID RemovalKey(const int& r) const { return rID{r}; }
  overlay::Source RemovalSource(const int&) const { return {}; }
  overlay::Source Source(const int&) const { return {}; }
};

// l0 sets id-1 to 10 and id-2 to 21. l1 removes id-2, sets id-1 to 11 and tries to remove id-7,
// which nobody set: one entry and one warning remain.
TEST(Resolve, KeysOfTheirOwnType) {
  Layer<int, int> l0{.Name = "l0", .Entries = {10, 21}}, l1{.Name = "l1", .Entries = {11}, .Removals = {2, 7}};
  auto res = Resolve(std::vector<Layer<int, int>>{l0, l1}, rIDRules{});
  ASSERT_EQ(res.Entries.size(), 1u);
  EXPECT_EQ(res.Entries[0].Value, 11);
  ASSERT_EQ(res.Diagnostics.size(), 1u);
  EXPECT_EQ(res.Diagnostics[0].Message, "\"id-7\" is not set by a lower layer, so there is nothing to remove");
}

}  // namespace
}  // namespace internal::overlay
