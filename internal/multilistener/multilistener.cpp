/*
 * Merges several listeners into one by running an accepting task for each and passing the results
 * through a shared unbuffered channel. A task waits until some Accept call takes its result, so it
 * holds at most one untaken connection. Failures travel the same way and reach one caller each.
 * The context done_ ties it together: Close cancels it, which releases both the tasks and the
 * waiting callers.
 */
#include "internal/multilistener/multilistener.h"

#include <cerrno>
#include <mutex>

#include "base/fs/files.h"
#include "base/sync/chan.h"
#include "base/sync/context.h"
#include "base/sync/task.h"
#include "base/sync/waitgroup.h"

namespace internal::multilistener {
namespace {

struct acceptResult {
  base::Result<base::Fd> conn = base::Unexpected(ErrClosed);
};

// Whether some leaf of err reads as the closed-listener error.
bool isClosed(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, ErrClosed)) return true;
  // A leaf is also matched by its text, which catches a closed-listener error that is not the
  // sentinel itself.
  if (err.causes().empty()) return err.message() == ErrClosed.message();
  for (const auto& c : err.causes()) {
    if (isClosed(c)) return true;
  }
  return false;
}

class fanIn final : public NetListener {
 public:
  explicit fanIn(std::vector<std::unique_ptr<NetListener>> ls) : listeners_(std::move(ls)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    done_ = ctx;
    cancel_ = cancel;
  }
  // The tasks use this object, so it must not go away before Close has waited for them.
  ~fanIn() override { (void)Close(); }

  void start() {
    for (auto& l : listeners_) {
      NetListener* raw = l.get();
      workers_.Add(1);
      base::Go("fan-in-accept", [this, raw] {
        work(*raw);
        workers_.Done();
      });
    }
  }

  base::Result<base::Fd> Accept(const base::Context& ctx) override {
    if (done_.Err()) return base::Unexpected(ErrClosed);
    auto [c, cancel] = base::WithCancel(ctx);
    // Recv watches a single context, so the end of done_ is forwarded into the caller's derived
    // one.
    auto watch = base::AfterFunc(done_, [cancel = cancel] { cancel(); });
    auto r = accepted_.Recv(c);
    watch.Stop();
    cancel();
    if (!r) {
      // Recv fails alike for a closed fan-in and a cancelled caller; done_ tells them apart.
      if (done_.Err()) return base::Unexpected(ErrClosed);
      return base::Unexpected(r.error());
    }
    return std::move(r->conn);
  }

  base::Error Close() override {
    std::call_once(closeOnce_, [this] {
      // Cancelling comes first so that the tasks take the accept errors caused by closing as the
      // end and do not offer them to callers. Waiting before this and the closes could block for
      // good.
      cancel_();
      std::vector<base::Error> errs;
      for (auto& l : listeners_) {
        base::Error err = l->Close();
        if (err && !isClosed(err)) errs.push_back(err);
      }
      workers_.Wait();
      if (!errs.empty()) closeErr_ = base::Join(std::span<const base::Error>(errs));
    });
    return closeErr_;
  }

  std::string Addr() const override { return listeners_.front()->Addr(); }
  std::vector<std::string> addrs() const {
    std::vector<std::string> out;
    for (const auto& l : listeners_) out.push_back(l->Addr());
    return out;
  }

 private:
  void work(NetListener& l) {
    for (;;) {
      acceptResult r{l.Accept(done_)};
      bool failed = !r.conn.has_value();
      base::Error err = failed ? r.conn.error() : base::Error();
      if (failed && done_.Err()) return;
      if (accepted_.Send(done_, std::move(r))) return;  // closed before anybody took it: r's socket closes with it
      // A permanent failure ends only this listener's task; the others go on.
      if (failed && !IsTemporary(err)) return;
    }
  }

  std::vector<std::unique_ptr<NetListener>> listeners_;
  base::Chan<acceptResult> accepted_{0};
  base::Context done_;
  base::CancelFunc cancel_;
  std::once_flag closeOnce_;
  base::Error closeErr_;
  base::WaitGroup workers_;
};

}  // namespace

bool IsTemporary(const base::Error& err) {
  // The error's own answer takes precedence over its errno, even when it is false.
  if (const auto* t = base::As<TemporaryError>(err)) return t->Temporary();
  switch (base::ErrnoOf(err)) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

base::Result<std::unique_ptr<NetListener>> New(std::vector<std::unique_ptr<NetListener>> listeners) {
  if (listeners.empty()) return base::Unexpected(base::New("multilistener: no listeners"));
  for (const auto& l : listeners) {
    if (!l) return base::Unexpected(base::New("multilistener: nil listener"));
  }
  auto f = std::make_unique<fanIn>(std::move(listeners));
  f->start();
  return std::unique_ptr<NetListener>(std::move(f));
}

std::vector<std::string> Addrs(const NetListener& l) {
  if (const auto* f = dynamic_cast<const fanIn*>(&l)) return f->addrs();
  return {l.Addr()};
}

}  // namespace internal::multilistener
