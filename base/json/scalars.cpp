// The codecs of the scalar types, which the templates of json_impl.h hand
// their reading to: each stands on the pull reader of reader.cpp.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/json/json.h"
#include "base/json/lexical.h"
#include "base/encoding/base64.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace base::json {

namespace detail {

Result<bool> TakeNull(Reader& r) {
  if (r.peek() != Reader::Kind::Null) return false;
  JOV_CHECK_ERR(r.read_null());
  return true;
}

Error Mismatch(Reader& r, std::string_view type) { return r.mismatch(type); }
Error Mismatch(Reader& r, Reader::Kind want, std::string_view type) { return r.mismatch(want, type); }

// Only a type error itself takes the step: one that a codec wrapped in words
// of its own keeps them as they are.
Error UnderMember(Error err, std::string_view name) {
  const auto* te = dynamic_cast<const TypeError*>(err.node());
  return te ? te->under_member(name) : err;
}

Error UnderElement(Error err, size_t index) {
  const auto* te = dynamic_cast<const TypeError*>(err.node());
  return te ? te->under_element(index) : err;
}

Error PreferSyntaxError(std::string_view text, Error err) {
  if (As<SyntaxError>(err)) return err;
  if (Error syntax = internal::Validate(text)) return syntax;
  return err;
}

Error ReadBool(Reader& r, bool& out) {
  switch (r.peek()) {
    case Reader::Kind::Null: return r.read_null();
    case Reader::Kind::Bool: return r.read_bool(out);
    default: return Mismatch(r, "bool");
  }
}

Error ReadString(Reader& r, std::string& out) {
  switch (r.peek()) {
    case Reader::Kind::Null: return r.read_null();
    case Reader::Kind::String: return r.read_string(out);
    default: return Mismatch(r, "string");
  }
}

namespace {
// The value kind a refused number is named by: its text, cut short, since a
// number's digits are not bounded.
std::string NumberKind(std::string_view text) { return "number " + base::Cut(text); }

bool IsIntegerText(std::string_view t) {
  for (char c : t)
    if (c == '.' || c == 'e' || c == 'E') return false;
  return true;
}
}  // namespace

Error ReadSigned(Reader& r, int64_t& out, bool& set, int64_t lo, int64_t hi, std::string_view type) {
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Null) return r.read_null();
  if (k != Reader::Kind::Number) return Mismatch(r, type);
  auto text = r.read_number_text();
  if (!text) return text.error();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (!IsIntegerText(*text) || ec != std::errc() || end != text->data() + text->size() || v < lo || v > hi) {
    return r.type_error(NumberKind(*text), type);
  }
  out = v;
  set = true;
  return {};
}

Error ReadUnsigned(Reader& r, uint64_t& out, bool& set, uint64_t hi, std::string_view type) {
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Null) return r.read_null();
  if (k != Reader::Kind::Number) return Mismatch(r, type);
  auto text = r.read_number_text();
  if (!text) return text.error();
  uint64_t v = 0;
  // A minus sign is refused, "-0" included: an unsigned number has none.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (text->front() == '-' || !IsIntegerText(*text) || ec != std::errc() || end != text->data() + text->size() ||
      v > hi) {
    return r.type_error(NumberKind(*text), type);
  }
  out = v;
  set = true;
  return {};
}

Error ReadFloat(Reader& r, double& out, bool& set, bool single, std::string_view type) {
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Null) return r.read_null();
  if (k != Reader::Kind::Number) return Mismatch(r, Reader::Kind::Number, type);
  auto text = r.read_number_text();
  if (!text) return text.error();
  double v = 0;
  if (!internal::ParseFloat(*text, single, v)) return r.type_error(NumberKind(*text), type);
  out = v;
  set = true;
  return {};
}

namespace {
// Map keys: decimal digits, with an optional sign for signed types only (an
// unsigned key is read like an unsigned number: no sign, "+" included).
template <class U>
bool ParseKeyDigits(std::string_view key, bool allow_sign, bool& negative, U& mag) {
  negative = false;
  if (allow_sign && !key.empty() && (key[0] == '+' || key[0] == '-')) {
    negative = key[0] == '-';
    key.remove_prefix(1);
  }
  if (key.empty()) return false;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), mag);
  return ec == std::errc() && end == key.data() + key.size();
}

// A member name that is not a key of the map's integer type: told as what
// the names must be, and the name that came.
Error KeyError(Reader& r, std::string_view key, std::string_view type) {
  const Error shape = r.type_error(NumberKind(key), type);
  const auto* te = As<TypeError>(shape);
  std::string_view range = te->want();
  range.remove_prefix(std::min(range.size(), std::string_view("an integer").size()));
  return MakeError<TypeError>(te->value_kind(), te->type(), std::string(), te->offset(),
                              "member names that are integers" + std::string(range), base::Quote(base::Cut(key)));
}
}  // namespace

Error ParseSignedKey(Reader& r, std::string_view key, int64_t& out, int64_t lo, int64_t hi, std::string_view type) {
  bool negative = false;
  uint64_t mag = 0;
  bool ok = ParseKeyDigits(key, true, negative, mag);
  if (ok) {
    if (negative) {
      ok = mag <= uint64_t(-(lo + 1)) + 1;
      out = ok ? int64_t(0 - mag) : 0;
    } else {
      ok = mag <= uint64_t(hi);
      out = int64_t(mag);
    }
  }
  if (!ok) return KeyError(r, key, type);
  return {};
}

Error ParseUnsignedKey(Reader& r, std::string_view key, uint64_t& out, uint64_t hi, std::string_view type) {
  bool negative = false;
  uint64_t mag = 0;
  if (!ParseKeyDigits(key, false, negative, mag) || mag > hi) return KeyError(r, key, type);
  out = mag;
  return {};
}

Error ReadBytes(Reader& r, Bytes& out) {
  switch (r.peek()) {
    case Reader::Kind::Null:
      out.data.clear();
      return r.read_null();
    case Reader::Kind::String: {
      std::string text;
      if (Error err = r.read_string(text)) return err;
      auto data = base::StdEncoding.Decode(text);
      if (!data) return data.error();
      out.data.assign(data->begin(), data->end());
      return {};
    }
    case Reader::Kind::Array: return r.read(out.data);  // a list of byte values
    default: return Mismatch(r, Reader::Kind::String, "[]uint8");
  }
}

Error ReadRaw(Reader& r, Raw& out) {
  auto text = r.read_raw();
  if (!text) return text.error();
  out.text.assign(text->data(), text->size());
  return {};
}

}  // namespace detail

Error ReadOpenEnum(Reader& r, std::string& out, std::span<const std::string_view> known, std::string_view fallback) {
  switch (r.peek()) {
    case Reader::Kind::Null:
      out.clear();
      return r.read_null();
    case Reader::Kind::String: {
      std::string s;
      if (Error err = r.read_string(s)) return err;
      if (s.empty() || std::find(known.begin(), known.end(), s) != known.end())
        out = std::move(s);
      else
        out = fallback;
      return {};
    }
    default:
      if (Error err = r.skip()) return err;
      out = fallback;
      return {};
  }
}

}  // namespace base::json
