// Calls whose replies are large (a capture's): the caller says so in the
// context it calls with, and while it waits for each reply the room kept for
// the next large one (base::ReadyKeptBuffer) has its pages made, rather than
// the reply's inflating stopping at each fresh page once it has come.
#pragma once

#include "base/sync/context.h"

namespace sdk::apiclient {

base::Context WithLargeReply(const base::Context& ctx);

}  // namespace sdk::apiclient
