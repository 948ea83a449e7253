/*
 * Reports the TCP ports a terminal block's processes listen on, when asked through portsAPI and as
 * ports_changed events. A Block registers with a shared watcher, and blockPorts::reply turns its
 * snapshots into replies, reusing measured entries and process descriptions and spooling the full
 * list when it exceeds the byte budget. A change makes requestPortsChanged queue a function that
 * builds the reply and lets shouldSend drop repeats. In blockPorts, mu_ guards the watch's
 * lifetime, while build_ guards the reply caches and the record of what was sent. A snapshot needs
 * a started watch, and a closed one is not handed out again.
 */
#include "blocks/terminal/ports.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/encoding/siphash.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/random.h"
#include "base/time.h"
#include "blocks/terminal/block.h"
#include "internal/procinfo/procinfo.h"
#include "internal/pty/pty.h"
#include "sdk/block/followers.h"

namespace blocks::terminal {

namespace portscan = ::blocks::terminal::internal::portscan;
namespace actionqueue = sdk::block::actionqueue;
namespace action = sdk::block::action;

namespace {

// A value that cannot be marshalled counts as 0 bytes, so it adds nothing but its separators to
// the budget in fit.
size_t jsonSize(const auto& v) {
  auto text = base::json::Marshal(v);
  return text ? text->size() : 0;
}

// A keyed 64-bit hash with a key drawn once per run, so that nobody outside
// can choose two replies that pass for one another.
uint64_t replyHash(std::string_view data) {
  // The key lives as long as the process, so hashes can be compared within one run only and must
  // not be stored.
  static const base::SipKey key = base::RandomSipKey();
  return base::SipHash24(key, data);
}

}  // namespace

namespace {
std::atomic<portwatch::Watcher*> watcherForTest{nullptr};
}

portwatch::Watcher& sharedPortWatcher() {
  if (auto* w = watcherForTest.load()) return *w;
  // With no client following the server's events there is no one to tell
  // of a change: the watcher looks only when the ports method asks. A
  // client follows from its hello, so each short command would be a
  // follower for a moment: only one that stays a second counts.
  static auto* w = [] {
    // Never deleted, because the follower callback keeps this raw pointer.
    auto* made = new portwatch::Watcher(
        portwatch::Options{.PollWhileObserved = true, .ObserveAfter = std::chrono::seconds(1)});
    sdk::block::WatchFollowers([made](bool any) { made->SetObserved(any); });
    return made;
  }();
  return *w;
}

void setPortWatcherForTest(portwatch::Watcher* w) { watcherForTest.store(w); }

base::Result<bool> childIsLogin(int pid) {
  auto exe = ::internal::procinfo::Exe(pid);
  if (!exe) return base::Unexpected(exe.error());
  return *exe == "/usr/bin/login";
}

// Measured with the longest of the three status words and the widest possible id, so that an id
// filled in after fit has run is already paid for.
size_t emptyReplyOverhead() {
  static const size_t n = jsonSize(PortsResp{"unsupported", {}, {}, true, UINT64_MAX});
  return n;
}

PortsResp unsupportedPorts() { return PortsResp{"unsupported", {}, {}, false, 0}; }

sizedPort newSizedPort(const portwatch::Listener& l) {
  sizedPort s;
  s.port.Port = l.AddrPort.port;
  s.port.Address = l.AddrPort.Addr();
  s.port.Protocol = "tcp";
  // The reply shows whole seconds, rounded down: 12:00:05.9 becomes 12:00:05. The cache key in
  // reply keeps the full precision.
  s.port.FirstSeenAt = base::FromSysTime(std::chrono::floor<std::chrono::seconds>(l.FirstSeen)).UTC();
  s.port.Pid = l.PID;
  s.size = jsonSize(s.port);
  return s;
}

// Takes ports in the given order until the next one would pass the budget, charging a process's
// description to the first port that names it. With an overhead of 90, two ports of 99 bytes from
// one process described in 48, and a budget of 300, the first brings the count to 90 + 100 + 50 =
// 240. The second would make it 340, so it is left out and Truncated is set. A negative budget
// counts as 0.
PortsResp fit(std::string status, const std::vector<const sizedPort*>& ports,
              const std::map<int, describedProcess>& processes, int64_t budget) {
  PortsResp r;
  r.Status = std::move(status);
  size_t count = emptyReplyOverhead();
  std::set<int> noted;
  for (const sizedPort* p : ports) {
    size_t add = p->size + 1;
    const int pid = int(p->port.Pid);
    bool names = false;
    if (auto it = processes.find(pid); pid != 0 && it != processes.end() && it->second.info && !noted.contains(pid)) {
      add += it->second.size + 2;
      names = true;
    }
    if (count + add > size_t(std::max<int64_t>(budget, 0))) {
      r.Truncated = true;
      break;
    }
    count += add;
    r.Ports.push_back(p->port);
    if (names) noted.insert(pid);
  }
  for (const auto& [pid, d] : processes) {
    if (!d.info) continue;
    // In a cut reply, a process is listed only if one of the ports kept had its description paid
    // for.
    if (r.Truncated && !noted.contains(pid)) continue;
    r.Processes.push_back(*d.info);
  }
  return r;
}

// ---- blockPorts ----

bool blockPorts::portKey::operator<(const portKey& o) const {
  if (int c = portscan::compareAddrPort(addr, o.addr)) return c < 0;
  if (pid != o.pid) return pid < o.pid;
  return firstSeen < o.firstSeen;
}

blockPorts::blockPorts() : blockPorts(DescribeProcess, childIsLogin) {}

blockPorts::blockPorts(DescribeFn describe, IsLoginFn isLogin)
    : describe_(std::move(describe)), isLogin_(std::move(isLogin)) {}

// The first call that succeeds decides the target, the callback and ttyUnknown; later calls get
// the same terminal and their arguments are ignored. After close the result is null.
std::shared_ptr<portwatch::Terminal> blockPorts::watch(portwatch::Watcher& w, portscan::Target target,
                                                       base::SignalView reaped, std::function<void()> changed,
                                                       bool ttyUnknown) {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  if (terminal_) return terminal_;
  ttyUnknown_ = ttyUnknown;
  terminal_ = w.Watch(std::move(target), std::move(reaped), std::move(changed));
  return terminal_;
}

void blockPorts::watchProcesses(const std::shared_ptr<::internal::pty::Primary>& primary) {
  std::shared_ptr<portwatch::Terminal> t;
  {
    std::lock_guard lk(mu_);
    if (closed_ || processWatchTried_ || !terminal_ || !primary) return;
    // Set before subscribing and outside any result, so there is one attempt per block even if it
    // is refused.
    processWatchTried_ = true;
    t = terminal_;
  }
  // The callback holds the terminal weakly, so the subscription does not keep it alive.
  std::weak_ptr<portwatch::Terminal> weak = t;
  auto stop = primary->WatchProcesses([weak] {
    if (auto t = weak.lock()) t->HintChange();
  });
  if (!stop) return;  // a refused subscription leaves only the sweeps
  std::lock_guard lk(mu_);
  // The lock was released while subscribing, so close may have run meanwhile and found no stop
  // function to call. The subscription then has to be ended here.
  if (closed_) {
    if (*stop) (*stop)();
    return;
  }
  stopProcessWatch_ = std::move(*stop);
}

std::shared_ptr<portwatch::Terminal> blockPorts::terminal() {
  std::lock_guard lk(mu_);
  return closed_ ? nullptr : terminal_;
}

bool blockPorts::ttyUnknown() {
  std::lock_guard lk(mu_);
  return ttyUnknown_;
}

// Ends the watch but keeps the terminal, which terminal() still returns until close.
void blockPorts::end() {
  std::lock_guard lk(mu_);
  if (terminal_) terminal_->End();
}

void blockPorts::close() {
  std::function<void()> stop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The stop function is taken out under the lock and called after it is released, so mu_ is not
    // held while it runs. A second close returns early above.
    stop = std::move(stopProcessWatch_);
    stopProcessWatch_ = nullptr;
    if (terminal_) terminal_->Close();
  }
  if (stop) stop();
}

// A scan with an unreadable process still counts as complete in one case: that process is the
// child itself and its executable is /usr/bin/login. The caller holds build_, which protects
// login_.
bool blockPorts::scanComplete(const portwatch::Snapshot& snap, int child) {
  if (snap.Unreadable.empty()) return true;
  if (snap.Unreadable.size() > 1 || snap.Unreadable[0] != child) return false;
  if (login_ == loginState::undecided) {
    auto is = isLogin_(child);
    // If the lookup fails, the state stays undecided and the next such scan asks again; an answer
    // is kept for good.
    if (is) login_ = *is ? loginState::login : loginState::notLogin;
    std::this_thread::yield();
  }
  return login_ == loginState::login;
}

// Rebuilds the cache from the processes in this snapshot, so those that no longer listen drop out.
// A process without a description is remembered too, and is not asked about again on each scan.
void blockPorts::describeAll(const portwatch::Snapshot& snap) {
  std::map<int, portwatch::WallTime> earliest;
  for (const auto& l : snap.Listeners) {
    if (l.PID == 0) continue;
    auto [it, fresh] = earliest.emplace(l.PID, l.FirstSeen);
    if (!fresh && l.FirstSeen < it->second) it->second = l.FirstSeen;
  }
  std::map<int, describedProcess> next;
  for (const auto& [pid, first] : earliest) {
    auto old = processes_.find(pid);
    // A description is kept while the process's earliest port is no newer than it. If it was made
    // at 10 and the earliest port dates from 8, it stays; if the earliest now dates from 12, the
    // pid may belong to another program and is described again.
    if (old != processes_.end() && !(first > old->second.at)) {
      next.emplace(pid, std::move(old->second));
      continue;
    }
    describedProcess d;
    d.info = describe_ ? describe_(pid) : std::nullopt;
    d.at = snap.ScannedAt;
    if (d.info) d.size = jsonSize(*d.info);
    next.emplace(pid, std::move(d));
    std::this_thread::yield();
  }
  processes_ = std::move(next);
}

uint64_t blockPorts::store(const std::string& data, portsSpool* spool) {
  if (!spool) return 0;
  // The same bytes keep their id as long as the spool can still read it; the read of length 0 only
  // asks that. A new id for an unchanged list would change the reply's hash, and shouldSend would
  // let it through again.
  if (stored_.id != 0 && stored_.data == data && spool->ReadChunk(stored_.id, 0, 0)) return stored_.id;
  auto blob = spool->PutBytes("application/json", data);
  if (!blob) {
    stored_ = {};
    return 0;
  }
  stored_ = {blob->id, data};
  return blob->id;
}

// Holds build_ throughout, so replies are built one at a time. The same snapshot pointer returns
// the finished reply, without another scan of the caches or another blob.
PortsResp blockPorts::reply(const portwatch::SnapshotPtr& snap, const replyOptions& opts) {
  std::lock_guard lk(build_);
  if (built_ && snap == builtFrom_) return resp_;
  const portwatch::Snapshot& s = snap ? *snap : *portwatch::EmptySnapshot();
  std::string status;
  if (opts.ttyUnknown || !scanComplete(s, opts.childPID)) {
    status = "partial";
  } else {
    // With no listeners at all this gives "ok"; one listener without a known pid makes the list
    // partial.
    status = std::all_of(s.Listeners.begin(), s.Listeners.end(), [](const auto& l) { return l.PID != 0; }) ? "ok"
                                                                                                          : "partial";
  }
  std::map<portKey, sizedPort> entries;
  std::vector<const sizedPort*> ordered;
  ordered.reserve(s.Listeners.size());
  for (const auto& l : s.Listeners) {
    portKey k{l.AddrPort, l.PID, l.FirstSeen};
    auto old = entries_.find(k);
    // Known entries are moved over with their measured size, which saves marshalling them again.
    // If a key occurs twice, the first entry stays and both places in the order point to it.
    auto [it, _] = entries.emplace(k, old != entries_.end() ? std::move(old->second) : newSizedPort(l));
    ordered.push_back(&it->second);
  }
  // Moving the map keeps its nodes, so the pointers in ordered stay valid.
  entries_ = std::move(entries);
  describeAll(s);
  PortsResp r = fit(status, ordered, processes_, opts.budget);
  if (r.Truncated) {
    PortsResp whole;
    whole.Status = status;
    for (const sizedPort* p : ordered) whole.Ports.push_back(p->port);
    for (const auto& [pid, d] : processes_)
      if (d.info) whole.Processes.push_back(*d.info);
    auto data = base::json::Marshal(whole);
    // If storing fails, the reply is still marked truncated but carries id 0.
    r.Id = data ? store(*data, opts.store) : 0;
  }
  builtFrom_ = snap;
  built_ = true;
  resp_ = r;
  return r;
}

// True means the reply is recorded as sent, so the caller must then send it. Nothing goes out
// before the first reply with ports. After one port was sent, an empty "ok" list is sent too, but
// an "unsupported" reply following that is not, since the last one sent had no ports.
bool blockPorts::shouldSend(const PortsResp& resp) {
  auto data = base::json::Marshal(resp);
  if (!data) return false;
  const uint64_t h = replyHash(*data);
  std::lock_guard lk(build_);
  if (!sent_.valid && resp.Ports.empty()) return false;
  if (sent_.valid && h == sent_.hash) return false;
  if (resp.Status == "unsupported" && !sent_.hadPorts) return false;
  sent_ = {true, h, !resp.Ports.empty()};
  return true;
}

// ---- The block's side ----

namespace {

// Lends the block's spool to blockPorts for one call of reply. It holds only a reference, and
// blockPorts keeps the id and the data but not this object.
class resultsSpool final : public portsSpool {
 public:
  explicit resultsSpool(internal::dataspool::Spool& s) : s_(s) {}
  base::Result<internal::dataspool::Blob> PutBytes(std::string_view kind, std::string_view bytes) override {
    return s_.PutBytes(kind, bytes);
  }
  base::Result<internal::dataspool::Chunk> ReadChunk(uint64_t id, int64_t offset, int64_t length) override {
    return s_.ReadChunk(id, offset, length);
  }

 private:
  internal::dataspool::Spool& s_;
};

}  // namespace

blockPorts& Block::portState() {
  std::call_once(portsOnce_, [this] { ports_ = std::make_shared<blockPorts>(); });
  return *ports_;
}

void Block::startPortWatch() {
  if (!local_ || local_->ChildPID() == 0) return;
  portscan::Target target;
  target.PID = local_->ChildPID();
  bool ttyUnknown = false;
  if (auto dev = local_->ReplicaDevice()) {
    target.TTY = *dev;
  } else {
    // A platform without this lookup does not make the scan partial; any other failure does,
    // through ttyUnknown.
    ttyUnknown = !base::Is(dev.error(), base::ErrUnsupported);
  }
  target.CgroupID = local_->CgroupID();
  target.Primary = local_->Primary();
  // The callback holds the block weakly, so a watch does not keep its block alive.
  auto t = portState().watch(sharedPortWatcher(), std::move(target), local_->ChildWaited(),
                             [weak = weak_from_this()] {
                               if (auto self = weak.lock()) self->requestPortsChanged();
                             },
                             ttyUnknown);
  if (t) portState().watchProcesses(local_->Primary());
}

// Without a started watch, or after close, there is no terminal and the hint is dropped.
void Block::hintPorts() {
  if (auto t = portState().terminal()) t->HintChange();
}

void Block::notePortActivity() {
  if (auto t = portState().terminal()) t->NoteActivity();
}

void Block::endPortWatch() { portState().end(); }

void Block::closePortView() { portState().close(); }

// Does nothing until emitterReady_ is closed. The reply is built inside the queued function, so it
// shows the snapshot current when that function runs; a block that is gone by then, or a reply
// shouldSend rejects, yields no event.
void Block::requestPortsChanged() {
  if (!emitterReady_.IsClosed()) return;
  actions_.Emit(actionqueue::Func<action::EventAction<PortsResp>>(
                    [weak = weak_from_this()]() -> std::optional<action::EventAction<PortsResp>> {
                      auto self = weak.lock();
                      if (!self) return std::nullopt;
                      auto resp = self->currentPorts();
                      if (!resp || !self->portState().shouldSend(*resp)) return std::nullopt;
                      return action::EventAction<PortsResp>{"ports_changed", std::move(*resp)};
                    }),
                actionqueue::Latest());
}

// Works from the snapshot at hand and returns nullopt when there is nothing to tell, whereas
// portsAPI answers the caller in each case.
std::optional<PortsResp> Block::currentPorts() {
  if (!local_ || local_->ChildPID() == 0) return std::nullopt;
  if (local_->ChildWaited().IsClosed()) return unsupportedPorts();
  auto t = portState().terminal();
  if (!t) return std::nullopt;
  auto snap = t->Current();
  if (!snap) return std::nullopt;
  resultsSpool spool(resultSpool());
  PortsResp r = portState().reply(*snap, {local_->ChildPID(), portState().ttyUnknown(), &spool, 49152});
  // The child may have been reaped while the reply was built, in which case its ports are no
  // longer reported.
  if (local_->ChildWaited().IsClosed()) return unsupportedPorts();
  return r;
}

base::Result<PortsResp> Block::portsAPI(const base::Context& ctx, PortsReq) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (!local_ || local_->ChildPID() == 0 || local_->ChildWaited().IsClosed()) return unsupportedPorts();
  auto t = portState().terminal();
  // The watch may not have been started yet, so the first question starts it. If there is still no
  // terminal, as after close, the answer is "unsupported".
  if (!t) {
    startPortWatch();
    t = portState().terminal();
  }
  if (!t) return unsupportedPorts();
  auto snap = t->Snapshot(ctx);
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (!snap) {
    const auto& err = snap.error();
    // These errors mean there is no terminal left to look at or no way to look. Other failures
    // give an empty "partial" list instead of an error; only a finished context is returned as
    // one.
    if (base::Is(err, portscan::ErrUnsupported) || base::Is(err, portwatch::ErrProcessReaped) ||
        base::Is(err, portwatch::ErrTerminalClosed))
      return unsupportedPorts();
    return PortsResp{"partial", {}, {}, false, 0};
  }
  resultsSpool spool(resultSpool());
  PortsResp r = portState().reply(*snap, {local_->ChildPID(), portState().ttyUnknown(), &spool, 49152});
  if (local_->ChildWaited().IsClosed()) return unsupportedPorts();
  return r;
}

}  // namespace blocks::terminal
