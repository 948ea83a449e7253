// Pieces shared by the server end, the device side and the probes: opening
// a relay link up to its challenge, and the bridge between a local socket
// and an end-to-end connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/sync/context.h"
#include "internal/pairing/relay/frame.h"
#include "internal/pairing/relay/noise.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/relay/tls.h"

namespace internal::pairing::relay {

struct OpenLink {
  std::shared_ptr<TLSConn> conn;
  Challenge challenge;
};

// Dials the region's nodes in order until one answers with a challenge.
// early is sent with the magic, before the challenge arrives: a dial or an
// accept needs nothing of the challenge, and the relay reads in order, so
// sending it at once saves a round trip.
base::Result<OpenLink> openLink(const base::Context& ctx, const Region& region, std::string_view early = {});

// The MAC of a registration.
key::Bytes32 registrationMAC(const key::Bytes32& discoPriv, const Challenge& c);

// Writes one frame; the error only.
base::Error writeFrame(TLSConn& c, FrameType t, std::string_view payload = {});

// Reads frames until one that is not a pong; a ping on the way is answered.
base::Result<Frame> readControlFrame(TLSConn& c);

// Carries bytes between local (one end of a socket pair) and the tunnel
// until both directions have ended, then closes the link and ends end (when
// given) before local closes. Runs one direction on the calling task and the
// other on a task of its own.
void bridge(std::shared_ptr<TLSConn> link, Transport t, base::Fd local, std::shared_ptr<ConnEnd> end = nullptr);

// bridge for the server end, without tasks of its own: both directions run
// on the process's I/O loop, the one its WebSocket connections use, and
// never wait there (a loop that cannot take the descriptors leaves them to
// tasks of their own). done runs once both directions have ended, after the
// link closed, end ended and local closed; on the loop, so it must not block.
// Gives the bridge's sink for frames written to the other end of local
// (null for a bridge on tasks of its own).
std::shared_ptr<wsconn::FrameSink> bridgeOnLoop(std::shared_ptr<TLSConn> link, Transport t, base::Fd local,
                                                std::shared_ptr<ConnEnd> end, std::function<void()> done);

// A Unix stream socket pair.
base::Result<std::pair<base::Fd, base::Fd>> socketPair();

}  // namespace internal::pairing::relay
