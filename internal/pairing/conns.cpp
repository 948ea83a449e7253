#include "internal/pairing/conns.h"

namespace internal::pairing {

void deviceConn::Close() {
  if (auto reg = reg_.lock()) reg->forget(*this);
  if (end_) end_->Shutdown();
}

void deviceConns::runChanged() const {
  if (changed_) changed_();
}

base::Fd deviceConns::add(tunnel::Conn c) {
  // A connection whose end cannot be followed could never be unregistered.
  if (!c.End) return std::move(c.Fd);
  std::shared_ptr<deviceConn> dc;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // The number is handed out again, so any connection registered under
      // it has had its descriptor closed: it no longer answers for the
      // number, even while its tunnel end lives on and after this one is
      // gone.
      for (auto& [k, set] : byKey_) {
        for (auto& [serial, e] : set) {
          if (e->fd_ == c.Fd.get()) e->fd_ = -1;
        }
      }
      dc = std::shared_ptr<deviceConn>(
          new deviceConn(weak_from_this(), c.DeviceKey, c.Fd.get(), ++nextSerial_, c.End));
      auto& set = byKey_[c.DeviceKey.Raw32()];
      first = set.empty();
      set.emplace(dc->serial_, dc);
    }
  }
  if (!dc) {
    c.End->Shutdown();
    return std::move(c.Fd);
  }
  if (first) runChanged();
  // The tunnel's end ending (the HTTP server closed its descriptor and the
  // device its side, or the tunnel broke) unregisters the connection; when
  // it has ended already this runs at once.
  std::weak_ptr<deviceConn> weak = dc;
  c.End->OnEnd([weak] {
    if (auto d = weak.lock()) d->Close();
  });
  return std::move(c.Fd);
}

void deviceConns::forget(const deviceConn& c) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(c.key_.Raw32());
    if (it == byKey_.end()) return;
    if (it->second.erase(c.serial_) == 0) return;
    if (it->second.empty()) {
      byKey_.erase(it);
      removed = true;
    }
  }
  if (removed) runChanged();
}

std::vector<key::NodePublic> deviceConns::keys() const {
  std::lock_guard lock(mu_);
  std::vector<key::NodePublic> out;
  for (const auto& [k, set] : byKey_) out.push_back(key::NodePublic::FromRaw32(k));
  return out;
}

int deviceConns::count(const key::NodePublic& device) const {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(device.Raw32());
  return it == byKey_.end() ? 0 : int(it->second.size());
}

int deviceConns::closeDevice(const key::NodePublic& device) {
  entries set;
  {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(device.Raw32());
    if (it == byKey_.end()) return 0;
    set.swap(it->second);
    byKey_.erase(it);
  }
  for (auto& [serial, c] : set) c->Close();
  if (!set.empty()) runChanged();
  return int(set.size());
}

void deviceConns::closeAll() {
  std::map<key::Bytes32, entries> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(byKey_);
  }
  for (auto& [k, set] : all) {
    for (auto& [serial, c] : set) c->Close();
  }
  if (!all.empty()) runChanged();
}

const deviceConn* deviceConns::newestLocked(int fd) const {
  const deviceConn* found = nullptr;
  uint64_t newest = 0;
  for (const auto& [k, set] : byKey_) {
    for (const auto& [serial, c] : set) {
      if (c->fd_ == fd && serial > newest) {
        newest = serial;
        found = c.get();
      }
    }
  }
  return found;
}

std::optional<key::NodePublic> deviceConns::deviceOf(int fd) const {
  std::lock_guard lock(mu_);
  if (const deviceConn* c = newestLocked(fd)) return c->key_;
  return std::nullopt;
}

std::shared_ptr<wsconn::FrameSink> deviceConns::sinkOf(int fd) const {
  std::lock_guard lock(mu_);
  const deviceConn* c = newestLocked(fd);
  return c && c->end_ ? c->end_->Sink() : nullptr;
}

base::Result<base::Fd> deviceListener::Accept(const base::Context& ctx) {
  JOV_ASSIGN_OR_RETURN(tunnel::Conn c, ln_->Accept(ctx));
  return reg_->add(std::move(c));
}

base::Error deviceListener::Close() {
  ln_->Close();
  return {};
}

}  // namespace internal::pairing
