#include "internal/script/luajson/luajson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/json/lexical.h"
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

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
    if (c == 0xED && b(i + 1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct decodeFrame {
  lua::Pinned table;
  bool object = false;
  int64_t n = 0;
  std::string key;
};

class decoder {
 public:
  decoder(lua::LState* L, std::string_view s) : L_(L), s_(s) {}

  base::Result<lua::Pinned> run() {
    lua::Pinned result(L_->G, lua::LNil);
    bool haveResult = false;
    // Each turn reads one value where one is due, then what follows it.
    while (true) {
      ws();
      if (p_ >= s_.size()) return fail();
      char c = s_[p_];
      lua::LValue v;
      bool opened = false;
      if (c == '{' || c == '[') {
        if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return fail();
        p_++;
        lua::LTable* t = L_->NewTable();
        lua::Pinned keep(L_->G, lua::LValue(t));
        if (!add(lua::LValue(t), result, haveResult)) return fail();
        stack_.push_back({keep, c == '{', 0, {}});
        opened = true;
        ws();
        if (p_ < s_.size() && s_[p_] == (c == '{' ? '}' : ']')) {
          p_++;
          stack_.pop_back();
          opened = false;
        } else if (c == '{' && !memberName()) {
          return fail();
        }
      } else if (c == '"') {
        std::string text;
        if (!string(text)) return fail();
        v = lua::LValue(L_->NewString(text));
        lua::Pinned keep(L_->G, v);
        if (!add(v, result, haveResult)) return fail();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        double d = 0;
        if (!number(d)) return fail();
        if (!add(lua::LValue(d), result, haveResult)) return fail();
      } else if (literal("true")) {
        if (!add(lua::LTrue, result, haveResult)) return fail();
      } else if (literal("false")) {
        if (!add(lua::LFalse, result, haveResult)) return fail();
      } else if (literal("null")) {
        if (!add(lua::LNil, result, haveResult)) return fail();
      } else {
        return fail();
      }
      if (opened) continue;
      // After a value: a separator, the end of containers, or the end.
      while (true) {
        ws();
        if (stack_.empty()) {
          if (p_ != s_.size()) return fail();
          return result;
        }
        if (p_ >= s_.size()) return fail();
        decodeFrame& f = stack_.back();
        char d = s_[p_];
        if (d == ',') {
          p_++;
          if (f.object) {
            ws();
            if (!memberName()) return fail();
          }
          break;
        }
        if (d == (f.object ? '}' : ']')) {
          p_++;
          stack_.pop_back();
          continue;
        }
        return fail();
      }
    }
  }

 private:
  static base::Result<lua::Pinned> fail() { return base::Unexpected(ErrNotJSON); }

  void ws() {
    while (p_ < s_.size() && isSpace(s_[p_])) p_++;
  }

  bool literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member name and its colon, into the innermost frame.
  bool memberName() {
    if (p_ >= s_.size() || s_[p_] != '"') return false;
    if (!string(stack_.back().key)) return false;
    ws();
    if (p_ >= s_.size() || s_[p_] != ':') return false;
    p_++;
    return true;
  }

  bool add(const lua::LValue& v, lua::Pinned& result, bool& haveResult) {
    if (stack_.empty()) {
      if (haveResult) return false;
      result.set(v);
      haveResult = true;
      return true;
    }
    decodeFrame& f = stack_.back();
    lua::LTable* t = f.table.get().AsTable();
    if (f.object) {
      L_->RawSetField(t, f.key, v);
    } else if (!v.IsNil()) {
      t->RawSetInt(++f.n, v);
    }
    return true;
  }

  bool string(std::string& out) {
    out.clear();
    p_++;  // the opening quote
    while (true) {
      if (p_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        p_++;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ + 1 >= s_.size()) return false;
        char e = s_[p_ + 1];
        p_ += 2;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int32_t r = hex4();
            if (r < 0) return false;
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate takes the low one that follows, if any.
              if (s_.substr(p_, 2) == "\\u") {
                size_t save = p_;
                p_ += 2;
                int32_t lo = hex4();
                if (lo < 0) return false;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  appendRune(out, 0x10000 + ((static_cast<uint32_t>(r) - 0xD800) << 10) +
                                      (static_cast<uint32_t>(lo) - 0xDC00));
                  break;
                }
                p_ = save;
              }
              appendRune(out, kReplacement);
            } else if (r >= 0xDC00 && r < 0xE000) {
              appendRune(out, kReplacement);
            } else {
              appendRune(out, static_cast<uint32_t>(r));
            }
            break;
          }
          default: return false;
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        p_++;
        continue;
      }
      size_t n = utf8Length(s_, p_);
      if (n == 0) {
        appendRune(out, kReplacement);
        p_++;
      } else {
        out.append(s_.substr(p_, n));
        p_ += n;
      }
    }
  }

  int32_t hex4() {
    if (p_ + 4 > s_.size()) return -1;
    int32_t r = 0;
    for (int i = 0; i < 4; i++) {
      int h = hexValue(s_[p_ + static_cast<size_t>(i)]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    p_ += 4;
    return r;
  }

  bool number(double& out) {
    size_t start = p_;
    if (s_[p_] == '-') p_++;
    auto digits = [&] {
      size_t b = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') p_++;
      return p_ - b;
    };
    if (p_ >= s_.size()) return false;
    if (s_[p_] == '0') {
      p_++;
    } else if (digits() == 0) {
      return false;
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      p_++;
      if (digits() == 0) return false;
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      p_++;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) p_++;
      if (digits() == 0) return false;
    }
    std::string_view text = s_.substr(start, p_ - start);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc::result_out_of_range) {
      // Too large becomes an infinity, too small zero or a subnormal.
      std::string copy(text);
      out = std::strtod(copy.c_str(), nullptr);
      return true;
    }
    return ec == std::errc() && end == text.data() + text.size();
  }

  lua::LState* L_;
  std::string_view s_;
  size_t p_ = 0;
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
  return decoder(L, text).run();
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
