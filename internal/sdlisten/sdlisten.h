// The sockets a service manager opened for this process (socket activation):
// LISTEN_PID names the process they are for, LISTEN_FDS how many descriptors
// follow standard error, LISTEN_FDNAMES their names, separated by colons.
//
//   sdlisten::CaptureEnvironment();            // in main, before any thread
//   JOV_ASSIGN_OR_RETURN(auto sockets, sdlisten::FromEnvironment());
//   ... serve them ...
//   sdlisten::CloseAll(sockets);
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/sdlisten/socket.h"

namespace internal::sdlisten {

// The first descriptor a service manager passes.
inline constexpr int kListenFdsStart = 3;

// What the variables say, before any descriptor is looked at.
struct Activation {
  int Count = 0;
  std::vector<std::string> Names;  // Count entries; empty names where none were given
};

// The activation the variables describe for a process with pid self. No
// LISTEN_PID, or one naming another process, is no activation (nullopt):
// the descriptors were meant for someone else. Malformed values are errors.
base::Result<std::optional<Activation>> ParseActivation(std::optional<std::string_view> listen_pid,
                                                        std::optional<std::string_view> listen_fds,
                                                        std::optional<std::string_view> listen_fdnames, pid_t self);

// Reads and removes the socket-activation variables once. main calls it
// before any thread starts, because unsetenv races getenv on other threads;
// FromEnvironment then uses what was read.
void CaptureEnvironment();

// Removes LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PIDFDID.
void unsetEnvironment();

// The sockets passed to this process, in descriptor order, each marked
// close-on-exec; the variables are gone afterwards.
base::Result<std::vector<Socket>> FromEnvironment();

// One Socket for descriptor fd: address, network and listening state from
// the kernel; no address when fd is not a socket.
Socket describe(int fd, std::string name);

// Closes each socket's file; one that is closed already is no error.
base::Error CloseAll(std::vector<Socket>& sockets);

}  // namespace internal::sdlisten
