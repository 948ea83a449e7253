// What the install tests that log in to a test sshd share: file helpers,
// and the programs of a Linux host with systemd, faked. Put those in the sshd's RemoteBinDir after
// fill() has replaced @SCENARIO@ (a directory where they note their calls
// and state) and @UNIT_EXEC@ (the unit_exec helper).
//
// The fake `systemctl --user start jov.socket` starts the unit that the
// host's own jov wrote under systemd-socket-activate at the host account's
// default socket; kFakeID makes the root login of the test sshd look like
// an account that is not root (uid 1000, "ann").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace jovproc {

inline std::string readAll(const std::string& path) { return slurp(path); }

// base with each NAME=VALUE of extra in place of base's NAME; a bare
// "NAME=" takes NAME away.
inline std::vector<std::string> withEnv(std::vector<std::string> base, const std::vector<std::string>& extra) {
  for (const std::string& x : extra) {
    const std::string key = x.substr(0, x.find('=') + 1);
    std::erase_if(base, [&](const std::string& have) { return have.starts_with(key); });
    if (x.size() > key.size() || x.back() != '=') base.push_back(x);
  }
  return base;
}

// The environment of the local jov that installs over ssh: an account of
// its own in dir, ssh from the fixture's bin folder, the test's https package
// host with its certificate authority, and the key its releases are signed
// with; extra names what a test sets besides.
inline std::vector<std::string> installerEnv(const std::string& dir, const std::string& sshBin,
                                             const std::string& packageHost, const std::string& caFile,
                                             const std::string& publicKey, const std::vector<std::string>& extra) {
  return withEnv({"PATH=" + sshBin + ":/usr/bin:/bin", "HOME=" + dir + "/home", "SHELL=/bin/sh",
                  "XDG_RUNTIME_DIR=" + dir + "/run", "XDG_STATE_HOME=" + dir + "/state",
                  "XDG_CONFIG_HOME=" + dir + "/config", "JOV_AUTOSTART=false", "JOV_PACKAGE_HOST=" + packageHost,
                  "SSL_CERT_FILE=" + caFile, "JOV_INSTALLER_PUBLIC_KEY=" + publicKey, "ASAN_OPTIONS=detect_leaks=0"},
                 extra);
}

// The host's systemctl: the unit the host's jov wrote is started under
// systemd-socket-activate at the host account's default socket.
inline constexpr const char* kFakeSystemctl = R"sh(#!/bin/sh
S="@SCENARIO@"
# The probe's check that the user manager answers reads the host only; it is
# not one of the calls that tests look for.
[ "$*" = "--user show-environment" ] && exit 0
echo "systemctl $*" >> "$S/calls"
[ "$1" = "--user" ] && shift
verb="$1"
shift
case "$verb" in
daemon-reload) exit 0 ;;
is-enabled)
  if [ -e "$S/enabled.$1" ]; then echo enabled; exit 0; fi
  echo disabled; exit 1 ;;
enable) touch "$S/enabled.$1" ;;
is-active)
  if [ -e "$S/server.pid" ] && kill -0 "$(cat "$S/server.pid")" 2>/dev/null; then echo active; exit 0; fi
  echo inactive; exit 3 ;;
start)
  [ "$1" = jov.socket ] || { echo "fake systemctl: cannot start $1" >&2; exit 1; }
  mkdir -p -m 0700 "$JOV_RUNTIME_DIR"
  rm -f "$JOV_RUNTIME_DIR/server.sock"
  systemd-socket-activate -l "$JOV_RUNTIME_DIR/server.sock" \
    -EHOME -EPATH -EJOV_RUNTIME_DIR -EXDG_CONFIG_HOME -EXDG_STATE_HOME -ESHELL -EASAN_OPTIONS \
    "@UNIT_EXEC@" "$XDG_CONFIG_HOME/systemd/user/jov.service" >>"$S/server.log" 2>&1 </dev/null &
  echo $! > "$S/server.pid"
  i=0
  while [ ! -S "$JOV_RUNTIME_DIR/server.sock" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done ;;
disable)
  rm -f "$S"/enabled.*
  if [ -e "$S/server.pid" ]; then kill "$(cat "$S/server.pid")" 2>/dev/null; fi ;;
show) echo "Failed to connect to bus: No medium found" >&2; exit 1 ;;
*) echo "fake systemctl: unknown verb $verb" >&2; exit 1 ;;
esac
exit 0
)sh";

inline constexpr const char* kFakeLoginctl = R"sh(#!/bin/sh
echo "loginctl $*" >> "@SCENARIO@/calls"
case "$1" in
show-user) echo Linger=yes ;;
*) exit 0 ;;
esac
)sh";

// Root logs in to the test sshd; the account method needs an account that
// is not root.
inline constexpr const char* kFakeID = R"sh(#!/bin/sh
case "$*" in
-u) echo 1000 ;;
-un) echo ann ;;
*) exec /usr/bin/id "$@" ;;
esac
)sh";

inline std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [k, v] : values) {
    for (size_t at; (at = text.find(k)) != std::string::npos;) text.replace(at, k.size(), v);
  }
  return text;
}

}  // namespace jovproc
