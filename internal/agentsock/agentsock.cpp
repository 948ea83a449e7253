/*
 * Keeps a private directory of symbolic links that leads a terminal to its session's link and from
 * there to an ssh agent. Attach, detach and forward calls update the maps in State under its
 * mutex; syncLocked then derives the session's link from them and brings the disk into line.
 * Copies of a Dir share one State and so one lock. TerminalAgent uses no State and judges a path
 * purely by what the links say.
 */
#include "internal/agentsock/agentsock.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "base/fs/files.h"
#include "base/random.h"
#include "base/text/format.h"

namespace internal::agentsock {
namespace {

std::string Join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// Gives nullopt for a path that is missing or not a link. readlink cuts a long target short
// without an error, so a completely filled buffer counts as possibly cut and is doubled, from 256
// up to 65536 bytes.
std::optional<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::string TempName() { return ".new-" + base::RandomBase32(26); }

}  // namespace

std::string key(std::string_view id_text) {
  if (id_text.size() <= 12) return std::string(id_text);
  return std::string(id_text.substr(id_text.size() - 12));
}

base::Error setLink(const std::string& link, const std::string& target) {
  if (auto now = ReadLink(link); now && *now == target) return {};
  // The temporary link sits beside the real one because rename cannot cross file systems.
  const std::string tmp = Join(base::Dir(link), TempName());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) {
    return base::Errorf("agentsock: {}", base::MakePathError("symlink", tmp, errno));
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    // unlink may overwrite errno, so the rename's error is kept first.
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("agentsock: {}", base::MakePathError("rename", link, e));
  }
  return {};
}

base::Result<Dir> Dir::New(const std::string& dir, const std::string& ambient) {
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Unexpected(base::Errorf("agentsock: {}", err));
  // The links lead to credentials: the directory must be ours and closed to
  // everyone else, whatever was there before.
  struct stat st;
  // lstat does not follow a link, so a symbolic link at this path fails the S_ISDIR test below
  // even if it leads to a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Unexpected(base::Errorf("agentsock: {}", base::MakePathError("lstat", dir, errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Unexpected(base::Errorf("agentsock: {} is not a directory of this user", dir));
  }
  // The mask covers the setuid, setgid and sticky bits too: 0755 and 02700 are both reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Unexpected(base::Errorf("agentsock: {}", base::MakePathError("chmod", dir, errno)));
  }
  Dir d;
  d.s_ = std::make_shared<State>();
  d.s_->dir = dir;
  d.s_->ambient = ambient;
  const std::string link = Join(dir, kAmbientLink);
  // A directory taken over may still hold an ambient link; with no agent now it must go, or
  // TerminalAgent would report a stale one.
  if (!ambient.empty()) {
    JOV_CHECK_ERR(setLink(link, ambient));
  } else if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Errorf("agentsock: {}", base::MakePathError("unlink", link, errno)));
  }
  return d;
}

std::string Dir::TerminalPath(const BlockID& block) const {
  if (!s_) return {};
  return Join(s_->dir, "t-" + key(block.String()));
}

std::string Dir::ForwardPath(const SessionID& session) const {
  if (!s_) return {};
  return Join(s_->dir, "f-" + key(session.String()));
}

// The caller holds mu. A forward wins over the ambient agent; with neither a terminal nor a
// forward, the entry and the link both go. When ambient is empty, a session with terminals but no
// forward keeps its entry and has no link.
base::Error Dir::syncLocked(const SessionID& session) {
  auto it = s_->sessions.find(session);
  sessionState st = it == s_->sessions.end() ? sessionState{} : it->second;
  std::string target;
  if (st.forward) {
    target = ForwardPath(session);
  } else if (st.terminals > 0) {
    target = s_->ambient;
  }
  if (st.terminals <= 0 && !st.forward && it != s_->sessions.end()) s_->sessions.erase(it);
  const std::string link = Join(s_->dir, "s-" + key(session.String()));
  if (!target.empty()) return setLink(link, target);
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("agentsock: {}", base::MakePathError("unlink", link, errno));
  }
  return {};
}

base::Error Dir::AttachTerminal(const BlockID& block, const SessionID& session) {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  std::optional<SessionID> old;
  if (auto it = s_->terminals.find(block); it != s_->terminals.end()) {
    if (it->second == session) return {};
    old = it->second;
  }
  s_->terminals[block] = session;
  s_->sessions[session].terminals++;
  // The new session's link is made before the terminal is pointed at it, and the old session is
  // synced last, so the terminal is not left leading to a link just removed. A failed step does
  // not stop the later ones; the first error is returned.
  base::Error first = syncLocked(session);
  base::Error link = setLink(TerminalPath(block), Join(s_->dir, "s-" + key(session.String())));
  if (!first) first = link;
  if (old) {
    s_->sessions[*old].terminals--;
    base::Error prev = syncLocked(*old);
    if (!first) first = prev;
  }
  return first;
}

void Dir::DetachTerminal(const BlockID& block) {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  auto it = s_->terminals.find(block);
  if (it == s_->terminals.end()) return;
  // Copied before erase destroys the entry it lives in.
  const SessionID session = it->second;
  s_->terminals.erase(it);
  ::unlink(TerminalPath(block).c_str());
  s_->sessions[session].terminals--;
  (void)syncLocked(session);
}

base::Error Dir::setForward(const SessionID& session, bool up) {
  std::lock_guard lock(s_->mu);
  s_->sessions[session].forward = up;
  return syncLocked(session);
}

base::Error Dir::ForwardUp(const SessionID& session) {
  if (!s_) return {};
  return setForward(session, true);
}

base::Error Dir::ForwardDown(const SessionID& session) {
  if (!s_) return {};
  return setForward(session, false);
}

base::Error Dir::Close() {
  if (!s_) return {};
  std::lock_guard lock(s_->mu);
  std::error_code ec;
  std::filesystem::remove_all(s_->dir, ec);
  if (ec) return base::Errorf("agentsock: removing {}: {}", s_->dir, ec.message());
  return {};
}

std::pair<std::string, bool> TerminalAgent(const std::string& sock, const SessionID& session) {
  const std::string name = base::Base(sock);
  if (!name.starts_with("t-")) return {};
  const auto target = ReadLink(sock);
  if (!target) return {};
  // Directories are compared as text, so sock must spell the directory as New was given it.
  const std::string dir = base::Dir(sock);
  // The link is the server's own only when it leads to a session link beside it.
  if (base::Dir(*target) != dir) return {};
  const std::string target_name = base::Base(*target);
  if (!target_name.starts_with("s-")) return {};
  if (!session.IsZero() && target_name != "s-" + key(session.String())) return {};
  // The ambient agent is reported even while the session's link leads to a forward.
  return {ReadLink(Join(dir, kAmbientLink)).value_or(""), true};
}

}  // namespace internal::agentsock
