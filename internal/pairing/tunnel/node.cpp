/*
 * Turns a stored state and a relay list into one running server end per relay, and keeps the two
 * in step. Start and the periodic check follow the same path: read the list, plan, write the state
 * file, publish the state in memory, then start, replace or stop slots. Connections come in
 * through handlers that hold weak references to the node and go either to the listener or to a
 * stream of relay numbers. That stream sleeps on a signal which is replaced at each address
 * change. Close ends the watch task before it takes the lock that a check needs.
 */
#include "internal/pairing/tunnel/node.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/random.h"
#include "base/sync/select.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"

namespace internal::pairing::tunnel {

namespace {

// "[3 7]"
std::string idList(const std::vector<int>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

class realServer final : public relayServer {
 public:
  explicit realServer(relay::ServerConfig cfg) : srv_(std::move(cfg)) {}
  base::Error Start(const base::Context& ctx) override { return srv_.Start(ctx); }
  void Close() override { srv_.Close(); }
  bool DisconnectDevice(const key::NodePublic& device) override { return srv_.DisconnectDevice(device); }

 private:
  relay::Server srv_;
};

class realLibrary final : public relayLibrary {
 public:
  std::shared_ptr<relayServer> NewServer(relay::ServerConfig cfg) override {
    return std::make_shared<realServer>(std::move(cfg));
  }
  base::Error Probe(const base::Context& ctx, const relay::Region& region,
                    std::chrono::nanoseconds timeout) override {
    return relay::Probe(ctx, region, timeout);
  }
  base::Result<int> Nearest(const base::Context& ctx, const std::vector<relay::Region>& regions,
                            std::chrono::nanoseconds timeout) override {
    return relay::Nearest(ctx, regions, timeout);
  }
};

class sourceList final : public RelayList {
 public:
  explicit sourceList(std::shared_ptr<relaylist::Source> src) : src_(std::move(src)) {}
  base::Result<relaylist::Result> Get(const base::Context& ctx) override { return src_->Get(ctx); }
  base::Result<relaylist::Result> Refresh(const base::Context& ctx) override { return src_->Refresh(ctx); }

 private:
  std::shared_ptr<relaylist::Source> src_;
};

// The pointer points into list and is valid only while that list lives unchanged. With duplicate
// IDs the first entry wins; nullptr means the ID is not listed.
const relaylist::Relay* findRelay(const relaylist::List& list, int id) {
  for (const auto& r : list.Relays) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

// Decides whether a running slot can stay as it is. A change of Name or State alone is not a move,
// so it does not restart the server.
bool sameEndpoint(const relaylist::Relay& a, const relaylist::Relay& b) {
  return a.ID == b.ID && a.Host == b.Host && a.Port == b.Port && a.STUNPort == b.STUNPort;
}

// Writes all of line within timeout: a device that reads nothing cannot hold
// the stream's task in a write.
bool writeLine(int fd, std::string_view line, std::chrono::nanoseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!line.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which would end
    // the process. MSG_DONTWAIT keeps send from blocking, so that the deadline below decides how
    // long to wait.
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      line.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline is looked at only when the socket is full; a line that fits goes out without
      // this check. The cast rounds down, so less than one millisecond left counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      // One millisecond is added for the part the cast cut off: 2.7 ms left gives 2, and poll
      // waits up to 3. The cap keeps the value within int. A poll that times out loops back to one
      // more send before the deadline is checked again.
      if (::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, 1 << 30))) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<relayLibrary> defaultRelayLibrary() {
  // One instance for the process, made at the first call; the language makes that initialization
  // thread-safe.
  static const auto lib = std::make_shared<realLibrary>();
  return lib;
}

std::shared_ptr<RelayList> SourceRelayList(std::shared_ptr<relaylist::Source> src) {
  return std::make_shared<sourceList>(std::move(src));
}

std::string RelayError::message() const { return fmt::format("relay {}: {}", ID, Err.message()); }

relay::Region RelayRegion(const relaylist::Relay& r) {
  relay::Region region;
  region.RegionID = r.ID;
  region.RegionCode = fmt::format("jov{}", r.ID);
  region.RegionName = r.Name;
  relay::RegionNode node;
  node.Name = fmt::format("{}a", r.ID);
  node.RegionID = r.ID;
  node.HostName = r.Host;
  node.DERPPort = r.Port;
  node.STUNPort = r.STUNPort;
  region.Nodes.push_back(std::move(node));
  return region;
}

// ---------------------------------------------------------------------------
// The listener.

base::Result<Conn> Listener::Accept(const base::Context& ctx) {
  auto c = conns_.Recv(ctx);
  if (c) return std::move(*c);
  // Callers see the network error for a closed listener and need not know that a channel is behind
  // it.
  if (base::Is(c.error(), base::ErrChanClosed)) return base::Unexpected(base::ErrNetClosed);
  return base::Unexpected(c.error());
}

void Listener::Close() {
  // Several threads may call this, and Node::Close may run twice (by hand and from the
  // destructor), so the two closes are done once.
  std::call_once(closeOnce_, [this] {
    closed_.Close();
    conns_.Close();
  });
}

void Listener::hand(Conn c) {
  // A failed send leaves c here: it closes with this frame.
  (void)conns_.Send(base::Background(), std::move(c));
}

// ---------------------------------------------------------------------------
// The node.

base::Result<std::shared_ptr<Node>> NewNode(NodeConfig cfg) {
  if (cfg.StatePath.empty()) return base::Unexpected(base::New("tunnel: NodeConfig.StatePath is empty"));
  if (!cfg.Relays) return base::Unexpected(base::New("tunnel: NodeConfig.Relays is nil"));
  // The constructor is private, which rules out make_shared here. The node must be owned by a
  // shared_ptr because startSlot calls weak_from_this.
  return std::shared_ptr<Node>(new Node(std::move(cfg)));
}

Node::Node(NodeConfig cfg) : cfg_(std::move(cfg)) {
  // Defaults are filled in once here, so the rest of the code can rely on a positive interval and
  // timeout.
  if (cfg_.CheckInterval <= std::chrono::nanoseconds::zero()) cfg_.CheckInterval = std::chrono::seconds(60);
  if (cfg_.CheckTimeout <= std::chrono::nanoseconds::zero()) cfg_.CheckTimeout = std::chrono::seconds(15);
  lib_ = cfg_.Library ? cfg_.Library : defaultRelayLibrary();
  clock_ = cfg_.Clock ? cfg_.Clock : &base::SystemClock();
  randState_ = base::RandomUint64() | 1;
  ln_ = std::make_shared<tunnel::Listener>();
}

Node::~Node() { (void)Close(); }

void Node::logf(const std::string& line) const {
  if (cfg_.Logf) cfg_.Logf(line);
}

// The caller must hold mu_. Relays in use come first, then closing ones: Relays {3, 7} and Closing
// {5} give {3, 7, 5}. A closing relay still needs a running slot, so both lists count.
std::vector<int> Node::wantedLocked() const {
  std::vector<int> ids = state_.Relays;
  ids.insert(ids.end(), state_.Closing.begin(), state_.Closing.end());
  return ids;
}

base::Error Node::Start(const base::Context& ctx) {
  // Held to the end, so two Starts cannot both plan and start slots, and Close cannot clear the
  // slots halfway through.
  std::lock_guard start(startMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::ErrNetClosed;
    if (started_) return {};
  }
  bool isNew = false;
  auto st = readState(cfg_.StatePath);
  if (!st) {
    // Only a missing state leads to a new one. After any other read error, going on would replace
    // the stored key, and with it the identity that paired devices know.
    if (!base::Is(st.error(), errNoState)) return st.error();
    st = newState();
    isNew = true;
  }
  std::vector<int> known = st->Relays;
  known.insert(known.end(), st->Closing.begin(), st->Closing.end());
  JOV_ASSIGN_OR_RETURN(relaylist::List list, readRelayList(ctx, false, known));
  auto [next, changed] = planRelays(list.Relays, nearestPicker(ctx), *st);
  // Checked before the write, so a first Start that finds no relay leaves no state file behind.
  if (next.Relays.empty()) return ErrNoAcceptingRelay;
  if (isNew || changed) {
    // Written before setState: an address must not be visible to callers before it would survive a
    // restart.
    if (auto err = writeState(cfg_.StatePath, next)) return err;
  }
  setState(next);
  if (auto err = updateServers(ctx, list)) {
    bool running;
    {
      std::lock_guard lock(mu_);
      running = !slots_.empty();
    }
    // One working relay is enough to go on; the watch task retries the others. With none, Start
    // fails with started_ still false, so it can be called again and reads the state written
    // above.
    if (!running) return err;
    logf(fmt::format("tunnel: {}", err));
  }
  auto watchCtx = base::WithCancel(base::Background());
  base::Signal done;
  {
    std::lock_guard lock(mu_);
    // Close ran meanwhile: it waits for this lock and then stops the slots.
    if (closed_) return base::ErrNetClosed;
    started_ = true;
    stopWatch_ = watchCtx.cancel;
    watchDone_ = done;
  }
  // Close (also the destructor's) waits for the task, so it may use this.
  base::Go("tunnel-watch", [this, ctx = watchCtx.ctx, done] { watch(ctx, done); });
  return {};
}

// With refresh set, a failed Refresh is an error. Without it, Get's list is used unless it lacks a
// known relay: for known {3, 7} and a list with only 3, Refresh is tried once, and if that fails
// the list from Get still serves.
base::Result<relaylist::List> Node::readRelayList(const base::Context& ctx, bool refresh,
                                                  const std::vector<int>& known) {
  if (refresh) {
    auto r = cfg_.Relays->Refresh(ctx);
    if (!r) return base::Unexpected(base::Errorf("reading the relay list: {}", r.error()));
    return std::move(r->List);
  }
  auto got = cfg_.Relays->Get(ctx);
  if (!got) return base::Unexpected(base::Errorf("reading the relay list: {}", got.error()));
  for (int id : known) {
    if (findRelay(got->List, id)) continue;
    auto r = cfg_.Relays->Refresh(ctx);
    if (r) return std::move(r->List);
    break;
  }
  return std::move(got->List);
}

// Closing is not part of the address, so a change to Closing alone wakes no update stream.
void Node::setState(const nodeState& st) {
  tunnel::Address a;
  a.ServerKey = st.Key.Public();
  a.DiscoveryKey = relay::DiscoveryKey(st.Key);
  a.Relays = st.Relays;
  a.presharedKey_ = st.PresharedKey;
  std::lock_guard lock(mu_);
  state_ = st;
  if (!a.Equal(addr_)) {
    addr_ = std::move(a);
    // Closing the old signal wakes the streams that hold a copy of it; the fresh one is for the
    // next change. Both happen under mu_ together with addr_, so a stream reads an address and the
    // signal that belongs to it.
    addrChanged_.Close();
    addrChanged_ = base::Signal();
  }
}

// Callers hold startMu_ and have called setState, since the wanted relays and the keys come from
// state_. An error at one relay is collected and the loop goes on, so it does not keep the others
// from starting.
base::Error Node::updateServers(const base::Context& ctx, const relaylist::List& list) {
  std::vector<int> wanted;
  {
    std::lock_guard lock(mu_);
    wanted = wantedLocked();
  }
  std::vector<base::Error> errs;
  auto running = [&](int id) -> std::shared_ptr<relaySlot> {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    return it == slots_.end() ? nullptr : it->second;
  };
  for (int id : wanted) {
    const relaylist::Relay* r = findRelay(list, id);
    if (!r) {
      errs.push_back(base::MakeError<RelayError>(id, ErrRelayNotListed));
      continue;
    }
    auto old = running(id);
    // Tested before the endpoint comparison, because a retired relay may have an unchanged
    // endpoint and must still be stopped.
    if (r->State == relaylist::State::kRetired) {
      if (old) stopSlot(id, old, "it is retired");
      errs.push_back(base::MakeError<RelayError>(id, ErrRelayRetired));
      continue;
    }
    if (old && sameEndpoint(old->relay, *r)) continue;
    // The new server starts while the old one still runs. If it fails to start, the old slot stays
    // in the map and keeps serving.
    auto slot = startSlot(ctx, *r);
    if (!slot) {
      errs.push_back(slot.error());
      continue;
    }
    std::shared_ptr<relaySlot> replaced;
    {
      std::lock_guard lock(mu_);
      auto& entry = slots_[id];
      // The swap happens under mu_, but the old server is closed after the lock is released, as
      // that is a call into the relay library.
      replaced = std::exchange(entry, *slot);
    }
    if (replaced) {
      replaced->done.Close();
      replaced->server->Close();
      logf(fmt::format("tunnel: relay {} moved from {} to {}", id, replaced->relay.Host, r->Host));
    } else {
      logf(fmt::format("tunnel: waiting at relay {} ({})", id, r->Host));
    }
  }
  // Collected first and stopped afterwards: stopSlot takes mu_ itself and erases from slots_,
  // which would deadlock or break the iteration if done in the loop.
  std::vector<std::pair<int, std::shared_ptr<relaySlot>>> unwanted;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : slots_) {
      if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) unwanted.emplace_back(id, slot);
    }
  }
  for (auto& [id, slot] : unwanted) stopSlot(id, slot, "it is retired");
  return base::Join(errs);
}

base::Result<relay::Region> Node::regionFor(const relaylist::Relay& r) const {
  std::optional<relay::Region> region = cfg_.RelayRegion ? cfg_.RelayRegion(r) : RelayRegion(r);
  if (!region || region->Nodes.empty()) {
    return base::Unexpected(base::Errorf("relay {} has no node to connect to", r.ID));
  }
  // A configured RelayRegion may set other numbers. The relay's own ID is forced in, because
  // nearestPicker matches the number from Nearest against relay IDs.
  region->RegionID = r.ID;
  for (auto& n : region->Nodes) n.RegionID = r.ID;
  return std::move(*region);
}

base::Result<std::shared_ptr<Node::relaySlot>> Node::startSlot(const base::Context& ctx, const relaylist::Relay& r) {
  JOV_ASSIGN_OR_RETURN(relay::Region region, regionFor(r));
  relay::ServerConfig sc;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock; the server keeps this key and preshared key for its lifetime.
    sc.NodeKey = state_.Key;
    sc.PresharedKey = state_.PresharedKey;
  }
  sc.Logf = cfg_.Logf;
  sc.Region = std::move(region);
  sc.AllowDevice = [allow = cfg_.AllowDevice](const key::NodePublic& k) { return allow && allow(k); };
  sc.TCPPorts = {kAPIPort, kRelayUpdatesPort};
  auto slot = std::make_shared<relaySlot>();
  slot->relay = r;
  // The slot owns the server, which gets these handlers. Strong references would form a cycle and
  // keep node and slot alive for good; with weak ones, a connection that arrives after the node is
  // gone is simply dropped.
  std::weak_ptr<Node> weak = weak_from_this();
  std::weak_ptr<relaySlot> weakSlot = slot;
  sc.HandlerFor = [weak, weakSlot](uint16_t port) -> relay::Handler {
    if (port == kAPIPort) {
      return [weak](relay::Conn c) {
        if (auto self = weak.lock()) self->deliver(std::move(c));
      };
    }
    if (port == kRelayUpdatesPort) {
      return [weak, weakSlot](relay::Conn c) {
        auto self = weak.lock();
        auto slot = weakSlot.lock();
        if (self && slot) self->serveRelayUpdates(slot, std::move(c));
      };
    }
    return {};
  };
  slot->server = lib_->NewServer(std::move(sc));
  if (auto err = slot->server->Start(ctx)) {
    // A server that failed to start is closed before its slot is dropped; the slot never reaches
    // slots_, so nothing else would close it.
    slot->server->Close();
    return base::Unexpected(base::Errorf("starting the tunnel at relay {}: {}", r.ID, err));
  }
  return slot;
}

void Node::stopSlot(int id, const std::shared_ptr<relaySlot>& slot, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    // Erased only if the map still holds this very slot, so that a newer slot under the same ID is
    // left alone.
    if (it != slots_.end() && it->second == slot) slots_.erase(it);
  }
  // Ends the update streams of this slot; they wait on done, not on the server.
  slot->done.Close();
  slot->server->Close();
  logf(fmt::format("tunnel: stopped waiting at relay {} ({}): {}", id, slot->relay.Host, reason));
}

// The picker must be called without mu_ held: it calls into the relay library and may take as long
// as kMeasureTimeout. It returns 0 for no candidates, skips measuring for a single one, and falls
// back to the first in list order when measuring fails or names an unknown relay.
Node::RelayPicker Node::nearestPicker(const base::Context& ctx) {
  return [this, ctx](std::span<const relaylist::Relay> candidates) -> int {
    if (candidates.empty()) return 0;
    if (candidates.size() == 1) return candidates[0].ID;
    std::vector<relay::Region> regions;
    for (const auto& c : candidates) {
      if (auto r = regionFor(c)) regions.push_back(std::move(*r));
    }
    if (!regions.empty()) {
      auto got = lib_->Nearest(ctx, regions, kMeasureTimeout);
      if (got) {
        for (const auto& c : candidates) {
          if (c.ID == *got) return c.ID;
        }
      } else {
        logf(fmt::format("tunnel: measuring the distance to relays: {}", got.error()));
      }
    }
    return candidates[0].ID;
  };
}

void Node::deliver(relay::Conn c) {
  if (c.Device.IsZero()) return;  // nobody to hand it to: it closes here
  ln_->hand(Conn{std::move(c.Fd), c.Device, std::move(c.End)});
}

// Runs for the life of one device stream. The first line is sent at once, later ones only when the
// relay numbers differ from the last line sent, so an address change that leaves them alone sends
// nothing.
void Node::serveRelayUpdates(const std::shared_ptr<relaySlot>& slot, relay::Conn c) {
  int fd = c.Fd.get();
  // The device sends nothing on this port; its end of the stream (or the
  // tunnel's) ends the stream at once instead of at the next change.
  base::Signal gone;
  base::Signal readerDone;
  // The task uses the bare descriptor, which c owns; this function must therefore not return
  // before the task has ended.
  base::Go("tunnel-updates-reader", [fd, gone, readerDone] {
    char buf[256];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    gone.Close();
    readerDone.Close();
  });
  std::optional<std::vector<int>> last;
  for (;;) {
    std::vector<int> relays;
    base::Signal changed;
    {
      std::lock_guard lock(mu_);
      relays = addr_.Relays;
      // Taken in the same locked step as the numbers. Read apart, a change between the two reads
      // would be missed until the one after it.
      changed = addrChanged_;
    }
    if (!last || *last != relays) {
      // Relays 3 and 7 give {"relays":[3,7]} and a newline; no relays give an empty object.
      std::string line = relays.empty() ? std::string("{}\n")
                                        : fmt::format("{{\"relays\":[{}]}}\n", fmt::join(relays, ","));
      if (!writeLine(fd, line, kUpdateWriteTimeout)) break;
      last = std::move(relays);
    }
    // Index 2 is changed, the one reason to loop again. The listener closing, the slot stopping or
    // the reader ending finishes the stream.
    if (base::WaitAny({ln_->Closed(), slot->done, changed, gone}) != 2) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown makes the blocked read return, so this wait ends. Only then may c close the
  // descriptor; earlier, the reader could be reading from a reused number.
  readerDone.Wait();
}

// Gives a time from d/2 up to just under 3d/2, about d on average: 60 s becomes 30 s to just under
// 90 s. This keeps many servers from checking in step.
std::chrono::nanoseconds Node::jitter(std::chrono::nanoseconds d) {
  uint64_t n = uint64_t(std::max<int64_t>(d.count(), 1));
  uint64_t r;
  if (cfg_.RandN) {
    r = cfg_.RandN(n);
  } else {
    std::lock_guard lock(randMu_);
    // splitmix64: spread, not secrecy.
    uint64_t z = (randState_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    r = (z ^ (z >> 31)) % n;
  }
  // The second modulo keeps a RandN result of n or more within the range.
  return d / 2 + std::chrono::nanoseconds(int64_t(r % n));
}

void Node::watch(base::Context ctx, base::Signal done) {
  // The first check comes one jittered interval after Start, which has just planned. The timer is
  // reset only after a check returns, so checks do not overlap and a slow one delays the next.
  base::Timer t = clock_->NewTimer(jitter(cfg_.CheckInterval));
  for (;;) {
    if (base::WaitAny({ctx, t.Fired()}) == 0) break;
    check(ctx);
    t.Reset(jitter(cfg_.CheckInterval));
  }
  t.Stop();
  done.Close();
}

void Node::check(const base::Context& ctx) {
  std::vector<std::pair<int, std::shared_ptr<relaySlot>>> running;
  std::vector<int> wanted;
  {
    std::lock_guard lock(mu_);
    // Copies of the shared pointers keep the slots alive during the probes, which run without any
    // lock.
    for (auto& [id, slot] : slots_) running.emplace_back(id, slot);
    wanted = wantedLocked();
  }
  std::atomic<bool> failed{false};
  {
    base::WaitGroup probes;
    for (auto& [id, slot] : running) {
      auto region = regionFor(slot->relay);
      if (!region) continue;
      probes.Go([this, &ctx, &failed, id, host = slot->relay.Host, region = std::move(*region)] {
        auto err = lib_->Probe(ctx, region, cfg_.CheckTimeout);
        // Probes cut short by Close say nothing about the relay, so they are neither logged nor
        // counted.
        if (err && !ctx.IsDone()) {
          logf(fmt::format("tunnel: relay {} ({}) did not answer: {}", id, host, err));
          failed = true;
        }
      });
    }
    // The probes hold references to failed and ctx, so they must all end before this block is
    // left.
    probes.Wait();
  }
  if (ctx.IsDone()) return;
  // A wanted relay without a slot counts as a failure too: wanted {3, 7} with only 3 running is 2
  // > 1, so the list is refreshed even if relay 3 answered.
  if (wanted.size() > running.size()) failed = true;
  auto list = readRelayList(ctx, failed, wanted);
  if (!list) {
    logf(fmt::format("tunnel: {}", list.error()));
    return;
  }
  // Taken only now, so the probes and the list read do not hold up Start or Close. The state is
  // read again below, as the plan must build on the current one.
  std::lock_guard start(startMu_);
  nodeState old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    old = state_;
  }
  auto [next, changed] = planRelays(list->Relays, nearestPicker(ctx), old);
  if (changed) {
    if (auto err = writeState(cfg_.StatePath, next)) {
      logf(fmt::format("tunnel: {}", err));
      // The old state and slots stay in force, so memory does not run ahead of the file; the next
      // check plans again.
      return;
    }
    logf(fmt::format("tunnel: relays are now {} (closing: {}), were {} (closing: {})", idList(next.Relays),
                     idList(next.Closing), idList(old.Relays), idList(old.Closing)));
    setState(next);
  }
  // Runs even when the plan is unchanged: a relay may have a new endpoint, or an earlier start may
  // have failed.
  if (auto err = updateServers(ctx, *list)) logf(fmt::format("tunnel: {}", err));
}

tunnel::Address Node::Address() const {
  std::lock_guard lock(mu_);
  return addr_;
}

std::vector<relaylist::Relay> Node::Relays() const {
  std::lock_guard lock(mu_);
  std::vector<relaylist::Relay> out;
  // Walks the wanted IDs instead of slots_, which is sorted by number: wanted {7, 3} gives 7
  // first. Relays without a running slot are left out.
  for (int id : wantedLocked()) {
    auto it = slots_.find(id);
    if (it != slots_.end()) out.push_back(it->second->relay);
  }
  return out;
}

bool Node::DisconnectDevice(const key::NodePublic& device) {
  std::vector<std::shared_ptr<relayServer>> servers;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, slot] : slots_) servers.push_back(slot->server);
  }
  bool any = false;
  // The call stands left of the || so that it runs for each server; the other way round, the first
  // hit would skip the rest.
  for (auto& s : servers) any = s->DisconnectDevice(device) || any;
  return any;
}

base::Error Node::Close() {
  base::CancelFunc stop;
  std::optional<base::Signal> done;
  {
    std::lock_guard lock(mu_);
    // Set first, so a Start or check that gets to its test of closed_ after this stops there.
    closed_ = true;
    // Taken out of the members, so a later Close finds nothing to stop or wait for.
    stop = std::exchange(stopWatch_, base::CancelFunc());
    done = std::exchange(watchDone_, std::nullopt);
  }
  ln_->Close();
  if (done) {
    stop();
    done->Wait();
  }
  // Must come after the wait: check takes startMu_ on the watch task, and holding it while waiting
  // for that task would deadlock. Taking it also waits for a running Start, whose slots are then
  // in slots_ and get closed below.
  std::lock_guard start(startMu_);
  std::map<int, std::shared_ptr<relaySlot>> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) {
    slot->done.Close();
    slot->server->Close();
  }
  return {};
}

}  // namespace internal::pairing::tunnel
