// An application-scoped machine identifier.
//
// The operating system's machine id (/etc/machine-id) is stable but shared
// by every program, and other programs may treat it as confidential. Key()
// gives this program its own identifier instead: a keyed hash of the machine
// id that reveals nothing of it and means nothing to other programs.
#pragma once

#include <string>
#include <string_view>

namespace internal::machineid {

// Key returns 32 lower-case hex digits, or the empty text when the system
// has no usable machine id. Computed once per process; concurrent first
// calls wait for the one computation.
std::string Key();

namespace detail {
// Scopes the identifier to this program: 32 hex digits used as their ASCII
// bytes. Changing it changes every identifier.
inline constexpr std::string_view kAppConstant = "4e0c9a7f2b6d41e8a35c7d90f1b28e64";
// The identifier of a raw machine id: trimmed, hyphens removed, lower-cased;
// empty unless what remains is non-empty hex digits that are not all zeros.
std::string Derive(std::string_view raw_id);
// The system's machine id from /etc/machine-id, else
// /var/lib/dbus/machine-id; empty when neither can be read.
std::string ReadSystemMachineID();
}  // namespace detail

}  // namespace internal::machineid
