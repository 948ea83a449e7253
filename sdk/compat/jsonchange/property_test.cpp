// Random registries of hides and renames against a model that applies each
// change alone to a parsed value: fusing and chain sharing must not change
// what a translation gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include "base/text/format.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace sdk::compat::jsonchange {
namespace {

namespace json = base::json;

// A failed build is recorded without stopping the test and gives a null change. New refuses a null
// change, so the ASSERT_TRUE on the registry ends the test before the model calls through the
// pointer.
ChangePtr MustOk(base::Result<ChangePtr> c) {
  if (!c) ADD_FAILURE() << c.error().message();
  return c ? *c : nullptr;
}

// One declared change, as the model sees it.
struct ModelChange {
  Revision at;
  std::string name;
  enum { kHide, kRename, kDoc, kDrop } kind = kHide;
  std::vector<std::vector<std::string>> hides;  // token lists
  std::vector<std::string> from, to;           // rename tokens
  ChangePtr change;
};

struct ModelError {
  std::string text;  // empty: none
};

// Walks the tokens from index i and erases the member the last one names; absent members and
// scalars are left alone. The last token must be a member name, because the array branch uses up a
// token without checking for the end. Tokens -, a turn [{"a":1,"b":2},3] into [{"b":2},3].
void ModelHide(json::Value& v, const std::vector<std::string>& t, size_t i) {
  if (v.is_object()) {
    if (i + 1 == t.size()) {
      v.erase(t[i]);
      return;
    }
    if (json::Value* child = v.find(t[i])) ModelHide(*child, t, i + 1);
    return;
  }
  if (v.is_array() && t[i] == "-") {
    for (json::Value& e : v.as_array()) ModelHide(e, t, i + 1);
  }
}

bool ModelRename(json::Value& v, const std::vector<std::string>& from, const std::string& to, size_t i) {
  if (v.is_object()) {
    if (i + 1 == from.size()) {
      json::Value::Object& o = v.as_object();
      // Both names are looked for before a key changes, so a conflict leaves this object as it
      // was.
      bool has_from = false, has_to = false;
      for (const auto& [k, _] : o) {
        has_from |= k == from[i];
        has_to |= k == to;
      }
      if (has_from && has_to) return false;
      for (auto& [k, _] : o) {
        if (k == from[i]) k = to;
      }
      return true;
    }
    if (json::Value* child = v.find(from[i])) return ModelRename(*child, from, to, i + 1);
    return true;
  }
  if (v.is_array() && from[i] == "-") {
    // The first conflict ends the walk with earlier elements already renamed. After a failure the
    // test compares error texts only, so the half-changed v is not looked at.
    for (json::Value& e : v.as_array()) {
      if (!ModelRename(e, from, to, i + 1)) return false;
    }
  }
  return true;
}

// Applies one change alone; the failure text is the registry's.
std::optional<std::string> ModelApply(const ModelChange& c, Direction d, json::Value& v) {
  // Repeats the wrapping RunOne in the registry puts around a change's own failure. The texts are
  // compared whole, so the two formats must change together.
  auto wrapped = [&](const std::string& why) {
    return fmt::format("compat: change at revision {} ({}): {}", c.at.value(), c.change->Describe(), why);
  };
  switch (c.kind) {
    case ModelChange::kDoc: return std::nullopt;
    case ModelChange::kDrop:
      if (d == DirectionDown) return ErrMessageDoesNotExist.message();
      return std::nullopt;
    case ModelChange::kHide:
      for (const auto& t : c.hides) ModelHide(v, t, 0);
      return std::nullopt;
    case ModelChange::kRename: {
      // The two paths differ in the last token alone, so walking one and taking the other's last
      // name is enough. For a rename of a, b to a, c, up walks a, b and writes c; down walks a, c
      // and writes b.
      const auto& path = d == DirectionUp ? c.from : c.to;
      const std::string& name = d == DirectionUp ? c.to.back() : c.from.back();
      if (!ModelRename(v, path, name, 0)) {
        return wrapped(fmt::format("jsonchange: cannot rename {} to {}: the object already has that member",
                                   joinTokens(path), base::Quote(name)));
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Coin(int in = 2) { return Int(1, in) == 1; }
  const char* Pick(std::initializer_list<const char*> xs) { return xs.begin()[Int(0, int(xs.size()) - 1)]; }

  std::vector<std::string> Path() {
    std::vector<std::string> t;
    int n = Int(1, 3);
    // The wildcard needs i + 1 < n, so each path ends in a member name; ModelHide and ModelRename
    // depend on that.
    for (int i = 0; i < n; ++i) t.push_back(i + 1 < n && Coin(3) ? "-" : Pick({"a", "b", "c", "d"}));
    return t;
  }

  std::string Body(int depth = 0) {
    // From depth 4 only scalars and the empty array are drawn, which ends the recursion. At
    // smaller depths 4 and 5 both fall to the object case, so objects are twice as likely as
    // filled arrays.
    int k = depth >= 4 ? Int(0, 2) : Int(0, 5);
    switch (k) {
      case 0: return std::to_string(Int(-5, 50));
      case 1: return Pick({"\"s\"", "null", "true", "\"\\u00e9\""});
      case 2: return "[]";
      case 3: {
        std::string out = "[";
        int n = Int(1, 3);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + Body(depth + 1);
        return out + "]";
      }
      default: {
        // Taking the first n of a shuffled list keeps the names within one object distinct.
        std::vector<std::string> names = {"a", "b", "c", "d", "-"};
        std::shuffle(names.begin(), names.end(), rng_);
        int n = Int(0, 4);
        std::string out = "{";
        for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + names[size_t(i)] + "\":" + Body(depth + 1);
        return out + "}";
      }
    }
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

std::string Canon(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return "unparsable: " + std::string(text);
  return *json::Write(*v);
}

TEST(JsonChangeProperty, FusedTranslationMatchesModel) {
  constexpr Revision kCurrent = 7;
  Gen g(20261215);
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<ModelChange> model;
    Config config;
    config.Current = kCurrent;
    const Revision n_since = g.Coin(3) ? Revision(uint32_t(g.Int(1, 6))) : Revision(0);
    config.Since = {{"m", 0}, {"n", n_since}};
    // New refuses a name added after Min unless a change at its first revision affects it. Pushed
    // first, the drop stays ahead of n's other changes at that revision after the stable sort, and
    // so is n's oldest change.
    if (!n_since.IsZero()) {
      ModelChange drop{n_since, "n", ModelChange::kDrop};
      drop.change = Drop(n_since, {"n"});
      model.push_back(drop);
    }
    const int count = g.Int(1, 8);
    for (int i = 0; i < count; ++i) {
      ModelChange c;
      c.name = g.Coin() ? "m" : "n";
      // New refuses a change to n that is older than n itself. With n_since 4, n draws from 4 to 7
      // and m from 1 to 7.
      const uint32_t lo = c.name == "n" ? std::max<uint32_t>(1, n_since.value()) : 1;
      c.at = uint32_t(g.Int(int(lo), int(kCurrent.value())));
      int kind = g.Int(0, 9);
      if (kind < 5) {
        c.kind = ModelChange::kHide;
        std::vector<std::string> paths;
        for (int p = g.Int(1, 2); p > 0; --p) {
          c.hides.push_back(g.Path());
          paths.push_back(joinTokens(c.hides.back()));
        }
        c.change = MustOk(newHide(c.at, c.name, paths));
      } else if (kind < 9) {
        c.kind = ModelChange::kRename;
        c.from = g.Path();
        c.to = c.from;
        do c.to.back() = g.Pick({"a", "b", "c", "d"});
        while (c.to.back() == c.from.back());
        c.change = MustOk(newRename(c.at, c.name, joinTokens(c.from), joinTokens(c.to)));
      } else {
        c.kind = ModelChange::kDoc;
        // With neither Up nor Down this stays in the chain but gives no step, so the changes
        // around it become neighbours when steps are fused.
        auto rw = std::make_shared<Rewrite>();
        rw->Revision = c.at;
        rw->Doc = "doc " + std::to_string(i);
        rw->Names = {"m", "n"};
        if (c.at < n_since) rw->Names = {"m"};
        c.change = rw;
      }
      model.push_back(c);
    }
    // The registry's order: by revision, stably.
    std::stable_sort(model.begin(), model.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    for (const auto& c : model) config.Changes.push_back(c.change);
    auto reg_or = New(config);
    ASSERT_TRUE(reg_or) << reg_or.error().message();
    Registry& reg = *reg_or;

    // Spans both names and all revisions of one registry, so sharing is checked across names as
    // well as across revisions.
    std::map<std::vector<const Change*>, const Chain*> seen;
    for (const std::string name : {"m", "n"}) {
      for (uint32_t r = 0; r <= kCurrent.value(); ++r) {
        // The name's changes above r, newest first.
        std::vector<const ModelChange*> mine;
        for (const auto& c : model) {
          bool affects = false;
          // Affects decides rather than c.name, because a doc change can cover both names.
          for (const auto& a : c.change->Affects()) affects |= a == name;
          if (affects && c.at > r) mine.push_back(&c);
        }
        std::vector<const Change*> want;
        for (auto it = mine.rbegin(); it != mine.rend(); ++it) want.push_back((*it)->change.get());
        const Chain* chain = reg.Chain(r, name);
        std::vector<const Change*> got;
        for (const ChangePtr& c : All(chain)) got.push_back(c.get());
        ASSERT_EQ(got, want) << "iteration " << iter << ", " << name << " at " << r;
        if (chain) {
          auto [it, fresh] = seen.try_emplace(got, chain);
          EXPECT_EQ(it->second, chain) << "equal chains are distinct objects, iteration " << iter;
        }

        for (int b = 0; b < 4; ++b) {
          const std::string body = g.Body();
          for (Direction d : {DirectionDown, DirectionUp}) {
            std::optional<std::string> want_err;
            // Parsed anew for each direction because ModelApply changes v in place.
            json::Value v = *json::Parse(body);
            if (d == DirectionUp && r < reg.Since(name).value()) {
              want_err = ErrMessageDoesNotExist.message();
            } else if (d == DirectionDown) {
              // Down runs newest first and up, below, oldest first; either stops at the first
              // failure, whose text is the one expected.
              for (auto it = mine.rbegin(); it != mine.rend() && !want_err; ++it) want_err = ModelApply(**it, d, v);
            } else {
              for (auto it = mine.begin(); it != mine.end() && !want_err; ++it) want_err = ModelApply(**it, d, v);
            }
            Message in{KindResponse, name, MakeBody(body)};
            Translation t = d == DirectionUp ? reg.Upgrade(r, in) : reg.Downgrade(r, in);
            std::string what = "iteration " + std::to_string(iter) + ", " + name + " " + d.String() + " " +
                               std::to_string(r) + ", body " + body;
            const std::string got_err = t.error ? t.error.message() : "no failure: " + *t.message.Body;
            if (want_err && d == DirectionDown && r < reg.Since(name).value()) {
              // A run that ends in the drop is fused into the drop and fails
              // at once, without looking at the body: a newer change's
              // failure shows only when it lies in an earlier step.
              EXPECT_TRUE(got_err == *want_err || t.error == ErrMessageDoesNotExist) << what << ": " << got_err;
            } else if (want_err) {
              EXPECT_EQ(got_err, *want_err) << what;
            } else {
              ASSERT_FALSE(t.error) << what << ": " << t.error.message();
              EXPECT_EQ(Canon(*t.message.Body), *json::Write(v)) << what;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace sdk::compat::jsonchange
