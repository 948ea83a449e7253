// The value of a setting: the decoded form of one JSON text. A number keeps
// the text it was written with (1.50 stays 1.50), so a value goes back out
// exactly as it came in.
//
//   auto v = settings::decode(R"({"port": 8080, "hosts": ["a"]})");
//   settings::encode(*v);  // {"hosts":["a"],"port":8080}
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace internal::settings {

class Value;

struct Number {
  std::string text;  // as written, valid JSON number syntax
  bool operator==(const Number&) const = default;
};

using List = std::vector<Value>;
using Table = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  Value() = default;  // null
  Value(bool b) : v_(b) {}  // NOLINT
  Value(Number n) : v_(std::move(n)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(List l) : v_(std::move(l)) {}  // NOLINT
  Value(Table t) : v_(std::move(t)) {}  // NOLINT

  bool isNull() const { return v_.index() == 0; }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const Number* number() const { return std::get_if<Number>(&v_); }
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const List* list() const { return std::get_if<List>(&v_); }
  const Table* table() const { return std::get_if<Table>(&v_); }
  Table* table() { return std::get_if<Table>(&v_); }

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, List, Table> v_;
};

// One JSON value; "no value" for an empty text, "more than one JSON value"
// when another follows, else the reader's own syntax error. A member name
// given twice takes its last value.
base::Result<Value> decode(std::string_view text);
// Compact, table members in ascending byte order, "<", ">" and "&" as they
// are, no trailing newline.
std::string encode(const Value& v);
// "nil", "boolean", "number", "string", "list" or "table".
std::string_view typeName(const Value& v);

}  // namespace internal::settings
