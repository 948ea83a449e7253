#include "internal/script/luajson/luajson.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/json/lexical.h"
#include "internal/jsonscan/walk.h"
#include "internal/rawjson/indent.h"

namespace internal::script::luajson {

const base::Error ErrTooDeep = base::New(fmt::format("cannot encode tables nested more than {} deep", kMaxDepth));
const base::Error ErrTooMany = base::New(
    fmt::format("cannot encode more than {} values, counting a table once for every place it appears", kMaxValues));

namespace {

// ---------------------------------------------------------------- writing

// A number key in plain decimal: the fewest digits that read back, never an
// exponent.
std::string numberKey(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return lua::NumberToString(d);
  return std::string(buf, end);
}

struct member {
  std::string_view name;
  lua::LValue value;
  // Where the key comes in the raw traversal: the array part, string keys,
  // then other keys, each in table order.
  uint32_t rank = 0;
  uint32_t order = 0;
};

struct encodeFrame {
  lua::LTable* table = nullptr;
  bool array = false;
  int64_t n = 0;
  int64_t next = 0;
  std::vector<member> members;
  size_t at = 0;
};

// Whether t is a sequence 1..n with no other key, read raw.
bool isArray(lua::LTable* t) {
  int64_t n = t->Len();
  if (n < 1) return false;
  int64_t count = 0;
  bool ok = true;
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (!ok || v.IsNil()) return;
    if (!k.IsNumber()) {
      ok = false;
      return;
    }
    double d = k.AsNumberRaw();
    if (d < 1 || d > static_cast<double>(n) || d != std::floor(d)) {
      ok = false;
      return;
    }
    count++;
  });
  return ok && count == n;
}

// The members of an object in byte order of their names; of two keys with
// one name, the later in the raw traversal wins. Names of number keys are
// kept in names, whose strings do not move.
base::Error objectMembers(lua::LTable* t, std::vector<member>& out, std::deque<std::string>& names) {
  base::Error err;
  double arrayLen = static_cast<double>(t->ArraySize());
  out.clear();
  t->ForEach([&](const lua::LValue& k, const lua::LValue& v) {
    if (err || v.IsNil()) return;
    uint32_t order = static_cast<uint32_t>(out.size());
    switch (k.Type()) {
      case lua::LValueType::String: out.push_back({k.AsString()->view(), v, 1, order}); break;
      case lua::LValueType::Number: {
        double d = k.AsNumberRaw();
        bool inArray = d >= 1 && d <= arrayLen && d == std::floor(d);
        names.push_back(numberKey(d));
        out.push_back({names.back(), v, inArray ? 0u : 2u, order});
        break;
      }
      default:
        err = base::Errorf("cannot encode Lua table key {} as JSON object key", lua::TypeName(k.Type()));
    }
  });
  if (err) return err;
  std::sort(out.begin(), out.end(), [](const member& a, const member& b) {
    if (a.name != b.name) return a.name < b.name;
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.order < b.order;
  });
  // Keep the last of each run of one name.
  size_t w = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (i + 1 < out.size() && out[i + 1].name == out[i].name) continue;
    if (w != i) out[w] = out[i];
    w++;
  }
  out.resize(w);
  return {};
}

class encoder {
 public:
  base::Result<std::string> run(const lua::LValue& v) {
    if (base::Error err = value(v)) return base::Unexpected(err);
    while (!stack_.empty()) {
      encodeFrame& f = stack_.back();
      if (f.array) {
        if (f.next < f.n) {
          if (f.next > 0) out_ += ',';
          lua::LValue e = f.table->RawGetInt(++f.next);
          if (base::Error err = value(e)) return base::Unexpected(err);
          continue;
        }
        out_ += ']';
      } else {
        if (f.at < f.members.size()) {
          if (f.at > 0) out_ += ',';
          const member& m = f.members[f.at++];
          base::json::internal::AppendQuoted(out_, m.name);
          out_ += ':';
          if (base::Error err = value(m.value)) return base::Unexpected(err);
          continue;
        }
        out_ += '}';
        // The member list serves the next object.
        if (f.members.capacity() > 0) spare_.push_back(std::move(f.members));
      }
      stack_.pop_back();
    }
    return std::move(out_);
  }

 private:
  base::Error value(const lua::LValue& v) {
    if (++count_ > kMaxValues) return ErrTooMany;
    switch (v.Type()) {
      case lua::LValueType::Nil: out_ += "null"; return {};
      case lua::LValueType::Bool: out_ += v.AsBoolRaw() ? "true" : "false"; return {};
      case lua::LValueType::String: base::json::internal::AppendQuoted(out_, v.AsString()->view()); return {};
      case lua::LValueType::Number: {
        double d = v.AsNumberRaw();
        if (std::isinf(d) || std::isnan(d)) return base::New("cannot encode infinity or NaN as JSON");
        base::json::internal::AppendFloat(out_, d, false);
        return {};
      }
      case lua::LValueType::Table: return table(v.AsTable());
      default: return base::Errorf("cannot encode Lua {} as JSON", lua::TypeName(v.Type()));
    }
  }

  base::Error table(lua::LTable* t) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      // The chain from this table out to the top: one met twice contains itself.
      std::unordered_set<lua::LTable*> seen{t};
      for (const auto& f : stack_) {
        if (!seen.insert(f.table).second) return base::New("cannot encode a table that contains itself");
      }
      return ErrTooDeep;
    }
    encodeFrame f;
    f.table = t;
    if (isArray(t)) {
      f.array = true;
      f.n = t->Len();
      out_ += '[';
    } else {
      if (!spare_.empty()) {
        f.members = std::move(spare_.back());
        spare_.pop_back();
      }
      if (base::Error err = objectMembers(t, f.members, names_)) return err;
      out_ += '{';
    }
    stack_.push_back(std::move(f));
    return {};
  }

  std::string out_;
  size_t count_ = 0;
  std::vector<encodeFrame> stack_;
  std::vector<std::vector<member>> spare_;
  std::deque<std::string> names_;
};

// ---------------------------------------------------------------- reading

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The double of a JSON number's text.
bool numberValue(std::string_view text, double& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity, too small zero or a subnormal.
    std::string copy(text);
    out = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  return ec == std::errc() && end == text.data() + text.size();
}

// The single pass: most texts that reach a script are small and shallow, and
// Walk checks them while their tables are made. Past kWalkFrames levels, or
// at anything Walk does not take (invalid UTF-8 among others), it gives up
// and the general reader decides, so it never has to explain a failure.
constexpr int kWalkFrames = 4;

class walkBuilder {
 public:
  explicit walkBuilder(lua::LState* L) : L_(L), root_(L->G, lua::LNil) {}

  lua::Pinned result() const { return root_; }

  bool VisitNull() { return add(lua::LNil); }
  bool VisitBool(bool b) { return add(lua::LValue(b)); }
  bool VisitNumber(std::string_view text) {
    double d = 0;
    return numberValue(text, d) && add(lua::LValue(d));
  }
  bool VisitString(std::string text) { return add(lua::LValue(L_->NewString(text))); }
  bool VisitObjectStart() { return open(true); }
  bool VisitObjectKey(std::string key) {
    frames_[depth_ - 1].key = std::move(key);
    return true;
  }
  bool VisitObjectEnd() { return close(); }
  bool VisitArrayStart() { return open(false); }
  bool VisitArrayEnd() { return close(); }

 private:
  struct frame {
    lua::LTable* table = nullptr;
    bool object = false;
    int64_t n = 0;
    std::string key;
  };

  // Every table is stored in its parent (or pinned as the root) before
  // anything else is allocated, so none is collected while it is built.
  bool add(const lua::LValue& v) {
    if (depth_ == 0) {
      if (done_) return false;
      root_.set(v);
      done_ = true;
      return true;
    }
    frame& f = frames_[depth_ - 1];
    if (f.object) {
      L_->RawSetField(f.table, f.key, v);
    } else if (!v.IsNil()) {
      f.table->RawSetInt(++f.n, v);
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ == kWalkFrames) return false;
    lua::LTable* t = L_->NewTable();
    if (!add(lua::LValue(t))) return false;
    frame& f = frames_[depth_++];
    f.table = t;
    f.object = object;
    f.n = 0;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  lua::LState* L_;
  lua::Pinned root_;
  bool done_ = false;
  int depth_ = 0;
  std::array<frame, kWalkFrames> frames_;
};

struct decodeFrame {
  lua::Pinned table;
  bool object = false;
  int64_t n = 0;
  std::string key;
};

// The general reader: any depth up to kMaxDepth on a stack of its own, so
// no C++ frame per level; numbers read from their text.
class decoder {
 public:
  decoder(lua::LState* L, std::string_view s) : L_(L), r_(s) {}

  base::Result<lua::Pinned> run() {
    using Kind = base::json::Reader::Kind;
    lua::Pinned result(L_->G, lua::LNil);
    std::string buf;
    std::string_view name;
    // Each turn reads one value where one is due, then what follows it.
    for (;;) {
      const Kind k = r_.peek();
      switch (k) {
        case Kind::Object:
        case Kind::Array: {
          if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return fail();
          lua::LTable* t = L_->NewTable();
          lua::Pinned keep(L_->G, lua::LValue(t));
          add(lua::LValue(t), result);
          auto more = k == Kind::Object ? r_.step_into_object(buf, name) : r_.step_into_array();
          if (!more) return fail();
          if (*more) {
            stack_.push_back({keep, k == Kind::Object, 0, k == Kind::Object ? std::string(name) : std::string()});
            continue;
          }
          break;
        }
        case Kind::String: {
          if (r_.read_string(buf)) return fail();
          lua::Pinned keep(L_->G, lua::LValue(L_->NewString(buf)));
          add(keep.get(), result);
          break;
        }
        case Kind::Number: {
          auto text = r_.read_number_text();
          double d = 0;
          if (!text || !numberValue(*text, d)) return fail();
          add(lua::LValue(d), result);
          break;
        }
        case Kind::Bool: {
          bool b = false;
          if (r_.read_bool(b)) return fail();
          add(lua::LValue(b), result);
          break;
        }
        case Kind::Null:
          if (r_.read_null()) return fail();
          add(lua::LNil, result);
          break;
        default: return fail();
      }
      // After a value: the next member or element, or the ends of containers.
      for (;;) {
        if (stack_.empty()) {
          if (r_.finish()) return fail();
          return result;
        }
        decodeFrame& f = stack_.back();
        auto more = f.object ? r_.step_next_member(buf, name) : r_.step_next_element();
        if (!more) return fail();
        if (*more) {
          if (f.object) f.key.assign(name);
          break;
        }
        stack_.pop_back();
      }
    }
  }

 private:
  static base::Result<lua::Pinned> fail() { return base::Unexpected(ErrNotJSON); }

  void add(const lua::LValue& v, lua::Pinned& result) {
    if (stack_.empty()) {
      result.set(v);
      return;
    }
    decodeFrame& f = stack_.back();
    lua::LTable* t = f.table.get().AsTable();
    if (f.object) {
      L_->RawSetField(t, f.key, v);
    } else if (!v.IsNil()) {
      t->RawSetInt(++f.n, v);
    }
  }

  lua::LState* L_;
  base::json::Reader r_;
  std::vector<decodeFrame> stack_;
};

// ---------------------------------------------------------------- jov.json

int fail(lua::LState* L, std::string message) {
  L->Push(lua::LNil);
  L->Push(lua::LValue(L->NewString(message)));
  return 2;
}

int encode(lua::LState* L) {
  lua::LValue v = lualib::OptValue(L, 1);
  lua::LValue opts = lualib::OptValue(L, 2);
  bool indent = false;
  if (!opts.IsNil()) {
    if (!opts.IsTable()) {
      return fail(L, fmt::format("jov.json.encode: options must be a table, got {}", lua::TypeName(opts.Type())));
    }
    indent = opts.AsTable()->RawGet(lua::LValue(L->NewString("indent"))).Truth();
  }
  auto text = FromLua(v);
  if (!text) return fail(L, "jov.json.encode: " + text.error().message());
  if (text->empty()) *text = "null";
  if (indent) {
    auto pretty = rawjson::Indent(*text, "", "  ");
    if (!pretty) return fail(L, "jov.json.encode: " + pretty.error().message());
    *text = std::move(*pretty);
  }
  L->Push(lua::LValue(L->NewString(*text)));
  return 1;
}

int decode(lua::LState* L) {
  lua::LValue v = lualib::OptValue(L, 1);
  if (!v.IsString()) {
    return fail(L, fmt::format("jov.json.decode: text must be a string, got {}", lua::TypeName(v.Type())));
  }
  std::string_view text = v.AsString()->view();
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) i++;
  if (i == text.size()) return fail(L, "jov.json.decode: " + base::Error(ErrNotJSON).message());
  auto r = ToLua(L, text);
  if (!r) return fail(L, "jov.json.decode: " + r.error().message());
  L->Push(r->get());
  return 1;
}

}  // namespace

base::Result<lua::Pinned> ToLua(lua::LState* L, std::string_view text) {
  if (text.empty()) return lua::Pinned(L->G, lua::LNil);
  {
    walkBuilder b(L);
    if (jsonscan::Walk(text, b)) return b.result();
  }
  return decoder(L, text).run();
}

base::Result<lua::Pinned> readGeneral(lua::LState* L, std::string_view text) {
  if (text.empty()) return lua::Pinned(L->G, lua::LNil);
  return decoder(L, text).run();
}

std::optional<lua::Pinned> readSinglePass(lua::LState* L, std::string_view text) {
  walkBuilder b(L);
  if (!jsonscan::Walk(text, b)) return std::nullopt;
  return b.result();
}

base::Result<std::string> FromLua(const lua::LValue& value) {
  if (value.IsNil()) return std::string();
  return encoder().run(value);
}

base::Error library::Install(lualib::Runtime& rt) {
  lua::LState* L = rt.State();
  lua::LTable* t = L->NewTable();
  lua::Pinned keep(L->G, lua::LValue(t));
  L->RawSetField(t, "encode", lua::LValue(L->NewFunction(encode)));
  L->RawSetField(t, "decode", lua::LValue(L->NewFunction(decode)));
  rt.Set("json", lua::LValue(t));
  return {};
}

}  // namespace internal::script::luajson
