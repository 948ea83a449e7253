/*
 * Turns declarative member changes into trees of rules and streams JSON bodies through them. A
 * constructor function checks or parses its pointers and makes a change; the change yields the
 * Editor for the wanted direction, and Editor::apply moves a reader and the rule tree along
 * together into a writer. Fuse merges the editors of successive changes for as long as merge
 * accepts them, so that several changes cost one pass. An editor is const once a change holds it;
 * what its passes share is the pool of streams, which has its own lock.
 */
#include "sdk/compat/jsonchange/jsonchange.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/text/format.h"
#include "base/text/utf8.h"

namespace sdk::compat::jsonchange {

namespace json = base::json;

// ---------------------------------------------------------------- paths

base::Error checkPath(std::string_view path) {
  auto invalid = [&] { return base::Errorf("jsonchange: invalid path {}", base::Quote(path)); };
  if (path.empty() || path.front() != '/' || !base::ValidString(path)) return invalid();
  // The length is tested before the next character, so "/a~" is refused without reading past its
  // end. parsePath relies on this loop when it reads raw[i + 1] unchecked.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '~' && (i + 1 >= path.size() || (path[i + 1] != '0' && path[i + 1] != '1'))) return invalid();
  }
  // An escape always unescapes to "~" or "/", so only a plain "-" is the array token.
  if (path.substr(path.rfind('/') + 1) == "-") {
    return base::Errorf("jsonchange: path {} must end in a member name, not \"-\"", base::Quote(path));
  }
  return {};
}

base::Result<std::vector<std::string>> parsePath(std::string_view path) {
  if (base::Error err = checkPath(path)) return base::Unexpected(std::move(err));
  std::vector<std::string> tokens;
  // The first character is known to be a slash. "/a//b" gives "a", "" and "b", and "/" gives one
  // empty token, so a valid path has at least one token.
  size_t start = 1;
  for (;;) {
    size_t end = path.find('/', start);
    std::string_view raw = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string tok;
    tok.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~') {
        // Each escape is decoded once, from left to right: "~01" becomes "~1" and not "/", because
        // ++i steps over the 0 and the 1 is then copied as plain text.
        tok.push_back(raw[i + 1] == '1' ? '/' : '~');
        ++i;
      } else {
        tok.push_back(raw[i]);
      }
    }
    tokens.push_back(std::move(tok));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return tokens;
}

// The inverse of parsePath. A token has just one escaped spelling, so joining parsed tokens gives
// back the path they came from; "a/b" is written as "/a~1b".
std::string joinTokens(std::span<const std::string> tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    out += '/';
    for (char c : t) {
      if (c == '~')
        out += "~0";
      else if (c == '/')
        out += "~1";
      else
        out += c;
    }
  }
  return out;
}

std::string joinPointers(std::span<const std::string> pointers) {
  std::string out;
  for (const std::string& p : pointers) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// ---------------------------------------------------------------- editors

namespace {

// kReserve changes no body. It marks the new name of a merged rename as occupied, so that accepts
// refuses later rules on it or below it.
enum class Action : uint8_t { kHide = 0, kRename = 1, kFill = 2, kReserve = 3 };

struct Rule {
  std::vector<std::string> tokens;
  Action action = Action::kHide;
  std::string name;   // a rename's new member name
  std::string value;  // a fill's raw JSON
};

struct Node;
struct Edge {
  std::string token;
  std::unique_ptr<Node> node;
};

// Lets find look up a string_view without making a std::string for each member name read. This
// needs both is_transparent here and equal_to<> in the index.
struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// One step of a path. The edges own the child nodes, while index, elem, fills and renames only
// point at them; those pointers hold because a node stays where it is when the children vector
// grows.
struct Node {
  // Up to 8 children are found by scanning. The ninth builds the index from all of them, and from
  // then on each new child must be entered there too.
  static constexpr size_t kScanLimit = 8;
  const Rule* rule = nullptr;  // the first rule added for this path
  std::vector<Edge> children;
  std::unique_ptr<std::unordered_map<std::string, Node*, TokenHash, std::equal_to<>>> index;
  Node* elem = nullptr;  // the child for "-"
  std::vector<Node*> fills, renames;
  size_t pos = 0;  // place in the parent's fills or renames
  // Counts the rules other than kHide at this node and below it, kReserve included. accepts reads
  // it to tell whether a hide may cover the whole subtree.
  int nonHides = 0;

  Node* find(std::string_view token) const {
    if (index) {
      auto it = index->find(token);
      return it == index->end() ? nullptr : it->second;
    }
    for (const Edge& e : children) {
      if (e.token == token) return e.node.get();
    }
    return nullptr;
  }

  Node* ensureChild(const std::string& token) {
    if (Node* n = find(token)) return n;
    children.push_back({token, std::make_unique<Node>()});
    Node* n = children.back().node.get();
    // "-" is an ordinary edge as well, so one node serves both array elements and an object member
    // that is really named "-".
    if (token == "-") elem = n;
    if (index) {
      index->emplace(token, n);
    } else if (children.size() > kScanLimit) {
      index = std::make_unique<std::unordered_map<std::string, Node*, TokenHash, std::equal_to<>>>();
      for (const Edge& e : children) index->emplace(e.token, e.node.get());
    }
    return n;
  }
};

}  // namespace

class Editor {
 public:
  Editor() : root_(std::make_unique<Node>()) {}
  explicit Editor(std::span<const Rule> rules) : Editor() {
    for (const Rule& r : rules) add(r);
  }

  void add(const Rule& rule);
  bool accepts(const Rule& rule) const;
  bool merge(const Editor& other);
  base::Result<Body> apply(const Body& body) const;

  const std::deque<Rule>& rules() const { return rules_; }

 private:
  struct Stream;
  base::Error value(const Node* n, json::Reader& r, json::Writer& w) const;
  base::Error object(const Node* n, json::Reader& r, json::Writer& w) const;

  std::deque<Rule> rules_;  // stable addresses: nodes point at them
  std::unique_ptr<Node> root_;
};

// Walks to the node of the rule's path, making what is missing, and drops the rule if that node
// already has one. passed collects the nodes above the target: for the tokens "a", "b" it holds
// the root and a, where a is the parent whose lists take a rename or fill, and both need their
// nonHides raised.
void Editor::add(const Rule& rule) {
  std::vector<Node*> passed;
  Node* n = root_.get();
  for (const std::string& tok : rule.tokens) {
    passed.push_back(n);
    n = n->ensureChild(tok);
  }
  if (n->rule) return;
  rules_.push_back(rule);
  n->rule = &rules_.back();
  Node* parent = passed.empty() ? root_.get() : passed.back();
  if (rule.action == Action::kRename) {
    // The place in the list is also the node's bit in the marks that object keeps, so entries must
    // not be removed or reordered.
    n->pos = parent->renames.size();
    parent->renames.push_back(n);
  } else if (rule.action == Action::kFill) {
    n->pos = parent->fills.size();
    parent->fills.push_back(n);
  }
  if (rule.action != Action::kHide) {
    ++n->nonHides;
    for (Node* p : passed) ++p->nonHides;
  }
}

// Tells whether the rule, meant to run after this editor, can join its single pass. A pass matches
// names as the incoming body has them, so after a rename of /a to /b a hide of /a is refused: run
// on its own it would find no /a, but in one pass it would meet the old one.
bool Editor::accepts(const Rule& rule) const {
  const bool hide = rule.action == Action::kHide;
  const Node* n = root_.get();
  for (const std::string& tok : rule.tokens) {
    // A path may run through another rule only when both are hides, since the outer one drops the
    // whole subtree anyway.
    if (n->rule && (n->rule->action != Action::kHide || !hide)) return false;
    const Node* next = n->find(tok);
    if (!next) return true;
    n = next;
  }
  if (n->rule) return n->rule->action == Action::kHide && hide;
  // The path ends on a node without a rule. A hide may swallow the hides below it but not a
  // rename, which can fail on a clash that a skipped subtree would not report.
  return hide && n->nonHides == 0;
}

// All or nothing: the rules and the rename targets are checked before the first add, so a refusal
// leaves this editor as it was and Fuse can still use it.
bool Editor::merge(const Editor& other) {
  std::vector<Rule> reserves;
  for (const Rule& r : other.rules_) {
    if (!accepts(r)) return false;
    if (r.action == Action::kRename) {
      // The reserve would land on the rename's own node, where add keeps the rule already present.
      if (r.name == r.tokens.back()) return false;
      Rule reserve{r.tokens, Action::kReserve, {}, {}};
      reserve.tokens.back() = r.name;
      // Refuses a target that an earlier rule touches. Hiding /b and then renaming /a to /b works
      // in two passes, but one pass would see the old b and report a clash.
      if (!accepts(reserve)) return false;
      reserves.push_back(std::move(reserve));
    }
  }
  for (const Rule& r : other.rules_) add(r);
  for (const Rule& r : reserves) add(r);
  return true;
}

// ---------------------------------------------------------------- the pass

// A pass's working set. Streams are pooled; one that held a large body is let
// go, so the pool keeps only small buffers.
struct Editor::Stream {
  json::Reader reader{std::string_view()};
  std::string buf;
};

namespace {

// Compared with the size of the body read, not of the text written.
constexpr size_t kPooledBodyLimit = 65536;

// A stack of idle streams; the lock is held while one is taken or returned, not during a pass. The
// void pointers carry their own deleter, so the pool need not name Editor's private Stream. get
// casts back to S unchecked, so one pool must hold a single type.
class StreamPool {
 public:
  template <class S>
  std::unique_ptr<S> get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<S>();
    std::unique_ptr<S> s(static_cast<S*>(free_.back().release()));
    free_.pop_back();
    return s;
  }
  template <class S>
  void put(std::unique_ptr<S> s) {
    std::lock_guard lock(mu_);
    free_.push_back(std::unique_ptr<void, void (*)(void*)>(s.release(), [](void* p) { delete static_cast<S*>(p); }));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<void, void (*)(void*)>> free_;
};

StreamPool& Pool() {
  static StreamPool* pool = new StreamPool;  // lives as long as the program
  return *pool;
}

}  // namespace

// Copies one value, editing it where n has rules below; a null n means that no rule concerns it.
// Values the children cannot apply to are copied raw, so hiding /x/y leaves {"x":5} alone. The
// recursion follows the rule tree, so it goes no deeper than the longest path.
base::Error Editor::value(const Node* n, json::Reader& r, json::Writer& w) const {
  if (n && !n->children.empty()) {
    json::Reader::Kind k = r.peek();
    if (k == json::Reader::Kind::Array && n->elem) {
      const Node* elem = n->elem;
      w.begin_array();
      JOV_CHECK_ERR(r.read_array([&](json::Reader& rr) { return value(elem, rr, w); }));
      w.end_array();
      return {};
    }
    if (k == json::Reader::Kind::Object) return object(n, r, w);
  }
  JOV_ASSIGN_OR_RETURN(std::string_view raw, r.read_raw());
  w.raw(raw);
  return {};
}

// Edits one object while reading it once. renamed marks an old name that was seen, taken a new
// name that was seen, and filled a fill's member that is already there. Members keep their order,
// and missing fills are appended.
base::Error Editor::object(const Node* n, json::Reader& r, json::Writer& w) const {
  bitset renamed, taken, filled;
  w.begin_object();
  JOV_CHECK_ERR(r.read_object([&](std::string_view name, json::Reader& rr) -> base::Error {
    // Compared by name rather than through the tree, because the editor of a lone rename has no
    // node for its new name.
    for (const Node* c : n->renames) {
      if (c->rule->name == name) taken.set(c->pos);
    }
    const Node* child = n->find(name);
    if (child && child->rule) {
      switch (child->rule->action) {
        case Action::kHide: return rr.skip();
        case Action::kRename:
          renamed.set(child->pos);
          w.key(child->rule->name);
          return value(child, rr, w);
        case Action::kFill: filled.set(child->pos); break;
        case Action::kReserve: break;
      }
    }
    w.key(name);
    return value(child, rr, w);
  }));
  // The new name may come before or after the old one, so a clash can be judged only after the
  // last member. The output written by then is dropped, since apply returns the error.
  for (const Node* c : n->renames) {
    if (renamed.test(c->pos) && taken.test(c->pos)) {
      return base::Errorf("jsonchange: cannot rename {} to {}: the object already has that member",
                          joinTokens(c->rule->tokens), base::Quote(c->rule->name));
    }
  }
  for (const Node* c : n->fills) {
    if (!filled.test(c->pos)) {
      w.key(c->rule->tokens.back());
      w.raw(c->rule->value);
    }
  }
  w.end_object();
  return {};
}

base::Result<Body> Editor::apply(const Body& body) const {
  if (!body || body->empty()) return body;
  std::unique_ptr<Stream> s = Pool().get<Stream>();
  // A pooled stream still holds the output of its last pass, so the buffer is cleared and the
  // reader set up again before use.
  s->reader.reset(*body);
  s->reader.refuse_repeated_names(true);
  s->reader.refuse_invalid_utf8(true);
  s->buf.clear();
  json::Writer w(s->buf);
  base::Error err = value(root_.get(), s->reader, w);
  if (!err) {
    // value stops after the first JSON value. "{} {}" then shows a second value, while "{} }"
    // peeks as Invalid and finish supplies the reader's own error.
    json::Reader::Kind k = s->reader.peek();
    if (k == json::Reader::Kind::Invalid) {
      err = s->reader.finish();
    } else if (k != json::Reader::Kind::End) {
      err = base::New("jsonchange: body has more than one JSON value");
    }
  }
  if (!err) err = w.error();
  Body out;
  if (!err) out = MakeBody(s->buf);
  // Reached after a failed pass too, so a small bad body still returns its stream.
  if (body->size() <= kPooledBodyLimit) Pool().put(std::move(s));
  if (err) return base::Unexpected(std::move(err));
  return out;
}

// ---------------------------------------------------------------- changes

namespace {

[[noreturn]] void Abort(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  std::abort();
}

// A null editor means that bodies stay as they are in this direction, as for a drop going up.
base::Result<Message> Edit(const std::shared_ptr<const Editor>& e, const Message& m) {
  if (!e) return m;
  JOV_ASSIGN_OR_RETURN(Body body, e->apply(m.Body));
  return Message{m.Kind, m.Name, std::move(body)};
}

}  // namespace

change::change(Revision at, std::vector<std::string> names, std::shared_ptr<const Editor> up,
               std::shared_ptr<const Editor> down, bool skip_down, jsonchange::Spec spec)
    : at_(at),
      names_(std::move(names)),
      up_(std::move(up)),
      down_(std::move(down)),
      skipDown_(skip_down),
      spec_(std::move(spec)) {}

change::change(Revision at, std::string name, jsonchange::Spec spec)
    : at_(at), names_{std::move(name)}, lazyHide_(true), spec_(std::move(spec)) {}

const std::shared_ptr<const Editor>& change::editor(Direction d) const {
  if (lazyHide_) {
    // Concurrent first callers wait here until one of them has built the editor. A hide does the
    // same both ways, so both directions share it; up_ and down_ are null before this.
    std::call_once(hideOnce_, [this] {
      std::vector<Rule> rules;
      rules.reserve(spec_.Paths.size());
      // The constructor's caller checked every path.
      for (const std::string& p : spec_.Paths) rules.push_back({*parsePath(p), Action::kHide, {}, {}});
      up_ = down_ = std::make_shared<const Editor>(rules);
    });
  }
  return d == DirectionDown ? down_ : up_;
}

std::string change::Describe() const {
  if (spec_.Kind == "fill") return fmt::format("{}: removed {} (older revisions see {})", spec_.Name, spec_.Path, spec_.Value.text);
  if (spec_.Kind == "hide") return fmt::format("{}: added {}", spec_.Name, joinPointers(spec_.Paths));
  if (spec_.Kind == "rename") return fmt::format("{}: renamed {} to {}", spec_.Name, spec_.From, spec_.To);
  return "added " + joinPointers(spec_.Names);
}

base::Result<Message> change::Downgrade(const Message& m) const {
  if (skipDown_) return base::Unexpected(ErrMessageDoesNotExist);
  return Edit(editor(DirectionDown), m);
}

base::Result<Message> change::Upgrade(const Message& m) const { return Edit(editor(DirectionUp), m); }

// Takes the changes in the order they are to run and returns one function with the number of
// changes it replaces. It stops at the first change of another type or one that merge refuses. It
// reads only the span, not its own members.
Fused change::Fuse(std::span<const ChangePtr> changes, Direction d) const {
  auto merged = std::make_shared<Editor>();
  size_t taken = 0, merges = 0;
  for (const ChangePtr& c : changes) {
    auto* jc = dynamic_cast<const change*>(c.get());
    if (!jc) break;
    // Edits gathered so far no longer matter once the message does not exist, so two hides and a
    // drop give skipMessage and 3.
    if (d == DirectionDown && jc->skipDown_) return {skipMessage, taken + 1};
    const std::shared_ptr<const Editor>& e = jc->editor(d);
    if (e) {
      if (!merged->merge(*e)) break;
      ++merges;
    }
    // A change without an editor counts as well, which is how two drops going up reach keepMessage
    // with a count of 2.
    ++taken;
  }
  if (taken < 2) return {};
  if (merges == 0) return {keepMessage, taken};
  std::shared_ptr<const Editor> e = std::move(merged);
  return {[e](const Message& m) { return Edit(e, m); }, taken};
}

base::Result<Message> skipMessage(const Message&) { return base::Unexpected(ErrMessageDoesNotExist); }
base::Result<Message> keepMessage(const Message& m) { return m; }

base::Result<ChangePtr> newHide(Revision at, std::string name, std::vector<std::string> paths) {
  for (const std::string& p : paths) JOV_CHECK_ERR(checkPath(p));
  jsonchange::Spec spec;
  spec.Kind = "hide";
  spec.Name = name;
  spec.Paths = std::move(paths);
  return std::make_shared<const change>(at, std::move(name), std::move(spec));
}

namespace {
// "/a/b" gives "/a" and "/c" gives "". Since escapes have one spelling, comparing these texts
// compares the tokens.
std::string_view Parent(std::string_view path) { return path.substr(0, path.rfind('/')); }
}  // namespace

base::Result<ChangePtr> newRename(Revision at, std::string name, std::string_view from, std::string_view to) {
  JOV_ASSIGN_OR_RETURN(auto from_tokens, parsePath(from));
  JOV_ASSIGN_OR_RETURN(auto to_tokens, parsePath(to));
  if (Parent(from) != Parent(to)) {
    return base::Unexpected(base::Errorf("jsonchange: Rename {} to {} must stay in one object", base::Quote(from),
                                         base::Quote(to)));
  }
  // Each direction looks for the name it meets: for "/old" to "/new", up finds old and writes new,
  // and down finds new and writes old.
  Rule up{from_tokens, Action::kRename, to_tokens.back(), {}};
  Rule down{to_tokens, Action::kRename, from_tokens.back(), {}};
  jsonchange::Spec spec;
  spec.Kind = "rename";
  spec.Name = name;
  spec.From = std::string(from);
  spec.To = std::string(to);
  return std::make_shared<const change>(at, std::vector<std::string>{std::move(name)},
                                        std::make_shared<const Editor>(std::span<const Rule>(&up, 1)),
                                        std::make_shared<const Editor>(std::span<const Rule>(&down, 1)), false,
                                        std::move(spec));
}

ChangePtr newDrop(Revision at, std::vector<std::string> names) {
  jsonchange::Spec spec;
  spec.Kind = "drop";
  spec.Names = names;
  return std::make_shared<const change>(at, std::move(names), nullptr, nullptr, true, std::move(spec));
}

ChangePtr Hide(Revision at, std::string name, std::vector<std::string> paths) {
  auto c = newHide(at, std::move(name), std::move(paths));
  if (!c) Abort(c.error());
  return *c;
}

ChangePtr Rename(Revision at, std::string name, std::string_view from, std::string_view to) {
  auto c = newRename(at, std::move(name), from, to);
  if (!c) Abort(c.error());
  return *c;
}

ChangePtr Drop(Revision at, std::vector<std::string> names) { return newDrop(at, std::move(names)); }

namespace testing {

base::Result<ChangePtr> newFill(Revision at, std::string name, std::string_view path, std::string_view value) {
  JOV_ASSIGN_OR_RETURN(auto tokens, parsePath(path));
  json::Reader check(value);
  JOV_CHECK_ERR(check.skip());
  // skip reads one value; finish then refuses anything but white space after it.
  JOV_CHECK_ERR(check.finish());
  std::string compact;
  json::Writer w(compact);
  w.raw(value);
  Rule down{tokens, Action::kFill, {}, compact};
  Rule up{tokens, Action::kHide, {}, {}};
  jsonchange::Spec spec;
  spec.Kind = "fill";
  spec.Name = name;
  spec.Path = std::string(path);
  spec.Value.text = compact;
  return std::make_shared<const change>(at, std::vector<std::string>{std::move(name)},
                                        std::make_shared<const Editor>(std::span<const Rule>(&up, 1)),
                                        std::make_shared<const Editor>(std::span<const Rule>(&down, 1)), false,
                                        std::move(spec));
}

}  // namespace testing

}  // namespace sdk::compat::jsonchange
