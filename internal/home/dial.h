// Reaching a host of the host list through its endpoints: the endpoint that
// worked last time first, the direct endpoints raced with a stagger, the ssh
// endpoints one after another once the direct ones have had their chance,
// and one error that says why each endpoint failed when none worked.
//
//   JOV_ASSIGN_OR_RETURN(lc::Connection conn, home::ConnectHost(ctx, cfg.Connect, host));
//   hostDial d = dialHost(ctx, cfg, host.Record, remembered);  // every attempt, for a host check
//
// An endpoint text from the host list reaches a dialler only through
// ParseEndpoint, Candidates and Connect; no endpoint text reaches a shell.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "internal/home/home.h"
#include "internal/home/hostlist.h"
#include "internal/probe/probe.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/dial.h"
#include "sdk/apitypes/hosts.h"

namespace internal::home {

// The stagger between groups of direct candidates.
inline constexpr std::chrono::nanoseconds kDirectStagger = std::chrono::milliseconds(300);
// How long the direct endpoints may take before the ssh ones are tried...
inline constexpr std::chrono::nanoseconds kDirectBudget = std::chrono::seconds(3);
// ... and how long when an ssh endpoint worked last time.
inline constexpr std::chrono::nanoseconds kDirectBudgetAfterSSH = std::chrono::seconds(1);

// The least time an ssh endpoint that is not the last one left gets to
// reach its host.
inline constexpr std::chrono::nanoseconds kSSHConnectFloor = std::chrono::seconds(2);

// How long the next ssh endpoint may take to reach its host (ssh's connect
// and the host's greeting), given the time left and the ssh endpoints still
// to try, this one included: its even share of the time, at least the floor.
// Zero, no limit of its own, for the last endpoint and wherever the share
// would not be shorter than the time left.
std::chrono::nanoseconds sshConnectShare(std::chrono::nanoseconds left, size_t endpoints);

base::Result<server::lifecycle::Connection> ConnectHost(const base::Context& ctx, const ConnectConfig& cfg,
                                                        const Host& host);

// The direct phase ran out of its budget: "no answer within 3s, tried ssh
// instead".
class directWaitError final : public base::ErrorNode {
 public:
  directWaitError(std::chrono::nanoseconds wait, base::Error err) : wait(wait), err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&err, 1}; }
  std::chrono::nanoseconds wait;
  base::Error err;
};

// What dialling a host came to.
struct hostDial {
  std::optional<server::lifecycle::Connection> connection;
  // The host record's endpoint that answered, as written there.
  std::string endpoint;
  std::vector<Attempt> attempts;
};

// One dial candidate of a direct endpoint, with that endpoint's position in
// the order of trial.
struct hostCandidate final : probe::Companion {
  hostCandidate(server::lifecycle::Candidate c, size_t index) : candidate(std::move(c)), index(index) {}
  base::Result<sdk::apiclient::Config> Config() const override { return candidate.Config(); }
  std::string String() const override { return candidate.String(); }
  bool StartsWithPrevious() const override { return candidate.StartsWithPrevious(); }
  server::lifecycle::Candidate candidate;
  size_t index = 0;
};

// Never fails as such: a failure is a hostDial without a connection.
hostDial dialHost(const base::Context& ctx, const ConnectConfig& cfg, const sdk::apitypes::HostRecord& record,
                  std::string_view preferred);

// An error as one line for people.
std::string oneLine(const base::Error& err);
// Whether what ssh printed for err calls for the hint to do what the host asks.
bool needsPrintedHint(const base::Error& err);
// Forgets the remembered refused forward and stdio host of an ssh endpoint.
void forgetSSHRoute(std::string_view endpoint, const server::lifecycle::DirEnv& env = {});
bool isSSHEndpoint(std::string_view endpoint);

// Seams for the tests: where dialHost finds candidates, connects an ssh
// endpoint and measures the direct budget.
inline std::function<base::Result<std::vector<server::lifecycle::Candidate>>(std::string_view)> hostCandidates =
    server::lifecycle::Candidates;
inline std::function<base::Result<server::lifecycle::Connection>(const base::Context&,
                                                                 const server::lifecycle::Config&)>
    hostConnect = server::lifecycle::Connect;
inline base::Clock* hostDialClock = nullptr;

}  // namespace internal::home
