// The server's key maps: the Keymaps port over the key-map module.
#pragma once

#include <memory>

#include "internal/server/streams/client_ports.h"

namespace internal::server {

std::unique_ptr<Keymaps> newKeymaps();

}  // namespace internal::server
