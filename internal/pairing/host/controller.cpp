/*
 * Keeps at most one current run in run_ and moves it between off, starting and on. Starts and
 * stops hold opMu_ from beginning to end, while readers copy run_ or status_ under mu_ and call
 * the run's server after letting go. Resume, a failed window start and a serving failure put a
 * wait into retries_, and one loop task takes it out and tries to start until that works or no
 * device is left. A watch task for a serving run passes on the server's changes and asks for a
 * stop once the run is idle.
 */
#include "internal/pairing/host/controller.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/sync/select.h"
#include "internal/pairing/relaylist/source.h"

namespace internal::pairing::host {

namespace {

// A pairing::Server as the controller's RunServer.
class serverAdapter final : public RunServer {
 public:
  explicit serverAdapter(std::shared_ptr<pairing::Server> s) : s_(std::move(s)) {}
  base::Error Start(const base::Context& ctx) override { return s_->Start(ctx); }
  base::SignalView Changed() const override { return s_->Changed(); }
  base::Result<pairing::Window> OpenWindow(std::string_view name, std::chrono::nanoseconds d) override {
    return s_->OpenWindow(name, d);
  }
  void CloseWindow() override { s_->CloseWindow(); }
  std::optional<pairing::Window> Window() const override { return s_->Window(); }
  std::optional<pairing::Request> Waiting() const override { return s_->Waiting(); }
  base::Result<pairing::Device> Allow(const key::NodePublic& d) override { return s_->Allow(d); }
  base::Error Refuse(const key::NodePublic& d) override { return s_->Refuse(d); }
  std::vector<pairing::Device> Devices() const override { return s_->Devices(); }
  bool Connected(const key::NodePublic& d) const override { return s_->Connected(d); }
  bool Visiting() const override { return s_->Visiting(); }
  base::Result<bool> Remove(const key::NodePublic& d) override { return s_->Remove(d); }
  base::Error Close() override { return s_->Close(); }
  std::unique_ptr<server::lifecycle::NetListener> Listener() override { return s_->Listener(); }
  base::Context ConnContext(const base::Context& ctx, const base::Fd& conn) override {
    return s_->ConnContext(ctx, conn);
  }
  httpserver::Handler Handler(httpserver::Handler next) override { return s_->Handler(std::move(next)); }

 private:
  std::shared_ptr<pairing::Server> s_;
};

// Compares by text, so two separate errors that read alike count as equal, and no error equals an
// error with an empty message.
bool sameText(const base::Error& a, const base::Error& b) {
  return (a ? a.message() : std::string()) == (b ? b.message() : std::string());
}

}  // namespace

std::string_view StateText(State s) {
  switch (s) {
    case State::kOff:
      return "off";
    case State::kOn:
      return "on";
    // Leaves the switch for the shared return below, which also gives a value outside the enum a
    // text.
    case State::kStarting:
      break;
  }
  return "starting";
}

base::Error makePrivateDir(const std::string& path) {
  std::string parent = base::Dir(path);
  if (base::Error err = base::MkdirAll(parent, 0700)) return err;
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Saved at once, because the stat call below may overwrite errno.
    const int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // A plain file at path makes mkdir fail with EEXIST; that is reported as ENOTDIR, which names
    // the real obstacle.
    return base::MakePathError("mkdir", path, e == EEXIST ? ENOTDIR : e);
  }
  return {};
}

base::Result<std::shared_ptr<Controller>> New(const base::Context& ctx, Config cfg) {
  if (cfg.Dir.empty()) return base::Unexpected(base::New("pairing: Config.Dir is empty"));
  if (!cfg.Serve) return base::Unexpected(base::New("pairing: Config.Serve is nil"));
  if (cfg.RelayListURL.empty()) cfg.RelayListURL = std::string(kDefaultRelayListURL);
  // The constructor is private and New is a friend, so std::make_shared could not reach it.
  return std::shared_ptr<Controller>(new Controller(std::move(cfg), ctx));
}

Controller::Controller(Config cfg, const base::Context& ctx)
    : cfg_(std::move(cfg)), logger_(cfg_.Logger), clock_(cfg_.Clock ? cfg_.Clock : &base::SystemClock()) {
  // Every task and start hangs off this child context, so Close can cancel them without touching
  // the caller's context.
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

// Tasks capture a bare this. Close waits for them, so none outlives the members it uses.
Controller::~Controller() { (void)Close(); }

void Controller::go(std::function<void()> fn) { tasks_.Go([fn = std::move(fn)] { fn(); }); }

// --- readers ---

host::Status Controller::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

base::SignalView Controller::Changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

std::shared_ptr<Controller::run> Controller::current() const {
  std::lock_guard lock(mu_);
  return run_;
}

std::shared_ptr<RunServer> Controller::Server() const {
  auto r = current();
  return r ? r->srv : nullptr;
}

std::optional<pairing::Window> Controller::Window() const {
  auto r = current();
  if (!r) return std::nullopt;
  return r->srv->Window();
}

std::optional<pairing::Request> Controller::Waiting() const {
  auto r = current();
  if (!r) return std::nullopt;
  return r->srv->Waiting();
}

base::Result<std::vector<pairing::Device>> Controller::Devices() const {
  std::shared_ptr<run> r;
  // The run and the state are copied under one lock so that they belong together. A run that is
  // still starting exists but is not on, and then the file is read instead.
  bool on = false;
  {
    std::lock_guard lock(mu_);
    r = run_;
    on = status_.State == State::kOn;
  }
  if (r && on) return r->srv->Devices();
  return pairing::ReadDevices(cfg_.Dir + "/devices.json");
}

bool Controller::Connected(const key::NodePublic& device) const {
  auto r = current();
  return r && r->srv->Connected(device);
}

// --- status ---

void Controller::signalLocked() {
  changed_.Close();
  changed_ = base::Signal();
}

void Controller::signal() {
  std::lock_guard lock(mu_);
  signalLocked();
}

void Controller::setStatus(State state, const base::Error& err) {
  std::lock_guard lock(mu_);
  // Repeated failures with the same text wake nobody. The stored error stays the earlier one.
  if (status_.State == state && sameText(status_.Err, err)) return;
  status_ = host::Status{state, err};
  signalLocked();
}

// Changes the state but keeps the last error, so a new attempt still shows why the previous one
// failed.
void Controller::setState(State state) {
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = status_.Err;
  }
  setStatus(state, err);
}

// --- starting ---

void Controller::Resume() {
  auto devices = pairing::ReadDevices(cfg_.Dir + "/devices.json");
  if (!devices) {
    logger_.Warn("pairing is off, because the paired device list can't be read", base::Err(devices.error()));
    setStatus(State::kOff, devices.error());
    return;
  }
  // An empty list leaves the status as it was and starts no task.
  if (devices->empty()) return;
  setStatus(State::kStarting, {});
  retry(std::chrono::nanoseconds(0));
}

void Controller::retry(std::chrono::nanoseconds wait) {
  // Checking closed_ and starting the loop task under one lock means that no loop can begin after
  // Close has set closed_.
  std::lock_guard lock(mu_);
  if (closed_) return;
  // One loop task serves all requests. The channel holds one wait, and a further request is
  // dropped while it is full, since the queued one already leads to an attempt.
  if (!retryLoopStarted_) {
    retryLoopStarted_ = true;
    go([this] { retryLoop(); });
  }
  (void)retries_.TrySend(wait);
}

void Controller::retryLoop() {
  while (!ctx_.IsDone()) {
    auto wait = retries_.Recv(ctx_);
    if (!wait) return;
    keepStarting(*wait);
  }
}

// Waits first, then tries until a start succeeds, the controller closes or nothing is left to
// serve. With the default limits the pauses between attempts are 2, 4, 8, 16, 32, 64 and then 120
// seconds, as 128 is cut to the limit.
void Controller::keepStarting(std::chrono::nanoseconds first) {
  if (!sleep(first)) return;
  std::chrono::nanoseconds wait = retryMin_;
  for (;;) {
    auto devices = Devices();
    // The last device may have been removed during the sleep. With no run, stopIfIdle returns true
    // and the loop ends; an open window or a visitor makes it return false, and the start goes
    // ahead.
    if (devices && devices->empty() && stopIfIdle(current())) return;
    base::Error err = start();
    if (!err || base::Is(err, ErrShuttingDown) || ctx_.IsDone()) return;
    logger_.Warn("pairing: the tunnel couldn't come online, trying again later", base::Err(err),
                 base::Field("wait", wait));
    if (!sleep(wait)) return;
    wait = std::min(wait * 2, retryMax_);
  }
}

// True when the full time passed, false when the controller was cancelled. A zero or negative wait
// makes no timer.
bool Controller::sleep(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds(0)) return !ctx_.IsDone();
  base::Timer t = clock_->NewTimer(d);
  int which = base::WaitAny({ctx_.Done(), t.Fired()});
  t.Stop();
  return which == 1;
}

base::Error Controller::start() {
  std::lock_guard op(opMu_);
  return startLocked(ctx_);
}

// The caller holds opMu_. A run whose start failed stays in run_, so the next attempt uses it
// again instead of making a new server.
base::Error Controller::startLocked(const base::Context& ctx) {
  std::shared_ptr<run> r;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrShuttingDown;
    r = run_;
  }
  if (!r) {
    auto made = newRun();
    if (!made) {
      setStatus(State::kStarting, made.error());
      return made.error();
    }
    r = *made;
    std::lock_guard lock(mu_);
    run_ = r;
  }
  // stopServing is set once serving has begun, so a filled one means that the tunnel is already
  // up.
  if (r->stopServing) return {};
  setState(State::kStarting);

  // Derived from ctx_, so Close ends a start at once. The caller's context is joined to it below
  // unless it is ctx_ itself, as it is for retries.
  auto [sctx, stopStart] = base::WithTimeout(ctx_, kStartLimit, *clock_);
  base::AfterFuncHandle joined;
  if (ctx.node() != ctx_.node()) joined = base::AfterFunc(ctx, [stopStart] { stopStart(); });
  // Runs on every return from here on: it first unhooks the caller's context, then cancels sctx to
  // release its timer.
  struct undo {
    base::AfterFuncHandle& h;
    base::CancelFunc& c;
    ~undo() {
      h.Stop();
      c();
    }
  } undoStart{joined, stopStart};

  if (base::Error err = r->srv->Start(sctx)) {
    base::Error wrapped = base::Errorf("pairing: starting the tunnel: {}", err);
    setStatus(State::kStarting, wrapped);
    return wrapped;
  }
  // Held weakly because the run owns stopServing, which may in turn own this callback; a strong
  // pointer could then keep the run alive for good.
  std::weak_ptr<run> weak = r;
  auto fail = [this, weak](base::Error err) {
    logger_.Error("pairing: serving the tunnel failed", base::Err(err));
    auto r = weak.lock();
    if (!r) return;
    // restart needs opMu_, which startLocked may still hold if serving fails at once. As a task of
    // its own it waits until this start has finished.
    go([this, r, err] { restart(r, err); });
  };
  auto stop = cfg_.Serve(r->srv, fail);
  if (!stop) {
    base::Error wrapped = base::Errorf("pairing: serving the tunnel: {}", stop.error());
    setStatus(State::kStarting, wrapped);
    return wrapped;
  }
  r->stopServing = *stop;
  r->servingSince = clock_->Monotonic();
  go([this, r] { watch(r); });
  logger_.Info("pairing: the tunnel is up", base::Field("devices", int64_t(r->srv->Devices().size())));
  setStatus(State::kOn, {});
  return {};
}

base::Result<std::shared_ptr<tunnel::RelayList>> Controller::newRelays() const {
  if (cfg_.Relays) return cfg_.Relays;
  JOV_ASSIGN_OR_RETURN(auto src, relaylist::NewSource(cfg_.RelayListURL, cfg_.Dir));
  return tunnel::SourceRelayList(std::move(src));
}

base::Result<std::shared_ptr<Controller::run>> Controller::newRun() {
  if (base::Error err = makePrivateDir(cfg_.Dir)) {
    return base::Unexpected(base::Errorf("pairing: making the pairing directory: {}", err));
  }
  auto relays = newRelays();
  if (!relays) return base::Unexpected(base::Errorf("pairing: reading the relay list: {}", relays.error()));
  pairing::Config pc;
  pc.Tunnel.StatePath = cfg_.Dir + "/tunnel.json";
  pc.Tunnel.Relays = *relays;
  pc.Tunnel.RelayRegion = cfg_.RelayRegion;
  pc.Tunnel.Clock = cfg_.Clock;
  base::Logger logger = logger_;
  pc.Tunnel.Logf = [logger](std::string_view line) { logger.Debug("pairing: " + std::string(line)); };
  pc.DevicesPath = cfg_.Dir + "/devices.json";
  pc.Logf = [logger](std::string_view line) {
    // A line "pairing: ready" stays as it is, while "ready" becomes "pairing: ready".
    logger.Info(line.starts_with("pairing") ? std::string(line) : "pairing: " + std::string(line));
  };
  pc.Clock = cfg_.Clock;
  std::shared_ptr<RunServer> srv;
  if (cfg_.NewServer) {
    JOV_ASSIGN_OR_RETURN(srv, cfg_.NewServer(std::move(pc)));
  } else {
    JOV_ASSIGN_OR_RETURN(auto s, pairing::NewServer(std::move(pc)));
    srv = std::make_shared<serverAdapter>(std::move(s));
  }
  auto r = std::make_shared<run>();
  r->srv = std::move(srv);
  return r;
}

// --- stopping ---

bool Controller::idle(const std::shared_ptr<run>& r) const {
  return !r->srv->Window() && r->srv->Devices().empty() && !r->srv->Visiting();
}

void Controller::watch(std::shared_ptr<run> r) {
  for (;;) {
    // Taken before the idle check. A change that comes in between closes this very signal, so the
    // wait below returns and the loop looks again.
    base::SignalView changed = r->srv->Changed();
    signal();
    // Runs as a separate task so that the loop does not block on opMu_, which a start can hold for
    // long.
    if (idle(r)) go([this, r] { (void)stopIfIdle(r); });
    int which = base::WaitAny({ctx_.Done(), r->stop, changed});
    if (which != 2) return;
  }
}

// True means there is nothing more to do for r: it was null, was already replaced, or has stopped
// without an error. Idleness is checked again under opMu_, since a window may have opened after
// the watch task looked.
bool Controller::stopIfIdle(const std::shared_ptr<run>& r) {
  if (!r) return true;
  std::lock_guard op(opMu_);
  if (current() != r) return true;
  if (!idle(r)) return false;
  if (r->stopServing) logger_.Info("pairing: no device is paired, so the tunnel is going offline");
  return !stopLocked(State::kOff, {});
}

void Controller::restart(const std::shared_ptr<run>& r, const base::Error& err) {
  std::lock_guard op(opMu_);
  // A late failure from a run that was already stopped or replaced must not take down the current
  // one.
  if (current() != r) return;
  // Read before stopLocked, which closes the server.
  bool paired = !r->srv->Devices().empty();
  if (base::Error stopErr = stopLocked(paired ? State::kStarting : State::kOff, err)) {
    logger_.Error("pairing: stopping the tunnel", base::Err(stopErr));
  }
  if (!paired) return;
  // A run that served for at least 120 seconds clears the delay, and the clamp then raises 0 to 2
  // seconds. Shorter runs double it: 2, 4, 8 and so on up to 120.
  if (clock_->Since(r->servingSince) >= retryMax_) restartDelay_ = std::chrono::nanoseconds(0);
  restartDelay_ = std::clamp(restartDelay_ * 2, retryMin_, retryMax_);
  logger_.Info("pairing: bringing the tunnel online again", base::Field("wait", restartDelay_));
  retry(restartDelay_);
}

// The caller holds opMu_. The run is taken out of run_ first, so readers no longer find a server
// that is being closed. Without a run it changes nothing, not even the status.
base::Error Controller::stopLocked(State state, const base::Error& err) {
  std::shared_ptr<run> r;
  {
    std::lock_guard lock(mu_);
    r = std::move(run_);
    run_.reset();
  }
  if (!r) return {};
  r->stop.Close();
  base::Error stopErr;
  if (r->stopServing) stopErr = r->stopServing();
  base::Error closeErr = r->srv->Close();
  setStatus(state, err);
  return base::Join(stopErr, closeErr);
}

// --- acting ---

base::Result<pairing::Window> Controller::OpenWindow(const base::Context& ctx, std::string_view serverName,
                                                     std::chrono::nanoseconds duration) {
  // Held until the window is open. A new run is idle at first, and the stop that its watch task
  // asks for has to wait here; by then it finds the window and leaves the run up.
  std::lock_guard op(opMu_);
  if (base::Error err = startLocked(ctx)) {
    stopIfIdleLocked(err);
    return base::Unexpected(err);
  }
  auto r = current();
  if (!r) return base::Unexpected(base::Error(ErrShuttingDown));
  return r->srv->OpenWindow(serverName, duration);
}

// Follows a failed start, with opMu_ held. Paired devices lead to another attempt in 2 seconds;
// without any, pairing goes off and the status keeps the error.
void Controller::stopIfIdleLocked(const base::Error& err) {
  if (auto r = current()) {
    if (!r->srv->Devices().empty()) {
      retry(retryMin_);
    } else if (r->srv->Window()) {
    } else if (base::Error stopErr = stopLocked(State::kOff, err)) {
      logger_.Error("pairing: stopping the tunnel", base::Err(stopErr));
    }
    return;
  }
  auto devices = Devices();
  if (!devices || devices->empty()) {
    setStatus(State::kOff, err);
  } else {
    retry(retryMin_);
  }
}

void Controller::CloseWindow() {
  if (auto r = current()) r->srv->CloseWindow();
}

base::Result<pairing::Device> Controller::Allow(const key::NodePublic& device) {
  auto r = current();
  if (!r) return base::Unexpected(base::Error(pairing::ErrNotWaiting));
  return r->srv->Allow(device);
}

base::Error Controller::Refuse(const key::NodePublic& device) {
  auto r = current();
  if (!r) return pairing::ErrNotWaiting;
  return r->srv->Refuse(device);
}

base::Result<bool> Controller::Remove(const key::NodePublic& device) {
  std::lock_guard op(opMu_);
  if (auto r = current()) {
    auto removed = r->srv->Remove(device);
    if (!removed) return base::Unexpected(removed.error());
    if (*removed) {
      removedLocked();
      return true;
    }
  }
  // Also reached when the run's server did not know the device, so the file has the last word.
  auto removed = pairing::RemoveDevice(cfg_.Dir + "/devices.json", device);
  if (!removed) return base::Unexpected(removed.error());
  if (!*removed) return false;
  logger_.Info("pairing: removed a device while the tunnel was down", base::Field("device", device.ShortString()));
  removedLocked();
  return true;
}

void Controller::removedLocked() {
  // While the tunnel is on, the watch task sees the server's change and decides whether to stop.
  if (Status().State == State::kOn) return;
  auto devices = pairing::ReadDevices(cfg_.Dir + "/devices.json");
  if (devices && devices->empty()) {
    if (current()) {
      if (base::Error err = stopLocked(State::kOff, {})) logger_.Error("pairing: stopping the tunnel", base::Err(err));
    } else {
      setStatus(State::kOff, {});
    }
  }
  signal();
}

base::Error Controller::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the cancel, so a start that gets opMu_ later is refused with ErrShuttingDown.
    closed_ = true;
  }
  // Has to come before taking opMu_: a start in progress holds that lock and would otherwise keep
  // Close waiting for up to 30 seconds.
  cancel_();
  base::Error err;
  {
    std::lock_guard op(opMu_);
    err = stopLocked(State::kOff, {});
  }
  // Waits without opMu_, because tasks such as restart and stopIfIdle need the lock to finish.
  tasks_.Wait();
  return err;
}

}  // namespace internal::pairing::host
