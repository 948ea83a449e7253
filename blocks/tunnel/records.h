// The records of the tunnel blocks: the options of both flavors, the info
// method's argument and result, and the connection_requested event. Member
// names, order, omission and descriptions are what clients see in the
// served schemas, so they change only with the API.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/ids.h"

namespace blocks::tunnel {

// A target is either Host with Port or Path, and newDialerBlock refuses a mix. Zero values are
// left out of the JSON, so a missing field and a zero one mean the same.
struct DialOptions {
  std::string Host;
  // The type itself bounds the top at 65535. 0 means not given, which is why a port of 0 beside a
  // path is accepted and a port of 80 is not.
  uint16_t Port = 0;
  std::string Path;
  // Checked before the target, so a request wrong in both places gets the error about this field.
  std::string ClientAddress;

  bool operator==(const DialOptions&) const = default;
  JOV_JSON_FIELDS(
      field(&DialOptions::Host, "host", omitempty,
            "The host to connect to, as a name or an IP address. Required unless path is given."),
      field(&DialOptions::Port, "port", omitempty,
            "The port to connect to, from 1 to 65535. Required unless path is given."),
      field(&DialOptions::Path, "path", omitempty,
            "The Unix socket to connect to, in place of host and port. An absolute path, or one that starts with ~/ for the home directory of the account the server runs as. The socket need not exist until a connection is made. Not supported by a server on Windows."),
      field(&DialOptions::ClientAddress, "client_address", omitempty,
            "Where the owner listens for the connections it sends through the tunnel, such as 127.0.0.1:8080, for showing to people. The info method reports it; the block does nothing else with it. Up to 255 bytes."))
};

// Three ways to listen, tried in this order: the session's agent socket, a Unix socket at Path,
// then an address and port. The first two refuse any field of a later way, so what was sent is
// never silently ignored.
struct ListenOptions {
  std::string Address;
  // Here 0 is a usable value as well as the default, so leaving it out of the JSON loses nothing.
  // Beside a path or ssh_agent it passes as not given.
  uint16_t Port = 0;
  std::string Path;
  // Needs a session identity in the creating call's context and a server that has a forward path
  // for that session; the create fails without either.
  bool SSHAgent = false;
  std::string ClientTarget;

  bool operator==(const ListenOptions&) const = default;
  JOV_JSON_FIELDS(
      field(&ListenOptions::Address, "address", omitempty,
            "The IP address to listen on, such as 0.0.0.0 for every IPv4 interface. Defaults to 127.0.0.1, which only programs on the same machine can reach."),
      field(&ListenOptions::Port, "port", omitempty,
            "The port to listen on, from 0 to 65535. 0 picks a free port, which the info method reports."),
      field(&ListenOptions::Path, "path", omitempty,
            "The Unix socket to listen on, in place of address and port. An absolute path, or one that starts with ~/ for the home directory of the account the server runs as. The socket is created with mode 0600, and missing parent directories with mode 0700. A socket already at the path that nothing listens on is replaced; one that is in use, or any other kind of file, fails the create. The socket is removed when the tunnel closes. Not supported by a server on Windows."),
      field(&ListenOptions::SSHAgent, "ssh_agent", omitempty,
            "If true, the tunnel is the SSH agent of the terminals in its session, and address, port and path must be left out. The tunnel listens on a Unix socket the server chooses, which the info method reports. While it does, the SSH_AUTH_SOCK of every terminal in the session leads to it, including terminals that started before the tunnel. When the tunnel closes they use the server's own agent again, if it has one. The owner should connect each connection to an SSH agent. A session has one such tunnel at a time. Not supported by a server on Windows."),
      field(&ListenOptions::ClientTarget, "client_target", omitempty,
            "Where the owner connects the connections the tunnel accepts, such as web:80, for showing to people. The info method reports it; the block does nothing else with it. Up to 255 bytes."))
};

// The info method takes no argument. An empty record still gives it a type and a schema, and both
// flavors ignore the value.
struct InfoReq {
  bool operator==(const InfoReq&) const = default;
  JOV_JSON_FIELDS()
};

// One record for both flavors. Each infoAPI fills the fields that apply to it and leaves the
// others at their defaults, which the omit rules then drop: a dial tunnel sets Target and
// ClientAddress, a listen tunnel Address, SSHAgent and ClientTarget. Flavor and Connections have
// no omit rule, so an idle tunnel still reports 0 connections.
struct Info {
  std::string Flavor;
  std::string Target;
  // Read from the live listener on each call, not from the options, which is how a port picked for
  // 0 shows up.
  std::string Address;
  // Kept exactly as sent. For a path of ~/a.sock this stays ~/a.sock, while Target or Address
  // holds the resolved form, such as /home/u/a.sock.
  std::string RequestedPath;
  bool SSHAgent = false;
  std::string ClientAddress;
  std::string ClientTarget;
  // Event writes this only for an owner that is not zero, so losing the owner does not clear it.
  // It says who had the tunnel last, not who may use it now.
  sdk::apitypes::ClientID LastOwner;
  int64_t Connections = 0;

  bool operator==(const Info&) const = default;
  JOV_JSON_FIELDS(
      field(&Info::Flavor, "flavor",
            "How the tunnel runs: dial or listen."),
      field(&Info::Target, "target", omitempty,
            "For a dial tunnel, the host and port it connects to, or the absolute path of the Unix socket it connects to. A path starts with a slash, which a host and port never do. Left out for a listen tunnel."),
      field(&Info::Address, "address", omitempty,
            "For a listen tunnel, the IP address and port it listens on, including the port it picked if it was asked for port 0, or the absolute path of the Unix socket it listens on. A path starts with a slash, which an IP address and port never do. Left out for a dial tunnel."),
      field(&Info::RequestedPath, "requested_path", omitempty,
            "For a tunnel on a Unix socket, the path option it was created with, exactly as it was sent. target or address holds the path the server resolved it to, which differs for a path that started with ~/. Left out for a tunnel on a TCP address."),
      field(&Info::SSHAgent, "ssh_agent", omitempty,
            "True for a listen tunnel that is the SSH agent of the terminals in its session. address holds the Unix socket the server chose for it. Left out otherwise."),
      field(&Info::ClientAddress, "client_address", omitempty,
            "For a dial tunnel, where the owner said it listens, if it said. Left out for a listen tunnel."),
      field(&Info::ClientTarget, "client_target", omitempty,
            "For a listen tunnel, where the owner said it connects to, if it said. Left out for a dial tunnel."),
      field(&Info::LastOwner, "last_owner", omitzero,
            "The client that owned the tunnel most recently. It stays set after the tunnel loses its owner, as it does as soon as the owner's connection drops, so it can be the owner of a tunnel that has none now. Left out if the tunnel has had no owner since it was created or restored."),
      field(&Info::Connections, "connections",
            "How many connections the tunnel is relaying now."))
};

// Sent by ListenerBlock::open for each connection it accepts for an owner, once the pending entry
// is in place. Nothing is relayed until the client answers with a stream.
struct ConnectionRequested {
  // The block's ref prefix followed by 26 random characters. It works for one stream and only
  // while the connection waits; a late or second use gets a not-found error.
  std::string Ref;
  // Left empty whenever the relay passes no valid peer address, so readers must not parse it
  // without looking.
  std::string Peer;
  // Copied from the pending entry, so it names the client that Data will compare with, even if the
  // owner has changed by the time the event is read.
  sdk::apitypes::ClientID Client;

  bool operator==(const ConnectionRequested&) const = default;
  JOV_JSON_FIELDS(
      field(&ConnectionRequested::Ref, "ref",
            "The ref to open the connection's stream with, using data.connect and subprotocol jov.data.bytes.v1."),
      field(&ConnectionRequested::Peer, "peer",
            "The IP address and port the connection came from. Empty for a connection to a Unix socket, which has none."),
      field(&ConnectionRequested::Client, "client",
            "The client asked to open the stream: the block's owner when the connection arrived. Only that client may open it, so other clients should ignore the event."))
};

}  // namespace blocks::tunnel
