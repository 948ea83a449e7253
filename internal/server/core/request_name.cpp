#include "internal/server/core/server.h"

namespace internal::server {

std::string Server::RequestName(std::string_view method, std::string_view args) const {
  if (method != "block.method") return std::string(method);
  auto in = decodeBlockMethodInput(args);
  if (!in) return std::string(method);
  auto [s, found] = sessions_->Lookup(in->SessionID);
  if (!found || !s) return std::string(method);
  auto b = s->GetBlock(in->BlockID);
  if (!b) return std::string(method);
  return b->CreatorName() + "." + in->Method;
}

}  // namespace internal::server
