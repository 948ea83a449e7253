/*
 * Gives scripts jov.after, jov.every and jov.sleep. A new timer goes into the set and its Lua
 * function into funcs_, keyed by the timer's address. When the timer is due, the set calls fire,
 * which queues it while the library is held and otherwise posts a task to the runtime; that task
 * looks up the function and calls it. mu_ covers held_ and waiting_, not funcs_. Install must come
 * first, because posting does nothing without a runtime.
 */
#include <any>

#include "internal/script/timer/timer.h"
#include "base/sync/select.h"
#include "lua/object.h"

namespace internal::script::timer {

namespace {

constexpr std::string_view kTimerHandle = "jov.timer.handle";

// Every Lua function of the library has the library as its first upvalue.
std::shared_ptr<Library> libraryOf(lua::LState* L) {
  lua::LValue v = L->Get(lua::LState::GlobalsPseudoIndex - 1);
  // The upvalue holds a weak pointer, so the Lua functions do not keep the library alive. The
  // result is null once it is gone, and callers must check.
  return std::any_cast<std::weak_ptr<Library>>(&v.AsUserData()->Value)->lock();
}

std::shared_ptr<Timer> checkTimer(lua::LState* L) {
  lua::LValue v = L->Get(1);
  if (v.Type() == lua::LValueType::UserData) {
    // The pointer form of any_cast gives null for userdata of another kind, which then ends in the
    // error below instead of a bad cast.
    if (auto* t = std::any_cast<std::shared_ptr<Timer>>(&v.AsUserData()->Value)) return *t;
  }
  L->RaiseError("jov.timer: call a timer's methods with a colon, as in t:cancel()");
}

int luaAfter(lua::LState* L) {
  auto lib = libraryOf(L);
  if (!lib) L->RaiseError("jov.after: {}", ErrClosed.message());
  return lib->create(L, false);
}

int luaEvery(lua::LState* L) {
  auto lib = libraryOf(L);
  if (!lib) L->RaiseError("jov.every: {}", ErrClosed.message());
  return lib->create(L, true);
}

int luaCancel(lua::LState* L) {
  auto t = checkTimer(L);
  t->Cancel();
  if (auto lib = libraryOf(L)) lib->forget(t.get());
  return 0;
}

int luaActive(lua::LState* L) {
  L->Push(lua::LValue(checkTimer(L)->Active()));
  return 1;
}

struct sleeper {
  base::Clock* clock;
  lualib::Runtime* rt;
};

int luaSleep(lua::LState* L) {
  const sleeper& sl = *std::any_cast<sleeper>(&L->Get(lua::LState::GlobalsPseudoIndex - 1).AsUserData()->Value);
  auto d = lualib::CheckSeconds(L, "jov.sleep", "seconds", lualib::OptValue(L, 1)).first;
  base::Context ctx = L->Context();
  // Checked before the zero case, so even jov.sleep(0) raises in a context that has ended.
  if (ctx.IsDone()) lualib::RaiseContextError(L, ctx.Err());
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  // A load runs under its caller's context, which may outlive the script:
  // the script's close ends the sleep too.
  base::Timer timer = sl.clock->NewTimer(d);
  // The result is the position in this list: 0 for the context, 1 for the script's close, 2 for
  // the timer. Reordering the list breaks the checks below.
  int got = base::WaitAny({ctx, sl.rt->Done(), timer.Fired()});
  timer.Stop();
  if (got == 0) lualib::RaiseContextError(L, ctx.Err());
  if (got == 1) lualib::RaiseContextError(L, base::ErrCanceled);
  return 0;
}

}  // namespace

Library::Library(PassKey, ErrorFunc onError, base::Clock& clock) : onError_(std::move(onError)) {
  set_ = Set::New([this](const std::shared_ptr<Timer>& t) { fire(t); }, clock);
}

Library::~Library() { set_->Close(); }

std::shared_ptr<Library> NewLibrary(Library::ErrorFunc onError, base::Clock& clock) {
  return std::make_shared<Library>(Library::PassKey(), std::move(onError), clock);
}

void Library::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Library::Release() {
  std::vector<std::shared_ptr<Timer>> kept;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    // The list is taken out under the lock and posted after it is released, so Post never runs
    // with mu_ held.
    kept = std::move(waiting_);
    waiting_.clear();
  }
  for (auto& t : kept) post(t);
}

void Library::fire(const std::shared_ptr<Timer>& t) {
  {
    std::lock_guard lock(mu_);
    if (held_) {
      waiting_.push_back(t);
      return;
    }
  }
  post(t);
}

void Library::post(const std::shared_ptr<Timer>& t) {
  if (!rt_ || stopped_) return;
  // The task may run after the library is gone; it then does nothing.
  std::weak_ptr<Library> weak = weak_from_this();
  rt_->Post([weak, t] {
    if (auto self = weak.lock()) self->deliver(t);
  });
}

void Library::report(const base::Error& err) {
  if (onError_) {
    onError_(err);
  } else if (rt_) {
    rt_->Logger().Warn(err.message());
  }
}

void Library::deliver(const std::shared_ptr<Timer>& t) {
  auto it = funcs_.find(t.get());
  if (it == funcs_.end()) {
    t->Deliver([] {});
    return;
  }
  // A pinned copy, because the function may change funcs_ while it runs, for example by creating
  // timers. For the same reason the erase below goes by key, not by the iterator.
  lua::Pinned fn = it->second;
  t->Deliver([&] {
    if (base::Error err = rt_->Call(fn.get(), "timer")) report(err);
  });
  if (!t->Active()) funcs_.erase(t.get());
}

int Library::create(lua::LState* L, bool every) {
  const char* name = every ? "jov.every" : "jov.after";
  lua::LValue secs = lualib::OptValue(L, 1);
  auto d = lualib::CheckSeconds(L, name, "seconds", secs).first;
  // Zero is refused only for jov.every; jov.after accepts it.
  if (every && d <= std::chrono::nanoseconds::zero())
    L->RaiseError("jov.every: seconds must be greater than zero, got {}", lua::NumberToString(secs.AsNumberRaw()));
  lua::LValue fn = lualib::OptValue(L, 2);
  if (!fn.IsFunction()) L->RaiseError("{}: fn must be a function, got {}", name, lua::TypeName(fn.Type()));
  auto t = every ? set_->Every(d) : set_->After(d);
  // Too many timers is reported and stops the script. Only if the stop is refused does the call
  // raise an error.
  if (!t && base::Is(t.error(), ErrTooMany)) {
    std::string message = std::string(name) + ": " + ErrTooMany.message();
    std::string where = L->where(1, true);
    if (!where.empty() && where.back() != ' ') where += ' ';
    report(base::New(where + message));
    if (!rt_->Stop(L, 1)) L->RaiseError("{}", message);
    return 0;
  }
  if (!t) L->RaiseError("{}: {}", name, t.error().message());
  // Pinned before the userdata is allocated, so a collection there cannot take the function.
  funcs_.emplace((*t).get(), lua::Pinned(L->G, fn));
  lua::LUserData* ud = L->NewUserData();
  ud->Value = *t;
  // Pushed first, so the handle is reachable while its metatable is set.
  L->Push(lua::LValue(ud));
  L->SetMetatable(lua::LValue(ud), L->GetTypeMetatable(kTimerHandle));
  return 1;
}

base::Error Library::Install(lualib::Runtime& rt) {
  // exchange returns the old value, so only the first caller gets past this line.
  if (installed_.exchange(true)) return base::New("timer: library is already installed in another script");
  rt_ = &rt;
  lua::LState* L = rt.State();
  lua::LUserData* holder = L->NewUserData();
  holder->Value = weak_from_this();
  lua::LValue self(holder);
  // Keeps the holder reachable during the allocations that follow.
  lua::Pinned keep(L->G, self);
  rt.Set("after", lua::LValue(L->NewClosureOf(luaAfter, {self})));
  rt.Set("every", lua::LValue(L->NewClosureOf(luaEvery, {self})));
  lua::LTable* methods = L->NewTable();
  lua::Pinned keepMethods(L->G, lua::LValue(methods));
  L->RawSetField(methods, "cancel", lua::LValue(L->NewClosureOf(luaCancel, {self})));
  L->RawSetField(methods, "active", lua::LValue(L->NewFunction(luaActive)));
  lua::LTable* meta = L->NewTypeMetatable(kTimerHandle);
  L->RawSetField(meta, "__index", lua::LValue(methods));
  return {};
}

void Library::Stop() {
  // Set before the set is closed, so a timer that fires meanwhile is no longer posted.
  stopped_ = true;
  set_->Close();
  // Lua values go with the state; the functions are released on its task.
  funcs_.clear();
}

base::Error SleepLibrary::Install(lualib::Runtime& rt) {
  lua::LState* L = rt.State();
  lua::LUserData* holder = L->NewUserData();
  // Holds bare pointers: the clock and the runtime must outlive every use of jov.sleep.
  holder->Value = sleeper{&clock_, &rt};
  lua::LValue self(holder);
  lua::Pinned keep(L->G, self);
  rt.Set("sleep", lua::LValue(L->NewClosureOf(luaSleep, {self})));
  return {};
}

}  // namespace internal::script::timer
