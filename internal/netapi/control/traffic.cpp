/*
 * Keeps pings and messages apart on a connection, decodes and checks request envelopes, and tracks
 * requests in flight. Accept and AcceptFd tie a Traffic's gate to the connection's meter, whose
 * ping-frame callback lets held message writes resume. decodeRequest tries a quick scan and hands
 * unusual input to a full JSON decode, while checkEnvelope rejects the empty fields that decoding
 * lets through. The in-flight table keeps its ids, count and bytes under one mutex, and
 * waitForRoom blocks until there is room again.
 */
#include "base/json/json.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/netapi/control/control.h"

namespace internal::netapi::control {

namespace {
// The low bits of state go up by one at each message start and each end, so an odd value means a
// message is open. Bit 63 says a ping wants the line, bit 62 that it has it.
constexpr int64_t kPingWants = int64_t(1) << 63;  // as a signed word: negative
constexpr int64_t kPingLine = int64_t(1) << 62;
}  // namespace

// Returns false when a ping holds writes back. Nothing stays counted then, so resume has to start
// the message again.
bool pingGate::startMessage(std::function<void()> resume) {
  int64_t s = state.fetch_add(1) + 1;
  if (s >= 0) return true;
  state.fetch_sub(1);
  // Stored before grantLine, because the ping's callback may reach pingFrame at once and must find
  // it. There is one slot, so a later resume replaces an earlier one.
  writerWake_ = std::move(resume);
  grantLine();  // a ping that waited for the previous message may go now
  return false;
}

// Touches only the atomic word and keeps no callback: it fails if a ping wants the line or a
// message is open.
bool pingGate::tryStartMessage() {
  int64_t s = state.load();
  while (s >= 0 && !(s & 1)) {
    if (state.compare_exchange_weak(s, s + 1)) return true;
  }
  return false;
}

// Ends a message without granting the line. True means a ping wants it, and grantLine still has to
// run.
bool pingGate::endMessageElsewhere() { return state.fetch_add(1) + 1 < 0; }

void pingGate::endMessage() {
  int64_t s = state.fetch_add(1) + 1;
  if (s < 0) grantLine();
}

// One ping holds the lock and the rest queue in order. Example: with state 5 a message is open, so
// the ping waits; endMessage makes the low bits 6, and grantLine calls locked(true).
void pingGate::lockPing(uint64_t id, std::function<void(bool)> locked) {
  if (locked_) {
    pings_.emplace_back(id, std::move(locked));
    return;
  }
  locked_ = true;
  holder_ = id;
  state.fetch_add(kPingWants);  // new message writes hold back
  wantLine_ = std::move(locked);
  waited_ = false;
  grantLine();
}

void pingGate::grantLine() {
  if (!wantLine_) return;
  int64_t s = state.load();
  if (s & 1) {
    waited_ = true;  // a message is being written: wait for its end
    return;
  }
  state.fetch_add(kPingLine);
  auto fn = std::move(wantLine_);
  // Cleared before the call, since fn may unlock and let the next ping store its own callback. An
  // empty wantLine_ also marks the line as granted, so bit 62 is added once per lock.
  wantLine_ = nullptr;
  fn(waited_);
}

// Succeeds only for a ping still queued or still waiting for the line. Once its callback has been
// taken this returns false, and the holder must still call unlockPing.
bool pingGate::cancelPing(uint64_t id) {
  for (auto it = pings_.begin(); it != pings_.end(); ++it) {
    if (it->first == id) {
      pings_.erase(it);
      return true;
    }
  }
  if (locked_ && holder_ == id && wantLine_) {
    wantLine_ = nullptr;
    unlockPing();
    return true;
  }
  return false;
}

void pingGate::pingFrame() {
  // Clear bits 62 and 63 together: message writes may start again while
  // the ping waits for its answer.
  int64_t s = state.load();
  while (s < 0 || (s & kPingLine)) {
    if (state.compare_exchange_weak(s, s & ~(kPingWants | kPingLine))) break;
  }
  if (auto w = std::move(writerWake_)) {
    // Emptied first, because w may call startMessage, which can store a new callback here.
    writerWake_ = nullptr;
    w();
  }
}

void pingGate::unlockPing() {
  // Clears the bits even if no ping frame was reported, and wakes the held writer before the next
  // ping sets bit 63 again. lockPing relies on that bit being clear when it adds it.
  pingFrame();
  locked_ = false;
  holder_ = 0;
  if (!pings_.empty()) {
    auto [id, fn] = std::move(pings_.front());
    pings_.pop_front();
    lockPing(id, std::move(fn));
  }
}

base::Result<Accepted> Accept(base::Fd fd, std::string buffered, const wsconn::UpgradeRequest& request,
                              wsconn::AcceptOptions opts) {
  auto t = std::make_shared<Traffic>();
  opts.meter = t->meter;
  opts.InvalidUTF8Reason = kProtocolErrorReason;
  // A strong pointer in the callback would keep the Traffic alive for as long as the meter holds
  // the callback.
  std::weak_ptr<Traffic> weak = t;
  t->meter->on_ping_frame = [weak] {
    if (auto tt = weak.lock()) tt->gate.pingFrame();
  };
  JOV_ASSIGN_OR_RETURN(auto conn, wsconn::Accept(std::move(fd), std::move(buffered), request, opts));
  return Accepted{std::move(conn), std::move(t)};
}

base::Result<Accepted> AcceptFd(base::Fd fd, wsconn::AcceptOptions opts) {
  auto t = std::make_shared<Traffic>();
  opts.meter = t->meter;
  opts.InvalidUTF8Reason = kProtocolErrorReason;
  std::weak_ptr<Traffic> weak = t;
  t->meter->on_ping_frame = [weak] {
    if (auto tt = weak.lock()) tt->gate.pingFrame();
  };
  JOV_ASSIGN_OR_RETURN(auto conn, wsconn::AcceptFd(std::move(fd), opts));
  return Accepted{std::move(conn), std::move(t)};
}

// Gives work its own time span: cancelling the parent ends it, but the parent's deadline passing
// does not. With 5 seconds left on the parent and a span of 30, the work may run for 30.
base::Cancelable withNewTimeout(const base::Context& parent, std::chrono::nanoseconds span, base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::WithoutCancel(parent), span, clock);
  auto watch = base::AfterFunc(parent, [parent, cancel = cancel] {
    if (parent.Err() != base::ErrDeadlineExceeded) cancel();
  });
  base::CancelFunc inner = cancel;
  // The returned cancel unregisters the watch and ends the new context.
  auto [outer, outer_cancel] = base::WithCancel(ctx);
  (void)base::AfterFunc(outer, [watch, inner] {
    watch.Stop();
    inner();
  });
  return {outer, outer_cancel};
}

// ---------------------------------------------------------------- requests

namespace {
struct plainRequestMessage {
  std::string Type, ID, Method;
  base::json::Raw Payload;
  JOV_JSON_FIELDS(field(&plainRequestMessage::Type, "type", "Always request."),
                  field(&plainRequestMessage::ID, "id",
                        "Any non-empty string you choose. The response carries the same id, so you can match it to "
                        "this request."),
                  field(&plainRequestMessage::Method, "method", "The method to call, such as session.view."),
                  field(&plainRequestMessage::Payload, "payload", omitempty,
                        "The method's arguments, as a JSON object. Leave it out for a method that takes none."))
};

// Compares the raw token, so a quoted "null" is not a match.
bool isNull(std::string_view v) { return base::json::TrimJSONSpace(v) == "null"; }

base::Result<requestMessage> generalDecode(std::string_view data) {
  plainRequestMessage p;
  if (base::Error err = base::json::Unmarshal(data, p)) return base::Unexpected(err);
  return requestMessage{std::move(p.Type), std::move(p.ID), std::move(p.Method), std::move(p.Payload.text)};
}
}  // namespace

namespace {
bool ascii(std::string_view v) {
  for (char c : v) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}
}  // namespace

base::Result<requestMessage> decodeRequest(std::string_view data) {
  namespace js = ::internal::jsonscan;
  js::TopLevelField f[] = {{.Name = "type"}, {.Name = "id"}, {.Name = "method"}, {.Name = "payload"}};
  // Anything the scan cannot settle, duplicates included, goes to generalDecode, so its result or
  // error decides.
  if (!js::TopLevelFields(data, f)) return generalDecode(data);
  for (const auto& x : f) {
    if (x.Duplicate) return generalDecode(data);
  }
  // Bytes that are not valid UTF-8 become U+FFFD in the reader's strings;
  // the reader decodes any name that is not plain ASCII, so both agree.
  for (int i = 0; i <= 2; ++i) {
    if (f[i].Found && !ascii(f[i].Value)) return generalDecode(data);
  }
  requestMessage m;
  if (f[0].Found && !isNull(f[0].Value)) {
    auto t = js::PlainStringValue(f[0].Value);
    if (!t) return generalDecode(data);
    m.Type = *t == "request" ? std::string("request") : std::string(*t);
  }
  for (int i = 1; i <= 2; ++i) {
    if (!f[i].Found || isNull(f[i].Value)) continue;
    auto v = js::StringValue(f[i].Value);
    if (!v) return generalDecode(data);
    (i == 1 ? m.ID : m.Method) = std::move(*v);
  }
  // The payload stays as raw JSON text; a literal null is kept as those four characters, and a
  // missing one leaves it empty.
  if (f[3].Found) m.Payload.assign(f[3].Value.data(), f[3].Value.size());
  return m;
}

// A missing, null or empty field gives the same error here. The first failing check wins, so type
// is reported before id and method.
base::Error checkEnvelope(std::string_view type, std::string_view id, std::string_view method) {
  if (type.empty()) return base::MakeError<ProtocolError>("control message type is required");
  if (type != "request") return base::MakeError<ProtocolError>("control message type must be request");
  if (id.empty()) return base::MakeError<ProtocolError>("control request id is required");
  if (method.empty()) return base::MakeError<ProtocolError>("control request method is required");
  return {};
}

// ---------------------------------------------------------------- in-flight table

inflightRequests::Reserved inflightRequests::reserve(const std::string& id, int64_t bytes, bool counted) {
  std::lock_guard l(mu);
  if (ids.contains(id)) return {false, false};
  if (!counted) {
    ids.emplace(id, heldRequest{false, 0});
    return {true, false};
  }
  ids.emplace(id, heldRequest{true, bytes});
  count_ += 1;
  bytes_ += bytes;
  return {true, !roomLocked()};
}

bool inflightRequests::hasRoom() {
  std::lock_guard l(mu);
  bool room = roomLocked();
  // Set under the same lock as the check, so no release can fall between the two.
  waiting_ = !room;
  return room;
}

bool inflightRequests::empty() {
  std::lock_guard l(mu);
  return ids.empty();
}

void inflightRequests::holdResponse(const std::string& id, int64_t n) {
  std::lock_guard l(mu);
  auto it = ids.find(id);
  if (it == ids.end() || !it->second.counted) return;
  // Added to the entry as well as the total, so release takes off both: 100 reserved plus 40 held
  // gives back 140.
  it->second.bytes += n;
  bytes_ += n;
}

void inflightRequests::release(const std::string& id) {
  std::lock_guard l(mu);
  auto it = ids.find(id);
  if (it == ids.end()) return;
  if (it->second.counted) {
    count_ -= 1;
    bytes_ -= it->second.bytes;
    wakeLocked();
  }
  ids.erase(it);
}

// Gives up the request's count and bytes while its id stays reserved, so a duplicate is still
// refused.
bool inflightRequests::StartWait(const std::string& id) {
  std::lock_guard l(mu);
  auto it = ids.find(id);
  if (it == ids.end() || !it->second.counted) return false;
  count_ -= 1;
  bytes_ -= it->second.bytes;
  wakeLocked();
  it->second = heldRequest{false, 0};
  return true;
}

void inflightRequests::EndWait(const std::string& id) {
  std::lock_guard l(mu);
  auto it = ids.find(id);
  // Only an uncounted entry counts again: a doubled end would leave the
  // count high for good and stall the reader.
  if (it == ids.end() || it->second.counted) return;
  // Comes back with zero bytes, matching what StartWait took off, and without checking for room.
  it->second = heldRequest{true, 0};
  count_ += 1;
}

// The first result is true when the wait was stopped and false when there is room.
std::pair<bool, base::Error> inflightRequests::waitForRoom(const base::Context& ctx, const base::Chan<base::Error>& errq) {
  while (!hasRoom()) {
    switch (base::WaitAny({ctx, errq.Readable(), wake.Readable()})) {
      case 0: {
        // A queued error is preferred to the context's own, as it may tell more about why things
        // ended.
        auto e = errq.TryRecv();
        if (e && *e) return {true, *e};
        return {true, ctx.Err()};
      }
      case 1: {
        auto e = errq.TryRecv();
        if (e && *e) return {true, *e};
        if (e) return {true, ctx.Err()};
        break;
      }
      default:
        (void)wake.TryRecv();
        // A wake is only a hint; the loop checks the room again.
        break;
    }
  }
  return {false, {}};
}

}  // namespace internal::netapi::control
