// The log of every API revision, with the methods and events each one added
// and the changes that translate messages across it, and the program's one
// revision registry built from it.
//
//   const compat::Registry& reg = apihistory::History();
//   auto got = reg.Downgrade(peer, message);
//
// Adding a revision: a new file rNNNN_name.cpp holding one entry whose At is
// one above the last, its entry at the end of revisions.cpp, and Current
// raised to match. Names it adds need nothing more: their drop is derived.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "sdk/compat/registry.h"

namespace sdk::apihistory {

// One revision of the log.
struct Revision {
  compat::Revision At;  // entry n of the log has At n
  std::string Doc;      // one line; required
  std::string Notes;    // for client authors, in Markdown
  std::vector<std::string> Added;      // methods and events that first exist here
  std::vector<std::string> Removed;    // not used in building the registry
  std::vector<std::string> Envelopes;  // not used in building the registry
  std::vector<compat::ChangePtr> Changes;  // in the order given
};

// The newest revision of the log.
inline constexpr compat::Revision Current = 36;
// The revisions History() speaks, known without building it: a client that
// meets a server of the current revision never needs the registry itself.
inline constexpr compat::Range Spoken{0, Current};

// The log, oldest first.
const std::vector<Revision>& Revisions();

// The registry configuration a log describes, or every problem found in it.
base::Result<compat::Config> buildConfig(compat::Revision min, std::span<const Revision> revisions);

// The registry built from the log, once; a faulty log ends the program.
const compat::Registry& History();

}  // namespace sdk::apihistory
