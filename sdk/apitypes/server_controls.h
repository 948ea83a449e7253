// The arguments and results of the server.tailscale.* and server.pairing.*
// methods: each result carries the status the controller answered with.
// Same rules as every API record (see client.h).
#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/pairing.h"
#include "sdk/apitypes/secret_text.h"
#include "sdk/apitypes/tailscale.h"

namespace sdk::apitypes {

// The members differ in when they count: AllowTailnetMembers applies on every call, the others
// only if this call starts the device. Calling again with a default record therefore changes
// nothing about the name, key, tags or control server, but does set access back to the user who
// signed the device in.
struct ServerTailscaleEnableInput {
  std::string Hostname;
  // Has no omitempty, unlike the other members, so false is sent in plain sight and not implied by
  // a missing member.
  bool AllowTailnetMembers = false;
  // SecretText and not std::string, so that the logger refuses the value and its bytes are wiped
  // when the record goes away. JSON encoding still writes the real key, as the request has to
  // carry it.
  SecretText AuthKey;  // never logged
  // Tags need AllowTailnetMembers to be true. The record does not check this itself; it can hold
  // tags with the flag still false.
  std::vector<std::string> AdvertiseTags;
  std::string ControlURL;

  // The comparison takes in the auth key, through SecretText's own operator==.
  bool operator==(const ServerTailscaleEnableInput&) const = default;

  JOV_JSON_FIELDS(
      field(&ServerTailscaleEnableInput::Hostname, "hostname", omitempty,
            "The device name to use if this call starts the device. Leave it out for the default."),
      field(&ServerTailscaleEnableInput::AllowTailnetMembers, "allow_tailnet_members",
            "True lets in anyone your tailnet's access rules allow; false only the Tailscale user who signed the "
            "device in. It applies on every call."),
      field(&ServerTailscaleEnableInput::AuthKey, "auth_key", omitempty,
            "A Tailscale auth key, used only when this call starts the device. It is never logged or saved."),
      field(&ServerTailscaleEnableInput::AdvertiseTags, "advertise_tags", omitempty,
            "Tags for the device, such as tag:jov, used only when this call starts the device. Needs "
            "allow_tailnet_members."),
      field(&ServerTailscaleEnableInput::ControlURL, "control_url", omitempty,
            "The control server to sign in with when this call starts the device. Leave it out for "
            "Tailscale's own."))
};

// The name is required here, so it has no omitempty: an empty one is sent as "" and does not mean
// the default, as it does in ServerTailscaleEnableInput. The record does not check the length or
// the characters.
struct ServerTailscaleRenameInput {
  std::string Hostname;

  bool operator==(const ServerTailscaleRenameInput&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleRenameInput::Hostname, "hostname",
                        "The new device name: 1 to 63 ASCII letters, digits and hyphens, not starting or ending "
                        "with a hyphen."))
};

// The disable, logout and login arguments are each an object without members. They declare no
// operator==, so unlike the records with members they cannot be compared.
struct ServerTailscaleDisableInput {
  JOV_JSON_FIELDS()
};
struct ServerTailscaleLogoutInput {
  JOV_JSON_FIELDS()
};
struct ServerTailscaleLoginInput {
  JOV_JSON_FIELDS()
};

// The result of every server.tailscale.* method is the status after it.
struct ServerTailscaleEnableOutput {
  ServerTailscaleStatus Tailscale;

  bool operator==(const ServerTailscaleEnableOutput&) const = default;

  // Without omitzero, unlike the member of the same name in ServerStatusOutput, so the status is
  // written here even when it is at its zero value. The other results below do the same.
  JOV_JSON_FIELDS(field(&ServerTailscaleEnableOutput::Tailscale, "tailscale",
                        "The state of built-in Tailscale after the call."))
};

// The five Tailscale results have the same shape but are separate types, so a member added to one
// does not reach the others.
struct ServerTailscaleDisableOutput {
  ServerTailscaleStatus Tailscale;

  bool operator==(const ServerTailscaleDisableOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleDisableOutput::Tailscale, "tailscale",
                        "The state of built-in Tailscale after the call."))
};

struct ServerTailscaleLogoutOutput {
  ServerTailscaleStatus Tailscale;

  bool operator==(const ServerTailscaleLogoutOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleLogoutOutput::Tailscale, "tailscale",
                        "The state of built-in Tailscale after the call."))
};

struct ServerTailscaleLoginOutput {
  ServerTailscaleStatus Tailscale;

  bool operator==(const ServerTailscaleLoginOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleLoginOutput::Tailscale, "tailscale",
                        "The state of built-in Tailscale after the call."))
};

struct ServerTailscaleRenameOutput {
  ServerTailscaleStatus Tailscale;

  bool operator==(const ServerTailscaleRenameOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerTailscaleRenameOutput::Tailscale, "tailscale",
                        "The state of built-in Tailscale after the call."))
};

// An empty name is left out of the JSON and so asks for the default.
struct ServerPairingOpenInput {
  std::string Name;

  bool operator==(const ServerPairingOpenInput&) const = default;

  JOV_JSON_FIELDS(field(&ServerPairingOpenInput::Name, "name", omitempty,
                        "What the pairing link calls the server. Leave it out for the default."))
};

// An object without members, and without operator==, like the Tailscale argument records that have
// none.
struct ServerPairingCloseInput {
  JOV_JSON_FIELDS()
};

struct ServerPairingConfirmInput {
  // A full ID has 72 characters: 8 for "nodekey:" and 64 hex digits. It is held as plain text and
  // not checked here, so it should be copied from the pairing status as it stands, prefix
  // included.
  std::string DeviceID;

  bool operator==(const ServerPairingConfirmInput&) const = default;

  JOV_JSON_FIELDS(field(
      &ServerPairingConfirmInput::DeviceID, "device_id",
      "The device that asked to pair. It is \"nodekey:\" followed by 64 hex digits, as the pairing status shows it."))
};

// Has the same member as the confirm record but is a type of its own, so in C++ the arguments of
// one method cannot be passed for the other. In JSON the two look alike, and only the method name
// tells them apart.
struct ServerPairingRejectInput {
  std::string DeviceID;

  bool operator==(const ServerPairingRejectInput&) const = default;

  JOV_JSON_FIELDS(field(
      &ServerPairingRejectInput::DeviceID, "device_id",
      "The device that asked to pair. It is \"nodekey:\" followed by 64 hex digits, as the pairing status shows it."))
};

// Names a device that is already paired, whereas confirm and reject name one that has asked to
// pair.
struct ServerPairingRemoveInput {
  std::string DeviceID;

  bool operator==(const ServerPairingRemoveInput&) const = default;

  JOV_JSON_FIELDS(field(
      &ServerPairingRemoveInput::DeviceID, "device_id",
      "The paired device to unpair. It is \"nodekey:\" followed by 64 hex digits, as the pairing status shows it."))
};

// Of the pairing results, only this one carries a link. As another call gives a different link, a
// caller that needs this one again has to keep it.
struct ServerPairingOpenOutput {
  ServerPairingStatus Pairing;
  std::string Link;

  bool operator==(const ServerPairingOpenOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerPairingOpenOutput::Pairing, "pairing", "The pairing status after the call."),
                  field(&ServerPairingOpenOutput::Link, "link",
                        "The pairing link to show the new device. Every call gives a new one."))
};

// The result of server.pairing.close, confirm, reject and remove.
struct ServerPairingCloseOutput {
  ServerPairingStatus Pairing;

  bool operator==(const ServerPairingCloseOutput&) const = default;

  // Written even at its zero value, whereas ServerStatusOutput leaves a zero pairing status out.
  JOV_JSON_FIELDS(field(&ServerPairingCloseOutput::Pairing, "pairing", "The pairing status after the call."))
};

struct ServerPairingConfirmOutput {
  ServerPairingStatus Pairing;

  bool operator==(const ServerPairingConfirmOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerPairingConfirmOutput::Pairing, "pairing", "The pairing status after the call."))
};

struct ServerPairingRejectOutput {
  ServerPairingStatus Pairing;

  bool operator==(const ServerPairingRejectOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerPairingRejectOutput::Pairing, "pairing", "The pairing status after the call."))
};

// Has the same JSON form as the results of close, confirm and reject, an object whose one member
// is "pairing", so a client can read all four in the same way.
struct ServerPairingRemoveOutput {
  ServerPairingStatus Pairing;

  bool operator==(const ServerPairingRemoveOutput&) const = default;

  JOV_JSON_FIELDS(field(&ServerPairingRemoveOutput::Pairing, "pairing", "The pairing status after the call."))
};

}  // namespace sdk::apitypes
