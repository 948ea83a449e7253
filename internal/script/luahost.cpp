/*
 * Builds the Lua state of a script host and connects it to the rest of the program. newLuaHost
 * creates the state, its base libraries and an empty jov table; installLibraries must come later,
 * because it creates the runtime object through which libraries fill that table. The runtime's
 * Call and Work go through runWithContext, which gives the state a context for one run and then
 * puts the root context back. Closures from other tasks enter through poster, which turns them
 * into requests on the script core's queue. The host's address sits in the Lua registry, so a
 * function that gets only a state can find its host.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/sync/task.h"
#include <sstream>

#include "internal/script/host.h"
#include "internal/script/layout/layout.h"
#include "internal/script/lualib/lualib.h"
#include "internal/script/luajson/luajson.h"
#include "lua/code/compile.h"
#include "lua/lib/lib.h"
#include "lua/parse/lexer.h"

namespace internal::script {

namespace {

constexpr std::string_view kHostKey = "_JOVHOST";

base::Result<lua::CompiledChunk> compileChunk(lua::LState* L, std::string_view text, std::string_view name) {
  auto c = lua::code::CompileString(L->G, text, name);
  if (!c) return base::Unexpected(c.error());
  return lua::CompiledChunk{c->Proto, c->Pin};
}

class chunkBytes final : public lua::parse::ByteReader {
 public:
  explicit chunkBytes(lua::ChunkReader& r) : r_(r) {}
  long Read(char* buf, size_t size) override { return r_.Read(buf, size); }

 private:
  // Borrowed: the adapter must not outlive the reader. compileChunkReader keeps it on its own
  // stack for the length of one compile.
  lua::ChunkReader& r_;
};

base::Result<lua::CompiledChunk> compileChunkReader(lua::LState* L, lua::ChunkReader& reader, std::string_view name) {
  chunkBytes bytes(reader);
  auto c = lua::code::CompileReader(L->G, bytes, name);
  if (!c) return base::Unexpected(c.error());
  return lua::CompiledChunk{c->Proto, c->Pin};
}

// The interpreter's compiler and libraries, installed once per process.
void installInterpreter() {
  static std::once_flag once;
  // The setters act on the whole process, not on one state. Hosts created at the same time wait
  // here until the first has finished, so none goes on with a half-installed compiler.
  std::call_once(once, [] {
    lua::SetChunkCompiler(compileChunk);
    lua::SetChunkReaderCompiler(compileChunkReader);
    lua::lib::Install();
  });
}

class luaFailure final : public base::ErrorNode {
 public:
  luaFailure(std::string text, base::Error cause) : text_(std::move(text)), cause_{std::move(cause)} {}
  std::string message() const override { return text_; }
  std::span<const base::Error> causes() const override {
    // An unset cause gives an empty span rather than a span holding one empty error. The span
    // points into this node and is valid only as long as the node is.
    return cause_[0] ? std::span<const base::Error>(cause_, 1) : std::span<const base::Error>();
  }

 private:
  std::string text_;
  base::Error cause_[1];
};

// ---------------------------------------------------------------- sandbox

void installSafeLibs(lua::LState* L) {
  struct lib {
    const char* name;
    lua::LGFunction open;
  };
  static const lib libs[] = {
      {"", lua::lib::OpenBase}, {"table", lua::lib::OpenTable}, {"string", lua::lib::OpenString},
      {"math", lua::lib::OpenMath}};
  int top = L->GetTop();
  for (const lib& l : libs) {
    // The opener goes below its single argument, the library name; Call(1, 0) takes both off the
    // stack and drops any results.
    L->Push(lua::LValue(L->NewFunction(l.open)));
    L->Push(lua::LValue(L->NewString(l.name)));
    L->Call(1, 0);
  }
  L->SetTop(top);
  // This has to follow the opening of the libraries, since opening the base library defines
  // several of these names.
  for (std::string_view name : {"collectgarbage", "dofile", "load", "loadfile", "loadstring", "module", "print",
                                "require", "_printregs", "newproxy"}) {
    L->SetGlobal(name, lua::LNil);
  }
}

// Runs as the last entry of the loader list. A loader that returns a string has found nothing, and
// require adds that string to its error, so the hint shows up only when the loaders before it
// failed.
int moduleNotFoundHint(lua::LState* L) {
  lua::LValue pkg = L->GetGlobal("package");
  lua::LValue path = pkg.IsTable() ? L->GetField(pkg, "path") : lua::LNil;
  if (path.IsString() && path.AsString()->size() > 0) {
    L->Push(lua::LValue(L->NewString(
        "Jov looks for modules only where package.path says, never in the working directory or in LUA_PATH. To "
        "load modules from another directory, add it to package.path first, for example: package.path = "
        "package.path .. \";/path/to/lib/?.lua\"")));
  } else {
    L->Push(lua::LValue(L->NewString(
        "package.path is empty, so require looked for no files. Jov looks for modules only beside a script loaded "
        "from a file, never in the working directory or in LUA_PATH. To load modules from a directory, set "
        "package.path first, for example: package.path = \"/path/to/lib/?.lua\"")));
  }
  return 1;
}

void restrictPackagePath(lua::LState* L) {
  lua::LValue pkg = L->GetGlobal("package");
  if (pkg.IsTable()) L->SetField(pkg, "path", lua::LValue(L->NewString("")));
  lua::LValue loaders = L->GetField(lua::LValue(L->G->Registry), "_LOADERS");
  if (loaders.IsTable()) loaders.AsTable()->Append(lua::LValue(L->NewFunction(moduleNotFoundHint)));
}

// ---------------------------------------------------------------- modules

// The file of a module along package.path, or the texts of the failed tries.
std::pair<std::string, std::string> findModule(lua::LState* L, std::string_view name) {
  // Dots become directory separators before the templates are filled in: "a.b" turns into "a/b",
  // and the template "/lib/?.lua" then gives "/lib/a/b.lua". The first candidate that stat finds
  // wins.
  std::string file(name);
  for (char& c : file) {
    if (c == '.') c = '/';
  }
  lua::LValue pkg = L->GetGlobal("package");
  lua::LValue path = pkg.IsTable() ? L->GetField(pkg, "path") : lua::LNil;
  if (!path.IsString()) L->RaiseError("package.path must be a string");
  std::string templates(path.AsString()->view());
  std::string notFound;
  size_t start = 0;
  while (true) {
    size_t end = templates.find(';', start);
    std::string_view tmpl = std::string_view(templates).substr(start, end == std::string::npos ? end : end - start);
    std::string candidate;
    for (char c : tmpl) {
      if (c == '?') {
        candidate += file;
      } else {
        candidate += c;
      }
    }
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return {candidate, ""};
    if (!notFound.empty()) notFound += "\n\t";
    notFound += "stat " + candidate + ": " + std::strerror(errno);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", notFound};
}

// Follows the contract of a require loader with one result: a function when the module was found,
// a string when it was not. A file that exists but cannot be read or compiled raises instead, so
// require stops there and does not go on to the next loader.
int loadModule(lua::LState* L) {
  std::string name(L->CheckString(1));
  luaHost* host = hostOf(L);
  auto [path, notFound] = findModule(L, name);
  if (path.empty()) {
    L->Push(lua::LValue(L->NewString(notFound)));
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in.good() && !in.eof()) L->RaiseError("reading {}: {}", path, std::strerror(errno));
  std::string bytes = buf.str();
  // The recorder gets the bytes before the "#" line is cut below, so it sees the content as it was
  // read from the file.
  if (host != nullptr && host->moduleRecorder) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    host->moduleRecorder(ec ? path : abs.string(), bytes);
  }
  if (!bytes.empty() && bytes[0] == '#') {
    size_t nl = bytes.find('\n');
    bytes.erase(0, nl == std::string::npos ? bytes.size() : nl);
  }
  auto [fn, err] = L->Load(bytes, path);
  if (err) L->RaiseError("{}", err->ObjectText);
  L->Push(lua::LValue(fn));
  return 1;
}

// ---------------------------------------------------------------- the runtime

class hostRuntime final : public lualib::Runtime {
 public:
  explicit hostRuntime(luaHost& h) : h_(h), root_(h.rootCtx), posts_(h.posts) {}

  base::Error Call(const lua::LValue& fn, std::string_view name) override {
    lua::Pinned keep(h_.L->G, fn);
    auto ec = newExecutionContextFor(h_.dispatchTimeout);
    // With a run, the dispatch carries its invocation, and luaHost::raise stores errors there;
    // without one they go to the host's own field. The choice of raised further down has to match
    // this.
    invocation* inv = h_.hooks.run ? h_.hooks.runInvocation.get() : nullptr;
    base::Error err = h_.runWithContext(ec.ctx, [&]() -> base::Error {
      activeDispatch d{.ctx = ec.ctx, .inv = inv};
      if (h_.hooks.run) {
        d.event.SessionID = h_.hooks.run->SessionID;
        d.event.BlockID = h_.hooks.run->BlockID;
      }
      // The host now points at d, a local of this lambda, so restore must run before the lambda
      // returns. PCall hands Lua errors back as a value, which lets control reach restore after a
      // failure too.
      std::function<void()> restore = h_.beginActiveDispatch(d);
      lua::LState* L = h_.L.get();
      L->Push(keep.get());
      L->Push(lua::LValue(h_.actionContextTable(d, name)));
      auto e = L->PCall(1, 0, nullptr, false);
      restore();
      return e ? luaRunError(*e) : base::Error();
    });
    ec.cancel();
    // A stopped script or an ended root context counts as a normal end here, and the caller gets
    // no error.
    if (!err || base::Is(err, ErrScriptStopped) || h_.rootCtx.IsDone()) return {};
    base::Error& raised = inv ? inv->raised : h_.raised;
    err = restoreRaised(err, raised);
    // Emptied so that a later failure is not matched against an error that has already been
    // reported.
    raised = {};
    return err;
  }
  overlay::Source CallSite() override { return h_.callSite(); }
  bool CanSuspend(lua::LState* L) override { return h_.canSuspend(L); }
  base::SignalView Done() override { return root_.Done(); }
  // Gives Lua the pair nil, message; the returned 2 is the number of results. While the script
  // loads outside a run, the message is also recorded as a warning.
  int Fail(lua::LState* L, std::string_view function, std::string_view message) override {
    if (!h_.loaded && !h_.hooks.run) {
      std::string prefix = std::string(function) + ": ";
      std::string_view text = message;
      // Avoids a doubled prefix: for function "f", both "bad" and "f: bad" are recorded as "f:
      // bad".
      h_.warn(h_.callSite(), text.starts_with(prefix) ? std::string(text) : prefix + std::string(text));
    }
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString(message)));
    return 2;
  }
  bool Loading() override { return !h_.loaded; }
  base::Logger Logger() override { return logger_; }
  void Post(std::move_only_function<void()> fn) override {
    // Any task, also after the host is gone: only what this object holds.
    if (root_.IsDone() || !posts_) return;
    posts_->post(std::move(fn));
  }
  void Report(::sdk::apitypes::ConfigDiagnostic d) override {
    if (!h_.loaded) h_.diagnostics.push_back(std::move(d));
  }
  // Returns nothing, so a name conflict is left in setErr for installLibraries to pick up; only
  // the first conflict is kept. The value is pinned because the lookups below may allocate before
  // it is stored.
  void Set(std::string_view name, const lua::LValue& value) override {
    lua::LState* L = h_.L.get();
    lua::Pinned keep(L->G, value);
    lua::LValue jov = L->GetGlobal("jov");
    if (!jov.IsTable()) return;
    if (!jov.AsTable()->RawGet(lua::LValue(L->NewString(name))).IsNil()) {
      if (!h_.setErr) h_.setErr = base::Errorf("jov.{} is already set, so a library cannot set it", name);
      return;
    }
    L->RawSetField(jov.AsTable(), name, keep.get());
  }
  lua::LState* State() override { return h_.L.get(); }
  // Returns false only when there is no stop hook. Otherwise it ends by raising a Lua error, which
  // runWithContext later turns into ErrScriptStopped.
  bool Stop(lua::LState* L, int code) override {
    if (!h_.hooks.stop) return false;
    if (!h_.stopped) {
      // Set before the hook runs, so the hook is called once even if it leads back into Stop.
      h_.stopped = true;
      h_.hooks.stop(code);
    }
    // The list is emptied before the loop, so a repeated or nested Stop finds no stoppers to stop
    // again.
    std::vector<std::shared_ptr<lualib::Stopper>> stoppers = std::exchange(h_.stoppers, {});
    for (auto& s : stoppers) s->Stop();
    if (h_.stopWork) (*h_.stopWork)();
    L->raiseError(1, ErrScriptStopped.message());
  }
  int Suspend(lua::LState* L, std::shared_ptr<lualib::Suspension> wait) override {
    return h_.suspend(L, std::move(wait));
  }
  void Warn(std::string_view message) override {
    if (!h_.loaded) {
      h_.warn(h_.callSite(), std::string(message));
      return;
    }
    overlay::Source at = h_.callSite();
    if (at.IsZero()) {
      logger_.Warn(message);
    } else {
      logger_.Warn(message, {"source", at.String()});
    }
  }
  base::Error Work(std::function<base::Error(lua::LState*)> fn) override {
    auto ec = newExecutionContextFor(h_.dispatchTimeout);
    base::Error err = h_.runWithContext(ec.ctx, [&] { return fn(h_.L.get()); });
    // A run cut short by its limit reads as the Lua failure and matches the
    // limit's error.
    if (err && ec.ctx.IsDone() && !base::Is(err, ec.ctx.Err())) {
      err = base::MakeError<luaFailure>(err.message(), ec.ctx.Err());
    }
    // Must come after the check above: cancelling ends the context, and every plain failure would
    // then look like one caused by the limit.
    ec.cancel();
    return err;
  }
  base::Context WorkContext(lua::LState* L) override {
    // A body's context handed out may not be cancelled when its limit pauses.
    if (h_.bodies.running && h_.active == &h_.bodies.running->active) h_.bodies.running->lent = true;
    if (h_.active && h_.active->ctx.node()) return h_.active->ctx;
    return L->Context();
  }

 private:
  // A zero or negative limit means no timeout; the context then ends only with the root context or
  // through its own cancel.
  base::Cancelable newExecutionContextFor(std::chrono::nanoseconds limit) {
    if (limit >= std::chrono::nanoseconds(1)) return base::WithTimeout(h_.rootCtx, limit);
    return base::WithCancel(h_.rootCtx);
  }
  luaHost& h_;
  // Copies of the host's members, so that Post and Done do not touch h_. The methods that use h_
  // need a living host.
  base::Context root_;
  std::shared_ptr<poster> posts_;
  base::Logger logger_ = h_.hooks.logger ? *h_.hooks.logger : base::Logger();
};

class postRequest final : public request {
 public:
  explicit postRequest(std::move_only_function<void()> f) : fn(std::move(f)) {}
  // A cancelled post is dropped without running its closure, and nobody is told.
  void cancel(const base::Error&) override {}
  void run(luaHost&) override { fn(); }
  std::move_only_function<void()> fn;
};

}  // namespace

void poster::post(std::move_only_function<void()> fn) {
  std::shared_ptr<scriptCore> core = core_.lock();
  if (!core || core->rootCtx.IsDone()) return;
  auto req = std::make_shared<postRequest>(std::move(fn));
  std::unique_lock lock(mu_);
  // The direct way is taken only when nothing waits and no feeder runs; otherwise this closure
  // could overtake older ones still in pending_.
  if (pending_.empty() && !feeding_) {
    lock.unlock();
    base::Error err = core->tryEnqueue(base::Background(), req);
    if (err != base::Error(ErrScriptQueueFull)) return;  // queued, or the script closed
    lock.lock();
  }
  pending_.push_back(std::move(req));
  // The lock was released around tryEnqueue, so another post may have started a feeder meanwhile.
  // Checking again under the lock keeps it to one feeder at a time.
  if (feeding_) return;
  feeding_ = true;
  lock.unlock();
  base::Go("script-posts", [self = shared_from_this(), core] { self->feed(core); });
}

void poster::feed(std::shared_ptr<scriptCore> core) {
  while (true) {
    requestPtr req;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        // Cleared under the same lock as the empty check. With a gap between them, a post could
        // append, see feeding_ still set and leave its request with no one to send it.
        feeding_ = false;
        return;
      }
      req = std::move(pending_.front());
      pending_.pop_front();
    }
    // Called without holding mu_, so post can go on appending while this call is under way.
    if (core->enqueue(base::Background(), std::move(req))) {
      // The script closed: what is still pending is dropped.
      std::lock_guard lock(mu_);
      pending_.clear();
      feeding_ = false;
      return;
    }
  }
}

base::Error luaRunError(const lua::ApiError& e) {
  return base::MakeError<luaFailure>(e.ObjectText, e.Cause);
}

luaHost* hostOf(lua::LState* L) {
  lua::LValue v = L->G->Registry->RawGet(lua::LValue(L->NewString(kHostKey)));
  if (v.Type() != lua::LValueType::UserData) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so userdata of
  // another kind yields nullptr, as a missing entry does.
  luaHost* const* h = std::any_cast<luaHost*>(&v.AsUserData()->Value);
  return h ? *h : nullptr;
}

// Only the first call counts; later ones change nothing, whatever their value. The channel is
// closed after the send, and finish does the same for done with a flag of its own.
void activeDispatch::settle(bool v) {
  if (settled) return;
  settled = true;
  if (handled) {
    (void)handled->TrySend(v);
    handled->Close();
  }
}

void activeDispatch::finish(const base::Error& err) {
  if (finished) return;
  finished = true;
  if (done) {
    (void)done->TrySend(err);
    done->Close();
  }
}

base::Error restoreRaised(const base::Error& err, const base::Error& raised) {
  if (!raised || !err) return err;
  std::string text = err.message();
  // A script may catch the raised error and then fail for another reason, so the two are joined
  // only if the text still appears. With raised "denied", "a.lua:3: denied" gets the typed cause
  // back, while "a.lua:9: bad index" is returned unchanged.
  if (text.find(raised.message()) == std::string::npos) return err;
  return base::MakeError<actionError>(std::move(text), raised);
}

// Dispatches nest: each restore brings back the one active before it, so restores must run in
// reverse order and while d still exists.
std::function<void()> luaHost::beginActiveDispatch(activeDispatch& d) {
  activeDispatch* before = active;
  active = &d;
  return [this, before] { active = before; };
}

// The pin ends with this function, so the caller must make the table reachable at once, as Call
// does by pushing it. Absent ids leave no field; origin is set in every case.
lua::LTable* luaHost::actionContextTable(const activeDispatch& d, std::string_view origin) {
  std::vector<std::pair<std::string_view, std::string>> members;
  if (!d.event.SessionID.IsZero()) members.emplace_back("session_id", d.event.SessionID.String());
  if (!d.event.BlockID.IsZero()) members.emplace_back("block_id", d.event.BlockID.String());
  if (d.inv && !d.inv->client.IsZero()) members.emplace_back("client_id", d.inv->client.String());
  if (d.inv && !d.inv->server.empty()) members.emplace_back("server", d.inv->server);
  members.emplace_back("origin", std::string(origin));
  lua::LTable* t = L->CreateTable(0, static_cast<int>(members.size()));
  lua::Pinned keep(L->G, lua::LValue(t));
  for (auto& [name, value] : members) L->RawSetField(t, name, lua::LValue(L->NewString(value)));
  return t;
}

// The error object is stored before raising because raiseError does not come back. Lua carries
// just the text, and restoreRaised needs that same message to find the object again.
void luaHost::raise(lua::LState* Ls, const base::Error& err) {
  if (active && active->inv) {
    active->inv->raised = err;
  } else {
    raised = err;
  }
  Ls->raiseError(1, err.message());
}

luaHost::~luaHost() {
  // The handlers' pins belong to the state: released before it closes.
  handlers.clear();
  keyBindings = {};
  keySequences.clear();
  recordTables.clear();
  actions.clear();
  bodies = {};
  // These objects are reached through hooks and not cleared with the members above, so their Lua
  // values are released by hand before the state closes.
  if (hooks.runServers) hooks.runServers->helpers.clear();
  if (hooks.runInvocation) hooks.runInvocation->serverTables.clear();
  if (L) L->Close();
}

std::unique_ptr<luaHost> newLuaHost(const base::Context& ctx, luaHostOptions opts) {
  installInterpreter();
  auto h = std::make_unique<luaHost>();
  // 1. The state.
  h->L = lua::NewState(lua::Options{
      .CallStackSize = lua::DefaultCallStackSize,
      .RegistrySize = 256,
      .RegistryMaxSize = lua::DefaultRegistrySize,
      .RegistryGrowStep = lua::DefaultRegistryGrowStep,
      .SkipOpenLibs = opts.sandbox,
      .MinimizeStackMemory = true,
      .MemoryLimit = opts.memoryLimit,
  });
  lua::LState* L = h->L.get();
  // 2. The root context, kept between runs.
  L->SetContext(ctx);
  // 3. The host.
  h->rootCtx = ctx;
  h->invoker = std::move(opts.invoker);
  h->apis = std::move(opts.apis);
  // Null when the invoker does not support deferral. It points into the object that h->invoker
  // holds and owns nothing itself.
  h->deferredInvoker = dynamic_cast<DeferredInvoker*>(h->invoker.get());
  lua::LUserData* ud = L->NewUserData();
  // A raw pointer is enough because the host stays at one heap address when its unique_ptr is
  // moved to the caller.
  ud->Value = h.get();
  L->RawSetField(L->G->Registry, kHostKey, lua::LValue(ud));
  // 4. The libraries a script keeps.
  if (opts.sandbox) {
    installSafeLibs(L);
  } else {
    restrictPackagePath(L);
  }
  // 5. The jov table; its members come with the libraries.
  L->SetGlobal("jov", lua::LValue(L->NewTable()));
  h->installEvents();
  h->installKeys();
  h->installJov();
  return h;
}

// Makes the innermost run the one that Stop cancels. The returned function puts the outer run's
// cancel back, so nested releases must happen in reverse order.
std::pair<base::Context, std::function<void()>> luaHost::stoppable(const base::Context& ctx) {
  if (!hooks.stop) return {ctx, [] {}};
  auto [child, cancel] = base::WithCancel(ctx);
  std::optional<base::CancelFunc> before = stopWork;
  stopWork = cancel;
  return {child, [this, before, cancel] {
            stopWork = before;
            cancel();
          }};
}

base::Error luaHost::runWithContext(const base::Context& ctx, const std::function<base::Error()>& fn) {
  if (stopped) return ErrScriptStopped;
  auto [runCtx, release] = stoppable(ctx);
  L->SetContext(runCtx);
  base::Error err = fn();
  // The error raised by Stop arrives as a Lua failure, or not at all if the script caught it.
  // Replacing it lets callers match ErrScriptStopped in both cases.
  if (stopped && !base::Is(err, ErrScriptStopped)) err = ErrScriptStopped;
  // Comes before release, which may cancel runCtx; the state would otherwise be left with an ended
  // context between runs.
  L->SetContext(rootCtx);
  release();
  return err;
}

// Only absolute names count; others leave the path alone. For "/s/main.lua" and an existing path
// "/x/?.lua" the result is "/s/?.lua;/s/?/init.lua;/x/?.lua", so modules beside the script are
// found first.
void luaHost::prependSourceDir(std::string_view name) {
  if (name.empty() || name.front() != '/') return;
  lua::LValue pkg = L->GetGlobal("package");
  if (!pkg.IsTable()) return;
  lua::LValue path = L->GetField(pkg, "path");
  if (!path.IsString()) return;
  std::filesystem::path dir = std::filesystem::path(std::string(name)).parent_path();
  std::string next = (dir / "?.lua").string() + ";" + (dir / "?" / "init.lua").string();
  if (path.AsString()->size() > 0) next += ";" + std::string(path.AsString()->view());
  L->SetField(pkg, "path", lua::LValue(L->NewString(next)));
}

void luaHost::installModuleLoader() {
  if (moduleLoaderInstalled) return;
  lua::LValue loaders = L->GetField(lua::LValue(L->G->Registry), "_LOADERS");
  if (!loaders.IsTable()) return;
  // Slot 2 is the standard loader that searches package.path. Replacing it sends file modules
  // through loadModule, while the preload loader in slot 1 and the hint at the end stay.
  loaders.AsTable()->RawSetInt(2, lua::LValue(L->NewFunction(loadModule)));
  moduleLoaderInstalled = true;
}

base::Error luaHost::installLibraries(const std::vector<std::shared_ptr<lualib::Library>>& libraries,
                                      const std::map<std::string, std::string>& globals) {
  runtime = std::make_shared<hostRuntime>(*this);
  lualib::Runtime& rt = *runtime;
  luajson::library json;
  layout::library layouts;
  std::vector<lualib::Library*> all = {&json, &layouts};
  for (const auto& lib : libraries) all.push_back(lib.get());
  for (size_t i = 0; i < all.size(); i++) {
    setErr = {};
    base::Error err = all[i]->Install(rt);
    // Install's own error takes precedence over a name conflict noted by Set.
    if (!err) err = setErr;
    if (err) return err;
    // The two built-in libraries come first, so index 2 here is libraries[0]. Only libraries from
    // the caller are kept as stoppers, and only once they have installed without error.
    if (i >= 2) {
      if (auto s = std::dynamic_pointer_cast<lualib::Stopper>(libraries[i - 2])) stoppers.push_back(std::move(s));
    }
  }
  setErr = {};
  // Globals come last, so one whose name a library has already taken ends the installation with an
  // error and does not replace the library's member.
  for (const auto& [name, raw] : globals) {
    auto v = luajson::ToLua(L.get(), raw);
    if (!v) return base::Errorf("jov.{}: {}", name, v.error());
    rt.Set(name, v->get());
    if (setErr) return std::exchange(setErr, {});
  }
  return {};
}

}  // namespace internal::script
