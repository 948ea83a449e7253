// Pairing as the API shows it: the pairing part of server.status, which is
// also the result of every server.pairing.* method, with the device waiting
// for an answer and the paired devices. The status is compared by value, so
// that a change is announced only when there is one.
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/time.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {

struct ServerPairingRequest {
  std::string DeviceID;
  std::string Name;
  std::string Code;
  base::Time RequestedAt;

  bool operator==(const ServerPairingRequest&) const = default;

  // True when no device is waiting: every member empty, the zero time.
  bool IsZero() const;

  JOV_JSON_FIELDS(
      field(&ServerPairingRequest::DeviceID, "device_id",
            "Identifies the device that asked, such as nodekey:2de6…. Pass it to server.pairing.confirm or "
            "server.pairing.reject."),
      field(&ServerPairingRequest::Name, "name", omitempty,
            "What the device calls itself, such as Alice's phone. The device chose it, so it proves nothing. Left "
            "out when the device gave none."),
      field(&ServerPairingRequest::Code, "code",
            "Six digits that the device also shows. Confirm only if the device in hand shows the same code."),
      field(&ServerPairingRequest::RequestedAt, "requested_at", "When the device asked, as an RFC 3339 timestamp."))
};

struct ServerPairingDevice {
  std::string ID;
  std::string Name;
  base::Time PairedAt;
  bool Connected = false;

  bool operator==(const ServerPairingDevice&) const = default;

  JOV_JSON_FIELDS(
      field(&ServerPairingDevice::ID, "id",
            "Identifies the device, such as nodekey:7a10…. Pass it to server.pairing.remove."),
      field(&ServerPairingDevice::Name, "name", omitempty,
            "What the device called itself when it paired. Left out when the device gave none."),
      field(&ServerPairingDevice::PairedAt, "paired_at", omitzero,
            "When the device paired, as an RFC 3339 timestamp. Left out when the server didn't record it."),
      field(&ServerPairingDevice::Connected, "connected", omitempty,
            "True while the device has a connection to the server open. Left out when it has none."))
};

// ServerPairingStatus is the pairing part of server.status and the result of
// every server.pairing.* method.
struct ServerPairingStatus {
  PairingState State;
  std::string Error;
  base::Time OpenUntil;
  ServerPairingRequest Request;
  std::vector<ServerPairingDevice> Devices;

  // Member by member: texts byte for byte, times as instants (the same
  // instant in another zone is equal), devices pairwise in order.
  bool operator==(const ServerPairingStatus&) const = default;
  bool Equal(const ServerPairingStatus& other) const { return *this == other; }
  bool IsZero() const;

  JOV_JSON_FIELDS(
      field(&ServerPairingStatus::State, "state",
            "'off' (no device is paired and no pairing window is open), 'starting' (coming online), or 'on' "
            "(paired devices can connect). Treat a value you don't know as 'starting'."),
      field(&ServerPairingStatus::Error, "error", omitempty,
            "Why pairing couldn't come online, such as no network. Left out when there is no problem."),
      field(&ServerPairingStatus::OpenUntil, "open_until", omitzero,
            "Until when a new device can ask to pair, as an RFC 3339 timestamp. Left out when no new device can. "
            "Allowing a device closes the window early."),
      field(&ServerPairingStatus::Request, "request", omitzero,
            "The device that has asked to pair and is waiting for an answer. Left out when no device is waiting. "
            "Answer it with server.pairing.confirm or server.pairing.reject."),
      field(&ServerPairingStatus::Devices, "devices", omitempty,
            "The paired devices, oldest first. Left out when there are none."))
};

}  // namespace sdk::apitypes
