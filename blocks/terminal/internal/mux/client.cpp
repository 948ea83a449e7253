// Stream clients, the chunk pool and back-pressure.
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/json/json.h"
#include "base/sync/parked.h"
#include "base/sync/task.h"
#include "blocks/terminal/internal/mux/chunk.h"
#include "blocks/terminal/internal/mux/terminal.h"
#include "internal/antithesis/antithesis.h"

namespace blocks::terminal::internal::mux {

namespace {

namespace antithesis = ::internal::antithesis;

const antithesis::Marker kOverflowClosed =
    antithesis::Reachable("a terminal client is closed because its buffer overflowed");
const antithesis::Marker kReadsForCaughtUp =
    antithesis::Reachable("the terminal keeps reading for a caught-up client while another client is behind");
// Guidance has no effect in this build; it is declared with its location all the same.
[[maybe_unused]] const auto kFarBehind = antithesis::newNumeric<int64_t>(
    antithesis::kind::kSometimes, antithesis::comparison::kGreaterThan, "maximize",
    "a terminal client falls more than half of its backlog limit behind");
const antithesis::Marker kPaused = antithesis::Reachable("the terminal pauses its reader because every client is behind");
const antithesis::Marker kResumedCaughtUp =
    antithesis::Reachable("a paused terminal reader resumes because a client caught up");
const antithesis::Marker kAttachResumes =
    antithesis::Reachable("a client attaches while the terminal reader is paused and the reader goes on");
const antithesis::Marker kStallClosed =
    antithesis::Reachable("a terminal client is closed because it made no progress while the reader was paused");
const antithesis::Condition kPausedNoneCaughtUp =
    antithesis::AlwaysOrUnreachable("a paused terminal reader has no client that has caught up");

}  // namespace

// ---- Chunk pool ----

chunkPool::~chunkPool() { close(); }

// Rounds up to a power of two, with 8 bytes as class 0: 8 gives bit_width(7) = 3 and class 0, 9
// gives bit_width(8) = 4 and class 1. The test for n <= 1 keeps n - 1 from wrapping at 0.
int chunkPool::classOf(size_t n) {
  int log2 = n <= 1 ? 0 : int(std::bit_width(n - 1));
  return std::max(3, log2) - 3;
}

// A request above kChunkBytes gets a buffer of its exact size and poolIndex -1, which makes
// recycle delete it later. The chunk comes back with no references: the caller adds one for each
// queue that takes it.
outputChunk* chunkPool::acquireEmpty(size_t capacity) {
  if (capacity > kChunkBytes) {
    auto* c = new outputChunk;
    c->buf.reset(new char[capacity]);
    c->cap = capacity;
    c->poolIndex = -1;
    return c;
  }
  int k = classOf(capacity);
  outputChunk* c;
  if (classes_ && !(*classes_)[size_t(k)].empty()) {
    auto& list = (*classes_)[size_t(k)];
    c = list.back();
    list.pop_back();
    // Takes off exactly what recycle added, the capacity and 64 per chunk. If the two sums
    // differed, cachedBytes_ would drift away from what the lists hold.
    cachedBytes_ -= c->cap + 64;
  } else {
    c = new outputChunk;
    // The inverse of classOf: class 1 holds 1 << 4 = 16 bytes.
    c->cap = size_t{1} << (k + 3);
    c->buf.reset(new char[c->cap]);
    c->poolIndex = int8_t(k);
  }
  // A chunk from the cache still has len equal to cap, as recycle left it.
  c->len = 0;
  c->dataBytesBudget = 0;
  c->refs = 0;
  return c;
}

// The bytes are copied, so the caller's view may end once this returns.
outputChunk* chunkPool::acquire(std::string_view data) {
  outputChunk* c = acquireEmpty(data.size());
  std::memcpy(c->buf.get(), data.data(), data.size());
  c->len = data.size();
  c->dataBytesBudget = data.size();
  return c;
}

// Carries a message and no buffer. The budget is stored once, so push and pop count the same
// number for it.
outputChunk* chunkPool::acquireEncodable(std::shared_ptr<const chunkEncodable> m) {
  auto* c = new outputChunk;
  c->dataBytesBudget = m->EncodedLenBudget();
  c->encodable = std::move(m);
  c->poolIndex = -1;
  return c;
}

// The caller must own one reference: refs is unsigned and would wrap below zero.
void chunkPool::release(outputChunk* c) {
  if (--c->refs == 0) recycle(c);
}

void chunkPool::recycle(outputChunk* c) {
  // Deleted rather than cached when it has no class, when the pool is closed, or when it would
  // take the cache over kPoolCacheBytes.
  if (c->poolIndex < 0 || closed_ || cachedBytes_ + c->cap + 64 > kPoolCacheBytes) {
    delete c;
    return;
  }
  c->len = c->cap;
  c->encodable.reset();
  if (!classes_) classes_ = std::make_unique<std::array<std::vector<outputChunk*>, 14>>();
  (*classes_)[size_t(c->poolIndex)].push_back(c);
  cachedBytes_ += c->cap + 64;
}

// Frees the cached chunks alone. Those still in client queues are not in these lists and come back
// through release.
void chunkPool::clear() {
  if (classes_) {
    for (auto& list : *classes_) {
      for (auto* c : list) delete c;
    }
    classes_.reset();
  }
  cachedBytes_ = 0;
}

void chunkPool::close() {
  clear();
  // From here on a chunk that comes back is deleted, so queues may outlive the cache but not the
  // pool object.
  closed_ = true;
}

// ---- Chunk queue ----

void chunkQueue::push(outputChunk* c) {
  // The oldest chunk sits in head_, apart from the vector, so a queue of one chunk allocates
  // nothing.
  if (!head_) {
    head_ = c;
  } else {
    // Before the vector would grow, the popped entries at its front are dropped. With capacity 8
    // and start_ 5, three pointers move to the front and five places are free again.
    if (tail_.size() == tail_.capacity() && start_ > 0) {
      tail_.erase(tail_.begin(), tail_.begin() + ptrdiff_t(start_));
      start_ = 0;
    }
    tail_.push_back(c);
  }
  budget_ += c->dataBytesBudget;
}

// The queue's reference passes to the caller, who must release the chunk after use.
outputChunk* chunkQueue::pop() {
  outputChunk* c = head_;
  if (!c) return nullptr;
  if (start_ < tail_.size()) {
    head_ = tail_[start_++];
  } else {
    head_ = nullptr;
  }
  // The vector is used up, so indexing starts over. Its storage is kept for the next burst unless
  // a long backlog grew it past 2048 pointers.
  if (start_ >= tail_.size()) {
    if (tail_.capacity() > 2048) {
      std::vector<outputChunk*>().swap(tail_);
    } else {
      tail_.clear();
    }
    start_ = 0;
  }
  budget_ -= c->dataBytesBudget;
  return c;
}

void chunkQueue::clear(chunkPool& pool) {
  if (head_) pool.release(head_);
  // Starts at start_ because the entries before it were popped, and their references went with
  // them.
  for (size_t i = start_; i < tail_.size(); i++) pool.release(tail_[i]);
  head_ = nullptr;
  tail_.clear();
  start_ = 0;
  budget_ = 0;
}

// ---- Client ----

base::Error Client::Err() {
  std::lock_guard lock(terminal_->clientMu_);
  return err_;
}

base::Error Client::Close() {
  std::lock_guard lock(terminal_->clientMu_);
  // The empty error marks a plain close. If the client was closed earlier, its first error stays.
  terminal_->closeClientLocked(*this, {});
  return {};
}

bool Client::idleForTest() {
  std::lock_guard lock(terminal_->clientMu_);
  return closed_ || (!bootstrapping_ && !writing_ && pending_.empty());
}

base::Error Client::writeAll(std::string_view b) {
  while (!b.empty()) {
    base::IOResult r = writer_->Write(b);
    if (r.err) return r.err;
    // A count of 0 would loop forever, and one beyond the view would break remove_prefix.
    if (r.n == 0 || r.n > b.size()) return base::New("short write");
    b.remove_prefix(r.n);
  }
  return {};
}

// Writes the bootstrap once, then the queue until it is empty. True means drained and waiting for
// the next ring, false that the client is closed. clientMu_ is dropped around each write, so a
// slow client does not hold up fan-out to the others.
bool Client::writeQueued() {
  Terminal& t = *terminal_;
  // Taken before the queue is looked at: a push after the look rings again.
  (void)doorbell_.TryRecv();
  std::unique_lock lock(t.clientMu_);
  if (bootstrapping_) {
    if (closed_) return false;
    // Moved out under the lock, since closeClientLocked may empty bootstrap_ while the write runs.
    // Chunks that arrive meanwhile wait in pending_ and so follow the snapshot.
    std::string boot = std::move(bootstrap_);
    bootstrap_.clear();
    lock.unlock();
    base::Error err = writeAll(boot);
    lock.lock();
    if (err) {
      t.closeClientLocked(*this, base::Errorf("writing terminal bootstrap: {}", err));
      return false;
    }
    bootstrapping_ = false;
  }
  while (!closed_) {
    if (pending_.empty()) return true;
    outputChunk* c = pending_.pop();
    // Counts chunks taken, not bytes. pauseTimerFired reads it as the sign of progress.
    drained_++;
    // The pop has just lowered the budget, so a paused reader can go on before this chunk's write,
    // which may block.
    if (t.outputPaused_.load()) t.resumeOutputIfCaughtUpLocked();
    writing_ = true;
    lock.unlock();
    std::string_view bytes;
    if (c->encodable) {
      encoded_.clear();
      // The chunk is shared, so the message is encoded here, with this client's own nonce.
      c->encodable->Encode(encoded_, nonce_);
      bytes = encoded_;
    } else {
      bytes = c->data();
    }
    base::Error err = writeAll(bytes);
    lock.lock();
    writing_ = false;
    // refs is a plain integer, so this waits for the lock. It also comes before the error test, so
    // that a failed write gives up its reference too.
    t.chunks_.release(c);
    if (err) {
      t.closeClientLocked(*this, base::Errorf("writing terminal output: {}", err));
      return false;
    }
  }
  return false;
}

// ---- Registration ----

base::Result<std::shared_ptr<Client>> Terminal::RegisterClient(std::shared_ptr<base::Writer> writer, uint64_t nonce,
                                                               ClientID owner) {
  if (nonce == 0) return base::Unexpected(ErrNonceZero);
  auto c = std::make_shared<Client>();
  c->terminal_ = shared_from_this();
  c->writer_ = std::move(writer);
  c->nonce_ = nonce;
  {
    // mu_ stays held from the flush through the snapshot until the client is in clients_. Output
    // handled under mu_ is thus either in the snapshot or queued after it, with no gap and no
    // repeat.
    std::lock_guard lock(mu_);
    if (closed_) return base::Unexpected(ErrClosed);
    flushPendingLocked();
    JOV_ASSIGN_OR_RETURN(std::string boot, snapshotLocked());
    // The size and colors go into the same string behind the snapshot, so the client has them
    // before any queued chunk.
    newResizeAPC(local_->Size(), owner).Encode(boot, nonce);
    if (auto colors = local_->DefaultColors(); !colors.IsZero()) themeAPC(colors).Encode(boot, nonce);
    c->bootstrap_ = std::move(boot);
    std::lock_guard clock(clientMu_);
    // The place in clients_, kept current so that closeClientLocked can remove a client without a
    // search.
    c->index_ = int(clients_.size());
    clients_.push_back(c);
    hasClients_ = true;
    // The exit was announced before this client joined, so it gets a message of its own, written
    // after the bootstrap.
    if (complete_) {
      outputChunk* m = chunks_.acquireEncodable(std::make_shared<childExitedAPC>(completedExit_.ExitCode));
      m->refs++;
      c->pending_.push(m);
    }
    // A new client that is caught up lets the reader go on.
    if (outputPaused_.load() && c->pending_.budget() <= kResumeAtOrBelowBytes) {
      kAttachResumes.Hit();
      resumeOutputLocked();
    }
  }
  // The first run writes the bootstrap at once.
  c->ring();
  // The lambda's shared pointer keeps the client alive for its writer. done_ is watched too, so
  // that closing a client with an empty queue still wakes the writer, which then returns false.
  base::GoWhenReady("mux-client", {c->doorbell_.Readable(), c->done_}, [c] { return c->writeQueued(); });
  return c;
}

size_t Terminal::clientCountForTest() {
  std::lock_guard lock(clientMu_);
  return clients_.size();
}

// ---- Fan-out ----

void Terminal::fanoutLocked(std::string_view data, outputChunk* chunk) {
  // Clients to ring once clientMu_ is released, as their writers take that same lock first. The
  // shared pointers keep them alive until then.
  std::vector<std::shared_ptr<Client>> wake;
  {
    std::lock_guard lock(clientMu_);
    outputChunk* c = chunk;
    bool anyCaughtUp = false;
    bool anyBehind = false;
    for (size_t i = 0; i < clients_.size();) {
      Client& cl = *clients_[i];
      if (!cl.pending_.canPush(data.size(), opts_.maxClientBacklogBytes)) {
        kOverflowClosed.Hit();
        closeClientLocked(cl, ErrBufferFull);
        continue;  // the last client moved into this place
      }
      // Without a chunk from the caller, the data is copied when the first client accepts it, and
      // the later ones share that copy.
      if (!c) c = chunks_.acquire(data);
      c->refs++;
      bool wasEmpty = cl.pending_.empty();
      cl.pending_.push(c);
      // Only an empty queue needs a ring. With chunks waiting, the writer has been rung already or
      // is still in its loop and will find this one.
      if (wasEmpty) wake_.push_back(clients_[i]);
      if (cl.pending_.budget() <= kPauseAboveBytes) {
        anyCaughtUp = true;
      } else {
        anyBehind = true;
      }
      i++;
    }
    if (anyCaughtUp && anyBehind) kReadsForCaughtUp.Hit();
    // One client at or below the mark is enough to keep the reader going, so a slow client cannot
    // hold back a fast one. The slow one's backlog grows until canPush refuses and it is closed.
    if (!anyCaughtUp && !clients_.empty()) pauseOutputLocked();
    // A chunk supplied by the caller that no client took goes back to the pool here.
    if (c && c->refs == 0) chunks_.recycle(c);
    wake.swap(wake_);
  }
  for (auto& cl : wake) cl->ring();
}

void Terminal::enqueueBytesLocked(std::string_view data) {
  // Output held back earlier must reach the queues before these bytes, or the clients would see
  // them out of order.
  flushPendingLocked();
  if (!data.empty() && hasClients_.load()) fanoutLocked(data, nullptr);
}

void Terminal::enqueueEncodableLocked(std::shared_ptr<const chunkEncodable> m) {
  flushPendingLocked();
  std::vector<std::shared_ptr<Client>> wake;
  {
    std::lock_guard lock(clientMu_);
    // The queues are charged the message's upper bound, since its real length depends on each
    // client's nonce. Otherwise the pass is that of fanoutLocked.
    size_t budget = m->EncodedLenBudget();
    outputChunk* c = nullptr;
    bool anyCaughtUp = false;
    bool anyBehind = false;
    for (size_t i = 0; i < clients_.size();) {
      Client& cl = *clients_[i];
      if (!cl.pending_.canPush(budget, opts_.maxClientBacklogBytes)) {
        kOverflowClosed.Hit();
        closeClientLocked(cl, ErrBufferFull);
        continue;
      }
      if (!c) c = chunks_.acquireEncodable(m);
      c->refs++;
      bool wasEmpty = cl.pending_.empty();
      cl.pending_.push(c);
      if (wasEmpty) wake_.push_back(clients_[i]);
      if (cl.pending_.budget() <= kPauseAboveBytes) {
        anyCaughtUp = true;
      } else {
        anyBehind = true;
      }
      i++;
    }
    if (anyCaughtUp && anyBehind) kReadsForCaughtUp.Hit();
    if (!anyCaughtUp && !clients_.empty()) pauseOutputLocked();
    if (c && c->refs == 0) delete c;
    wake.swap(wake_);
  }
  for (auto& cl : wake) cl->ring();
}

// ---- Closing and back-pressure (clientMu_ held) ----

void Terminal::closeClientLocked(Client& c, base::Error err) {
  // A second close changes nothing, so the first error is the one Err reports.
  if (c.closed_) return;
  c.closed_ = true;
  c.err_ = std::move(err);
  if (c.index_ >= 0) {
    size_t i = size_t(c.index_);
    std::shared_ptr<Client> keep = clients_[i];
    // The last client fills the gap: closing number 1 of 0 to 3 puts number 3 in place 1. A loop
    // by index must therefore stay at i after a close. When c is itself the last, its index_ is
    // rewritten here and set to -1 only below.
    clients_[i] = clients_.back();
    clients_[i]->index_ = int(i);
    clients_.pop_back();
    c.index_ = -1;
    if (clients_.empty()) hasClients_ = false;
  }
  std::string().swap(c.bootstrap_);
  c.pending_.clear(chunks_);
  // Follows the removal on purpose: with its queue now empty, this client would count as caught up
  // if it were still in the list.
  if (outputPaused_.load()) resumeOutputIfCaughtUpLocked();
  // Wakes the writer task when it is waiting, so that it can end.
  c.done_.Close();
}

void Terminal::closeClientsLocked(const base::Error& err) {
  std::lock_guard lock(clientMu_);
  while (!clients_.empty()) closeClientLocked(*clients_.back(), err);
}

void Terminal::pauseOutputLocked() {
  // While a change waits for ground the reader must keep going.
  if (outputPaused_.load() || pendingGround_) return;
  kPaused.Hit();
  outputPaused_ = true;
  // The mark against which pauseTimerFired measures each client's progress.
  for (auto& c : clients_) c->drainedAtPause_ = c->drained_;
  local_->PauseOutput();
  pauseTimer_ = armTimer(opts_.stalledClientTimeout, &Terminal::pauseTimerFired);
}

void Terminal::resumeOutputIfCaughtUpLocked() {
  if (!outputPaused_.load()) return;
  bool caughtUp = false;
  for (auto& c : clients_) {
    if (c->pending_.budget() <= kResumeAtOrBelowBytes) caughtUp = true;
  }
  if (caughtUp) kResumedCaughtUp.Hit();
  // With no clients left nobody can catch up, so the reader goes on.
  if (caughtUp || clients_.empty()) resumeOutputLocked();
}

void Terminal::resumeOutputLocked() {
  endPauseLocked();
  local_->ResumeOutput();
}

// Ends the pause in the books only; the caller must still call ResumeOutput. Clearing pauseTimer_
// also makes a timer that has fired but waits for the lock find itself out of date.
void Terminal::endPauseLocked() {
  outputPaused_ = false;
  if (pauseTimer_) {
    pauseTimer_->timer.Stop();
    pauseTimer_.reset();
  }
}

int Terminal::firstCaughtUpLocked() const {
  for (size_t i = 0; i < clients_.size(); i++) {
    if (clients_[i]->pending_.budget() <= kResumeAtOrBelowBytes) return int(i);
  }
  return -1;
}

void Terminal::pauseTimerFired(const std::shared_ptr<timerRec>& rec) {
  std::lock_guard lock(clientMu_);
  // The pause this timer belonged to is over, or another timer has taken its place.
  if (pauseTimer_ != rec) return;
  pauseTimer_.reset();
  kPausedNoneCaughtUp.Check(firstCaughtUpLocked() < 0, [this] {
    std::string queued;
    base::json::Writer w(queued);
    w.begin_array();
    for (auto& c : clients_) w.uinteger(c->pending_.budget());
    w.end_array();
    return antithesis::DetailMap{{"clients", int64_t(clients_.size())},
                                 {"caught_up_index", int64_t(firstCaughtUpLocked())},
                                 {"queued_bytes", queued},
                                 {"resume_below_bytes", int64_t(kResumeAtOrBelowBytes)}};
  });
  for (size_t i = 0; i < clients_.size();) {
    Client& c = *clients_[i];
    // A client still writing its bootstrap, or one that took even one chunk since the last mark,
    // gets another period. With a mark of 7, drained_ at 8 moves the mark to 8, while 7 closes the
    // client.
    if (c.bootstrapping_ || c.drained_ != c.drainedAtPause_) {
      c.drainedAtPause_ = c.drained_;
      i++;
      continue;
    }
    kStallClosed.Hit();
    closeClientLocked(c, ErrBufferFull);
  }
  resumeOutputIfCaughtUpLocked();
  // Closing a stalled client may have resumed the reader already. Only if it is still paused does
  // another period begin.
  if (outputPaused_.load()) pauseTimer_ = armTimer(opts_.stalledClientTimeout, &Terminal::pauseTimerFired);
}

}  // namespace blocks::terminal::internal::mux
