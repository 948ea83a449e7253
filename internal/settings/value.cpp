/*
 * Turns one JSON text into a tree of Value and writes such a tree back as compact JSON. decode
 * checks for a blank text, lets readValue recurse through the reader, then makes sure nothing
 * follows; encode appends the pieces to a single string. Numbers stay text in both directions, so
 * none is rounded or reformatted.
 */
#include "internal/settings/value.h"

#include "base/json/json.h"

namespace internal::settings {

namespace {

using Reader = base::json::Reader;

// Nesting is bounded by the reader, which refuses values deeper than its
// limit, so this recursion is too.
base::Error readValue(Reader& r, Value& out) {
  // The kind of the next value picks the branch. Several branches fill out even when reading
  // fails, so callers must look at the error before using it.
  switch (r.peek()) {
    case Reader::Kind::Null:
      out = Value();
      return r.read_null();
    case Reader::Kind::Bool: {
      bool b = false;
      base::Error err = r.read_bool(b);
      out = Value(b);
      return err;
    }
    case Reader::Kind::Number: {
      auto text = r.read_number_text();
      if (!text) return text.error();
      // Copies the digits into a string of its own, so the Value does not depend on the reader's
      // text.
      out = Value(Number{std::string(*text)});
      return {};
    }
    case Reader::Kind::String: {
      std::string s;
      base::Error err = r.read_string(s);
      out = Value(std::move(s));
      return err;
    }
    case Reader::Kind::Array: {
      List list;
      base::Error err = r.read_array([&](Reader& el) {
        // The slot is added first and filled in place. The recursion grows only lists further
        // down, so the reference to back() holds until it returns.
        list.emplace_back();
        return readValue(el, list.back());
      });
      out = Value(std::move(list));
      return err;
    }
    case Reader::Kind::Object: {
      Table table;
      base::Error err = r.read_object([&](std::string_view name, Reader& el) {
        Value v;
        base::Error e = readValue(el, v);
        // A repeated name overwrites, so {"a":1,"a":2} ends with a = 2. The lookup takes the
        // string_view as it is, and a string is built only for a new name.
        auto it = table.find(name);
        if (it == table.end()) {
          table.emplace(std::string(name), std::move(v));
        } else {
          it->second = std::move(v);
        }
        return e;
      });
      out = Value(std::move(table));
      return err;
    }
    default: return r.skip();  // the reader's own syntax error
  }
}

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and pass
    // for control characters below.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 end lines in JavaScript.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          // Skips the two remaining bytes of the three-byte sequence; the loop's own step passes
          // the first.
          i += 2;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

void encodeInto(std::string& out, const Value& v) {
  if (v.isNull()) {
    // The accessors return pointers, so this tests for the type and a stored false still lands
    // here.
    out += "null";
  } else if (const bool* b = v.boolean()) {
    out += *b ? "true" : "false";
  } else if (const Number* n = v.number()) {
    out += n->text;
  } else if (const std::string* s = v.string()) {
    writeString(out, *s);
  } else if (const List* l = v.list()) {
    out.push_back('[');
    for (size_t i = 0; i < l->size(); ++i) {
      if (i) out.push_back(',');
      encodeInto(out, (*l)[i]);
    }
    out.push_back(']');
  } else if (const Table* t = v.table()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, member] : *t) {
      if (!first) out.push_back(',');
      first = false;
      writeString(out, name);
      out.push_back(':');
      encodeInto(out, member);
    }
    out.push_back('}');
  }
}

}  // namespace

base::Result<Value> decode(std::string_view text) {
  // Tested before reading, so that blank text gets its own message and not a syntax error.
  if (base::json::TrimJSONSpace(text).empty()) return base::Unexpected(base::New("no value"));
  Reader r(text);
  Value v;
  if (base::Error err = readValue(r, v)) return base::Unexpected(err);
  // For "1 2" the reader stops after 1 and this finds the 2.
  if (r.peek() != Reader::Kind::End) return base::Unexpected(base::New("more than one JSON value"));
  return v;
}

std::string encode(const Value& v) {
  std::string out;
  encodeInto(out, v);
  return out;
}

std::string_view typeName(const Value& v) {
  if (v.isNull()) return "nil";
  if (v.boolean()) return "boolean";
  if (v.number()) return "number";
  if (v.string()) return "string";
  if (v.list()) return "list";
  return "table";
}

}  // namespace internal::settings
