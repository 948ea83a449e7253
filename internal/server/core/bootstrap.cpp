// session.bootstrap: what session.attach_all, server.status, session.attach
// and data.connect give, in one request, for a freshly connected client.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/antithesis/antithesis.h"
#include "internal/server/streams/client_calls_stream.h"
#include "internal/session/errors.h"
#include "sdk/apitypes/data/ref.h"

namespace internal::server {
namespace {

namespace antithesis = ::internal::antithesis;

const antithesis::Marker kBootstrapResumed = antithesis::Reachable("session.bootstrap runs on a resumed client");
const antithesis::Marker kBootstrapAfterAttach =
    antithesis::Reachable("session.bootstrap arrives on a connection that has already attached");
const antithesis::Marker kResumedUnlisted =
    antithesis::Reachable("a resumed client is attached to a session its bootstrap did not list");

// Wraps the cause so that base::Is(err, netapi::ErrInvalidRequest) holds for each ticket-kind
// failure, under one common message prefix.
base::Error invalidBootstrap(base::Error cause) {
  return netapi::NewInvalidRequestError(base::Errorf("session.bootstrap request: {}", cause));
}

// All three fields count: two kinds that differ only in data reference or subprotocol are
// distinct, and each gets its own ticket.
bool sameKind(const apitypes::SessionBootstrapDataTicketKind& a, const apitypes::SessionBootstrapDataTicketKind& b) {
  return a.CreatorName == b.CreatorName && a.DataRefID == b.DataRefID && a.Subprotocol == b.Subprotocol;
}

// Whether the stream was resumed; feeds the markers only.
bool checkBootstrapFirst(Stream& s) {
  // bootstrap calls this before bootstrapAttach, so these values are what the stream held before
  // the request attached anything.
  const auto [generation, connected] = s.connectionState();
  const size_t attached = s.clientView().SessionIDs.size();
  const bool observing = !s.eventScope().empty();
  auto details = [&] {
    return antithesis::DetailMap{{"attached_sessions", int64_t(attached)}, {"observing", observing}};
  };
  // Generation 1 is not a resume; 2 and up is. The other marker is tried only when not resumed.
  const bool resumed = generation > 1;
  if (resumed) {
    kBootstrapResumed.Hit(details);
  } else if (attached > 0 || observing) {
    kBootstrapAfterAttach.Hit(details);
  }
  return resumed;
}

// Compares what the stream holds after the attach with what the response lists. If it holds A and
// B while the request named only A, B is reported. Nothing is detached and the response is not
// changed.
void checkResumedAttachments(Stream& s, const apitypes::SessionBootstrapOutput& out) {
  std::set<SessionID> listed;
  if (out.SelectedSession) listed.insert(out.SelectedSession->Session.SessionID);
  for (const auto& a : out.AttachedSessions) listed.insert(a.Session.SessionID);
  std::vector<std::string> unlisted;
  for (const SessionID& id : s.clientView().SessionIDs) {
    if (!listed.contains(id)) unlisted.push_back(id.String());
  }
  if (unlisted.empty()) return;
  kResumedUnlisted.Hit([&] {
    std::string ids;
    // The comma goes in front of each ID but the first, so two IDs give "a,b".
    for (const auto& id : unlisted) ids += (ids.empty() ? "" : ",") + id;
    return antithesis::DetailMap{{"unlisted_sessions", ids}, {"listed_sessions", int64_t(listed.size())}};
  });
}

// The view attach gave, for the response; an error when the session is
// gone or attach failed otherwise.
base::Result<apitypes::SessionView> attachView(Stream& s, const SessionID& id) {
  auto out = s.attach(id);
  if (!out) return base::Unexpected(out.error());
  return std::move(out->View);
}

// Fills out in steps: list the sessions, add the status, then attach either the named sessions or
// the first candidate that works. An empty error means success. On failure out may be partly
// filled, and bootstrap drops it.
base::Error bootstrapAttach(Stream& s, const base::Context& ctx, const apitypes::SessionBootstrapInput& in,
                            apitypes::SessionBootstrapOutput& out) {
  auto all = s.attachAll(in.EventScope);
  if (!all) return all.error();
  out.ClientID = s.ID();
  // The status callback is optional. The count is assigned afterwards in either case, so it
  // matches the session list in the same response.
  const auto& status = s.server().config().calls.serverStatus;
  if (status) out.ServerStatus = status(ctx, int64_t(all->Sessions.size()));
  out.ServerStatus.SessionCount = int64_t(all->Sessions.size());
  out.AttachAll = std::move(*all);
  // Bound after the move, because the pointers taken below point into this vector. It must not be
  // changed while they are in use.
  const auto& listed = out.AttachAll.Sessions;

  // Presence matters, not length: a list that is present but empty attaches nothing, and
  // PreferredSessionID is not read in this branch.
  if (in.AttachSessionIDs) {
    std::map<SessionID, const apitypes::ListedSession*> index;
    for (const auto& l : listed) index.emplace(l.SessionID, &l);
    for (const SessionID& id : *in.AttachSessionIDs) {
      auto it = index.find(id);
      // Skips an ID that is not listed, and also one already used, since its entry was erased. B,
      // A, B and an unknown ID attach B, then A.
      if (it == index.end()) continue;
      const apitypes::ListedSession entry = *it->second;
      // Erased before the attach, so a repeated ID is not tried again even if this attempt finds
      // the session gone.
      index.erase(it);
      auto view = attachView(s, id);
      if (!view) {
        // A session can end between the listing and the attach; that costs only its own entry.
        // Other errors fail the whole request.
        if (isSessionGone(view.error())) continue;
        return view.error();
      }
      out.AttachedSessions.push_back({entry, std::move(*view)});
    }
    return {};
  }
  std::vector<const apitypes::ListedSession*> candidates;
  // Puts the preferred session in front. With A, B, C listed and C preferred, the order tried is
  // C, A, B; with none preferred, or one that is not listed, it is A, B, C.
  for (const auto& l : listed) {
    if (!in.PreferredSessionID.IsZero() && l.SessionID == in.PreferredSessionID) candidates.push_back(&l);
  }
  for (const auto& l : listed) {
    // The empty test must come first, as front() needs an element. Comparing addresses keeps the
    // preferred entry from being added twice.
    if (candidates.empty() || candidates.front() != &l) candidates.push_back(&l);
  }
  // Stops at the first attach that succeeds. If each candidate is gone, SelectedSession stays
  // unset and the request still succeeds.
  for (const auto* l : candidates) {
    auto view = attachView(s, l->SessionID);
    if (!view) {
      if (isSessionGone(view.error())) continue;
      return view.error();
    }
    out.SelectedSession = apitypes::SessionBootstrapSelectedSession{*l, std::move(*view)};
    break;
  }
  return {};
}

}  // namespace

// Returns a copy made under mu_, so the caller can use it without the lock.
std::string Stream::eventScope() const {
  std::lock_guard l(mu_);
  return eventScope_;
}

bool isSessionGone(const base::Error& err) {
  return base::As<SessionNotFoundError>(err) != nullptr || base::Is(err, session::ErrSessionClosing);
}

// Encodes and decodes again, so the copy carries only what the JSON form holds. A value JSON
// cannot express, such as a NaN bound, comes back as an error.
base::Result<apitypes::SessionView> publicSessionView(const apitypes::SessionView& view) {
  auto text = base::json::Marshal(view);
  if (!text) return base::Unexpected(base::Errorf("server: encoding internal session view: {}", text.error()));
  apitypes::SessionView copy;
  if (base::Error err = base::json::Unmarshal(*text, copy)) {
    return base::Unexpected(base::Errorf("server: decoding public session view: {}", err));
  }
  return copy;
}

base::Error validateBootstrapDataTickets(const std::vector<apitypes::SessionBootstrapDataTicketKind>& kinds) {
  // Counts the entries as sent, before duplicates are dropped: nine copies of one kind exceed a
  // limit of 8.
  if (kinds.size() > apitypes::kMaxBootstrapDataTicketKinds) {
    return invalidBootstrap(base::Errorf("data_tickets has {} entries, more than the limit of {}", kinds.size(),
                                         apitypes::kMaxBootstrapDataTicketKinds));
  }
  for (size_t i = 0; i < kinds.size(); i++) {
    const auto& k = kinds[i];
    if (k.CreatorName.empty()) return invalidBootstrap(base::Errorf("data_tickets[{}]: creator_name is required", i));
    if (base::Error err = k.DataRefID.Validate()) return invalidBootstrap(base::Errorf("data_tickets[{}]: {}", i, err));
    // The subprotocol is optional, so only a non-empty one is validated.
    if (!k.Subprotocol.empty()) {
      if (base::Error err = apitypes::data::ValidateSubprotocol(k.Subprotocol)) {
        return invalidBootstrap(base::Errorf("data_tickets[{}]: {}", i, err));
      }
    }
  }
  return {};
}

base::Result<std::vector<apitypes::SessionBootstrapDataTicket>> bootstrapDataTickets(
    Stream& s, const base::Context& ctx, const std::vector<const apitypes::SessionView*>& views,
    const std::vector<apitypes::SessionBootstrapDataTicketKind>& kinds) {
  std::vector<apitypes::SessionBootstrapDataTicketKind> unique;
  for (const auto& k : kinds) {
    // Keeps the first of equal kinds in request order. The linear scan is cheap because bootstrap
    // has already capped the list.
    if (std::none_of(unique.begin(), unique.end(), [&](const auto& u) { return sameKind(u, k); })) unique.push_back(k);
  }
  std::vector<apitypes::SessionBootstrapDataTicket> out;
  const auto& issue = s.server().config().calls.dataConnect;
  // Without a ticket callback the result is an empty list, not an error.
  if (!issue) return out;
  for (const apitypes::SessionView* view : views) {
    for (const auto& window : view->Windows) {
      for (const auto& layer : window.Layers) {
        for (const auto& block : layer.Blocks) {
          for (const auto& kind : unique) {
            if (block.CreatorName != kind.CreatorName) continue;
            apitypes::DataConnectInput req{view->SessionID, block.BlockID, kind.DataRefID.String(), kind.Subprotocol};
            auto ticket = issue(s, ctx, req);
            if (!ticket) {
              const base::Error& err = ticket.error();
              // Any failure counts as cancelled once the request's or the stream's context is
              // done, whatever the error itself says.
              const bool cancelled = base::Is(err, base::ErrCanceled) || ctx.Err() || s.context().Err();
              // A closing session is excepted even then: it loses this ticket and the loop goes
              // on, while other cancelled failures end the call.
              if (cancelled && !base::Is(err, session::ErrSessionClosing)) return base::Unexpected(err);
              continue;
            }
            out.push_back({view->SessionID, block.BlockID, kind.DataRefID, kind.Subprotocol, ticket->Ticket,
                           ticket->ExpiresInMillis});
          }
        }
      }
    }
  }
  return out;
}

base::Result<apitypes::SessionBootstrapOutput> bootstrap(Stream& s, const base::Context& ctx,
                                                         const apitypes::SessionBootstrapInput& in) {
  // Checked before the attach, so a bad ticket kind leaves the stream as it was.
  if (base::Error err = validateBootstrapDataTickets(in.DataTickets)) return base::Unexpected(err);
  const bool resumed = checkBootstrapFirst(s);
  apitypes::SessionBootstrapOutput out;
  if (base::Error err = bootstrapAttach(s, ctx, in, out)) return base::Unexpected(err);
  if (resumed) checkResumedAttachments(s, out);
  if (!in.DataTickets.empty()) {
    std::vector<const apitypes::SessionView*> views;
    // These point into out, which must stay unchanged until the tickets are built. At most one of
    // the two sources is filled.
    if (out.SelectedSession) views.push_back(&out.SelectedSession->View);
    for (const auto& a : out.AttachedSessions) views.push_back(&a.View);
    auto tickets = bootstrapDataTickets(s, ctx, views, in.DataTickets);
    if (!tickets) return base::Unexpected(tickets.error());
    out.DataTickets = std::move(*tickets);
  }
  return out;
}

base::Result<netapi::Output> serveSessionBootstrap(Stream& s, const base::Context& ctx, const netapi::Request& req) {
  apitypes::SessionBootstrapInput in;
  if (base::Error err = netapi::DecodeArgs(req, in)) return base::Unexpected(err);
  auto out = bootstrap(s, ctx, in);
  if (!out) return base::Unexpected(out.error());
  return netapi::Output::Of(std::move(*out));
}

}  // namespace internal::server
