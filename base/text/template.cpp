/*
 * Parses template text into a tree of nodes and renders that tree with a map of values.
 * Template::Parse runs a Parser once over the text, which alternates between a chunk of plain text
 * and a tag, with lexTag moving the read position past the tag. Template::Execute walks the
 * finished tree with an Executor that appends to a string. Syntax errors surface in the first step
 * and missing keys in the second, both with the line and column of the tag. The tree is const once
 * parsed, so copies of a Template share it.
 */
#include "base/text/template.h"

#include <fmt/format.h>

#include "base/text/format.h"

#include <vector>

namespace base {

struct Template::Node {
  enum class Kind { list, text, field, cond };
  Kind kind = Kind::list;
  std::string text;   // text: the bytes; field and cond: the field's name
  int line = 0;       // field and cond: where the tag starts
  int col = 0;
  std::vector<Node> children;  // list: the items; cond: the branch taken when true
  std::vector<Node> otherwise;  // cond: the {{else}} branch, maybe one nested cond
};

namespace {

using Node = Template::Node;

// Serves both for trim markers and for splitting a tag into words. It is narrower than IsSpace:
// vertical tab, form feed and non-ASCII spaces stay in the text.
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdent(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// One tag as the lexer cut it out of the text.
struct Tag {
  std::string_view body;  // between the delimiters and any trim markers
  int line = 0;
  int col = 0;
  // When true, body stays empty and the parser adds no node.
  bool comment = false;
};

// Good for one Run: the read position and the line count only move forward.
class Parser {
 public:
  Parser(const std::string& name, std::string_view text) : name_(name), text_(text) {}

  Result<Node> Run() {
    Node root;
    std::vector<Node*> stack{&root};
    // For each open {{if}}: whether its {{else}} has been seen, and how many
    // nested conds an {{else if}} chain opened that one {{end}} closes.
    struct Open {
      // Points into the tree under construction. It stays valid because, while this cond is open,
      // new nodes go inside it and not into the vector that holds it, so that vector cannot
      // reallocate.
      Node* cond;
      bool in_else = false;
    };
    std::vector<std::vector<Open>> opens;  // one chain per {{if}}
    // The list that new nodes go into: the root when no {{if}} is open, otherwise the active
    // branch of the last cond in the innermost chain. It must be asked again after each tag, since
    // tags change the answer.
    auto current = [&]() -> std::vector<Node>& {
      if (opens.empty()) return root.children;
      Open& o = opens.back().back();
      return o.in_else ? o.cond->otherwise : o.cond->children;
    };

    // Carries a " -}}" from one tag to the chunk after it. lexTag sets it anew for each tag.
    bool trim_next = false;
    while (pos_ < text_.size()) {
      const size_t open = text_.find("{{", pos_);
      std::string_view chunk = text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      pos_ = open == std::string_view::npos ? text_.size() : open;
      bool trim_left = false;
      // The dash counts only with white space after it, so "{{-3}}" is no trim marker. The bound
      // also ensures that the four bytes lexTag skips for a marker exist.
      if (open != std::string_view::npos && open + 3 < text_.size() && text_[open + 2] == '-' &&
          IsTrimSpace(text_[open + 3])) {
        trim_left = true;
      }
      if (trim_next) {
        size_t n = 0;
        while (n < chunk.size() && IsTrimSpace(chunk[n])) ++n;
        chunk.remove_prefix(n);
      }
      if (trim_left) {
        while (!chunk.empty() && IsTrimSpace(chunk.back())) chunk.remove_suffix(1);
      }
      if (!chunk.empty()) {
        std::vector<Node>& into = current();
        if (!into.empty() && into.back().kind == Node::Kind::text) {
          into.back().text.append(chunk);
        } else {
          Node t;
          t.kind = Node::Kind::text;
          t.text = std::string(chunk);
          into.push_back(std::move(t));
        }
      }
      if (open == std::string_view::npos) break;

      auto tag = lexTag(open, trim_left, &trim_next);
      if (!tag) return Unexpected(tag.error());
      if (tag->comment) continue;

      std::vector<std::string_view> words = split(tag->body);
      if (words.empty()) return Unexpected(failAt(*tag, "missing value for command"));
      const std::string_view head = words[0];
      if (head == "if") {
        auto field = conditionField(*tag, words, 1, "if");
        if (!field) return Unexpected(field.error());
        Node c;
        c.kind = Node::Kind::cond;
        c.text = *field;
        c.line = tag->line;
        c.col = tag->col;
        std::vector<Node>& into = current();
        into.push_back(std::move(c));
        // Starts a new chain. The address is taken after the push, when the node has its final
        // place.
        opens.push_back({Open{&into.back()}});
      } else if (head == "else") {
        if (opens.empty()) return Unexpected(failAt(*tag, "unexpected {{else}}"));
        Open& o = opens.back().back();
        if (o.in_else) return Unexpected(failAt(*tag, "expected end; found {{else}}"));
        // Set before the {{else if}} check, so the nested cond belongs to the else branch and a
        // second {{else}} for this cond is refused.
        o.in_else = true;
        if (words.size() > 1) {
          if (words[1] != "if") return Unexpected(failAt(*tag, fmt::format("unexpected {} in else", Quote(words[1]))));
          auto field = conditionField(*tag, words, 2, "if");
          if (!field) return Unexpected(field.error());
          Node c;
          c.kind = Node::Kind::cond;
          c.text = *field;
          c.line = tag->line;
          c.col = tag->col;
          o.cond->otherwise.push_back(std::move(c));
          // The nested cond joins the same chain with in_else false, so it can take an {{else}} of
          // its own. In "{{if .A}}a{{else if .B}}b{{else}}c{{end}}" the c lands in the otherwise
          // list of the cond for B.
          opens.back().push_back(Open{&o.cond->otherwise.back()});
        }
      } else if (head == "end") {
        if (opens.empty()) return Unexpected(failAt(*tag, "unexpected {{end}}"));
        if (words.size() > 1) return Unexpected(failAt(*tag, fmt::format("unexpected {} in end", Quote(words[1]))));
        // Drops the whole chain, because an {{else if}} has no {{end}} of its own.
        opens.pop_back();
      } else if (head.starts_with(".")) {
        auto field = fieldName(*tag, head);
        if (!field) return Unexpected(field.error());
        if (words.size() > 1) {
          return Unexpected(failAt(*tag, fmt::format("unexpected {} after {}", Quote(words[1]), head)));
        }
        Node f;
        f.kind = Node::Kind::field;
        f.text = *field;
        f.line = tag->line;
        f.col = tag->col;
        current().push_back(std::move(f));
      } else {
        return Unexpected(failAt(*tag, fmt::format("function {} not defined", Quote(head))));
      }
    }
    if (!opens.empty()) {
      // Of several open blocks the innermost is reported, at its {{if}} and not at a later {{else
      // if}}. The doubled braces in the format string are fmt's escape for single ones.
      const Node& c = *opens.back().front().cond;
      return Unexpected(Errorf("template: {}:{}:{}: unexpected EOF: {{{{if}}}} without {{{{end}}}}", name_, c.line,
                               c.col));
    }
    return root;
  }

 private:
  Error failAt(const Tag& tag, std::string_view message) const {
    return New(fmt::format("template: {}:{}:{}: {}", name_, tag.line, tag.col, message));
  }

  // The 1-based line and column of a byte of the text.
  std::pair<int, int> where(size_t at) {
    // Counts on from the last call instead of from the start, so the whole parse scans the text
    // once. Calls must therefore come with rising offsets. Columns count bytes, not characters.
    for (; counted_ < at; ++counted_) {
      if (text_[counted_] == '\n') {
        ++line_;
        col_ = 1;
      } else {
        ++col_;
      }
    }
    return {line_, col_};
  }

  // The tag that starts at open ("{{"); leaves pos_ after its "}}".
  Result<Tag> lexTag(size_t open, bool trim_left, bool* trim_right) {
    Tag tag;
    std::tie(tag.line, tag.col) = where(open);
    // Skips "{{", and with a trim marker also the dash and the one white space byte after it.
    size_t inner = open + 2 + (trim_left ? 2 : 0);
    *trim_right = false;
    if (text_.compare(inner, 2, "/*") == 0) {
      const size_t end = text_.find("*/", inner + 2);
      if (end == std::string_view::npos) return Unexpected(failAt(tag, "unclosed comment"));
      size_t after = end + 2;
      if (text_.compare(after, 4, " -}}") == 0) {
        *trim_right = true;
        // Here the marker must be exactly one space and a dash; with two spaces the comment is an
        // error.
        after += 4;
      } else if (text_.compare(after, 2, "}}") == 0) {
        after += 2;
      } else {
        return Unexpected(failAt(tag, "comment ends before closing delimiter"));
      }
      tag.comment = true;
      pos_ = after;
      return tag;
    }
    const size_t close = text_.find("}}", inner);
    if (close == std::string_view::npos) return Unexpected(failAt(tag, "unclosed action"));
    size_t body_end = close;
    // Needs white space before the dash, and both bytes must lie inside the tag, so the space of
    // an opening "{{- " is not used twice.
    if (body_end >= inner + 2 && text_[body_end - 1] == '-' && IsTrimSpace(text_[body_end - 2])) {
      *trim_right = true;
      body_end -= 1;
    }
    const std::string_view body = text_.substr(inner, body_end - inner);
    // A tag other than a comment must stay on one line. This also catches a forgotten "}}" when
    // the search ran on to the end of a later tag.
    if (body.find('\n') != std::string_view::npos) return Unexpected(failAt(tag, "unclosed action"));
    tag.body = body;
    pos_ = close + 2;
    return tag;
  }

  // The words are views into the template text, split at white space only: ".A.B" stays one word,
  // which fieldName then refuses.
  static std::vector<std::string_view> split(std::string_view body) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < body.size()) {
      while (i < body.size() && IsTrimSpace(body[i])) ++i;
      const size_t start = i;
      while (i < body.size() && !IsTrimSpace(body[i])) ++i;
      if (i > start) out.push_back(body.substr(start, i - start));
    }
    return out;
  }

  // Expects a word that starts with "."; both callers check that. Returns the name without the
  // dot. A lone "." leaves an empty name and is an error.
  Result<std::string> fieldName(const Tag& tag, std::string_view word) const {
    const std::string_view name = word.substr(1);
    bool ok = !name.empty() && IsIdentStart(name[0]);
    for (char c : name) ok = ok && IsIdent(c);
    if (!ok) return Unexpected(failAt(tag, fmt::format("bad field {}", Quote(word))));
    return std::string(name);
  }

  // The field must be the last word of the tag. Its index, at, is 1 for {{if .X}} and 2 for {{else
  // if .X}}.
  Result<std::string> conditionField(const Tag& tag, const std::vector<std::string_view>& words, size_t at,
                                     std::string_view what) const {
    if (words.size() <= at) return Unexpected(failAt(tag, fmt::format("missing value for {}", what)));
    if (!words[at].starts_with(".")) {
      return Unexpected(failAt(tag, fmt::format("function {} not defined", Quote(words[at]))));
    }
    if (words.size() > at + 1) {
      return Unexpected(failAt(tag, fmt::format("unexpected {} in {}", Quote(words[at + 1]), what)));
    }
    return fieldName(tag, words[at]);
  }

  // A reference, so the name must outlive the parser; Parse passes the one already stored in its
  // Template.
  const std::string& name_;
  std::string_view text_;
  size_t pos_ = 0;
  size_t counted_ = 0;
  int line_ = 1;
  int col_ = 1;
};

class Executor {
 public:
  Executor(const std::string& name, const TemplateData& data, std::string& out) : name_(name), data_(data), out_(out) {}

  // Calls itself for the taken branch, so the depth of the recursion follows the nesting of the
  // blocks, and each {{else if}} adds a level.
  Error Run(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::list:
          JOV_CHECK_ERR(Run(n.children));
          break;
        case Node::Kind::text:
          out_ += n.text;
          break;
        case Node::Kind::field: {
          const TemplateValue* v = lookup(n);
          if (v == nullptr) return missing(n);
          if (const auto* s = std::get_if<std::string>(v)) {
            out_ += *s;
          } else {
            out_ += std::get<bool>(*v) ? "true" : "false";
          }
          break;
        }
        case Node::Kind::cond: {
          const TemplateValue* v = lookup(n);
          // A missing key is an error in a condition too; it does not count as false.
          if (v == nullptr) return missing(n);
          // A string is judged by length alone, so "false" is true.
          const bool truth = std::holds_alternative<bool>(*v) ? std::get<bool>(*v) : !std::get<std::string>(*v).empty();
          JOV_CHECK_ERR(Run(truth ? n.children : n.otherwise));
          break;
        }
      }
    }
    return {};
  }

 private:
  const TemplateValue* lookup(const Node& n) const {
    auto it = data_.find(n.text);
    return it == data_.end() ? nullptr : &it->second;
  }

  Error missing(const Node& n) const {
    return New(fmt::format("template: {}:{}:{}: executing {} at <.{}>: map has no entry for key {}", name_, n.line,
                           n.col, Quote(name_), n.text, Quote(n.text)));
  }

  const std::string& name_;
  const TemplateData& data_;
  std::string& out_;
};

}  // namespace

Result<Template> Template::Parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  auto root = Parser(t.name_, text).Run();
  if (!root) return Unexpected(root.error());
  // make_shared needs the full Node type, which is why this happens here and not in the header.
  // The shared_ptr remembers how to delete it.
  t.root_ = std::make_shared<const Node>(std::move(*root));
  return t;
}

Error Template::Execute(std::string& out, const TemplateData& data) const {
  // Reached with a Template that was default-constructed and did not come from Parse.
  if (!root_) return New(fmt::format("template: {}: not parsed", name_));
  return Executor(name_, data, out).Run(root_->children);
}

Error Template::Execute(Writer& w, const TemplateData& data) const {
  std::string out;
  Error err = Execute(out, data);
  if (!out.empty()) {
    // A failed write is returned in place of a rendering error.
    if (Error werr = WriteString(w, out)) return werr;
  }
  return err;
}

}  // namespace base
