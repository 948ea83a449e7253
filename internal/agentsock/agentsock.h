// A directory of symbolic links through which every terminal reaches an ssh
// agent.
//
// A terminal's program gets SSH_AUTH_SOCK = TerminalPath(block): the link
// "t-<block>" points at its session's link "s-<session>", which points at
// the agent a client forwarded into the session ("f-<session>", where the
// forward's listener makes its socket) or else at the ambient agent the
// directory was made with. Moving a terminal to another session, or a
// forward coming or going, changes one link; the programs never notice.
// Every link is replaced whole: made under a temporary name and renamed
// over the old one, so a reader never finds it missing.
//
// A default Dir is absent: every operation on it does nothing and reports
// no error.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "sdk/apitypes/ids.h"

namespace internal::agentsock {

using BlockID = ::sdk::apitypes::BlockID;
using SessionID = ::sdk::apitypes::SessionID;

// The name of the link to the ambient agent, which TerminalAgent reads.
inline constexpr std::string_view kAmbientLink = "ambient";

class Dir {
 public:
  Dir() = default;  // absent

  // New makes (or takes over) the link directory, mode 0700, and links
  // "ambient" to the ambient agent when there is one.
  static base::Result<Dir> New(const std::string& dir, const std::string& ambient);

  bool present() const { return s_ != nullptr; }
  std::string TerminalPath(const BlockID& block) const;
  std::string ForwardPath(const SessionID& session) const;

  // AttachTerminal records that block belongs to session and points its
  // link there. On error the record stands, and the next change retries.
  base::Error AttachTerminal(const BlockID& block, const SessionID& session);
  void DetachTerminal(const BlockID& block);
  base::Error ForwardUp(const SessionID& session);
  base::Error ForwardDown(const SessionID& session);
  // Close removes the directory with everything in it.
  base::Error Close();

 private:
  struct sessionState {
    int terminals = 0;
    bool forward = false;
  };
  struct State {
    std::string dir;
    std::string ambient;
    std::mutex mu;
    std::map<BlockID, SessionID> terminals;
    std::map<SessionID, sessionState> sessions;
  };

  base::Error setForward(const SessionID& session, bool up);
  base::Error syncLocked(const SessionID& session);

  std::shared_ptr<State> s_;
};

// key: the last 12 characters of an ID's text (its UUID's last 12 hex
// digits); a text of 12 characters or fewer is taken whole.
std::string key(std::string_view id_text);

// setLink points link at target, replacing any link there in one rename.
base::Error setLink(const std::string& link, const std::string& target);

// TerminalAgent tells whether sock is a terminal's link: a "t-" link whose
// target is a session link ("s-") in the same directory, of session when
// that is not zero. The answer is then the ambient agent the directory
// keeps (empty when it has none) and true; otherwise empty and false. It
// reads only the file system, so another process can ask.
std::pair<std::string, bool> TerminalAgent(const std::string& sock, const SessionID& session = {});

}  // namespace internal::agentsock
