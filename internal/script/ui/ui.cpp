/*
 * Gives scripts jov.ui.input and jov.ui.pick, which put a question to a person and return the
 * answer. Each call turns its option table into a Prompt, raising on wrong options, and ask hands
 * it to the prompter. If no answer is there yet, the script is suspended on a suspension object,
 * whose Resume turns the answer into Lua values. Scripts get three values: the answer with two
 * nils, or nil with a reason and a message or nil. Check decides whether an answer fits its
 * prompt, and Resume relies on it before reading the result.
 */
#include "internal/script/ui/ui.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/log.h"
#include "base/sync/select.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "lua/value.h"

namespace internal::script::ui {

namespace {

namespace apitypes = ::sdk::apitypes;

constexpr std::string_view kWrongPlace =
    "a prompt can only be shown from the body of an action, not from a function bound directly to a key, an event "
    "handler, pcall, xpcall, jov.invoke or a callback such as a table.sort comparator. To prompt from a key, define "
    "jov.action{ name = \"x\", run = ... } and bind it with jov.bind(key, \"x\")";

constexpr std::string_view kIcons[] = {"document", "folder", "branch", "terminal", "code",   "server",
                                       "database", "package", "globe", "link",     "person", "tag",
                                       "clock",    "star",   "gear",   "plus"};

// The reasons a script sees unchanged. Any other text in Answer::Reason is treated as the
// description of a failure.
constexpr std::string_view kReasons[] = {"busy", "failed", "timeout", "cancelled", "no_client", "unsupported"};

std::string_view typeOf(const lua::LValue& v) { return lua::TypeName(v.Type()); }

// What the two Lua functions of one script share. rt is borrowed, so the runtime must outlive the
// calls. warned holds the file and line of calls already warned about, so a prompt in a loop warns
// once.
struct binding {
  lualib::Runtime* rt = nullptr;
  std::shared_ptr<Prompter> prompter;
  std::set<std::pair<std::string, int64_t>> warned;
};

// Reads the options of one call, collecting the names of texts that needed
// repair.
struct optionReader {
  lua::LState* L;
  std::string name;
  std::vector<std::string> repaired;

  // Reads the table raw, so defaults supplied through a metatable's __index are not seen.
  lua::LValue field(lua::LTable* t, std::string_view key) { return t->RawGet(lua::LValue(L->NewString(key))); }

  std::string stringOption(lua::LTable* t, std::string_view label, std::string_view key) {
    lua::LValue v = field(t, key);
    if (v.IsNil()) return {};
    // Numbers are taken as text, so value = 5 is read as "5". Other types apart from strings
    // raise.
    if (v.Type() == lua::LValueType::Number) return std::string(L->ToStringMeta(v).AsString()->view());
    if (v.IsString()) return std::string(v.AsString()->view());
    L->raiseError(1, fmt::format("{}: {} must be a string, got {}", label, key, typeOf(v)));
  }
  bool boolOption(lua::LTable* t, std::string_view label, std::string_view key) {
    lua::LValue v = field(t, key);
    if (v.IsNil()) return false;
    if (v.Type() == lua::LValueType::Bool) return v.AsBoolRaw();
    L->raiseError(1, fmt::format("{}: {} must be true or false, got {}", label, key, typeOf(v)));
  }
  // The label appears in type errors and optionName in the repair warning. The text is repaired
  // here, but the warning waits until warnRepaired, so one call gives one warning however many
  // texts were repaired.
  std::string text(lua::LTable* t, std::string_view label, std::string_view key, std::string optionName) {
    std::string s = stringOption(t, label, key);
    if (base::ValidString(s)) return s;
    repaired.push_back(std::move(optionName));
    return base::ToValid(s);
  }
};

void warnUnknown(lua::LState* L, lualib::Runtime& rt, std::string_view name, lua::LTable* t,
                 std::initializer_list<std::string_view> known, std::string_view word) {
  // Collected and sorted first because a table walk has no fixed order, so the warnings come out
  // the same way each time. Keys that are not strings are passed over.
  std::vector<std::string> unknown;
  t->ForEach([&](const lua::LValue& k, const lua::LValue&) {
    if (!k.IsString()) return;
    std::string_view key = k.AsString()->view();
    if (std::find(known.begin(), known.end(), key) == known.end()) unknown.emplace_back(key);
  });
  std::sort(unknown.begin(), unknown.end());
  for (const auto& k : unknown) {
    rt.Warn(fmt::format("{}: {} {} is not supported by this version of Jov and was ignored", name, word,
                        base::Quote(k)));
  }
  (void)L;
}

// Gives 5 minutes when the option is absent, and otherwise a whole number of milliseconds from 1
// ms to 1 hour. It rounds up, so 0.0015 s becomes 2 ms and 0.0001 s becomes 1 ms instead of 0,
// while 7200 s is cut to 1 hour.
std::chrono::milliseconds timeoutOption(optionReader& r, lua::LTable* t) {
  lua::LValue v = r.field(t, "timeout");
  if (v.IsNil()) return std::chrono::minutes(5);
  if (v.Type() == lua::LValueType::Number) {
    double d = v.AsNumberRaw();
    // Written as a negation so that NaN is refused too; d <= 0 would be false for it and let it
    // through.
    if (!(d > 0)) {
      r.L->raiseError(1, fmt::format("{}: timeout must be a number of seconds more than zero, got {}", r.name,
                                     std::string_view(r.L->ToStringMeta(v).AsString()->view())));
    }
  }
  auto [ns, ok] = lualib::CheckSeconds(r.L, r.name, "timeout", v);
  (void)ok;
  std::chrono::nanoseconds limit = std::chrono::hours(1);
  if (ns > limit) ns = limit;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(ns);
  if (ms < std::chrono::milliseconds(1)) ms = std::chrono::milliseconds(1);
  return ms;
}

// Needs the finished prompt, so it runs after all options are read. Exactly 524288 bytes still
// pass. A prompt that cannot be encoded counts as 524289 bytes and raises the same error.
void checkSize(optionReader& r, const apitypes::Prompt& p, std::string_view hint) {
  auto encoded = base::json::Marshal(p);
  size_t n = encoded ? encoded->size() : kMaxPromptBytes + 1;
  if (n > kMaxPromptBytes) {
    r.L->raiseError(1, fmt::format("{}: the prompt is {} bytes as JSON, more than the limit of {} bytes ({})", r.name, n,
                                   kMaxPromptBytes, hint));
  }
}

void warnRepaired(lualib::Runtime& rt, const optionReader& r) {
  if (r.repaired.empty()) return;
  // With three repaired texts the warning names the first one and says "and 2 other options".
  if (r.repaired.size() == 1) {
    rt.Warn(fmt::format("{}: {} is not valid UTF-8 text, so its invalid bytes were replaced with U+FFFD", r.name,
                        r.repaired[0]));
  } else {
    rt.Warn(fmt::format(
        "{}: {} and {} other options are not valid UTF-8 text, so their invalid bytes were replaced with U+FFFD",
        r.name, r.repaired[0], r.repaired.size() - 1));
  }
}

void common(optionReader& r, lua::LTable* t, apitypes::Prompt& p) {
  p.Title = r.text(t, r.name, "title", "title");
  // The trimmed copy serves this check only: a title of spaces is refused, but an accepted one
  // keeps the spaces around it.
  if (base::TrimSpace(p.Title).empty()) r.L->raiseError(1, r.name + ": title is required");
  p.Placeholder = r.text(t, r.name, "placeholder", "placeholder");
  p.Value = r.text(t, r.name, "value", "value");
  p.Confirm = r.text(t, r.name, "confirm", "confirm");
}

std::string keyText(lua::LState* L, const lua::LValue& k) {
  if (k.IsString()) return base::Quote(k.AsString()->view());
  return std::string(L->ToStringMeta(k).AsString()->view());
}

// Checks the list as a whole before reading an item: its type, its length, then its keys. A
// mistake in an item raises with its position, such as items[3], while an unknown field or icon
// only warns.
void readItems(optionReader& r, lualib::Runtime& rt, lua::LTable* t, apitypes::Prompt& p) {
  lua::LState* L = r.L;
  const std::string name = "jov.ui.pick";
  lua::LValue items = r.field(t, "items");
  if (!items.IsTable()) L->raiseError(1, fmt::format("{}: items must be a list, got {}", name, typeOf(items)));
  lua::LTable* list = items.AsTable();
  int64_t n = list->Len();
  if (n > static_cast<int64_t>(kMaxItems)) {
    L->raiseError(1, fmt::format("{}: items has {} entries, and the most a prompt can list is {}", name, n, kMaxItems));
  }
  // Len does not notice extra keys, so each key is tested against 1 to n. For {"a", x = 1}, n is 1
  // and the key "x" is refused. A gap inside the range is caught later, when the loop reads nil at
  // that position.
  std::optional<std::string> badKey;
  list->ForEach([&](const lua::LValue& k, const lua::LValue&) {
    // The walk goes on after a bad key, so this keeps the first one found.
    if (badKey) return;
    bool whole = k.Type() == lua::LValueType::Number && k.AsNumberRaw() == std::trunc(k.AsNumberRaw()) &&
                 k.AsNumberRaw() >= 1 && k.AsNumberRaw() <= static_cast<double>(n);
    if (!whole) badKey = keyText(L, k);
  });
  if (badKey) L->raiseError(1, fmt::format("{}: items must be a list, but it has the key {}", name, *badKey));
  std::set<std::string> seen;
  for (int64_t i = 1; i <= n; i++) {
    std::string label = fmt::format("{}: items[{}]", name, i);
    lua::LValue e = list->RawGetInt(i);
    apitypes::PromptItem item;
    // A plain string is short for an item whose id and title are both that string.
    if (e.IsString()) {
      std::string s(e.AsString()->view());
      if (s.empty()) L->raiseError(1, label + " must not be an empty string");
      if (!base::ValidString(s)) L->raiseError(1, label + ": id must be valid UTF-8 text");
      item.ID = s;
      item.Title = s;
    } else if (e.IsTable()) {
      lua::LTable* et = e.AsTable();
      warnUnknown(L, rt, name, et, {"id", "title", "subtitle", "icon", "detail", "selected"}, "item field");
      std::string prefix = fmt::format("items[{}].", i);
      // The id is read without repair and refused below if it is not valid UTF-8. A repaired id
      // would come back to the script as a different string from the one it gave.
      item.ID = r.stringOption(et, label, "id");
      item.Title = r.text(et, label, "title", prefix + "title");
      item.Subtitle = r.text(et, label, "subtitle", prefix + "subtitle");
      std::string icon = r.stringOption(et, label, "icon");
      item.Detail = r.text(et, label, "detail", prefix + "detail");
      item.Selected = r.boolOption(et, label, "selected");
      if (item.ID.empty()) L->raiseError(1, label + ": id is required");
      if (!base::ValidString(item.ID)) L->raiseError(1, label + ": id must be valid UTF-8 text");
      // Comes after the id checks, so the title taken over here is neither empty nor invalid.
      if (item.Title.empty()) item.Title = item.ID;
      if (!icon.empty()) {
        if (std::find(std::begin(kIcons), std::end(kIcons), icon) != std::end(kIcons)) {
          item.Icon = icon;
        } else {
          rt.Warn(fmt::format("{}: icon {} is not one Jov has and was ignored", label, base::Quote(icon)));
        }
      }
    } else {
      L->raiseError(1, fmt::format("{} must be a table or a string, got {}", label, typeOf(e)));
    }
    // Answers name items by id alone, so two items with the same id could not be told apart.
    if (!seen.insert(item.ID).second) {
      L->raiseError(1, fmt::format("{}: items[{}] has the id {}, which an earlier item has too", name, i,
                                   base::Quote(item.ID)));
    }
    p.Items.push_back(std::move(item));
  }
}

// One shown prompt, waited for as a person's answer.
class suspension final : public lualib::PersonWait {
 public:
  // Keeps the prompt because the answer is checked against it later, and done because the
  // prompter's context has to be cancelled once the wait is over.
  suspension(apitypes::Prompt prompt, base::Chan<Answer> wait, base::CancelFunc done, base::Logger logger)
      : prompt_(std::move(prompt)), wait_(std::move(wait)), done_(std::move(done)), logger_(std::move(logger)) {}

  // The answer when it is already there.
  bool take() {
    // There are three outcomes: an answer is stored, an empty channel returns false so the caller
    // waits, and a closed channel leaves answer_ empty. That empty result has neither text nor
    // ids, so Check refuses it and the script gets "failed".
    auto r = wait_.TryRecv();
    if (r) {
      answer_ = std::move(*r);
    } else if (r.error() == base::ErrWouldBlock) {
      return false;
    }
    // A closed channel without an answer reads as an empty result.
    done_();
    return true;
  }

  // Returns true once the answer is stored and false when the script's context ends first.
  bool Await(const base::Context& ctx) override {
    while (true) {
      if (take()) return true;
      // Index 1 is ctx, the second entry of the list. Waking for the channel only leads back to
      // take, which decides whether there is something to read.
      if (base::WaitAny({wait_.Readable(), ctx}) == 1) {
        // The prompt's context does not follow the script's, so this call is what tells the
        // prompter that the wait was given up.
        done_();
        return false;
      }
    }
  }

  // Builds the values the call returns, on the direct path in ask as well as after a suspension.
  // Each one is pinned as soon as it is made, so that creating the next cannot let the collector
  // free it.
  std::vector<lua::Pinned> Resume(lua::LState* L) override {
    std::vector<lua::Pinned> out;
    auto push = [&](const lua::LValue& v) { out.emplace_back(L->G, v); };
    auto str = [&](std::string_view s) { push(lua::LValue(L->NewString(s))); };
    auto failure = [&](std::string_view reason, std::string_view message) {
      push(lua::LNil);
      str(reason);
      if (message.empty()) {
        push(lua::LNil);
      } else {
        str(message);
      }
    };
    if (!answer_.Reason.empty()) {
      if (std::find(std::begin(kReasons), std::end(kReasons), answer_.Reason) != std::end(kReasons)) {
        failure(answer_.Reason, "");
      } else {
        // A reason outside the list becomes the message: "disk full" reaches the script as nil,
        // "failed", "disk full".
        failure("failed", answer_.Reason);
      }
      return out;
    }
    const apitypes::ClientPromptResult& res = answer_.Result;
    // The reads below depend on this check. It makes sure that a result that is not cancelled has
    // either text or ids, and that a prompt for a single choice has exactly one id, so front() has
    // an element.
    auto [problem, fits] = Check(res, prompt_);
    if (!fits) {
      logger_.Error("prompter answered with a result that does not fit the prompt", {"problem", problem});
      failure("failed", "the answer does not fit the prompt: " + problem);
      return out;
    }
    if (res.Cancelled) {
      failure("cancelled", "");
      return out;
    }
    if (res.Text) {
      // Text typed into a pick prompt comes back as { text = ... }, so the script can tell it from
      // the id of an item, which is a plain string.
      if (prompt_.Kind == apitypes::PromptKindInput) {
        str(*res.Text);
      } else {
        lua::Pinned t(L->G, lua::LValue(L->CreateTable(0, 1)));
        L->RawSetField(t.get().AsTable(), "text", lua::LValue(L->NewString(*res.Text)));
        out.push_back(t);
      }
    } else if (prompt_.Multiple) {
      // Walking the prompt's items gives the ids in list order, not in the order of the answer:
      // for items a, b, c and the answer c, a, the script gets { "a", "c" }. Choosing nothing
      // gives an empty table.
      std::set<std::string> chosen(res.IDs->begin(), res.IDs->end());
      lua::Pinned t(L->G, lua::LValue(L->CreateTable(static_cast<int>(chosen.size()), 0)));
      int64_t i = 1;
      for (const auto& item : prompt_.Items) {
        if (chosen.contains(item.ID)) t.get().AsTable()->RawSetInt(i++, lua::LValue(L->NewString(item.ID)));
      }
      out.push_back(t);
    } else {
      str(res.IDs->front());
    }
    // Fill the places of reason and message, so a successful call also returns three values.
    push(lua::LNil);
    push(lua::LNil);
    return out;
  }

  void WaitsForPerson() override {}

 private:
  apitypes::Prompt prompt_;
  base::Chan<Answer> wait_;
  base::CancelFunc done_;
  Answer answer_;
  base::Logger logger_;
};

// Reads the first upvalue of the running closure, where Install put the user data. The cast must
// name exactly the stored type, binding*, or any_cast throws.
binding* bindingOf(lua::LState* L) {
  lua::LValue up = L->Get(lua::LState::GlobalsPseudoIndex - 1);
  return std::any_cast<binding*>(up.AsUserData()->Value);
}

// Pushes (nil, reason, message or nil) through the runtime's Fail.
int fail(lua::LState* L, binding& b, std::string_view name, std::string_view reason, std::string_view message) {
  int top = L->GetTop();
  b.rt->Fail(L, name, message.empty() ? reason : message);
  // Keeps one value of what Fail pushed, and the reason and message follow it. Starting from a top
  // of 1, the stack ends at 4 and the last three are returned.
  L->SetTop(top + 1);
  L->Push(lua::LValue(L->NewString(reason)));
  if (message.empty()) {
    L->Push(lua::LNil);
  } else {
    L->Push(lua::LValue(L->NewString(message)));
  }
  return 3;
}

// Takes the finished prompt through the checks that need no person, then shows it. A missing
// prompter or a wrong place returns nil with a reason, while a script whose context has ended gets
// an error raised.
int ask(lua::LState* L, binding& b, const std::string& name, apitypes::Prompt prompt, std::chrono::milliseconds timeout) {
  if (!b.prompter) return fail(L, b, name, "unsupported", "");
  if (!b.rt->CanSuspend(L)) {
    std::string message = name + ": " + std::string(kWrongPlace);
    if (!b.rt->Loading()) {
      overlay::Source at = b.rt->CallSite();
      // insert reports whether this file and line are new, so a repeated call from one place fails
      // each time but warns once. While the script is loading, the failure is returned without a
      // warning.
      if (b.warned.insert({at.File, at.Line}).second) b.rt->Warn(message);
    }
    return fail(L, b, name, "failed", message);
  }
  base::Context ctx = L->Context();
  // A deadline can pass a moment before its context is marked done. Waiting for that here lets the
  // next check raise, and no prompt is shown for a script whose time is up.
  if (auto deadline = ctx.Deadline(); deadline && *deadline <= base::SystemClock().Now() && !ctx.IsDone()) {
    base::WaitAny({ctx});
  }
  if (ctx.IsDone()) lualib::RaiseContextError(L, ctx.Err());
  // Drops the script's cancellation but keeps the context's values; from here on done is what ends
  // the prompt.
  auto [promptCtx, done] = base::WithCancel(base::WithoutCancel(ctx));
  // The request gets a copy of the prompt because the suspension takes over the original in the
  // next statement.
  base::Chan<Answer> wait = b.prompter->Prompt(promptCtx, Request{.Prompt = prompt, .Timeout = timeout});
  auto s = std::make_shared<suspension>(std::move(prompt), std::move(wait), done, b.rt->Logger());
  // An answer that is already there is returned directly, without suspending the script.
  if (s->take()) {
    std::vector<lua::Pinned> values = s->Resume(L);
    for (const auto& v : values) L->Push(v.get());
    return static_cast<int>(values.size());
  }
  return b.rt->Suspend(L, s);
}

lua::LTable* optionsTable(lua::LState* L, const std::string& name) {
  lua::LValue v = L->Get(1);
  if (!v.IsTable()) L->raiseError(1, fmt::format("{}: expected a table of options, got {}", name, typeOf(v)));
  return v.AsTable();
}

int luaInput(lua::LState* L) {
  binding& b = *bindingOf(L);
  const std::string name = "jov.ui.input";
  lua::LTable* t = optionsTable(L, name);
  warnUnknown(L, *b.rt, name, t, {"title", "placeholder", "value", "confirm", "timeout"}, "option");
  optionReader r{L, name, {}};
  apitypes::Prompt p;
  p.Kind = apitypes::PromptKindInput;
  common(r, t, p);
  auto timeout = timeoutOption(r, t);
  // The size is measured on the repaired texts, since a replacement character takes three bytes
  // and can make the prompt longer. The repair warning follows, so a call refused for its size
  // does not give it.
  checkSize(r, p, "shorten its text");
  warnRepaired(*b.rt, r);
  return ask(L, b, name, std::move(p), timeout);
}

int luaPick(lua::LState* L) {
  binding& b = *bindingOf(L);
  const std::string name = "jov.ui.pick";
  lua::LTable* t = optionsTable(L, name);
  warnUnknown(L, *b.rt, name, t,
              {"title", "placeholder", "value", "confirm", "timeout", "items", "multiple", "allow_other"}, "option");
  optionReader r{L, name, {}};
  apitypes::Prompt p;
  p.Kind = apitypes::PromptKindPick;
  common(r, t, p);
  p.Multiple = r.boolOption(t, name, "multiple");
  p.AllowOther = r.boolOption(t, name, "allow_other");
  // Typed text is returned as { text = ... } and a multiple choice as a list of ids, so the two
  // are not allowed in one prompt.
  if (p.Multiple && p.AllowOther) L->raiseError(1, name + ": allow_other cannot be combined with multiple");
  readItems(r, *b.rt, t, p);
  auto timeout = timeoutOption(r, t);
  checkSize(r, p, "list fewer items or shorten their text");
  warnRepaired(*b.rt, r);
  return ask(L, b, name, std::move(p), timeout);
}

class library final : public lualib::Library {
 public:
  explicit library(std::shared_ptr<Prompter> prompter) : prompter_(std::move(prompter)) {}

  base::Error Install(lualib::Runtime& rt) override {
    auto b = std::make_shared<binding>();
    b->rt = &rt;
    b->prompter = prompter_;
    // The user data below holds a bare pointer to the binding, so this entry is what keeps it
    // valid for later calls.
    bindings_.push_back(b);
    lua::LState* L = rt.State();
    lua::LUserData* ud = L->NewUserData();
    ud->Value = b.get();
    // Pinned while the table and closures are created. After that each closure holds the user data
    // as its upvalue.
    lua::Pinned keep(L->G, lua::LValue(ud));
    lua::Pinned t(L->G, lua::LValue(L->CreateTable(0, 2)));
    L->RawSetField(t.get().AsTable(), "input", lua::LValue(L->NewClosureOf(luaInput, {keep.get()})));
    L->RawSetField(t.get().AsTable(), "pick", lua::LValue(L->NewClosureOf(luaPick, {keep.get()})));
    rt.Set("ui", t.get());
    return {};
  }

 private:
  std::shared_ptr<Prompter> prompter_;
  // One binding per script the library was installed into, kept as long
  // as the library, which outlives its scripts' states.
  std::vector<std::shared_ptr<binding>> bindings_;
};

}  // namespace

base::Chan<Answer> Failed(std::string reason) {
  // Room for one answer lets the send succeed with nobody receiving yet, so the caller finds the
  // answer waiting.
  base::Chan<Answer> ch(1);
  (void)ch.TrySend(Answer{.Reason = std::move(reason)});
  return ch;
}

std::shared_ptr<lualib::Library> NewLibrary(std::shared_ptr<Prompter> prompter) {
  return std::make_shared<library>(std::move(prompter));
}

// Returns an empty text and true when the result fits. Cancellation is handled first because it
// fits either kind of prompt, though it may not bring an answer along; empty text or an empty id
// list is accepted with it.
std::pair<std::string, bool> Check(const apitypes::ClientPromptResult& result, const apitypes::Prompt& prompt) {
  bool hasText = result.Text.has_value();
  bool hasIDs = result.IDs.has_value();
  if (result.Cancelled) {
    if ((hasText && !result.Text->empty()) || (hasIDs && !result.IDs->empty())) {
      return {"a cancelled result must not carry text or ids", false};
    }
    return {"", true};
  }
  // The two are equal when both are set or neither is, so one comparison refuses both cases.
  if (hasText == hasIDs) return {"the result must set exactly one of text, ids and cancelled", false};
  if (hasIDs) {
    if (prompt.Kind != apitypes::PromptKindPick) return {"the prompt takes text, not ids", false};
    // With Multiple set, any number of ids passes this line, including none.
    if (!prompt.Multiple && result.IDs->size() != 1) return {"the prompt takes exactly one id", false};
    std::set<std::string> seen;
    for (const auto& id : *result.IDs) {
      if (!seen.insert(id).second) return {"the id " + base::Quote(id) + " is listed more than once", false};
      bool known = std::any_of(prompt.Items.begin(), prompt.Items.end(),
                               [&](const apitypes::PromptItem& i) { return i.ID == id; });
      if (!known) return {"the prompt has no item with the id " + base::Quote(id), false};
    }
    return {"", true};
  }
  // Reached with text only. An input prompt takes any text, even an empty one, and a pick prompt
  // takes it when AllowOther is set without Multiple.
  if (prompt.Kind == apitypes::PromptKindInput || (prompt.AllowOther && !prompt.Multiple)) return {"", true};
  return {"the prompt takes ids, not text", false};
}

}  // namespace internal::script::ui
