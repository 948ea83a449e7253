/*
 * Turns the endpoints of a host record into one open connection, or into a list of attempts that
 * can explain the failure. ConnectHost looks up the endpoint that answered last time, passes it to
 * dialHost as a preference, and afterwards either stores the new winner or wraps the attempts in a
 * HostUnreachableError. dialHost sorts the endpoints into a trial order and keeps errors and
 * candidate counts by position in that order, so the direct phase, the ssh phase and the final
 * listing share one index. Attempts carry the errors themselves; oneLine condenses them only when
 * a message or reason is asked for.
 */
#include "internal/home/dial.h"

#include <algorithm>
#include <memory>

#include "base/joined.h"
#include "base/text/format.h"
#include "internal/home/check.h"
#include "internal/home/endpoints.h"
#include "internal/server/lifecycle/connect.h"
#include "internal/server/lifecycle/endpoint.h"
#include "internal/server/lifecycle/ssh_route.h"
#include "internal/sshtunnel/errors.h"

namespace internal::home {

namespace lc = ::internal::server::lifecycle;

namespace {

constexpr std::string_view kPrintedHint = "If the host asks you to do something, such as open a link, do that and try again";

// One error unchanged, several joined.
base::Error joined(const std::vector<base::Error>& errs) {
  if (errs.size() == 1) return errs.front();
  return base::Join(std::span<const base::Error>(errs));
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty: it would match at every position
  // and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Whether dialHost's candidates are still the lifecycle's, which it can
// then make from the endpoints it has parsed already.
bool candidatesUnreplaced() {
  using candidatesFunc = base::Result<std::vector<lc::Candidate>> (*)(std::string_view);
  // target() gives null unless the function holds exactly this pointer type, so a lambda put into
  // hostCandidates counts as replaced.
  const candidatesFunc* f = hostCandidates.target<candidatesFunc>();
  return f != nullptr && *f == &lc::Candidates;
}

}  // namespace

// ------------------------------------------------------------ the texts

std::string directWaitError::message() const {
  return fmt::format("no answer within {}, tried ssh instead", base::FormatDuration(wait));
}

std::string oneLine(const base::Error& err) {
  if (!err) return "";
  // This test comes before the deadline test because a directWaitError has the deadline error as
  // its cause and would otherwise read "timed out". One such wait inside a join also stands for
  // the whole join.
  if (const auto* wait = base::As<directWaitError>(err)) return wait->message();
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timed out";
  if (std::span<const base::Error> members = base::JoinedErrors(err); !members.empty()) {
    std::string out;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i) out += "; ";
      out += oneLine(members[i]);
    }
    return out;
  }
  std::string text = err.message();
  if (const auto* ssh = base::As<lc::SSHConnectError>(err)) {
    // What ssh printed is shown apart, so the line keeps only the failure
    // and the advice.
    const std::string full = ssh->message();
    std::string shorter = ssh->Failure();
    if (!ssh->Hint().empty()) shorter += "\n" + ssh->Hint();
    // Only the ssh part is swapped, so context wrapped around it stays: "connecting: " plus the
    // ssh message becomes "connecting: " plus failure and hint.
    if (size_t at = text.find(full); at != std::string::npos) text.replace(at, full.size(), shorter);
  }
  replaceAll(text, "\n", "; ");
  return text;
}

std::vector<std::string> Attempt::PrintedLines() const { return sshtunnel::PrintedLines(Err); }

std::string Attempt::Reason() const { return withPrintedLines(oneLine(Err), Err); }

// An SSHConnectError is decided by LoginStalled alone; a StoppedError counts only when no
// SSHConnectError is found. Without printed lines there is nothing for the hint to refer to.
bool needsPrintedHint(const base::Error& err) {
  if (sshtunnel::PrintedLines(err).empty()) return false;
  if (const auto* ssh = base::As<lc::SSHConnectError>(err)) return ssh->LoginStalled();
  return base::As<sshtunnel::StoppedError>(err) != nullptr;
}

std::string HostUnreachableError::message() const {
  std::string out = fmt::format("host {} could not be reached:", base::Quote(Label));
  bool hint = false;
  for (const Attempt& a : Attempts) {
    std::string line = oneLine(a.Err);
    out += fmt::format("\n  {}: {}", a.Endpoint, line);
    const std::vector<std::string> printed = a.PrintedLines();
    if (printed.empty()) continue;
    if (!line.ends_with('.')) out += ".";
    out += " " + sshtunnel::PrintedBlock(printed, "    ");
    // The flag gathers over all attempts, so the hint appears once at the end however many
    // endpoints call for it.
    hint = hint || needsPrintedHint(a.Err);
  }
  if (hint) out += "\n" + std::string(kPrintedHint);
  return out;
}

// ------------------------------------------------------------ the ssh facts

bool isSSHEndpoint(std::string_view endpoint) {
  // A text that does not parse counts as not ssh.
  auto ep = lc::ParseEndpoint(endpoint);
  return ep && ep->IsSSH();
}

void forgetSSHRoute(std::string_view endpoint, const lc::DirEnv& env) {
  auto ep = lc::ParseEndpoint(endpoint);
  if (!ep || !ep->IsSSH()) return;
  SSHEndpointCache cache(env);
  // Entries are keyed by the parsed endpoint's String(), not by the text passed in.
  const std::string key = ep->String();
  cache.DeleteRefused(key);
  cache.DeleteStdioHost(key);
}

// ------------------------------------------------------------ dialling

std::chrono::nanoseconds sshConnectShare(std::chrono::nanoseconds left, size_t endpoints) {
  if (endpoints <= 1 || left.count() <= 0) return {};
  // With 3s left for two endpoints the even share of 1.5s is raised to 2s; with 1s left the floor
  // exceeds what remains, so the next line gives zero. The cast keeps the division signed and its
  // result the type std::max needs.
  const auto share = std::max(left / static_cast<int64_t>(endpoints), kSSHConnectFloor);
  if (share >= left) return {};
  return share;
}

hostDial dialHost(const base::Context& ctx, const ConnectConfig& cfg, const sdk::apitypes::HostRecord& record,
                  std::string_view preferred) {
  // Each endpoint is parsed once: the split into direct and ssh endpoints
  // and the direct endpoints' candidates all come from that one parse, so
  // a host costs no more parsing than its endpoint would cost Connect.
  const std::vector<std::string>& endpoints = record.Endpoints;
  std::vector<base::Result<lc::Endpoint>> parsed;
  parsed.reserve(endpoints.size());
  for (const std::string& e : endpoints) parsed.push_back(lc::ParseEndpoint(e));
  // An endpoint that failed to parse is treated as direct, so its parse error is recorded when
  // candidates are gathered.
  auto sshAt = [&](size_t k) { return parsed[k] && parsed[k]->IsSSH(); };

  std::vector<size_t> trial(endpoints.size());
  for (size_t k = 0; k < trial.size(); ++k) trial[k] = k;
  bool preferredSSH = false;
  if (auto it = std::find(endpoints.begin(), endpoints.end(), preferred); !preferred.empty() && it != endpoints.end()) {
    const size_t at = static_cast<size_t>(it - endpoints.begin());
    // Moves the preferred endpoint to the front and keeps the others in order. For direct A, ssh
    // S, direct B, ssh T with T preferred, this gives T, A, S, B, and the partition below then
    // gives A, B, T, S: a preferred ssh endpoint leads only the ssh group.
    std::rotate(trial.begin(), trial.begin() + static_cast<std::ptrdiff_t>(at),
                trial.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    preferredSSH = sshAt(at);
  }
  std::stable_partition(trial.begin(), trial.end(), [&](size_t k) { return !sshAt(k); });
  const size_t direct = static_cast<size_t>(
      std::find_if(trial.begin(), trial.end(), [&](size_t k) { return sshAt(k); }) - trial.begin());
  std::vector<std::string> order;
  order.reserve(trial.size());
  for (size_t k : trial) order.push_back(endpoints[k]);

  // Indexed by position in order, whereas parsed follows the record; trial[i] translates from the
  // first to the second.
  std::vector<std::vector<base::Error>> errs(order.size());
  std::vector<size_t> candidateCount(order.size(), 0);
  std::vector<size_t> failedOrder;
  std::vector<probe::CandidatePtr> candidates;
  const bool ownCandidates = candidatesUnreplaced();
  auto candidatesOf = [&](size_t i) -> base::Result<std::vector<lc::Candidate>> {
    if (!ownCandidates) return hostCandidates(order[i]);
    const base::Result<lc::Endpoint>& ep = parsed[trial[i]];
    if (!ep) return base::Unexpected(ep.error());
    return lc::discoveryCandidates(order[i], *ep);
  };
  for (size_t i = 0; i < direct; ++i) {
    auto cands = candidatesOf(i);
    if (!cands) {
      errs[i].push_back(cands.error());
      continue;
    }
    candidateCount[i] = cands->size();
    for (auto& c : *cands) candidates.push_back(std::make_shared<hostCandidate>(std::move(c), i));
  }

  hostDial out;
  base::Clock& clock = hostDialClock ? *hostDialClock : base::SystemClock();
  std::optional<base::Cancelable> phase;
  if (!candidates.empty()) {
    std::chrono::nanoseconds budget{0};
    // The budget exists only to let ssh endpoints have their turn, so with direct endpoints alone
    // it stays zero.
    if (direct < order.size()) budget = preferredSSH ? kDirectBudgetAfterSSH : kDirectBudget;
    // Without a budget the phase is the caller's context itself: the prober
    // ends its own attempts, and the remembered endpoint's dial then waits
    // on nothing more than a plain Connect does.
    if (budget.count() > 0) phase = base::WithTimeout(ctx, budget, clock);
    const base::Context& phaseCtx = phase ? phase->ctx : ctx;
    probe::Prober prober;
    prober.Delay = kDirectStagger;
    prober.ControlOptions = cfg.ControlOptions;
    std::optional<probe::Result> won;
    prober.Probe(phaseCtx, candidates, [&](probe::Result r) {
      const auto* c = static_cast<const hostCandidate*>(r.Candidate.get());
      if (!r.Err) {
        won = std::move(r);
        return false;
      }
      base::Error err = r.Err;
      // The wait is blamed only when the phase's own budget ran out; if the caller's context has
      // ended too, the plain error stays, since ssh will not be tried.
      if (phase && phase->ctx.IsDone() && !ctx.IsDone() && base::Is(err, base::ErrDeadlineExceeded)) {
        err = base::MakeError<directWaitError>(budget, err);
      }
      if (candidateCount[c->index] > 1) err = base::Errorf("{}: {}", c->String(), err);
      errs[c->index].push_back(std::move(err));
      // An endpoint has failed only when its last candidate has, so this records endpoints in the
      // order they failed completely.
      if (errs[c->index].size() == candidateCount[c->index]) failedOrder.push_back(c->index);
      return true;
    });
    if (won) {
      const auto* c = static_cast<const hostCandidate*>(won->Candidate.get());
      // Endpoints still in progress, or whose candidates could not be made, are left out when a
      // direct one wins.
      for (size_t i : failedOrder) out.attempts.push_back({order[i], joined(errs[i])});
      out.attempts.push_back({order[c->index], {}});
      out.endpoint = order[c->index];
      out.connection = lc::Connection{c->candidate.Endpoint, std::move(won->Control), false};
      if (phase) phase->cancel();
      return out;
    }
  }

  for (size_t i = direct; i < order.size(); ++i) {
    // The loop goes on after the caller's end so that each untried endpoint still gets an error of
    // its own for the listing.
    if (ctx.IsDone()) {
      errs[i].push_back(ctx.Err());
      continue;
    }
    // Done before connecting, so the facts stay forgotten even if this try fails.
    if (cfg.retryForward) forgetSSHRoute(order[i], cfg.Environment);
    lc::Config c;
    c.Server = order[i];
    c.Autostart = cfg.Autostart;
    c.ControlOptions = cfg.ControlOptions;
    c.Environment = cfg.Environment;
    // A host that never answers (its packets dropped, or a listener that
    // never greets) would hold ssh until the caller's deadline, and the
    // endpoints after it would never be tried.
    if (auto deadline = ctx.Deadline()) {
      // The count includes this endpoint and those after it. With 12s left and three endpoints
      // failing at once, the limits are 4s, 6s and then zero, which sets none.
      c.SSHConnectTimeout = sshConnectShare(
          std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock.Now()), order.size() - i);
    }
    auto conn = hostConnect(ctx, c);
    if (!conn) {
      errs[i].push_back(conn.error());
      continue;
    }
    for (size_t f : failedOrder) out.attempts.push_back({order[f], joined(errs[f])});
    // Adds the direct endpoints missing from failedOrder, such as one that did not parse, so every
    // endpoint tried before the winner is listed. The winner comes last with an empty error.
    for (size_t d = 0; d < direct; ++d) {
      if (std::find(failedOrder.begin(), failedOrder.end(), d) == failedOrder.end()) {
        out.attempts.push_back({order[d], joined(errs[d])});
      }
    }
    for (size_t s = direct; s < i; ++s) out.attempts.push_back({order[s], joined(errs[s])});
    out.attempts.push_back({order[i], {}});
    out.endpoint = order[i];
    out.connection = std::move(*conn);
    if (phase) phase->cancel();
    return out;
  }

  // With no winner the attempts follow the trial order, not the order of failure.
  for (size_t i = 0; i < order.size(); ++i) out.attempts.push_back({order[i], joined(errs[i])});
  if (phase) phase->cancel();
  return out;
}

base::Result<lc::Connection> ConnectHost(const base::Context& ctx, const ConnectConfig& cfg, const Host& host) {
  rememberedEndpoints remembered = readEndpoints(cfg.Environment);
  std::string preferred;
  // Without readable remembered hosts, or without an entry for this one, preferred stays empty and
  // the record's own order decides.
  if (remembered.hosts) {
    if (auto it = remembered.hosts->find(host.Record.ID.String()); it != remembered.hosts->end()) {
      preferred = it->second;
    }
  }
  hostDial d = dialHost(ctx, cfg, host.Record, preferred);
  if (!d.connection) {
    return base::Unexpected(base::MakeError<HostUnreachableError>(host.Record.Label, std::move(d.attempts)));
  }
  // A hint for next time: a failure to write it costs only speed. When the
  // remembered endpoint answered, the usual case, there is nothing to
  // change, and reading and decoding the file again would only say so.
  if (d.endpoint != preferred) remembered.set(host.Record.ID, d.endpoint);
  return std::move(*d.connection);
}

}  // namespace internal::home
