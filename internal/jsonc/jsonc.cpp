/*
 * Reads JSON with comments and trailing commas into a tree, patches the tree and writes it back
 * with the untouched parts as they were. The parser keeps white space and comments in strings
 * beside the values, so Write() can join everything up again, while Standard() leaves them out.
 * Patch() changes a copy and marks what it puts in as fresh; Format() then lays out the marked
 * parts and clears the marks. Format() therefore belongs after Patch(), as new parts have no
 * layout of their own until then. Patch() and Find() share the same pointer code.
 */
#include "internal/jsonc/jsonc.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace internal::jsonc {

Value::Value(const Value& other) = default;
Value& Value::operator=(const Value& other) = default;
Value::~Value() = default;

namespace {

// ---------------------------------------------------------------- reading

class parser {
 public:
  // Only views the text, which must outlive the parser; the tree it builds holds copies.
  explicit parser(std::string_view t) : t_(t) {}

  base::Result<Value> document() {
    // A byte-order mark is valid UTF-8 and would pass the next check, so it gets a message of its
    // own here.
    if (t_.starts_with("\xEF\xBB\xBF")) return base::Unexpected(fail(0, "a byte-order mark is not allowed"));
    // Checked before any parsing, so the rest of the parser can go through the text byte by byte.
    if (!base::ValidString(t_)) return base::Unexpected(fail(firstInvalid(), "the text is not UTF-8"));
    Value v;
    JOV_CHECK_ERR(trivia(v.before));
    if (p_ >= t_.size()) return base::Unexpected(fail(p_, "no value"));
    JOV_CHECK_ERR(value(v, 0));
    JOV_CHECK_ERR(trivia(v.after));
    if (p_ < t_.size()) return base::Unexpected(fail(p_, fmt::format("unexpected {} after the value", show(p_))));
    return v;
  }

 private:
  // Turns a byte offset into a line and column, both counted from 1. Bytes of the form 10xxxxxx
  // continue a UTF-8 character and add no column, so in the text "é" x, quotes included, the x at
  // offset 5 is in column 5.
  base::Error fail(size_t at, std::string_view what) const {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < at && i < t_.size(); ++i) {
      if (t_[i] == '\n') {
        ++line;
        col = 1;
      } else if ((static_cast<unsigned char>(t_[i]) & 0xC0) != 0x80) {
        ++col;
      }
    }
    return base::Errorf("line {}, column {}: {}", line, col, what);
  }
  std::string show(size_t at) const {
    if (at >= t_.size()) return "end of text";
    return fmt::format("character {}", base::Quote(t_.substr(at, 1)));
  }
  size_t firstInvalid() const {
    for (size_t i = 0; i < t_.size();) {
      const auto [r, size] = base::DecodeRune(t_.substr(i));
      // Both conditions matter: a U+FFFD written out properly in the text takes three bytes and is
      // no fault.
      if (r == base::kRuneError && size == 1) return i;
      i += size_t(size);
    }
    return t_.size();
  }

  // White space and comments, appended to out.
  base::Error trivia(std::string& out) {
    // Afterwards p_ stands on the first byte that is neither white space nor part of a comment, or
    // at the end. A slash that starts no comment stops the loop and is left for the caller to
    // refuse.
    const size_t start = p_;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
      } else if (c == '/' && p_ + 1 < t_.size() && t_[p_ + 1] == '/') {
        const size_t nl = t_.find('\n', p_);
        // The line break is taken as part of the comment; a comment on the last line may end with
        // the text instead.
        p_ = nl == std::string_view::npos ? t_.size() : nl + 1;
      } else if (c == '/' && p_ + 1 < t_.size() && t_[p_ + 1] == '*') {
        const size_t end = t_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return fail(p_, "a comment is not closed");
        p_ = end + 2;
      } else {
        break;
      }
    }
    out.append(t_.substr(start, p_ - start));
    return {};
  }

  // depth: how many objects and arrays enclose the value.
  base::Error value(Value& v, int depth) {
    // The caller has already taken the trivia before the value and takes what follows it as well,
    // so only the value's own text is read here.
    if (p_ >= t_.size()) return fail(p_, "unexpected end of text");
    const char c = t_[p_];
    if (c == '{' || c == '[') return composite(v, depth);
    v.kind = Value::Kind::literal;
    const size_t start = p_;
    if (c == '"') {
      JOV_CHECK_ERR(string());
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      JOV_CHECK_ERR(number());
    } else if (t_.substr(p_).starts_with("true")) {
      p_ += 4;
    } else if (t_.substr(p_).starts_with("false")) {
      p_ += 5;
    } else if (t_.substr(p_).starts_with("null")) {
      p_ += 4;
    } else {
      return fail(p_, fmt::format("unexpected {}", show(p_)));
    }
    // A literal runs into the next token only through a separator.
    if (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_')) {
      // This refuses "truex" at the x, which the prefix test for true would let through.
      return fail(p_, fmt::format("unexpected {}", show(p_)));
    }
    // string() and number() only check and move on. Keeping the source text means that 1.50 or an
    // escaped letter is written back just as it was.
    v.literal = std::string(t_.substr(start, p_ - start));
    return {};
  }

  // Expects p_ on the opening quote and leaves it just past the closing one.
  base::Error string() {
    ++p_;  // the opening quote
    while (p_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      // Tabs and line breaks inside a string must be written as escapes, as in standard JSON.
      if (c < 0x20) return fail(p_, "a control character in a string");
      if (c == '\\') {
        // A backslash as the very last byte leaves the loop and is reported as a string that is
        // not closed.
        if (p_ + 1 >= t_.size()) break;
        const char e = t_[p_ + 1];
        if (e == 'u') {
          for (size_t i = 0; i < 4; ++i) {
            if (p_ + 2 + i >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[p_ + 2 + i]))) {
              return fail(p_, "an invalid \\u escape in a string");
            }
          }
          // Passes the backslash, the u and its four digits.
          p_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return fail(p_, "an invalid escape in a string");
        // Takes both bytes at once, so that an escaped quote does not end the string.
        p_ += 2;
        continue;
      }
      ++p_;
    }
    return fail(p_, "a string is not closed");
  }

  base::Error number() {
    const size_t start = p_;
    auto digits = [&] {
      const size_t s = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      return p_ - s;
    };
    if (t_[p_] == '-') ++p_;
    // A leading zero stands alone: of 012 only the 0 is taken here, and value() then refuses the
    // 1.
    if (p_ < t_.size() && t_[p_] == '0') {
      ++p_;
    } else if (digits() == 0) {
      return fail(p_, "a number needs digits");
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (digits() == 0) return fail(p_, "a number needs digits after its point");
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (digits() == 0) return fail(p_, "a number needs digits in its exponent");
    }
    // The standard view must read with base/json, which holds numbers as doubles.
    const std::string text(t_.substr(start, p_ - start));
    // 1e999 becomes infinity and is refused, with the error at its first character; a number too
    // close to zero, such as 1e-999, passes.
    if (std::isinf(std::strtod(text.c_str(), nullptr))) return fail(start, "a number beyond the range of a double");
    return {};
  }

  base::Error composite(Value& v, int depth) {
    // depth counts the enclosing composites, so exactly kMaxDepth levels are allowed. The limit
    // also bounds the recursion here and in the functions that later walk the tree.
    if (depth >= base::json::kMaxDepth) {
      return fail(p_, fmt::format("nested more than {} levels deep", base::json::kMaxDepth));
    }
    const bool object = t_[p_] == '{';
    const char close = object ? '}' : ']';
    v.kind = object ? Value::Kind::object : Value::Kind::array;
    ++p_;
    // Decoded names, to refuse repeats; a set, since settings files can hold
    // very many members.
    std::unordered_set<std::string> names;
    std::string pending;             // trivia after a comma or the opening bracket
    JOV_CHECK_ERR(trivia(pending));
    // Handles only the empty composite. A comma right after the bracket, as in [,], is refused
    // further down, because no value starts with one.
    if (p_ < t_.size() && t_[p_] == close) {
      v.tail = std::move(pending);
      ++p_;
      return {};
    }
    for (;;) {
      Member m;
      if (object) {
        m.name.before = std::move(pending);
        if (p_ >= t_.size() || t_[p_] != '"') return fail(p_, fmt::format("expected a member name, got {}", show(p_)));
        const size_t start = p_;
        JOV_CHECK_ERR(string());
        m.name.literal = std::string(t_.substr(start, p_ - start));
        // Most names have no escapes: their text between the quotes is the
        // name, without a trip through the JSON reader.
        std::string name;
        if (m.name.literal.find('\\') == std::string::npos) {
          // Takes off the two quotes: a literal of four bytes leaves a name of two.
          name = m.name.literal.substr(1, m.name.literal.size() - 2);
        } else {
          auto decoded = base::json::Parse(m.name.literal);
          if (!decoded || !decoded->is_string()) return fail(start, "an invalid member name");
          name = decoded->as_string();
        }
        if (!names.insert(name).second) {
          return fail(start, fmt::format("member {} appears twice in one object", base::Quote(name)));
        }
        JOV_CHECK_ERR(trivia(m.name.after));
        if (p_ >= t_.size() || t_[p_] != ':') return fail(p_, fmt::format("expected a colon, got {}", show(p_)));
        ++p_;
        JOV_CHECK_ERR(trivia(m.value.before));
      } else {
        m.value.before = std::move(pending);
      }
      JOV_CHECK_ERR(value(m.value, depth + 1));
      std::string after;
      JOV_CHECK_ERR(trivia(after));
      if (p_ >= t_.size()) return fail(p_, "unexpected end of text");
      if (t_[p_] == ',') {
        m.value.after = std::move(after);
        ++p_;
        v.members.push_back(std::move(m));
        pending.clear();
        JOV_CHECK_ERR(trivia(pending));
        if (p_ < t_.size() && t_[p_] == close) {
          v.trailing_comma = true;
          v.tail = std::move(pending);
          ++p_;
          return {};
        }
        continue;
      }
      if (t_[p_] == close) {
        // Trivia before the bracket belongs to the bracket, so that a member
        // added after this one goes before it.
        v.tail = std::move(after);
        v.members.push_back(std::move(m));
        ++p_;
        return {};
      }
      return fail(p_, fmt::format("expected a comma or {}, got {}", base::Quote(std::string(1, close)), show(p_)));
    }
  }

  std::string_view t_;
  // Offset of the next unread byte; it only ever moves forward.
  size_t p_ = 0;
};

// ---------------------------------------------------------------- writing

void write(const Value& v, std::string& out, bool standard) {
  if (!standard) out += v.before;
  switch (v.kind) {
    case Value::Kind::literal: out += v.literal; break;
    case Value::Kind::object:
    case Value::Kind::array: {
      const bool object = v.kind == Value::Kind::object;
      out += object ? '{' : '[';
      for (size_t i = 0; i < v.members.size(); ++i) {
        const Member& m = v.members[i];
        if (object) {
          if (!standard) out += m.name.before;
          out += m.name.literal;
          if (!standard) out += m.name.after;
          out += ':';
        }
        write(m.value, out, standard);
        // The last member gets a comma only if the source had one there.
        if (i + 1 < v.members.size() || (!standard && v.trailing_comma)) out += ',';
      }
      if (!standard) out += v.tail;
      out += object ? '}' : ']';
      break;
    }
  }
  if (!standard) out += v.after;
}

// The empty string counts as space too.
bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// True when no level holds a comment or a trailing comma. Literals need no look, because the
// parser takes only standard ones.
bool standardTree(const Value& v) {
  if (!onlySpace(v.before) || !onlySpace(v.after)) return false;
  if (v.kind == Value::Kind::literal) return true;
  if (v.trailing_comma || !onlySpace(v.tail)) return false;
  for (const auto& m : v.members) {
    if (!onlySpace(m.name.before) || !onlySpace(m.name.after) || !standardTree(m.value)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- pointers

// The tokens of a pointer with "~1" and "~0" undone; false for a pointer
// that is not one ("~" before anything else, no leading "/").
bool tokens(std::string_view pointer, std::vector<std::string>& out) {
  // The empty pointer has no tokens and means the whole document, while "/" has one empty token, a
  // member with an empty name. "/a~1b/c" gives a/b and c.
  out.clear();
  if (pointer.empty()) return true;
  if (pointer[0] != '/') return false;
  size_t i = 1;
  out.emplace_back();
  for (; i < pointer.size(); ++i) {
    const char c = pointer[i];
    if (c == '/') {
      out.emplace_back();
    } else if (c == '~') {
      if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
      // Both escapes are undone in a single pass, so "~01" becomes ~1; undoing first one and then
      // the other could make a slash of it.
      out.back() += pointer[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out.back() += c;
    }
  }
  return true;
}

// A literal that is not a string also gives the empty string, so a caller that must tell the two
// apart checks the kind first, as Patch() does.
std::string decodedName(const Value& name) {
  auto v = base::json::Parse(name.literal);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Compares decoded names, so a member written with escapes is found by its plain name. Each call
// decodes names from the start until one matches; -1 means none did.
int memberIndex(const Value& obj, std::string_view name) {
  for (size_t i = 0; i < obj.members.size(); ++i) {
    if (decodedName(obj.members[i].name) == name) return int(i);
  }
  return -1;
}

// An array index token: "0" or digits without a leading zero, below limit.
bool arrayIndex(const std::string& tok, size_t limit, size_t& out) {
  // At most nine digits keep the number below 1,000,000,000, so the sum cannot overflow. out is
  // set only on success.
  if (tok.empty() || tok.size() > 9 || (tok.size() > 1 && tok[0] == '0')) return false;
  size_t v = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + size_t(c - '0');
  }
  if (v >= limit) return false;
  out = v;
  return true;
}

// Follows the first count tokens, so one less than all of them leads to the parent of the target.
// Objects take a token as a name even if it is all digits, and arrays only as an index. A step
// that finds nothing, or that goes into a literal, gives nullptr.
Value* find(Value& root, const std::vector<std::string>& toks, size_t count) {
  Value* cur = &root;
  for (size_t k = 0; k < count; ++k) {
    if (cur->is_object()) {
      const int i = memberIndex(*cur, toks[k]);
      if (i < 0) return nullptr;
      cur = &cur->members[size_t(i)].value;
    } else if (cur->is_array()) {
      size_t i = 0;
      if (!arrayIndex(toks[k], cur->members.size(), i)) return nullptr;
      cur = &cur->members[i].value;
    } else {
      return nullptr;
    }
  }
  return cur;
}

// ---------------------------------------------------------------- patches

void markFresh(Value& v) {
  // Marks the value and all values below it, but no names. apply() marks the name of a new member
  // itself, which is how layout() tells a new member from a new value in an old place.
  v.fresh = true;
  for (auto& m : v.members) markFresh(m.value);
}

// A new value in an old place: the place keeps its trivia, what it holds
// is laid out anew.
void replaceIn(Value& slot, const Value& arg) {
  // Both strings are saved first, because the assignment overwrites them with those of arg.
  std::string before = std::move(slot.before), after = std::move(slot.after);
  slot = arg;
  slot.before = std::move(before);
  slot.after = std::move(after);
  markFresh(slot);
}

// The comments of a member that goes are kept: they may be the person's
// notes on what follows. A line comment keeps the line break it needs.
void keepComments(Value& parent, size_t removed) {
  // Has to run before the member is erased, as it finds the member and the one after it by index.
  // The trivia kept is what stands in front of the member; it moves in front of the next one, or
  // before the closing bracket if there is none.
  const std::string& lead = parent.is_object() ? parent.members[removed].name.before : parent.members[removed].value.before;
  if (onlySpace(lead)) return;
  std::string comments = lead.substr(0, lead.find_last_not_of(" \t\r\n") + 1);
  // Only the last line matters: a // there would swallow whatever is joined on behind it. A //
  // inside a block comment is taken for one as well, which merely adds a line break.
  const size_t lastLine = comments.rfind('\n');
  const bool lineComment = comments.find("//", lastLine == std::string::npos ? 0 : lastLine) != std::string::npos;
  std::string& next = removed + 1 < parent.members.size()
                          ? (parent.is_object() ? parent.members[removed + 1].name.before
                                                : parent.members[removed + 1].value.before)
                          : parent.tail;
  const size_t firstText = next.find_first_not_of(" \t\r");
  const bool breaks = firstText != std::string::npos && next[firstText] == '\n';
  // Take an object with "// a", a line break, "x":1 and then "y":2 right after the comma. Removing
  // x leaves "// a" in front of y, and without this break y would become part of the comment.
  if (lineComment && !breaks) comments += '\n';
  next = comments + next;
}

// The reverse of tokens() for the first count tokens, used in error messages: the name a/b is
// written as /a~1b.
std::string pointerText(const std::vector<std::string>& toks, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += '/';
    for (char c : toks[i]) {
      if (c == '~') {
        out += "~0";
      } else if (c == '/') {
        out += "~1";
      } else {
        out += c;
      }
    }
  }
  return out;
}

// How many objects and arrays nest in v, itself included; arguments come
// from a parsed patch, so the recursion is bounded.
int nesting(const Value& v) {
  // A literal counts 0, an empty array 1 and [[1]] 2.
  int deepest = 0;
  for (const auto& m : v.members) deepest = std::max(deepest, nesting(m.value));
  return v.kind == Value::Kind::literal ? 0 : deepest + 1;
}

// Carries out one operation on root or says why it cannot. op must be one of the four names that
// Patch() lets through, and arg may be null only for remove.
base::Error apply(Value& root, const std::string& op, const std::string& path, const Value* arg) {
  std::vector<std::string> toks;
  if (!tokens(path, toks)) return base::Errorf("{}: invalid pointer {}", op, base::Quote(path));
  // A value placed under as many composites as the path has tokens must
  // still read back.
  if (arg != nullptr && op != "test" && toks.size() + size_t(nesting(*arg)) > size_t(base::json::kMaxDepth)) {
    // For the value [[1]] at /a/b the sum is 2 tokens plus 2 levels, so 4.
    return base::Errorf("{}: the value at {} would be nested more than {} levels deep", op, base::Quote(path),
                        base::json::kMaxDepth);
  }
  if (op == "test") {
    const Value* at = find(root, toks, toks.size());
    if (at == nullptr) return base::Errorf("test: nothing at {}", base::Quote(path));
    // Both sides are reduced to standard form and compared as parsed data, so comments, spacing
    // and the way a string is escaped make no difference.
    auto a = base::json::Parse(at->Standard());
    auto b = base::json::Parse(arg->Standard());
    if (!a || !b || !(*a == *b)) return base::Errorf("test: the value at {} differs", base::Quote(path));
    return {};
  }
  // An empty path means the document itself: add and replace both put the value in its place, and
  // the trivia around it stays.
  if (toks.empty()) {
    if (op == "remove") return base::Errorf("remove: the whole document cannot be removed");
    replaceIn(root, *arg);
    return {};
  }
  // All tokens but the last must lead to something that is there; add creates no missing levels on
  // the way.
  Value* parent = find(root, toks, toks.size() - 1);
  if (parent == nullptr) return base::Errorf("{}: nothing at {}", op, base::Quote(pointerText(toks, toks.size() - 1)));
  const std::string& last = toks.back();
  if (parent->is_object()) {
    const int i = memberIndex(*parent, last);
    if (op == "remove") {
      if (i < 0) return base::Errorf("remove: nothing at {}", base::Quote(path));
      keepComments(*parent, size_t(i));
      parent->members.erase(parent->members.begin() + i);
      // A flag left set on an empty object would make IsStandard() false and bring a trailing
      // comma back with the next member added.
      if (parent->members.empty()) parent->trailing_comma = false;
      return {};
    }
    if (op == "replace" && i < 0) return base::Errorf("replace: nothing at {}", base::Quote(path));
    if (i >= 0) {  // add replaces a member that is there, in its place
      replaceIn(parent->members[size_t(i)].value, *arg);
      return {};
    }
    Member m;
    // The name comes decoded from the pointer and needs its quotes and escapes again.
    m.name.literal = base::json::Write(base::json::Value(last)).value_or("\"\"");
    m.value = *arg;
    markFresh(m.value);
    m.name.fresh = true;
    // A new member goes last; if the object had a trailing comma, it now follows this member.
    parent->members.push_back(std::move(m));
    return {};
  }
  if (parent->is_array()) {
    size_t i = 0;
    const size_t n = parent->members.size();
    if (op == "add") {
      // "-" and the index n both mean the place after the last element, so an array of 3 takes the
      // indexes 0 to 3 here.
      if (last == "-") {
        i = n;
      } else if (!arrayIndex(last, n + 1, i)) {
        return base::Errorf("add: no index {} in an array of {}", base::Quote(last), n);
      }
      Member m;
      m.value = *arg;
      markFresh(m.value);
      m.name.fresh = true;  // a new element, where arrays keep no names
      parent->members.insert(parent->members.begin() + long(i), std::move(m));
      return {};
    }
    // remove and replace need an element that is there, so the limit is n and not n + 1, and "-"
    // is refused.
    if (!arrayIndex(last, n, i)) return base::Errorf("{}: nothing at {}", op, base::Quote(path));
    if (op == "remove") {
      keepComments(*parent, i);
      parent->members.erase(parent->members.begin() + long(i));
      if (parent->members.empty()) parent->trailing_comma = false;
      return {};
    }
    replaceIn(parent->members[i].value, *arg);
    return {};
  }
  return base::Errorf("{}: {} is not an object or an array", op, base::Quote(pointerText(toks, toks.size() - 1)));
}

// ---------------------------------------------------------------- layout

std::string lineIndent(std::string_view trivia) {
  // Gives the blanks that follow the last line break: a break and four spaces give four spaces,
  // and a comment after them is not counted. Trivia without a line break gives an empty indent.
  const size_t nl = trivia.rfind('\n');
  if (nl == std::string_view::npos) return std::string();
  std::string_view rest = trivia.substr(nl + 1);
  return std::string(rest.substr(0, rest.find_first_not_of(" \t")));
}

// Declared ahead because layoutNew() and layoutFresh() call each other.
void layoutFresh(Value& v, const std::string& own, std::string_view unit);

// Lays out a member that a patch added: its own line, one unit deeper
// than its parent's line, and its value anew.
void layoutNew(Value& parent, Member& m, const std::string& inner, std::string_view unit) {
  // Clearing the mark keeps a later Format() from laying the member out again. Trivia that came
  // with the patch text is overwritten below.
  m.name.fresh = false;
  if (parent.is_object()) {
    m.name.before = "\n" + inner;
    m.name.after.clear();
    m.value.before = " ";
  } else {
    m.value.before = "\n" + inner;
  }
  m.value.after.clear();
  layoutFresh(m.value, inner, unit);
}

// A fresh value's whole layout: a member or element per line, each level
// one unit deeper than its parent's line.
void layoutFresh(Value& v, const std::string& own, std::string_view unit) {
  // own is the indent of the line the value starts on, which the closing bracket takes up again.
  // The trivia around the value itself is left to the caller.
  v.fresh = false;
  if (v.kind == Value::Kind::literal) return;
  const std::string inner = own + std::string(unit);
  for (auto& m : v.members) layoutNew(v, m, inner, unit);
  v.trailing_comma = false;
  // An empty composite stays closed up as {} or [].
  v.tail = v.members.empty() ? std::string() : "\n" + own;
}

// Goes through parts that were there before and changes only what is marked fresh, so a tree
// without marks comes out as it went in.
void layout(Value& v, const std::string& own, std::string_view unit) {
  if (v.kind == Value::Kind::literal) return;
  // The old members' lines say how deep they are; an empty or one-line
  // composite is one unit deeper than its own line.
  std::string inner = own + std::string(unit);
  for (const auto& m : v.members) {
    if (m.name.fresh) continue;
    const std::string& lead = v.is_object() ? m.name.before : m.value.before;
    if (lead.find('\n') != std::string::npos) {
      // The first old member on a line of its own decides: if it is indented by four spaces, new
      // members get four, whatever unit says.
      inner = lineIndent(lead);
      break;
    }
  }
  bool added = false;
  for (auto& m : v.members) {
    // The name has to be tested first, since a new member has both marks. In an array, where names
    // are not written, the mark on the name still serves to show a new element.
    if (m.name.fresh) {
      added = true;
      layoutNew(v, m, inner, unit);
    } else if (m.value.fresh) {
      layoutFresh(m.value, inner, unit);  // a new value in an old place
    } else {
      layout(m.value, inner, unit);
    }
  }
  // The closing bracket goes on a line of its own after added members; a
  // comment before it stays, after the last member.
  if (added && v.tail.find('\n') == std::string::npos) {
    // Blanks at the end of the tail are dropped before the line break goes on. For a tail of
    // blanks alone, find_last_not_of gives npos, and npos + 1 wraps to 0, so nothing of it is
    // kept.
    v.tail = v.tail.substr(0, v.tail.find_last_not_of(" \t\r") + 1) + "\n" + own;
  }
}

}  // namespace

// For a tree straight from Parse() this is the parsed text, byte for byte.
std::string Value::Write() const {
  std::string out;
  write(*this, out, false);
  return out;
}

std::string Value::Standard() const {
  std::string out;
  write(*this, out, true);
  return out;
}

bool Value::IsStandard() const { return standardTree(*this); }

const Value* Value::Find(std::string_view pointer) const {
  std::vector<std::string> toks;
  if (!tokens(pointer, toks)) return nullptr;
  // find() takes a changeable root for the sake of apply(); nothing is changed here, and the
  // result goes out as const. It points into this tree, so it holds only while the tree is not
  // altered.
  return find(const_cast<Value&>(*this), toks, toks.size());
}

// All or nothing: the operations run in order on a copy, each seeing what the earlier ones did,
// and the first failure returns with this value unchanged. Errors count operations from 0. The
// patch goes through Parse(), so it may hold comments itself.
base::Error Value::Patch(std::string_view patch) {
  JOV_ASSIGN_OR_RETURN(Value ops, Parse(patch));
  if (!ops.is_array()) return base::New("a patch must be a JSON array of operations");
  Value copy = *this;
  for (size_t k = 0; k < ops.members.size(); ++k) {
    const Value& op = ops.members[k].value;
    if (!op.is_object()) return base::Errorf("patch operation {}: not an object", k);
    const Value* name = op.Find("/op");
    const Value* path = op.Find("/path");
    if (name == nullptr || !name->is_string() || path == nullptr || !path->is_string()) {
      return base::Errorf("patch operation {}: \"op\" and \"path\" must be strings", k);
    }
    const std::string opName = decodedName(*name), pathText = decodedName(*path);
    const Value* arg = op.Find("/value");
    if (opName == "add" || opName == "replace" || opName == "test") {
      if (arg == nullptr) return base::Errorf("patch operation {} ({}): no \"value\"", k, opName);
    } else if (opName != "remove") {
      // The move and copy operations that JSON Patch also defines end here.
      return base::Errorf("patch operation {}: unsupported operation {}", k, base::Quote(opName));
    }
    // Comments and spaces around the value in the patch text must not get into the document, so
    // the value is passed on without them.
    Value clean;
    if (arg != nullptr) {
      clean = *arg;
      clean.before.clear();
      clean.after.clear();
    }
    if (base::Error err = apply(copy, opName, pathText, arg ? &clean : nullptr)) {
      return base::Errorf("patch operation {}: {}", k, err);
    }
  }
  *this = std::move(copy);
  return {};
}

base::Result<Value> Parse(std::string_view text) { return parser(text).document(); }

void Format(Value& root, std::string_view indent) {
  // The root is marked only after an operation with an empty path replaced the whole document;
  // then everything inside it is laid out anew. In other cases just the marked parts below it are.
  if (root.fresh) {
    layoutFresh(root, lineIndent(root.before), indent);
  } else {
    layout(root, lineIndent(root.before), indent);
  }
}

}  // namespace internal::jsonc
