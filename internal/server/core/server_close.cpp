#include "internal/server/core/server.h"
#include "internal/server/core/hosts.h"

namespace internal::server {

base::Error Server::Close() {
  if (closed_.exchange(true)) return {};
  // Clients first, so that no request or data connection reaches what the
  // later steps close.
  streams_->Close();
  for (const auto& s : streams_->streams().snapshot()) s->Close();
  // No hosts_changed after this.
  if (hostsNotifier_) hostsNotifier_->stop();
  if (data_) data_->close();
  // The final save still sees every session.
  base::Error persisted;
  if (persister_) persisted = persister_->Close(base::Background());
  // Events of closing sessions still reach the listener set.
  sessions_->Close();
  listeners_.close();
  base::Error loaderErr = config_->Close();
  return base::Join(persisted, loaderErr);
}

}  // namespace internal::server
