// A real OpenSSH server on loopback, for tests.
//
// Sshd starts /usr/sbin/sshd on 127.0.0.1 on a free port with a config,
// host key and authorized keys of its own, all in a private temporary
// directory, and writes the client side beside them: a client config with
// the host aliases below and a known-hosts file that already trusts the host
// key, and a wrapper "ssh" that runs /usr/bin/ssh with -F pointing at that
// config. The account's own ~/.ssh, /etc/ssh and the system's ssh service
// are never used: ssh looks for ~/.ssh in the passwd home whatever $HOME
// says, so running it through the wrapper (SSHPath, or Env's PATH) is what
// keeps the real one untouched.
//
//   auto sshd = sshtest::Sshd::Start();
//   ASSERT_TRUE(sshd) << sshd.error().message();
//   base::Cmd cmd = base::Command((*sshd)->SSHPath(), {"-T", "--", (*sshd)->Host(), "true"});
//
// It runs as root (then sshd is the usual privilege-separated daemon) and as
// any other account (then sshd runs unprivileged and logs that account in).
// Every wait is bounded; the destructor stops the daemon and every process
// it started, and prints sshd's log when the current test failed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/exec/exec.h"

namespace internal::sshtest {

struct SshdOptions {
  // More sshd_config lines ("MaxStartups 1:100:1", "AllowStreamLocalForwarding no").
  std::vector<std::string> config;
  // More NAME=VALUE settings (no blanks) for the sessions' environment.
  std::vector<std::string> env;
};

class Sshd {
 public:
  static base::Result<std::unique_ptr<Sshd>> Start(SshdOptions opts = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Stop ends the daemon and every session it serves; Restart starts it
  // again on the same port with the same host key.
  base::Error Stop();
  base::Error Restart();
  bool Running() const { return daemon_ != nullptr; }
  // The processes below the daemon: per-connection sshd processes and the
  // commands they run (SIGSTOP them all to freeze every connection).
  std::vector<pid_t> SessionPIDs() const;
  pid_t Pid() const;

  // Host aliases of the client config: Host logs in with the authorized
  // key; WrongKeyHost offers only a key the server does not know;
  // PassphraseHost offers an authorized key locked with Passphrase().
  std::string Host() const { return "jovtest"; }
  std::string WrongKeyHost() const { return "jovtest-wrongkey"; }
  std::string PassphraseHost() const { return "jovtest-passphrase"; }
  std::string Passphrase() const { return "correct horse battery"; }

  int Port() const { return port_; }
  const std::string& User() const { return user_; }
  // The private temporary directory (0700) that holds everything.
  const std::string& Dir() const { return dir_; }
  std::string SSHPath() const { return dir_ + "/bin/ssh"; }
  std::string BinDir() const { return dir_ + "/bin"; }
  std::string ClientConfig() const { return dir_ + "/ssh_config"; }
  std::string KnownHostsFile() const { return dir_ + "/known_hosts"; }
  std::string HostKeyFile() const { return dir_ + "/host_ed25519"; }
  std::string IdentityFile() const { return dir_ + "/id_ed25519"; }
  std::string WrongKeyFile() const { return dir_ + "/wrong_ed25519"; }
  std::string PassphraseKeyFile() const { return dir_ + "/pass_ed25519"; }
  // First on the sessions' PATH: put programs the remote side should find here.
  std::string RemoteBinDir() const { return dir_ + "/remote-bin"; }
  // What the sessions get as PATH, JOV_RUNTIME_DIR, XDG_STATE_HOME, XDG_CONFIG_HOME and HOME.
  std::string RemotePath() const;
  std::string RuntimeDir() const { return dir_ + "/remote-runtime"; }
  std::string StateHome() const { return dir_ + "/remote-state"; }
  std::string ConfigHome() const { return dir_ + "/remote-config"; }
  // The sessions' HOME, so "~/" on the remote side stays inside the
  // fixture (sshd still starts them in the account's own home directory).
  std::string RemoteHome() const { return dir_ + "/remote-home"; }
  // This process's environment with BinDir first on PATH.
  std::vector<std::string> Env() const;
  // What sshd logged so far.
  std::string Log() const;

 private:
  Sshd() = default;
  base::Error Prepare(SshdOptions opts);
  base::Error StartDaemon(bool same_port);
  base::Error CheckSession();
  base::Error WriteClientSide();

  std::string dir_;
  std::string user_;
  int port_ = 0;
  std::vector<std::string> extra_;
  std::vector<std::string> env_;
  std::unique_ptr<base::Process> daemon_;
};

// GenerateKey writes a new ed25519 key pair at path and path + ".pub".
base::Error GenerateKey(const std::string& path, const std::string& passphrase = "");

// Whether pid has ended. A zombie that nobody reaps (sshd's children once
// sshd is gone, in a container whose first process does not reap) counts as
// gone.
bool ProcessGone(pid_t pid);

}  // namespace internal::sshtest
