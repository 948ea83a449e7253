#include "base/fs/files.h"
#include "blocks/tunnel/tunnel.h"

namespace blocks::tunnel {

base::Result<std::shared_ptr<sdk::block::Block>> newListenerBlock(const base::Context&, const ListenOptions& opts,
                                                                  const ::internal::agentsock::Dir&) {
  if (base::Error err = checkClientEnd("client_target", opts.ClientTarget)) return base::Unexpected(err);
  return base::Unexpected(base::Errorf("{}: listen tunnels", base::ErrUnsupported));
}

}  // namespace blocks::tunnel
