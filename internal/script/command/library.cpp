#include "internal/script/command/library.h"

#include <signal.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "base/sync/select.h"
#include "base/text/format.h"
#include "internal/script/command/command.h"
#include "internal/winenv/winenv.h"
#include "lua/lib/sys.h"
#include "lua/object.h"

namespace internal::script::command {

// Hands functions to the script's task until the script ends; the child's
// task reaches the runtime only through it, so nothing is posted to a
// script that has gone.
struct poster {
  std::mutex mu;
  lualib::Runtime* rt = nullptr;

  void post(std::move_only_function<void()> fn) {
    std::lock_guard lock(mu);
    if (rt) rt->Post(std::move(fn));
  }
};

namespace {

constexpr std::string_view kHandleType = "jov.exec.handle";
constexpr double kMaxSeconds = 9223372036.854776;

struct binding;

// One started command as Lua sees it. Lives on the script's task only.
struct handle {
  std::shared_ptr<Process> proc;
  bool openStdin = false;
  bool captureStdout = false;
  bool captureStderr = false;
  lua::Pinned onStdout;
  lua::Pinned onStderr;
  std::string failure;
  lua::Pinned result;
  bool hasResult = false;
  // Set while a delivery is queued; shared with the child's notifier.
  std::shared_ptr<std::atomic<bool>> scheduled = std::make_shared<std::atomic<bool>>(false);
};

struct binding {
  lualib::Runtime* rt = nullptr;
  std::shared_ptr<poster> posts;
  lua::Pinned handleMeta;
  lua::Pinned methods;
  // Handles with output functions, kept until their output has been handed
  // on, so a handle nobody holds still streams.
  std::set<std::shared_ptr<handle>> streaming;
  // Handles that suspended bodies wait on, by wait: jov.exec's handle is
  // held by nothing else while its body is away, and h:wait's userdata may
  // be collected meanwhile. Kept here rather than in the wait, which ends
  // on whatever task drops it last, while a handle's Lua values may only go
  // on the script's task.
  std::map<uint64_t, std::shared_ptr<handle>> waiting;
  uint64_t lastWait = 0;
};

// The binding is the first upvalue of every library function that needs it.
const std::shared_ptr<binding>& bindingPtr(lua::LState* L) {
  lua::LValue v = L->Get(lua::LState::GlobalsPseudoIndex - 1);
  return *std::any_cast<std::shared_ptr<binding>>(&v.AsUserData()->Value);
}
binding& bindingOf(lua::LState* L) { return *bindingPtr(L); }

std::string valueText(lua::LState* L, const lua::LValue& v) {
  if (v.IsString()) return std::string(v.AsString()->view());
  if (v.IsNumber()) return lua::NumberToString(v.AsNumberRaw());
  lua::LValue text = L->ToStringMeta(v);
  return text.IsString() ? std::string(text.AsString()->view()) : std::string();
}

std::string typeName(const lua::LValue& v) { return std::string(lua::TypeName(v.Type())); }

// Passes one chunk to its output function, in protected mode; the first
// failure ends the streaming of the handle.
void passChunk(lua::LState* L, handle& h, const Chunk& c) {
  const lua::LValue& fn = c.Stderr ? h.onStderr.get() : h.onStdout.get();
  if (!fn.IsFunction() || !h.failure.empty()) return;
  L->Push(fn);
  L->Push(lua::LValue(L->NewString(c.Data)));
  if (auto e = L->PCall(1, 0, nullptr, false))
    h.failure = "jov.exec: " + std::string(c.Stderr ? "stderr" : "stdout") + " callback: " + e->ObjectText;
}

void drainChunks(lua::LState* L, handle& h) {
  ChunkQueue* q = h.proc->Chunks();
  if (!q) return;
  while (auto c = q->TryRecv()) passChunk(L, h, *c);
}

// Pushes the result: one value (the table), or nil and a message.
int pushResult(lua::LState* L, handle& h) {
  if (h.hasResult) {
    L->Push(h.result.get());
    return 1;
  }
  if (!h.failure.empty()) {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString(h.failure)));
    return 2;
  }
  auto r = h.proc->TakeResult();
  if (!r) {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString(r.error().message())));
    return 2;
  }
  lua::LTable* t = L->NewTable();
  L->Push(lua::LValue(t));
  L->RawSetField(t, "code", lua::LValue(static_cast<double>(r->ExitCode)));
  if (!r->Signal.empty()) L->RawSetField(t, "signal", lua::LValue(L->NewString(r->Signal)));
  if (h.captureStdout) L->RawSetField(t, "stdout", lua::LValue(L->NewString(r->Stdout)));
  if (h.captureStderr) L->RawSetField(t, "stderr", lua::LValue(L->NewString(r->Stderr)));
  if (r->TimedOut) L->RawSetField(t, "timed_out", lua::LTrue);
  L->RawSetField(t, "ok", lua::LValue(r->Success()));
  h.result = lua::Pinned(L->G, lua::LValue(t));
  h.hasResult = true;
  return 1;
}

// The wait of a suspended action body. Its handle stays in the binding's
// waiting set until the body resumes; a wait that never resumes (the body
// ended, the script closed) hands the release to the script's task when it
// goes, and a closed script drops the whole set with its state.
class suspension final : public lualib::Suspension {
 public:
  suspension(binding& b, std::weak_ptr<binding> wb, std::shared_ptr<handle> h, std::chrono::nanoseconds timeout)
      : proc_(h->proc), posts_(b.posts), binding_(std::move(wb)), id_(++b.lastWait), timeout_(timeout) {
    b.waiting.emplace(id_, std::move(h));
  }
  ~suspension() override {
    if (released_) return;
    posts_->post([wb = binding_, id = id_] {
      if (auto b = wb.lock()) b->waiting.erase(id);
    });
  }

  bool Await(const base::Context& ctx) override {
    int got = timeout_ == lualib::kMaxDuration ? base::WaitAny({ctx, proc_->Done()})
                                               : base::WaitAny({ctx, proc_->Done()}, timeout_);
    if (got == 0) return false;
    if (got == base::kTimedOut) timedOut_ = true;
    return true;
  }

  std::vector<lua::Pinned> Resume(lua::LState* L) override {
    std::vector<lua::Pinned> out;
    std::shared_ptr<handle> h = take();
    if (timedOut_ || !h) {
      out.emplace_back(L->G, lua::LNil);
      out.emplace_back(L->G, lua::LValue(L->NewString(h ? "timeout" : "jov.exec: the command's handle is gone")));
      return out;
    }
    drainChunks(L, *h);
    int top = L->GetTop();
    int n = pushResult(L, *h);
    for (int i = n; i > 0; --i) out.emplace_back(L->G, L->Get(-i));
    if (n == 1) out.emplace_back(L->G, lua::LNil);
    L->SetTop(top);
    return out;
  }

 private:
  // On the script's task: the handle, out of the waiting set.
  std::shared_ptr<handle> take() {
    released_ = true;
    auto b = binding_.lock();
    if (!b) return nullptr;
    auto it = b->waiting.find(id_);
    if (it == b->waiting.end()) return nullptr;
    std::shared_ptr<handle> h = std::move(it->second);
    b->waiting.erase(it);
    return h;
  }

  std::shared_ptr<Process> proc_;  // Await runs on its own task: it never touches the handle
  std::shared_ptr<poster> posts_;
  std::weak_ptr<binding> binding_;
  uint64_t id_;
  std::chrono::nanoseconds timeout_;
  bool timedOut_ = false;
  // Set by Resume on the script's task, before the reference that the
  // resume holds goes, so the last holder sees it.
  bool released_ = false;
};

// The wait behind jov.exec and h:wait.
int waitFor(lua::LState* L, binding& b, const std::shared_ptr<handle>& h, std::chrono::nanoseconds limit) {
  if (h->hasResult) return pushResult(L, *h);
  if (b.rt->CanSuspend(L)) return b.rt->Suspend(L, std::make_shared<suspension>(b, bindingPtr(L), h, limit));
  base::Context ctx = L->Context();
  ChunkQueue* q = h->proc->Chunks();
  bool forever = limit == lualib::kMaxDuration;
  auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::nanoseconds::zero() : limit);
  for (;;) {
    base::Waitable chunks = q ? q->Readable() : base::Waitable();
    int got;
    if (forever) {
      got = base::WaitAny({ctx, chunks, h->proc->Done()});
    } else {
      auto left = deadline - std::chrono::steady_clock::now();
      got = left <= std::chrono::nanoseconds::zero() ? base::PollAny({ctx, chunks, h->proc->Done()})
                                                      : base::WaitAny({ctx, chunks, h->proc->Done()}, left);
    }
    switch (got) {
      case 0:
        lualib::RaiseContextError(L, ctx.Err());
      case 1:
        if (auto c = q->TryRecv()) passChunk(L, *h, *c);
        continue;
      case 2:
        drainChunks(L, *h);
        return pushResult(L, *h);
      default:
        L->Push(lua::LNil);
        L->Push(lua::LValue(L->NewString("timeout")));
        return 2;
    }
  }
}

// Posted after chunks were queued (and once at the end): hands every chunk
// queued now to its function; a handle whose output is all handed on leaves
// the streaming set.
void deliver(const std::weak_ptr<binding>& wb, const std::weak_ptr<handle>& wh) {
  auto b = wb.lock();
  auto h = wh.lock();
  if (!b || !h) return;
  *h->scheduled = false;
  (void)b->rt->Work([&](lua::LState* L) -> base::Error {
    drainChunks(L, *h);
    return {};
  });
  if (h->proc->Done().IsClosed() && (!h->proc->Chunks() || h->proc->Chunks()->Len() == 0)) b->streaming.erase(h);
}


// Reading the arguments. Each returns the message of the first problem.
struct request {
  Spec spec;
  bool openStdin = false;
  bool captureStdout = false, captureStderr = false;
  lua::LValue onStdout, onStderr;
};

std::optional<std::string> readArgv(lua::LState* L, const lua::LValue& v, std::vector<std::string>& argv) {
  if (!v.IsTable()) return "argv must be a table of strings, got " + typeName(v);
  lua::LTable* t = v.AsTable();
  int64_t n = t->Len();
  int64_t inList = 0;
  bool named = false;
  lua::LValue key;
  for (;;) {
    auto [k, val] = L->Next(t, key);
    if (k.IsNil()) break;
    key = k;
    if (k.IsNumber() && k.AsNumberRaw() >= 1 && k.AsNumberRaw() <= static_cast<double>(n) &&
        k.AsNumberRaw() == std::floor(k.AsNumberRaw()))
      ++inList;
    else
      named = true;
  }
  if (named || inList != n) return std::string("argv must be a list of strings, not a table with names");
  if (n == 0) return std::string("argv is empty, but it needs at least the program to run");
  for (int64_t i = 1; i <= n; ++i) {
    lua::LValue e = t->RawGetInt(i);
    if (e.IsString()) argv.emplace_back(e.AsString()->view());
    else if (e.IsNumber()) argv.push_back(lua::NumberToString(e.AsNumberRaw()));
    else return "argv item " + std::to_string(i) + " must be a string, got " + typeName(e);
  }
  if (argv[0].empty()) return std::string("argv item 1 is empty, but it names the program to run");
  return std::nullopt;
}

std::optional<std::string> readBool(const lua::LValue& v, std::string_view name, bool& out) {
  if (v.IsNil()) return std::nullopt;
  if (v.Type() != lua::LValueType::Bool) return std::string(name) + " must be a boolean, got " + typeName(v);
  out = v.Truth();
  return std::nullopt;
}

std::optional<std::string> readEnv(lua::LState* L, const lua::LValue& v, std::map<std::string, std::string>& set,
                                   std::vector<std::string>& unset) {
  if (v.IsNil()) return std::nullopt;
  if (!v.IsTable()) return "env must be a table, got " + typeName(v);
  lua::LValue key;
  for (;;) {
    auto [k, val] = L->Next(v.AsTable(), key);
    if (k.IsNil()) break;
    key = k;
    std::string name = k.IsString() ? std::string(k.AsString()->view()) : std::string();
    if (!k.IsString() || name.empty() || name.find('=') != std::string::npos)
      return "env key " + valueText(L, k) + " must be a variable name";
    if (val.IsString()) set[name] = std::string(val.AsString()->view());
    else if (val.IsNumber()) set[name] = lua::NumberToString(val.AsNumberRaw());
    else if (val.Type() == lua::LValueType::Bool && !val.Truth()) unset.push_back(name);
    else if (val.Type() == lua::LValueType::Bool) return "env " + name + " must be a string, or false to unset it";
    else return "env " + name + " must be a string, got " + typeName(val);
  }
  return std::nullopt;
}

std::optional<std::string> readOutput(const lua::LValue& v, std::string_view name, bool start, OutputMode& mode,
                                      bool& capture, lua::LValue& fn) {
  if (v.IsNil() || (v.Type() == lua::LValueType::Bool && v.Truth())) {
    mode = OutputMode::OutputCapture;
    capture = true;
  } else if (v.Type() == lua::LValueType::Bool) {
    mode = OutputMode::OutputDiscard;
  } else if (v.IsFunction()) {
    if (!start)
      return std::string(name) +
             " = function needs jov.exec.start, because jov.exec returns the output only when the command exits";
    mode = OutputMode::OutputStream;
    fn = v;
  } else {
    return std::string(name) + " must be true, false or a function, got " + typeName(v);
  }
  return std::nullopt;
}

std::optional<std::string> readRequest(lua::LState* L, binding& b, const lua::LValue& argv, const lua::LValue& options,
                                       bool start, request& r) {
  if (auto e = readArgv(L, argv, r.spec.Argv)) return e;
  if (!options.IsNil() && !options.IsTable()) return "options must be a table, got " + typeName(options);
  lua::LTable* opts = options.IsTable() ? options.AsTable() : L->NewTable();
  lua::Pinned keepOpts(L->G, lua::LValue(opts));
  static const std::set<std::string, std::less<>> known = {"cwd",     "clear_env", "env",  "stdin", "timeout",
                                                           "stdout",  "stderr",    "text", "detach"};
  std::vector<std::string> unknown;
  lua::LValue key;
  for (;;) {
    auto [k, v] = L->Next(opts, key);
    if (k.IsNil()) break;
    key = k;
    if (!k.IsString() || !known.contains(k.AsString()->view())) unknown.push_back(valueText(L, k));
  }
  std::sort(unknown.begin(), unknown.end());
  for (const auto& name : unknown)
    b.rt->Warn("jov.exec: option " + base::Quote(name) + " is not supported by this version of Jov and was ignored");

  auto opt = [&](std::string_view name) { return opts->RawGetString(L->NewString(name)); };
  lua::LValue cwd = opt("cwd");
  if (!cwd.IsNil() && !cwd.IsString()) return "cwd must be a string, got " + typeName(cwd);
  if (cwd.IsString()) r.spec.Dir = std::string(cwd.AsString()->view());
  bool clearEnv = false;
  if (auto e = readBool(opt("clear_env"), "clear_env", clearEnv)) return e;
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  if (auto e = readEnv(L, opt("env"), set, unset)) return e;
  std::vector<std::string> base;
  if (!clearEnv) base = winenv::Refresh(lua::lib::sys::Environment()).env;
  r.spec.Env = MergeEnv(base, set, unset);

  lua::LValue in = opt("stdin");
  if (in.Type() == lua::LValueType::Bool && in.Truth()) {
    if (!start) return std::string("stdin = true needs jov.exec.start, which can write to it");
    r.openStdin = r.spec.OpenStdin = true;
  } else if (in.IsString()) {
    r.spec.Stdin = std::string(in.AsString()->view());
  } else if (!in.IsNil() && in.Type() != lua::LValueType::Bool) {
    return "stdin must be a string or true, got " + typeName(in);
  }

  lua::LValue timeout = opt("timeout");
  if (!timeout.IsNil()) {
    if (!timeout.IsNumber()) return "timeout must be a number, got " + typeName(timeout);
    double s = timeout.AsNumberRaw();
    if (!(s > 0)) return "timeout must be more than zero, got " + lua::NumberToString(s);
    if (s < kMaxSeconds) r.spec.Timeout = std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
  }
  if (auto e = readOutput(opt("stdout"), "stdout", start, r.spec.Stdout, r.captureStdout, r.onStdout)) return e;
  if (auto e = readOutput(opt("stderr"), "stderr", start, r.spec.Stderr, r.captureStderr, r.onStderr)) return e;
  bool text = true;
  if (auto e = readBool(opt("text"), "text", text)) return e;
  r.spec.NormalizeNewlines = text;
  bool detach = false;
  if (auto e = readBool(opt("detach"), "detach", detach)) return e;
  if (detach && !start) return std::string("detach = true needs jov.exec.start, because jov.exec waits for the command");
  r.spec.Detach = detach;
  return std::nullopt;
}

// Starts the command of a call: the handle, or a soft failure already pushed.
std::shared_ptr<handle> startCommand(lua::LState* L, binding& b, const lua::LValue& argv, const lua::LValue& options,
                                     bool start, int* failed) {
  request r;
  if (auto e = readRequest(L, b, argv, options, start, r)) {
    *failed = b.rt->Fail(L, "jov.exec", "jov.exec: " + *e);
    return nullptr;
  }
  auto h = std::make_shared<handle>();
  h->openStdin = r.openStdin;
  h->captureStdout = r.captureStdout;
  h->captureStderr = r.captureStderr;
  h->onStdout = lua::Pinned(L->G, r.onStdout);
  h->onStderr = lua::Pinned(L->G, r.onStderr);
  std::weak_ptr<handle> wh = h;
  std::weak_ptr<binding> wb = bindingPtr(L);
  std::shared_ptr<poster> posts = b.posts;
  // At most one delivery per handle is queued; a chunk that arrives while
  // one runs schedules the next.
  r.spec.Notify = [posts, wb, wh, scheduled = h->scheduled] {
    if (scheduled->exchange(true)) return;
    posts->post([wb, wh] { deliver(wb, wh); });
  };
  r.spec.Abandon = b.rt->Done();
  // The work's context, ended also by the script's close: a load's context
  // is its caller's and may outlive the script.
  auto [ctx, cancel] = base::WithCancel(b.rt->WorkContext(L));
  base::AfterFuncHandle onClose = base::AfterFunc(b.rt->Done(), [cancel] { cancel(); });
  auto proc = Start(ctx, std::move(r.spec));
  if (!proc) {
    onClose.Stop();
    cancel();
    *failed = b.rt->Fail(L, "jov.exec", proc.error().message());
    return nullptr;
  }
  h->proc = std::move(*proc);
  base::AfterFunc(h->proc->Done(), [onClose, cancel] {
    onClose.Stop();
    cancel();
  });
  if (h->onStdout.get().IsFunction() || h->onStderr.get().IsFunction()) {
    b.streaming.insert(h);
    // One last delivery once the command is done, which also lets the
    // streaming set go of the handle.
    base::AfterFunc(h->proc->Done(), [posts, wb, wh] { posts->post([wb, wh] { deliver(wb, wh); }); });
  }
  return h;
}

std::shared_ptr<handle> checkHandle(lua::LState* L) {
  lua::LValue v = L->Get(1);
  if (v.Type() == lua::LValueType::UserData) {
    if (auto* h = std::any_cast<std::shared_ptr<handle>>(&v.AsUserData()->Value)) return *h;
  }
  L->RaiseError("jov.exec: call a handle's methods with a colon, as in h:wait()");
}

int execCall(lua::LState* L) {
  binding& b = bindingOf(L);
  int failed = 0;
  auto h = startCommand(L, b, lualib::OptValue(L, 2), lualib::OptValue(L, 3), false, &failed);
  if (!h) return failed;
  return waitFor(L, b, h, lualib::kMaxDuration);
}

int execStart(lua::LState* L) {
  binding& b = bindingOf(L);
  int failed = 0;
  auto h = startCommand(L, b, lualib::OptValue(L, 1), lualib::OptValue(L, 2), true, &failed);
  if (!h) return failed;
  lua::LUserData* ud = L->NewUserData();
  ud->Value = h;
  L->Push(lua::LValue(ud));
  L->SetMetatable(lua::LValue(ud), b.handleMeta.get());
  return 1;
}

int handleWait(lua::LState* L) {
  auto h = checkHandle(L);
  binding& b = bindingOf(L);
  lua::LValue arg = lualib::OptValue(L, 2);
  std::chrono::nanoseconds limit = lualib::kMaxDuration;
  if (!arg.IsNil()) limit = lualib::CheckSeconds(L, "h:wait", "seconds", arg).first;
  return waitFor(L, b, h, limit);
}

int handleWrite(lua::LState* L) {
  auto h = checkHandle(L);
  std::string_view text = L->CheckString(2);
  if (!h->openStdin) {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString("h:write: stdin is not open. Start the command with stdin = true to write to it")));
    return 2;
  }
  if (base::Error err = h->proc->WriteStdin(L->Context(), text)) {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString("h:write: " + err.message())));
    return 2;
  }
  L->Push(lua::LTrue);
  return 1;
}

int handleCloseStdin(lua::LState* L) {
  checkHandle(L)->proc->CloseStdin();
  return 0;
}

int handleKill(lua::LState* L) {
  auto h = checkHandle(L);
  std::string_view name = L->OptString(2, "SIGTERM");
  static const std::map<std::string_view, int> signals = {
      {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}, {"SIGINT", SIGINT},   {"SIGHUP", SIGHUP},
      {"SIGQUIT", SIGQUIT}, {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},
  };
  auto it = signals.find(name);
  if (base::Error err = h->proc->Signal(it == signals.end() ? SIGKILL : it->second)) {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString("h:kill: " + err.message())));
    return 2;
  }
  L->Push(lua::LTrue);
  return 1;
}

int handleRunning(lua::LState* L) {
  L->Push(lua::LValue(checkHandle(L)->proc->Running()));
  return 1;
}

int handleIndex(lua::LState* L) {
  auto h = checkHandle(L);
  lua::LValue key = L->Get(2);
  if (key.IsString() && key.AsString()->view() == "pid") {
    L->Push(lua::LValue(static_cast<double>(h->proc->Pid())));
    return 1;
  }
  L->Push(bindingOf(L).methods.get().AsTable()->RawGet(key));
  return 1;
}

int refuse(lua::LState* L) {
  std::string_view name = L->Get(lua::LState::GlobalsPseudoIndex - 1).AsString()->view();
  L->RaiseError(
      "{} is not available in Jov: use jov.exec{{ \"git\", \"status\" }}, which takes an argv table and returns "
      "stdout, stderr and the exit code",
      name);
}

}  // namespace

library::library() : poster_(std::make_shared<poster>()) {}
library::~library() = default;

base::Error library::Install(lualib::Runtime& rt) {
  lua::LState* L = rt.State();
  auto b = std::make_shared<binding>();
  b->rt = &rt;
  b->posts = poster_;
  {
    std::lock_guard lock(poster_->mu);
    poster_->rt = &rt;
  }
  lua::LUserData* holder = L->NewUserData();
  holder->Value = b;
  lua::LValue self(holder);
  lua::Pinned keepSelf(L->G, self);

  lua::LTable* exec = L->NewTable();
  lua::Pinned keepExec(L->G, lua::LValue(exec));
  L->RawSetField(exec, "start", lua::LValue(L->NewClosureOf(execStart, {self})));
  lua::LTable* meta = L->NewTable();
  lua::Pinned keepMeta(L->G, lua::LValue(meta));
  L->RawSetField(meta, "__call", lua::LValue(L->NewClosureOf(execCall, {self})));
  L->SetMetatable(lua::LValue(exec), lua::LValue(meta));
  rt.Set("exec", lua::LValue(exec));

  lua::LTable* methods = L->NewTable();
  b->methods = lua::Pinned(L->G, lua::LValue(methods));
  L->RawSetField(methods, "wait", lua::LValue(L->NewClosureOf(handleWait, {self})));
  L->RawSetField(methods, "write", lua::LValue(L->NewFunction(handleWrite)));
  L->RawSetField(methods, "close_stdin", lua::LValue(L->NewFunction(handleCloseStdin)));
  L->RawSetField(methods, "kill", lua::LValue(L->NewFunction(handleKill)));
  L->RawSetField(methods, "running", lua::LValue(L->NewFunction(handleRunning)));
  lua::LTable* handleMeta = L->NewTypeMetatable(kHandleType);
  b->handleMeta = lua::Pinned(L->G, lua::LValue(handleMeta));
  L->RawSetField(handleMeta, "__index", lua::LValue(L->NewClosureOf(handleIndex, {self})));

  lua::LValue io = L->GetGlobal("io");
  if (io.IsTable())
    L->RawSetField(io.AsTable(), "popen", lua::LValue(L->NewClosureOf(refuse, {lua::LValue(L->NewString("io.popen"))})));
  lua::LValue os = L->GetGlobal("os");
  if (os.IsTable())
    L->RawSetField(os.AsTable(), "execute",
                   lua::LValue(L->NewClosureOf(refuse, {lua::LValue(L->NewString("os.execute"))})));
  return {};
}

void library::Stop() {
  std::lock_guard lock(poster_->mu);
  poster_->rt = nullptr;
}

}  // namespace internal::script::command
