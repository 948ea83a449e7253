// The help rows of help.all, hosts.* and server.*.
#include <string_view>
#include <vector>

#include "internal/server/help/help_rows.h"

namespace internal::server {

// Supplies the hand-written help text for `help.all`, the `hosts.*` methods and the `server.*`
// methods as one read-only table. Each row is keyed by the method's full name and joins example
// JSON for arguments and result with a list of notes about limits, errors and events. Nothing here
// runs or checks the methods described, so a change in a method's behavior must be carried into
// its row by hand. The function takes no input and has no failure result of its own; callers get a
// reference to a table that this file owns and that they can't modify through it.
const std::vector<helpRow>& serverHelpRows() {
  // The five initializers of a row go by position: method name, description, example arguments,
  // example result, notes. Swapping two strings still compiles but puts text under the wrong
  // heading. A missing comma between two notes compiles too, because C++ joins adjacent literals
  // into one. Rows are sorted by name within each group, so `server.pairing.reject` sits between
  // `open` and `remove`. Examples agree with each other and with the notes: `api_revision` is 31
  // in both `server.status` and `server.version`, and `open_until` 03:09:05 is 300 seconds after
  // the 03:04:05 used elsewhere, matching the 300-second pairing window.
  static const std::vector<helpRow> rows = {
      // ---------------------------------------------------------------- help
      {"help.all",
       "",
       "",
       "",
       {
           "The result has two lists. `methods` describes each method with its arguments, result, examples, and notes. `block_types` lists each creator whose blocks provide methods, with its flavors and those methods.",
           "The result describes the server you are connected to, so it always matches that server's version.",
           "Over HTTP, `GET /api/help` returns the same document with an added `http` field, and `/llms.txt` shows it as Markdown.",
       }},
      // ---------------------------------------------------------------- hosts
      {"hosts.list",
       "",
       "",
       R"({
  "hosts": [
    {
      "id": "host:<uuid>",
      "label": "studio",
      "endpoints": [
        "ssh://me@studio.local"
      ]
    }
  ],
  "hash": "<sha256>"
})",
       {
           "The list joins the hosts declared in the configuration file with the ones added by `hosts.put`. A stored host replaces the declared host with the same `id`.",
           "Hosts are sorted by label without regard to case, then by `id`.",
           "`hash` is the lower-case hex SHA-256 of the list. The same list always has the same hash, and `hosts_changed` carries the new hash when the list changes.",
           "`diagnostics` lists problems with the declared and stored hosts, such as two hosts with the same label; it is left out when there are none.",
           "A declared host has `source`, the file and line that declared it.",
           "Members the server doesn't know come back unchanged.",
       }},
      {"hosts.put",
       "",
       R"({
  "host": {
    "label": "studio",
    "endpoints": [
      "ssh://me@studio.local"
    ]
  }
})",
       R"({
  "host": {
    "id": "host:<uuid>",
    "label": "studio",
    "endpoints": [
      "ssh://me@studio.local"
    ],
    "updated_at": "2025-01-02T03:04:05.123456789Z"
  },
  "hash": "<sha256>"
})",
       {
           "Leave `id` out to add a host; the server gives it a new one. Send an existing `id` to replace that host, also a declared one.",
           "`label` is required, at most 64 characters, without leading or trailing white space, and unique in the list without regard to case. A bad label fails with `bad_request`.",
           "A label that another host already uses, without regard to case, fails with `conflict` and names that host.",
           "`endpoints` needs at least one entry, in the order to try them. An endpoint the server can't use fails with `bad_request`.",
           "A member name that differs from a known field only in case fails with `bad_request`.",
           "Putting a host that equals the stored one except for `updated_at` writes nothing and answers the stored host.",
           "A change sends `hosts_changed` with the new `hash`.",
           "A `source` member sent by the client is dropped; members the server doesn't know are kept.",
           "A server started without a state directory keeps no host list, and the call fails with `not_supported`.",
       }},
      {"hosts.remove",
       "",
       R"({
  "id": "host:<uuid>"
})",
       R"({
  "removed": true,
  "hash": "<sha256>"
})",
       {
           "Removing a declared host hides it from the list until it is put again; the configuration file isn't changed.",
           "An `id` that isn't in the list changes nothing and answers `removed` false.",
           "A change sends `hosts_changed` with the new `hash`.",
           "A server started without a state directory fails with `not_supported`.",
       }},
      // ---------------------------------------------------------------- server
      {"server.apple.grant_file_access",
       "",
       R"({
  "files": [
    {
      "path": "/Users/me/Documents/report.pdf",
      "token": "<token>"
    }
  ]
})",
       R"({
  "files": [
    {
      "path": "/Users/me/Documents/report.pdf",
      "access": "granted"
    }
  ]
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "`files` holds at most 256 entries; more fail with `bad_request` and nothing is looked at. A directory's path covers everything inside it.",
           "Each result has the path as requested and `access`: `readable` when the server could already read it, `granted` when the `token` made it readable, or `denied` with a `message`.",
           "A path that isn't absolute is `denied`, even with a token. A file that stays unreadable doesn't fail the call.",
           "Sandbox extension tokens exist only on macOS. On this server a token can't be redeemed, so an unreadable file is `denied` with \"sandboxext: sandbox extensions are not supported here\".",
       }},
      {"server.apple.privacy_status",
       "",
       "",
       R"({
  "services": [
    {
      "service": "full_disk_access",
      "status": "granted"
    }
  ],
  "responsible_path": "/Applications/Jov.app"
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Each entry of `services` names a macOS privacy service and its `status`: `granted`, `denied`, `not_determined` or `unknown`.",
           "`responsible_path` is the app macOS holds responsible for the server's permissions, left out when it can't be found.",
           "The call never fails. A decision the server can't read is reported as `unknown`.",
           "Outside macOS, `services` is empty and `responsible_path` is left out.",
       }},
      {"server.config_reload",
       "",
       "",
       R"({
  "generation": 4,
  "diagnostics": []
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The call loads the configuration file again, then sends `keymap_changed` to every client, which should call `client.keymap` again.",
           "`generation` counts the loads since the server started, this one included. It rises on every load, also one that fails.",
           "`diagnostics` lists the problems found in the file, for people to read, and is empty when there are none.",
           "The call doesn't fail when the file has errors: the server keeps the last configuration that loaded and reports the errors in `diagnostics`.",
           "Reloads run one at a time; a reload asked for while another runs waits for it.",
           "The host list is read again too, and `hosts_changed` is sent when the declared hosts changed it.",
       }},
      {"server.pairing.close",
       "",
       "",
       R"({
  "pairing": {
    "state": "on",
    "devices": []
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "New devices can no longer ask to pair. Paired devices stay paired, and a device that was waiting is turned away.",
           "The call never fails once pairing is supported, also when no pairing window was open.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.confirm",
       "",
       R"({
  "device_id": "nodekey:<64 hex digits>"
})",
       R"({
  "pairing": {
    "state": "on",
    "devices": [
      {
        "id": "nodekey:<64 hex digits>",
        "name": "phone",
        "paired_at": "2025-01-02T03:04:05Z",
        "connected": true
      }
    ]
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Confirm only when the device shows the same six-digit `code` as `pairing.request` in `server.status`.",
           "`device_id` is required and must be \"nodekey:\" followed by 64 hex digits, as the pairing status shows it; otherwise the call fails with `bad_request`.",
           "A device that isn't waiting to pair fails with `not_found`.",
           "Other failures, such as a device list that can't be saved, fail with `conflict`.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.open",
       "",
       R"({
  "name": "studio"
})",
       R"({
  "pairing": {
    "state": "on",
    "open_until": "2025-01-02T03:09:05Z"
  },
  "link": "jov://pair?a=<a>&n=<n>&t=<t>"
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Show `link`, for example as a QR code, to the device that is to pair. The window lets one device ask, for 300 seconds.",
           "`name` is the name under which the link offers this server. Leave it out for the machine's host name up to its first dot.",
           "Control characters are removed from the name, and it is cut to 64 bytes.",
           "The device that asks appears as `pairing.request` in `server.status`, with a six-digit code. Confirm it with `server.pairing.confirm` or turn it away with `server.pairing.reject`.",
           "If pairing doesn't come online within 30 seconds, the call fails with `timeout`; other failures give `conflict`.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.reject",
       "",
       R"({
  "device_id": "nodekey:<64 hex digits>"
})",
       R"({
  "pairing": {
    "state": "on"
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "`device_id` is required and must be \"nodekey:\" followed by 64 hex digits; otherwise the call fails with `bad_request`.",
           "A device that isn't waiting to pair fails with `not_found`.",
           "Other failures give `conflict`.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.pairing.remove",
       "",
       R"({
  "device_id": "nodekey:<64 hex digits>"
})",
       R"({
  "pairing": {
    "state": "on",
    "devices": []
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The device can no longer reach the server. To use it again, pair it again.",
           "`device_id` is required; a missing one fails with `bad_request` (\"device_id is required\").",
           "An ID that isn't \"nodekey:\" followed by 64 hex digits fails with `bad_request`.",
           "A well-formed ID of a device that isn't paired fails with `not_found`.",
           "A device list that can't be read or saved fails with `conflict`.",
           "The result lists the devices still paired, oldest first.",
           "A server that can't pair devices fails with `not_supported`.",
       }},
      {"server.status",
       "",
       "",
       R"({
  "pid": 4242,
  "instance_id": "<uuid>",
  "started_at": "2025-01-02T03:04:05Z",
  "exit_empty": false,
  "session_count": 2,
  "api_revision": 31,
  "config": {
    "generation": 1,
    "hash": "<sha256>"
  }
})",
       {
           "`instance_id` changes every time the server starts, so a client can tell a restarted server from the one it knew.",
           "`session_count` is the number of live sessions at the moment of the call.",
           "`config` is always present, also when there is no configuration file; then `hash` is empty.",
           "`tailscale` is left out when the server doesn't support Tailscale. Its `auth_url` is shown only to callers over the local Unix socket.",
           "`pairing` is left out when the server can't pair devices, and for callers that didn't come over the local Unix socket.",
       }},
      {"server.stop",
       "",
       R"({"if_idle": true})",
       "{}",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Without `if_idle`, the server shuts down: it closes every connection and saves every session before it exits.",
           "With `if_idle` true, the server stops only when it has no sessions and no other client connections. The calling connection doesn't count.",
           "A busy server with `if_idle` fails with `conflict`, such as \"the server has 1 session and 1 other client connection\", and keeps running.",
           "If the server is already stopping, the call succeeds at once.",
           "A server that can't be stopped through the API fails with `not_supported`.",
       }},
      {"server.tailscale.disable",
       "",
       "",
       R"({
  "tailscale": {
    "state": "disabled",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The server leaves the tailnet but keeps its sign-in, so the next `server.tailscale.enable` needs no new sign-in.",
           "Every change of the status is sent as `tailscale_status_changed`.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.enable",
       "",
       R"({
  "hostname": "studio",
  "allow_tailnet_members": false
})",
       R"({
  "tailscale": {
    "state": "needs_login",
    "auth_url": "https://login.tailscale.com/a/<code>",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The call starts the server's own Tailscale device. It answers once the device has started; `state` moves on afterwards, sent as `tailscale_status_changed`.",
           "A device that needs a sign-in has `state` `needs_login` and an `auth_url` to open in a browser.",
           "`hostname` is the device name on the tailnet; leave it out to keep the current one. It must be a valid DNS label of at most 63 characters.",
           "`allow_tailnet_members` true lets every member of the tailnet connect. By default only the tailnet's owner can.",
           "`auth_key` signs the device in without a browser. It is used for this call and never shown.",
           "`advertise_tags` and `control_url` are passed to the device; values it refuses fail with `bad_request`.",
           "A server that is shutting down fails with `conflict`.",
           "A server started with --elevated listens only on its local socket and fails with `not_supported`.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.login",
       "",
       "",
       R"({
  "tailscale": {
    "state": "needs_login",
    "auth_url": "https://login.tailscale.com/a/<code>",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "Open `auth_url` in a browser to sign the server's device in. When that is done, `tailscale_status_changed` reports the new `state`.",
           "Built-in Tailscale must be on: otherwise the call fails with `conflict` (\"enable Tailscale before requesting a sign-in link\").",
           "Anyone who opens `auth_url` can sign the device in with their own account, so don't share it.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.logout",
       "",
       "",
       R"({
  "tailscale": {
    "state": "disabled",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The server's device is signed out and built-in Tailscale is turned off. The next `server.tailscale.enable` needs a new sign-in.",
           "Every change of the status is sent as `tailscale_status_changed`.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.tailscale.rename",
       "",
       R"({
  "hostname": "studio"
})",
       R"({
  "tailscale": {
    "state": "running",
    "dns_name": "studio.example.ts.net",
    "allow_tailnet_members": false
  }
})",
       {
           "Only callers over the local Unix socket may call this method; others fail with status 403.",
           "The device keeps its sign-in; only its name on the tailnet changes.",
           "`hostname` must be a valid DNS label of at most 63 characters; otherwise the call fails with `bad_request`.",
           "Built-in Tailscale must be on: otherwise the call fails with `conflict`. Pass `hostname` to `server.tailscale.enable` instead.",
           "A server that doesn't support Tailscale fails with `not_supported`.",
       }},
      {"server.version",
       "",
       "",
       R"({
  "jov_version": "1.6.0",
  "platform": "linux/amd64",
  "commit": "0123abc",
  "dirty": false,
  "api_revision": 31
})",
       {
           "`api_revision` and `api_min_revision` are the newest and oldest API revisions this server speaks.",
       }},
      {"server.whoami",
       "",
       "",
       R"({
  "principal": {
    "kind": "peer",
    "transport": "unix",
    "display": "uid 1000",
    "uid": 1000
  },
  "account": "me"
})",
       {
           "`principal` is how the server identified the caller's connection: its `kind`, `transport` and `display`, and for a local caller its `uid`.",
           "`account` is the operating system account the server runs as, left out when unknown.",
           "What the server keeps per caller, such as remembered `idempotency_key` results and focus history, is filed under this principal.",
       }},
  };
  // The reference stays valid after the return because `rows` has static storage; with an ordinary
  // local it would dangle. Later calls give the same object, so pointers to its rows stay good
  // until static destruction at program exit. Code that runs during that destruction must not
  // count on the table still being there. Binding the result to a `const auto&` costs nothing,
  // while plain `auto` copies the whole vector.
  return rows;
}

}  // namespace internal::server
