// The parsers of what a server sends on the control connection, apart from
// the connection, so they can be tested and fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sdk/apitypes/control.h"
#include "sdk/compat/registry.h"

namespace sdk::apiclient::detail {

// How a refused frame ends the connection.
struct FrameFault {
  int status = 0;
  std::string reason;
};

// One control message decoded and checked: an event needs a payload, a
// response an id (and loses its payload when it carries an error). On
// failure *fault says how to close the connection. A large payload keeps
// msg's storage. utf8Checked: the transport already refused msg unless it
// was valid UTF-8.
base::Result<apitypes::StreamFrame> DecodeFrame(std::string msg, FrameFault* fault, bool utf8Checked = false);

// An event from a server at revision, in the newest shapes: the frame to
// queue (the same bytes when nothing applies), or nothing when the event did
// not exist at that revision. Events that cannot be split or translated
// pass untranslated.
std::optional<apitypes::StreamFrame> UpgradeEvent(const compat::Registry& history, compat::Revision revision,
                                                  apitypes::StreamFrame frame);

}  // namespace sdk::apiclient::detail
