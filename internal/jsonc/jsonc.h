// JSON with comments and trailing commas, read into a tree that keeps every
// byte: white space, "//" and "/* */" comments, commas and the exact text of
// every string and number. An unchanged tree writes back its input exactly,
// so a person's settings file can be edited with RFC 6902 patches and keep
// its layout and comments everywhere the patch did not touch.
//
//   JOV_ASSIGN_OR_RETURN(jsonc::Value doc, jsonc::Parse(text));
//   JOV_CHECK_ERR(doc.Patch(R"([{"op":"add","path":"/hooks","value":{}}])"));
//   jsonc::Format(doc, "  ");        // lays out what the patch added
//   std::string out = doc.Write();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::jsonc {

struct Member;

// One value of the tree with the trivia around it. A literal (string,
// number, true, false, null) keeps its token's text; an object keeps its
// members in order, an array its elements (as members without names).
class Value {
 public:
  enum class Kind { literal, object, array };

  Value() = default;
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  ~Value();

  Kind kind = Kind::literal;
  std::string before;   // white space and comments before the value
  std::string literal;  // a literal's token, as written
  std::string after;    // white space and comments after the value, before a comma
  // Objects and arrays.
  std::vector<Member> members;
  bool trailing_comma = false;  // a comma after the last member or element
  std::string tail;             // trivia before the closing bracket, after the last member's comma or value
  // Made by a patch: the formatter lays it out.
  bool fresh = false;

  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::literal && !literal.empty() && literal[0] == '"'; }

  // The text of the tree, byte for byte as read where nothing changed.
  std::string Write() const;
  // The same value as standard JSON: no comments, no trailing commas and no
  // white space outside strings; strings and numbers as written.
  std::string Standard() const;
  // Whether the tree as written is standard JSON (white space is allowed).
  bool IsStandard() const;

  // The value a JSON Pointer (RFC 6901) names, or null.
  const Value* Find(std::string_view pointer) const;

  // Applies an RFC 6902 patch (a JSON array of "add", "remove", "replace"
  // and "test" operations) to a copy of this tree and takes the copy only
  // when every operation succeeded; on failure the tree is as it was.
  base::Error Patch(std::string_view patch);
};

struct Member {
  Value name;  // objects: the name's string token, its trivia around it (before the colon)
  Value value;
};

// Parse reads one value of JSON with comments. It refuses a byte-order mark,
// text that is not UTF-8, nesting deeper than base::json::kMaxDepth, and a
// member name repeated within one object (the standard view and a pointer
// could otherwise name different members).
base::Result<Value> Parse(std::string_view text);

// Format lays out what patches added (values marked fresh), one member or
// element per line, each level one `indent` deeper than its parent's line,
// and leaves the trivia of everything else alone.
void Format(Value& root, std::string_view indent);

}  // namespace internal::jsonc
