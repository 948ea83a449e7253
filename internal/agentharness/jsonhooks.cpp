/*
 * Reads a hook file as a syntax tree, finds entries by their marker, and adds, changes or removes
 * them by patching that tree. Parse builds the tree and derives from it a simpler model of events,
 * groups and handlers. Lookups use the model, and the positions they return become paths in JSON
 * Patch operations, so model and tree must describe the same content. Ensure and Remove plan their
 * operations first and hand them to apply, which replaces tree and model together. Bytes returns
 * the original text until an edit has succeeded.
 */
#include "internal/agentharness/jsonhooks.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/jsonc/jsonc.h"
#include "base/json/compact.h"

namespace internal::agentharness {

namespace {

using jsonc::Value;

// Callers treat an explicit null like a missing member.
bool jhNull(const Value& v) { return v.kind == Value::Kind::literal && v.literal == "null"; }

// The first character is enough to tell a number from a string, true, false or null.
bool jhNumber(const Value& v) {
  if (v.kind != Value::Kind::literal || v.literal.empty()) return false;
  const char c = v.literal[0];
  return c == '-' || (c >= '0' && c <= '9');
}

// A string token's text; the parser has checked its escapes.
std::string jhText(const Value& v) {
  // Without a backslash there is nothing to decode, so cutting off the quotes is enough.
  if (v.literal.size() >= 2 && v.literal.find('\\') == std::string::npos) return v.literal.substr(1, v.literal.size() - 2);
  std::string out;
  if (base::json::Unmarshal(v.literal, out)) return {};
  return out;
}

// Names are compared after decoding, so an escaped spelling of a key is found too. Of duplicate
// keys the first counts. The pointer leads into object and lasts no longer than it.
const Value* jhMember(const Value& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (jhText(m.name) == name) return &m.value;
  }
  return nullptr;
}

// Strings as the agents' own writers leave them: "<", ">" and "&" in a
// command line stay readable.
void jhQuote(std::string& out, std::string_view s) { base::json::AppendStringNoHTML(out, s); }

std::string jhQuoted(std::string_view s) {
  std::string out;
  jhQuote(out, s);
  return out;
}

// The largest timeout a duration holds, in seconds.
constexpr double kMaxTimeoutSeconds = 9223372036.854776;

bool jhTimeout(const Value& v, std::chrono::nanoseconds& out) {
  double seconds = 0;
  const char* first = v.literal.data();
  const char* last = first + v.literal.size();
  const auto [end, ec] = std::from_chars(first, last, seconds);
  // Requires the whole token to be used. Written as !(seconds >= 0), the test refuses NaN as well
  // as negative numbers.
  if (ec != std::errc() || end != last || !(seconds >= 0) || seconds > kMaxTimeoutSeconds) return false;
  const double ns = seconds * 1e9;
  // The limit in seconds times 1e9 can round to 2^63, one more than int64_t holds, and converting
  // that would be undefined; it becomes the largest value instead. An ordinary "1.5" gives
  // 1500000000.
  out = std::chrono::nanoseconds(ns >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max()
                                                             : static_cast<int64_t>(ns));
  return true;
}

// Reads one handler and sets valid only at the end, so a member of the wrong type returns early
// and leaves a handler that lookups pass over. A command is required; the other members may be
// missing or null.
jsonHandler jhHandler(const Value& v) {
  jsonHandler h;
  if (!v.is_object()) return h;
  const Value* command = jhMember(v, "command");
  if (!command || !command->is_string()) return h;
  h.command = jhText(*command);
  if (const Value* t = jhMember(v, "type"); t && !jhNull(*t)) {
    if (!t->is_string()) return h;
    h.typ = jhText(*t);
  }
  if (const Value* t = jhMember(v, "timeout"); t && !jhNull(*t)) {
    if (!jhNumber(*t) || !jhTimeout(*t, h.timeout)) return h;
  }
  if (const Value* s = jhMember(v, "statusMessage"); s && !jhNull(*s)) {
    if (!s->is_string()) return h;
    h.status = jhText(*s);
  }
  if (const Value* a = jhMember(v, "args"); a && !jhNull(*a)) {
    if (!a->is_array()) return h;
    // Collected apart, so a non-string element leaves h.args unset instead of half filled.
    std::vector<std::string> args;
    for (const auto& e : a->members) {
      if (!e.value.is_string()) return h;
      args.push_back(jhText(e.value));
    }
    h.args = std::move(args);
  }
  h.valid = true;
  // The text in which markers are sought: command "jov" with arguments "__internal" and
  // "session-start" gives "jov __internal session-start".
  h.line = h.command;
  if (h.args) {
    for (const auto& a : *h.args) h.line += " " + a;
  }
  return h;
}

jsonGroup jhGroup(const Value& v) {
  jsonGroup g;
  if (!v.is_object()) return g;
  if (const Value* m = jhMember(v, "matcher"); m && !jhNull(*m)) {
    if (!m->is_string()) return g;
    g.matcher = jhText(*m);
    g.hasMatcher = true;
  }
  const Value* hooks = jhMember(v, "hooks");
  if (!hooks || !hooks->is_array()) return g;
  g.valid = true;
  // Unreadable handlers are kept as placeholders, so an index here equals the index in the file's
  // array.
  for (const auto& e : hooks->members) g.handlers.push_back(jhHandler(e.value));
  return g;
}

// Strict about the containers that edits write into: the root, "hooks" and each event must have
// the right type or the file is refused. Below that, a group or handler of an unexpected shape is
// only marked invalid, so it neither blocks an edit nor gets touched.
base::Result<jsonHooksModel> jhModel(const Value& root) {
  if (!root.is_object()) return base::Unexpected(base::New("the file is not a JSON object"));
  jsonHooksModel model;
  const Value* hooks = jhMember(root, "hooks");
  if (!hooks || jhNull(*hooks)) return model;
  if (!hooks->is_object()) return base::Unexpected(base::New("\"hooks\" is not an object"));
  model.present = true;
  // Counts null events too, though they get no entry in events. Remove therefore drops the whole
  // "hooks" object only when no other key is left in it.
  model.keys = hooks->members.size();
  for (const auto& m : hooks->members) {
    if (jhNull(m.value)) continue;
    const std::string event = jhText(m.name);
    if (!m.value.is_array()) return base::Unexpected(base::New("\"hooks." + event + "\" is not an array"));
    auto& groups = model.events[event];
    for (const auto& e : m.value.members) groups.push_back(jhGroup(e.value));
  }
  return model;
}

// The first indented line's indentation; two spaces when none is.
std::string jhIndent(std::string_view content) {
  size_t i = 0;
  while (i < content.size()) {
    size_t end = content.find('\n', i);
    end = end == std::string_view::npos ? content.size() : end + 1;
    const std::string_view line = content.substr(i, end - i);
    const size_t lead = line.find_first_not_of(" \t");
    // The second search skips lines of nothing but white space: for "  \n" the first one stops at
    // the newline, which is not content.
    if (lead != 0 && lead != std::string_view::npos &&
        line.find_first_not_of(" \t\r\n\v\f", lead) != std::string_view::npos) {
      return std::string(line.substr(0, lead));
    }
    i = end;
  }
  return "  ";
}

// Writes optional members only when they carry something. Args that are present but empty still
// give "args":[], which keeps exec form apart from shell form.
std::string jhHandlerOut(const Hook& hook) {
  std::string out = R"({"type":"command","command":)";
  jhQuote(out, hook.Command);
  if (hook.Args) {
    out += R"(,"args":[)";
    for (size_t i = 0; i < hook.Args->size(); ++i) {
      if (i) out += ',';
      jhQuote(out, (*hook.Args)[i]);
    }
    out += ']';
  }
  if (const int64_t s = timeoutSeconds(hook.Timeout); s != 0) out += R"(,"timeout":)" + std::to_string(s);
  if (!hook.StatusMessage.empty()) {
    out += R"(,"statusMessage":)";
    jhQuote(out, hook.StatusMessage);
  }
  out += '}';
  return out;
}

// The handler must already be JSON text and goes in as it is; only the matcher is quoted here.
std::string jhGroupOut(std::string_view matcher, std::string_view handler) {
  std::string out = "{";
  if (!matcher.empty()) {
    out += R"("matcher":)";
    jhQuote(out, matcher);
    out += ',';
  }
  out += R"("hooks":[)";
  out += handler;
  out += "]}";
  return out;
}

// The value must be JSON text as well. An empty one leaves the member out, as "remove" needs.
std::string jhOp(std::string_view op, std::string_view path, std::string_view value = {}) {
  std::string out = R"({"op":)" + jhQuoted(op) + R"(,"path":)" + jhQuoted(path);
  if (!value.empty()) out += R"(,"value":)" + std::string(value);
  out += '}';
  return out;
}

// Where an entry stands: the indices count invalid groups and handlers, so they can go straight
// into a patch path.
struct jsonHookPos {
  size_t group = 0;
  size_t handler = 0;
  HookEntry entry;
};

class jsonHookDocument final : public HookDocument {
 public:
  std::string original;
  Value value;
  jsonHooksModel model;
  bool dirty = false;
  bool strict = false;
  std::string indent;
  bool newline = false;

  base::Result<std::string> Bytes() const override {
    // An unedited document comes back byte for byte, without reformatting.
    if (!dirty) return original;
    std::string out;
    if (strict) {
      JOV_ASSIGN_OR_RETURN(std::string compact, base::json::Compact(value.Write()));
      JOV_ASSIGN_OR_RETURN(out, base::json::Indent(compact, "", indent));
    } else {
      // Formatting changes the tree, so it works on a copy and leaves value as it was.
      Value copy = value;
      jsonc::Format(copy, indent);
      out = copy.Write();
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Ends the text as the file ended: one newline, or none.
    if (newline) out += '\n';
    return out;
  }

  std::vector<HookEntry> Find(std::string_view event, std::string_view marker) const override {
    std::vector<HookEntry> out;
    for (auto& p : find(event, marker)) out.push_back(std::move(p.entry));
    return out;
  }

  // Edits the first entry that carries the marker, or appends a new group when there is none. An
  // entry that already matches returns before apply, so the document stays unedited.
  base::Result<Edit> Ensure(const Hook& hook) override {
    if (base::Error err = hook.Validate()) return base::Unexpected(err);
    const std::string handler = jhHandlerOut(hook);
    const std::string eventPtr = "/hooks/" + escapePointer(hook.Event);
    const auto found = find(hook.Event, hook.Marker);
    std::vector<std::string> ops;
    Edit edit;
    if (!found.empty()) {
      const jsonHookPos& first = found.front();
      if (matches(first.entry, hook)) return Edit{Change::unchanged, false};
      // The event must exist, since found came from it. The reference points into model, which
      // apply replaces, so everything needed from group is worked out before that call.
      const jsonGroup& group = model.events.find(hook.Event)->second[first.group];
      const std::string groupPtr = eventPtr + "/" + std::to_string(first.group);
      const std::string handlerPtr = groupPtr + "/hooks/" + std::to_string(first.handler);
      if (group.matcher != hook.Matcher && !ownedBy(group, hook.Marker)) {
        // The matcher belongs to the user's hooks beside ours: ours moves
        // to a group of its own.
        ops.push_back(jhOp("remove", handlerPtr));
        ops.push_back(jhOp("add", eventPtr + "/-", jhGroupOut(hook.Matcher, handler)));
        // Handlers after the removed one move up: taking 0 out of two shifts the other, taking 1
        // does not. The group cannot end up empty, because ownedBy was false and so another
        // handler is in it.
        edit = {Change::updated, first.handler + 1 < group.handlers.size()};
      } else {
        ops.push_back(jhOp("replace", handlerPtr, handler));
        // In JSON Patch, "add" on an existing member replaces it, so this serves a group with or
        // without a matcher.
        if (!hook.Matcher.empty() && hook.Matcher != group.matcher) {
          ops.push_back(jhOp("add", groupPtr + "/matcher", jhQuoted(hook.Matcher)));
        } else if (hook.Matcher.empty() && !group.matcher.empty()) {
          // Reached only when a matcher exists; removing a missing member would fail the whole
          // patch.
          ops.push_back(jhOp("remove", groupPtr + "/matcher"));
        }
        edit = {Change::updated, false};
      }
    } else {
      const std::string group = jhGroupOut(hook.Matcher, handler);
      // Adds at the deepest container that exists: a group to the event's array, an event to
      // "hooks", or "hooks" itself. A null event or null "hooks" counts as missing, and "add" then
      // replaces the null.
      if (model.present && model.events.contains(hook.Event)) {
        ops.push_back(jhOp("add", eventPtr + "/-", group));
      } else if (model.present) {
        ops.push_back(jhOp("add", eventPtr, "[" + group + "]"));
      } else {
        ops.push_back(jhOp("add", "/hooks", "{" + jhQuoted(hook.Event) + ":[" + group + "]}"));
      }
      edit = {Change::created, false};
    }
    if (base::Error err = apply(ops)) return base::Unexpected(err);
    return edit;
  }

  base::Result<Edit> Remove(std::string_view event, std::string_view marker) override {
    const auto found = find(event, marker);
    if (found.empty()) return Edit{Change::absent, false};
    std::map<size_t, std::vector<size_t>> byGroup;
    // find goes through the file in order, so each list of handler indices is ascending.
    for (const auto& p : found) byGroup[p.group].push_back(p.handler);
    const auto& groups = model.events.find(event)->second;
    const std::string eventPtr = "/hooks/" + escapePointer(event);
    std::vector<std::string> ops;
    bool shifted = false;
    bool laterStays = false;
    bool allWhole = true;
    // Works from the last group to the first, and below likewise with handlers, so no removal
    // changes an index that a later operation uses.
    for (size_t g = groups.size(); g-- > 0;) {
      const std::string groupPtr = eventPtr + "/" + std::to_string(g);
      auto it = byGroup.find(g);
      if (it != byGroup.end() && it->second.size() == groups[g].handlers.size()) {
        ops.push_back(jhOp("remove", groupPtr));
        // A group further down stays and moves up one place. With ours at 0 and the user's at 1,
        // removing 0 shifts the user's.
        if (laterStays) shifted = true;
        continue;
      }
      allWhole = false;
      laterStays = true;
      if (it == byGroup.end()) continue;
      const auto& hs = it->second;  // ascending
      // Nothing shifts only if ours are an unbroken run at the end. Of three handlers, {1,2}
      // passes both tests; {0,2} spans 3 places for 2 entries, and {0} has others behind it.
      if (hs.back() - hs.front() + 1 != hs.size() || hs.back() + 1 < groups[g].handlers.size()) shifted = true;
      for (size_t i = hs.size(); i-- > 0;) ops.push_back(jhOp("remove", groupPtr + "/hooks/" + std::to_string(hs[i])));
    }
    if (allWhole) {
      // Every group was ours, so the event goes too, and "hooks" with it when this was its only
      // key, leaving no empty containers behind.
      ops = {jhOp("remove", model.keys == 1 ? std::string("/hooks") : eventPtr)};
      shifted = false;
    }
    if (base::Error err = apply(ops)) return base::Unexpected(err);
    return Edit{Change::removed, shifted};
  }

 private:
  std::vector<jsonHookPos> find(std::string_view event, std::string_view marker) const {
    std::vector<jsonHookPos> out;
    // An empty marker would be found in every command line and so claim the user's hooks.
    if (marker.empty()) return out;
    auto it = model.events.find(event);
    if (it == model.events.end()) return out;
    for (size_t g = 0; g < it->second.size(); ++g) {
      const jsonGroup& group = it->second[g];
      if (!group.valid) continue;
      for (size_t h = 0; h < group.handlers.size(); ++h) {
        const jsonHandler& handler = group.handlers[h];
        if (!handler.valid || handler.line.find(marker) == std::string::npos) continue;
        HookEntry e;
        e.Event = std::string(event);
        e.Matcher = group.matcher;
        e.Command = handler.command;
        e.Args = handler.args;
        e.Timeout = handler.timeout;
        e.StatusMessage = handler.status;
        e.Marker = std::string(marker);
        // An entry with another type is still found by its marker, but not being current makes
        // matches fail, so Ensure rewrites it.
        e.Current = handler.typ == "command";
        out.push_back({g, h, std::move(e)});
      }
    }
    return out;
  }

  // One patch of all ops, to a copy; the document takes it only when the
  // result is still a hook file it can read.
  base::Error apply(const std::vector<std::string>& ops) {
    std::string patch = "[";
    for (size_t i = 0; i < ops.size(); ++i) patch += (i ? "," : "") + ops[i];
    patch += "]";
    Value copy = value;
    if (base::Error err = copy.Patch(patch)) return base::Errorf("editing hooks: {}", err);
    auto next = jhModel(copy);
    if (!next) return base::Errorf("editing hooks: {}", next.error());
    // Tree, model and dirty change only here, after both steps that can fail. References into the
    // old model must not be used afterwards.
    value = std::move(copy);
    model = std::move(*next);
    dirty = true;
    return {};
  }
};

class jsonHooks final : public HookFormat {
 public:
  base::Result<std::unique_ptr<HookDocument>> Parse(std::string_view content) const override {
    auto doc = std::make_unique<jsonHookDocument>();
    doc->original = std::string(content);
    if (content.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      // A blank file is read as an empty object, so a first hook can be added to it; original
      // keeps the blank text for an unedited document.
      JOV_ASSIGN_OR_RETURN(doc->value, jsonc::Parse("{}"));
      doc->strict = true;
      doc->indent = "  ";
      doc->newline = true;
    } else {
      JOV_ASSIGN_OR_RETURN(doc->value, jsonc::Parse(content));
      doc->strict = doc->value.IsStandard();
      doc->indent = jhIndent(content);
      // content has a non-blank character on this branch, so back() is valid.
      doc->newline = content.back() == '\n';
    }
    JOV_ASSIGN_OR_RETURN(doc->model, jhModel(doc->value));
    return std::unique_ptr<HookDocument>(std::move(doc));
  }
};

}  // namespace

// Rounds up to whole seconds, so a short timeout does not turn into 0, which means none: 1 ns
// gives 1, 1.5 s gives 2 and 2 s stays 2.
int64_t timeoutSeconds(std::chrono::nanoseconds timeout) {
  const int64_t ns = timeout.count();
  return ns / 1'000'000'000 + (ns % 1'000'000'000 > 0 ? 1 : 0);
}

// The timeout is compared as it would be written: for a hook of 1.5 s an entry of 2 matches, while
// an entry of 1.5 does not, as it is not in whole seconds. Absent and empty Args differ.
bool matches(const HookEntry& entry, const Hook& hook) {
  return entry.Current && entry.Command == hook.Command && entry.Args == hook.Args && entry.Matcher == hook.Matcher &&
         entry.Timeout.count() % 1'000'000'000 == 0 &&
         entry.Timeout.count() / 1'000'000'000 == timeoutSeconds(hook.Timeout);
}

// Whether every handler in the group carries the marker, so that its matcher may be changed. An
// unreadable handler counts as someone else's.
bool ownedBy(const jsonGroup& group, std::string_view marker) {
  if (marker.empty()) return false;
  for (const auto& h : group.handlers) {
    if (!h.valid || h.line.find(marker) == std::string::npos) return false;
  }
  return true;
}

// JSON Pointer escaping, so an event name stays one path step: "a/b~c" becomes "a~1b~0c". A single
// pass keeps the added "~" from being escaped again.
std::string escapePointer(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The format has no state of its own, so one instance, made on first use, serves all callers.
std::shared_ptr<const HookFormat> JSONHooks() {
  static const auto format = std::make_shared<const jsonHooks>();
  return format;
}

}  // namespace internal::agentharness
