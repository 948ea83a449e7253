// target.resolve and target.complete: the names people type, looked up in
// the live registry and among the connected clients. Targets keeps no state;
// every call sees the server as it is at that moment.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/registry/sessions.h"
#include "internal/target/target.h"
#include "sdk/apitypes/target.h"

namespace internal::server {

// One open client stream, as target resolution sees it.
class TargetClient {
 public:
  virtual ~TargetClient() = default;
  virtual ClientID ID() const = 0;
  virtual apitypes::ClientInfo Info() const = 0;
  // Open and attached to the session, with the attachment completed.
  virtual bool isAttached(const SessionID& s) const = 0;
  virtual bool isClosed() const = 0;
};
// The open client streams in the order they connected.
using TargetClientsFunc = std::function<std::vector<std::shared_ptr<const TargetClient>>()>;

struct targetPool {
  std::vector<::internal::target::Candidate> candidates;
  std::vector<apitypes::TargetCandidate> targets;
  void add(::internal::target::Candidate c, apitypes::TargetCandidate t) {
    candidates.push_back(std::move(c));
    targets.push_back(std::move(t));
  }
};

struct targetPools {
  std::vector<apitypes::ListedSession> searched;
  std::map<SessionID, apitypes::SessionView> views;
  std::optional<apitypes::TargetCandidate> scopeWindow;
  targetPool sessions, windows, blocks, clients;
  SessionID callerSession;
  std::vector<std::string> clientKinds;
};

struct targetScopeFailure {
  std::string kind;  // "session" or "window"
  std::string text;  // the scope's text
  apitypes::TargetResult result;
};

class Targets : public std::enable_shared_from_this<Targets> {
 public:
  Targets(std::shared_ptr<Sessions> sessions, TargetClientsFunc clients)
      : sessions_(std::move(sessions)), clients_(std::move(clients)) {}
  void Register(netapi::Router& router);

  base::Result<std::vector<apitypes::TargetResult>> resolve(const base::Context& ctx,
                                                             const apitypes::TargetResolveInput& in) const;
  base::Result<std::vector<apitypes::TargetCompletion>> complete(const base::Context& ctx,
                                                                  const apitypes::TargetCompleteInput& in) const;
  // Gives each resolved block its creator and flavor.
  void describeBlocks(std::vector<apitypes::TargetResult>& results) const;

 private:
  struct built {
    targetPools pools;
    std::optional<targetScopeFailure> failure;
  };
  base::Result<built> buildTargetPools(const std::vector<std::string>& kinds,
                                       const std::optional<apitypes::TargetContext>& context,
                                       const std::optional<apitypes::TargetScope>& scope) const;
  base::Result<built> buildClientPools(const std::optional<apitypes::TargetScope>& scope) const;
  targetPool sessionPool(const std::vector<apitypes::ListedSession>& listed) const;
  void collectWindowTargets(targetPools& p) const;
  void collectBlockTargets(targetPools& p) const;
  void collectClientTargets(targetPools& p, const SessionID& scope) const;
  SessionID callerSession(const std::optional<apitypes::TargetContext>& ctx,
                          const std::vector<apitypes::TargetCandidate>& sessions) const;
  int blockSessionIndex(const std::vector<apitypes::TargetCandidate>& sessions, const BlockID& b) const;
  std::optional<apitypes::TargetResult> resolveSessionByBlock(const std::vector<std::string>& kinds,
                                                              const std::vector<apitypes::TargetCandidate>& sessions,
                                                              const ::internal::target::Query& q) const;
  base::Result<std::optional<targetScopeFailure>> resolveScopeSession(const std::string& text, const targetPool& pool,
                                                                      SessionID& out) const;

  std::shared_ptr<Sessions> sessions_;
  TargetClientsFunc clients_;
};

base::Result<std::vector<::internal::target::Kind>> validateTargetKinds(
    const std::vector<std::string>& kinds, const std::optional<apitypes::TargetScope>& scope);
std::string targetCandidateShortID(const apitypes::TargetCandidate& c);
// When every result resolved, attaches the control connection that ctx
// serves to the session of each target; the sessions attached, each once.
std::vector<SessionID> attachTargets(const base::Context& ctx, const std::vector<apitypes::TargetResult>& results);
std::string targetCandidateID(const apitypes::TargetCandidate& c);

}  // namespace internal::server
