// One relay: two copy tasks, an end watcher and a context hook, and the
// first failure ends it all.

#include <memory>
#include <span>

#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"
#include "internal/streamrelay/streamrelay.h"

namespace internal::streamrelay {

base::Error Unprefixed(const base::Error& err) {
  constexpr std::string_view kPrefix = "streamrelay: ";
  if (!err) return err;
  const std::span<const base::Error> causes = err.node()->causes();
  if (causes.size() != 1) return err;
  const std::string text = err.message();
  if (!text.starts_with(kPrefix) || std::string_view(text).substr(kPrefix.size()) != causes[0].message()) return err;
  return causes[0];
}

namespace {

// Large enough that a busy stream moves several of its data messages per
// read and write, which on loopback costs about as much per call as per
// byte. Left unfilled, so that an idle connection's buffers take no memory
// beyond what it ever carried at once.
constexpr size_t kCopyBuffer = 256 * 1024;

// Why the stream's end matters to the relay; nil for an orderly end after
// the connection's end of input has passed, which is left to finish.
base::Error endError(const Ender& e, bool sentEOF) {
  if (base::Error err = e.Err()) return base::Errorf("streamrelay: stream ended: {}", err);
  if (sentEOF) return {};
  return base::New("streamrelay: stream closed before the connection finished");
}

class relayer : public std::enable_shared_from_this<relayer> {
 public:
  relayer(std::shared_ptr<relayConn> conn, StreamPtr s) : conn_(std::move(conn)), s_(std::move(s)) {}

  base::Error run(const base::Context& ctx);
  void abort(base::Error err);

 private:
  void connToStream();
  void streamToConn();

  std::shared_ptr<relayConn> conn_;
  StreamPtr s_;
  std::atomic<bool> sentEOF_{false};
  std::mutex mu_;
  base::Error err_;
  bool done_ = false;
};

void relayer::abort(base::Error err) {
  std::lock_guard lock(mu_);
  if (err_ || done_) return;
  err_ = err;
  abortStream(s_, err);
  conn_->Reset();
}

void relayer::connToStream() {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto n = conn_->Read(std::span<uint8_t>(buf.get(), kCopyBuffer));
    if (!n) {
      if (n.error() != base::ErrEOF) {
        abort(base::Errorf("streamrelay: connection to stream: {}", n.error()));
        return;
      }
      sentEOF_.store(true);
      base::Error err = s_->CloseWrite();
      if (err && !base::Is(err, base::ErrUnsupported)) abort(base::Errorf("streamrelay: half-close stream: {}", err));
      return;
    }
    std::span<const uint8_t> rest(buf.get(), *n);
    while (!rest.empty()) {
      auto w = s_->Write(rest);
      if (!w) {
        abort(base::Errorf("streamrelay: connection to stream: {}", w.error()));
        return;
      }
      if (*w == 0) {
        abort(base::Errorf("streamrelay: connection to stream: {}", base::New("short write")));
        return;
      }
      rest = rest.subspan(std::min(*w, rest.size()));
    }
  }
}

void relayer::streamToConn() {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
  for (;;) {
    auto n = s_->Read(std::span<uint8_t>(buf.get(), kCopyBuffer));
    if (n && *n > 0) {
      if (base::Error err = conn_->Write(std::span<const uint8_t>(buf.get(), *n))) {
        abort(base::Errorf("streamrelay: stream to connection: {}", err));
        return;
      }
      continue;
    }
    if (n) continue;  // an empty read is no end
    if (!base::Is(n.error(), base::ErrEOF)) {
      abort(base::Errorf("streamrelay: stream to connection: {}", n.error()));
      return;
    }
    if (base::Error err = conn_->CloseWrite()) abort(base::Errorf("streamrelay: half-close connection: {}", err));
    return;
  }
}

base::Error relayer::run(const base::Context& ctx) {
  auto self = shared_from_this();
  base::AfterFuncHandle hook = base::AfterFunc(ctx, [self, ctx] { self->abort(base::Cause(ctx)); });
  base::AfterFuncHandle watcher;
  if (auto* e = dynamic_cast<const Ender*>(s_.get())) {
    watcher = base::AfterFunc(e->Done(), [self, e] {
      if (base::Error err = endError(*e, self->sentEOF_.load())) self->abort(err);
    });
  }

  base::WaitGroup copies;
  copies.Go([self] { self->connToStream(); });
  streamToConn();
  copies.Wait();

  watcher.Stop();
  hook.Stop();
  std::lock_guard lock(mu_);
  done_ = true;
  if (!err_) {
    (void)conn_->Close();
    if (auto* c = dynamic_cast<Closer*>(s_.get())) (void)c->Close();
  }
  return err_;
}

}  // namespace

void abortStream(const StreamPtr& s, const base::Error& err) {
  if (!s) return;
  if (auto* rc = dynamic_cast<ReadCanceler*>(s.get())) rc->CancelRead(err);
  if (auto* a = dynamic_cast<Aborter*>(s.get())) {
    (void)a->Abort();
  } else if (auto* c = dynamic_cast<Closer*>(s.get())) {
    (void)c->Close();
  }
}

base::Error relay(const base::Context& ctx, std::shared_ptr<relayConn> conn, StreamPtr s) {
  auto r = std::make_shared<relayer>(std::move(conn), std::move(s));
  return r->run(ctx);
}

}  // namespace internal::streamrelay
