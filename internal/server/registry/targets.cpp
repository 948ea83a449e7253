/*
 * Turns what a caller typed into sessions, windows, blocks or clients, and lists completions for a
 * prefix. Both resolve and complete validate the kinds, parse the text, then have buildTargetPools
 * snapshot the sessions and gather candidates narrowed by the scope and the caller's context. Each
 * pool keeps match candidates and reportable targets at the same index, which is how a match
 * becomes a result. Empty queries take a default instead of being matched. Malformed input fails
 * the whole request, while a query that finds nothing or too much is an ordinary result with its
 * own status.
 */
#include "internal/server/registry/targets.h"

#include <algorithm>

#include "base/text/case.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "internal/server/registry/routing.h"
#include "internal/server/streams/stream.h"
#include "internal/sessionapi/sessionapi.h"

namespace internal::server {
namespace {

namespace target = ::internal::target;
using apitypes::TargetCandidate;
using apitypes::TargetResult;
using base::Errorf;

const std::string kResolved = "resolved";
const std::string kNotFound = "not_found";
const std::string kAmbiguous = "ambiguous";

// For requests that are wrong as a whole. A query that merely finds nothing is reported through a
// TargetResult instead.
base::Error invalid(base::Error err) { return netapi::NewInvalidRequestError(std::move(err)); }

bool has(const std::vector<std::string>& kinds, std::string_view k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

TargetResult result(std::string query, const std::string& status, std::string reason = {}) {
  TargetResult r;
  r.Query = std::move(query);
  r.Status = status;
  r.Reason = std::move(reason);
  return r;
}

TargetResult resolvedWith(std::string query, TargetCandidate t) {
  TargetResult r = result(std::move(query), kResolved);
  r.Target = std::move(t);
  return r;
}

// candidates and targets must run in parallel: Match returns an index into the first, and the same
// index picks the answer from the second.
TargetResult resolveCandidate(std::span<const target::Kind> kinds, const std::vector<target::Candidate>& candidates,
                              const std::vector<TargetCandidate>& targets, const target::Query& q) {
  auto m = target::Match(kinds, candidates, q);
  if (m) return resolvedWith(q.Raw, targets[*m]);
  // Only NotFound carries a reason. Every other match error is reported as ambiguous, and the
  // candidates are filled in when the error lists their indices.
  if (const auto* nf = base::As<target::NotFound>(m.error())) return result(q.Raw, kNotFound, nf->Reason);
  TargetResult r = result(q.Raw, kAmbiguous);
  if (const auto* amb = base::As<target::Ambiguous>(m.error())) {
    for (size_t i : amb->Indices) r.Candidates.push_back(targets[i]);
  }
  return r;
}

// A scope that does not resolve makes every query fail alike, so each gets the scope's status and
// candidates. For kind session, text foo and no reason given, a not_found scope reads: session
// scope: session "foo" not found.
std::vector<TargetResult> scopeFailureOutput(const targetScopeFailure& f, const std::vector<std::string>& queries) {
  std::string message = f.result.Reason;
  if (message.empty()) {
    message = f.result.Status == kNotFound ? f.kind + " " + base::Quote(f.text) + " not found"
                                           : f.kind + " " + base::Quote(f.text) + " is ambiguous";
  }
  std::vector<TargetResult> out;
  for (const auto& q : queries) {
    TargetResult r = result(q, f.result.Status, f.kind + " scope: " + message);
    r.Candidates = f.result.Candidates;
    out.push_back(std::move(r));
  }
  return out;
}

// Drops everything up to the first colon and all hyphens, so block:12ab-34cd becomes 12ab34cd.
// Text without a colon is kept whole.
std::string idDigits(std::string text) {
  size_t colon = text.find(':');
  if (colon != std::string::npos) text = text.substr(colon + 1);
  std::erase(text, '-');
  return text;
}

// Whether text is an unsigned hexadecimal number that fits in 64 bits.
bool hexFits64(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  // Leading zeros do not count towards the 16 digits: 20 digits that begin with four zeros still
  // fit, and so does a run of zeros of any length.
  size_t first = text.find_first_not_of('0');
  return first == std::string_view::npos || text.size() - first <= 16;
}

}  // namespace

// Returns the kinds in the order given, or the first rule broken. Later code relies on two results
// of this: client always stands alone, and a session request never has a scope.
base::Result<std::vector<target::Kind>> validateTargetKinds(const std::vector<std::string>& kinds,
                                                            const std::optional<apitypes::TargetScope>& scope) {
  if (kinds.empty()) return base::Unexpected(invalid(base::New("target requests require at least one kind")));
  std::vector<target::Kind> out;
  for (size_t i = 0; i < kinds.size(); i++) {
    const std::string& k = kinds[i];
    // Looks only at the entries before i, so for window, window the error names kinds[1], the
    // repeat.
    if (std::find(kinds.begin(), kinds.begin() + i, k) != kinds.begin() + i) {
      return base::Unexpected(invalid(Errorf("kinds[{}] duplicates {}", i, base::Quote(k))));
    }
    if (k == "block") {
      out.push_back(target::KindBlock);
    } else if (k == "session") {
      // The presence of a scope is enough to refuse it here, even if its fields are empty. The
      // window checks below ignore an empty window string.
      if (scope) return base::Unexpected(invalid(base::New("session target requests do not accept a scope")));
      out.push_back(target::KindSession);
    } else if (k == "client") {
      // Scans the whole list and not just the earlier entries, so client is refused next to
      // another kind whichever comes first.
      for (const auto& other : kinds) {
        if (other != "client") {
          return base::Unexpected(invalid(
              base::New("client targets cannot be resolved together with sessions, windows, or blocks")));
        }
      }
      if (scope && !scope->Window.empty()) {
        return base::Unexpected(invalid(base::New("client target requests do not accept a window scope")));
      }
      out.push_back(target::KindClient);
    } else if (k == "window") {
      if (scope && !scope->Window.empty()) {
        return base::Unexpected(invalid(base::New("window target requests do not accept a window scope")));
      }
      out.push_back(target::KindWindow);
    } else {
      return base::Unexpected(invalid(base::New("target requests support sessions, windows, blocks, and clients only")));
    }
  }
  return out;
}

// The ID that fits the candidate's kind; any kind not named here is treated as a block. The
// completion sorts use it as their final tie-breaker.
std::string targetCandidateID(const TargetCandidate& c) {
  if (c.Kind == "session") return c.SessionID.String();
  if (c.Kind == "window") return c.WindowID.String();
  if (c.Kind == "client") return c.ClientID.String();
  return c.BlockID.String();
}

// The last six digits in lower case: 12ab-34CD gives ab34cd. Short IDs are not guaranteed to be
// unique, so two targets may share one.
std::string targetCandidateShortID(const TargetCandidate& c) {
  std::string digits = base::ToLowerSimple(idDigits(targetCandidateID(c)));
  return digits.size() <= 6 ? digits : digits.substr(digits.size() - 6);
}

// Runs after resolution and looks the session and block up afresh. If either has closed in the
// meantime, the result stays resolved and simply has no block description.
void Targets::describeBlocks(std::vector<TargetResult>& results) const {
  for (TargetResult& r : results) {
    if (r.Status != kResolved || !r.Target || r.Target->Kind != "block") continue;
    auto [s, ok] = sessions_->Lookup(r.Target->SessionID);
    if (!ok) continue;
    auto b = s->GetBlock(r.Target->BlockID);
    if (!b) continue;
    r.Block = apitypes::TargetBlockKind{b->CreatorName(), b->Flavor()};
  }
}

// All or nothing at the start: a single unresolved query returns an empty list before any session
// is attached. The later loop can therefore use r.Target without checking it.
std::vector<SessionID> attachTargets(const base::Context& ctx, const std::vector<TargetResult>& results) {
  std::vector<SessionID> attached;
  for (const TargetResult& r : results) {
    if (r.Status != kResolved || !r.Target) return {};
  }
  // Only a control connection can be attached; a caller without one sees
  // no session attached and attaches as it would have.
  StreamPtr stream = StreamFromContext(ctx);
  if (!stream) return {};
  for (const TargetResult& r : results) {
    const SessionID& id = r.Target->SessionID;
    // Client targets have no session ID and are skipped. Two blocks of one session attach it once,
    // because successful attaches are remembered in the list.
    if (id.IsZero() || std::find(attached.begin(), attached.end(), id) != attached.end()) continue;
    // A session that cannot be attached is left to session.attach, whose
    // answer says why.
    if (stream->attach(id, false)) attached.push_back(id);
  }
  return attached;
}

void Targets::Register(netapi::Router& router) {
  // The handlers keep this object alive for as long as the router holds them. It must already be
  // owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  router.Handle("target.resolve",
                netapi::TypedHandler<apitypes::TargetResolveInput, apitypes::TargetResolveOutput>(
                    "target.resolve",
                    "Look up sessions, windows, blocks, or clients by ID, label, or position. Each query gets its own "
                    "result, which says whether it matched one thing, nothing, or several.",
                    [self](const base::Context& ctx, const netapi::Request&,
                           apitypes::TargetResolveInput& in) -> base::Result<apitypes::TargetResolveOutput> {
                      auto r = self->resolve(ctx, in);
                      if (!r) return base::Unexpected(r.error());
                      apitypes::TargetResolveOutput out{std::move(*r), {}};
                      self->describeBlocks(out.Results);
                      // Attaching comes last and only on request, since it needs the final results
                      // and changes the state of the caller's connection.
                      if (in.Attach) out.Attached = attachTargets(ctx, out.Results);
                      return out;
                    },
                    &serverSchemaOptions));
  router.Handle("target.complete",
                netapi::TypedHandler<apitypes::TargetCompleteInput, apitypes::TargetCompleteOutput>(
                    "target.complete",
                    "List the labels, window positions, and short IDs that start with a prefix. Use it to complete a "
                    "name as someone types it.",
                    [self](const base::Context& ctx, const netapi::Request&,
                           apitypes::TargetCompleteInput& in) -> base::Result<apitypes::TargetCompleteOutput> {
                      auto r = self->complete(ctx, in);
                      if (!r) return base::Unexpected(r.error());
                      return apitypes::TargetCompleteOutput{std::move(*r)};
                    },
                    &serverSchemaOptions));
}

// ---------------------------------------------------------------- pools

targetPool Targets::sessionPool(const std::vector<apitypes::ListedSession>& listed) const {
  targetPool p;
  for (const auto& s : listed) {
    TargetCandidate t;
    t.Kind = "session";
    t.SessionID = s.SessionID;
    t.Label = s.Label.String();
    // The trailing 0 means no position. Only windows are numbered, starting from 1.
    p.add(target::Candidate{"session", target::IDOf(s.SessionID), s.Label, 0}, std::move(t));
  }
  return p;
}

// Gives the index into the passed list, or -1 when no listed session has the block. Sessions that
// have closed since the snapshot fail the lookup and are passed over.
int Targets::blockSessionIndex(const std::vector<TargetCandidate>& sessions, const BlockID& b) const {
  for (size_t i = 0; i < sessions.size(); i++) {
    auto [s, ok] = sessions_->Lookup(sessions[i].SessionID);
    if (ok && s->GetBlock(b)) return int(i);
  }
  return -1;
}

SessionID Targets::callerSession(const std::optional<apitypes::TargetContext>& ctx,
                                 const std::vector<TargetCandidate>& sessions) const {
  if (!ctx) return {};
  // The block is tried before the session ID. If the context names session A but its block is now
  // in session B, the answer is B. A block that is no longer open falls back to the session ID.
  if (!ctx->BlockID.IsZero()) {
    if (int i = blockSessionIndex(sessions, ctx->BlockID); i >= 0) return sessions[i].SessionID;
  }
  // The ID is returned only if the session is in the list, so a context naming a closed session
  // counts as no caller session.
  for (const auto& s : sessions) {
    if (!ctx->SessionID.IsZero() && s.SessionID == ctx->SessionID) return s.SessionID;
  }
  return {};
}

// Lets a block ID stand for the session that contains it. An empty optional means the rule does
// not apply and the query should be matched as usual, as when blocks were also requested and the
// block itself is the better answer.
std::optional<TargetResult> Targets::resolveSessionByBlock(const std::vector<std::string>& kinds,
                                                           const std::vector<TargetCandidate>& sessions,
                                                           const target::Query& q) const {
  if (!has(kinds, "session") || has(kinds, "block") || q.idKind != "block") return std::nullopt;
  auto id = apitypes::ParseBlockID(q.text);
  if (!id) return result(q.Raw, kNotFound, base::Quote(q.text) + " is not a valid block ID");
  if (int i = blockSessionIndex(sessions, *id); i >= 0) return resolvedWith(q.Raw, sessions[i]);
  return result(q.Raw, kNotFound, apitypes::TargetBlockNotOpenReason(*id));
}

// Has three outcomes: an error for text that cannot be parsed, a failure value for a scope that
// matched nothing or several sessions, and an empty optional for success. Empty text is also a
// success but leaves out untouched, so the caller's zero ID means no scope.
base::Result<std::optional<targetScopeFailure>> Targets::resolveScopeSession(const std::string& text,
                                                                             const targetPool& pool,
                                                                             SessionID& out) const {
  auto q = target::ParseQuery(text);
  if (!q) return base::Unexpected(invalid(Errorf("scope.session: {}", q.error())));
  if (q->text.empty()) return std::optional<targetScopeFailure>();
  std::optional<TargetResult> r = resolveSessionByBlock({"session"}, pool.targets, *q);
  if (!r) {
    const target::Kind k[] = {target::KindSession};
    r = resolveCandidate(k, pool.candidates, pool.targets, *q);
  }
  if (r->Status != kResolved) return std::optional<targetScopeFailure>(targetScopeFailure{"session", text, *r});
  out = r->Target->SessionID;
  return std::optional<targetScopeFailure>();
}

// Fills both the window pool and p.views. collectBlockTargets and the defaults read those views,
// so this must run first.
void Targets::collectWindowTargets(targetPools& p) const {
  bool many = p.searched.size() > 1;
  for (const auto& listed : p.searched) {
    auto [s, ok] = sessions_->Lookup(listed.SessionID);
    if (!ok) continue;
    apitypes::SessionView view = s->View();
    for (size_t i = 0; i < view.Windows.size(); i++) {
      const auto& w = view.Windows[i];
      TargetCandidate t;
      t.Kind = "window";
      t.SessionID = listed.SessionID;
      t.WindowID = w.WindowID;
      t.Label = w.Label.String();
      // Positions count from 1 within each session. When several sessions are searched, each can
      // have a window 1, and Where tells them apart.
      t.Ordinal = int64_t(i + 1);
      if (many) t.Where = "in " + listed.Label.String();
      p.windows.add(target::Candidate{"window", target::IDOf(w.WindowID), w.Label, int64_t(i + 1)}, std::move(t));
    }
    // Moved only after the loop, because w refers into the view while the windows are being read.
    p.views.emplace(listed.SessionID, std::move(view));
  }
}

void Targets::collectBlockTargets(targetPools& p) const {
  bool many = p.searched.size() > 1;
  for (const auto& listed : p.searched) {
    auto viewIt = p.views.find(listed.SessionID);
    auto [s, ok] = sessions_->Lookup(listed.SessionID);
    // Skips sessions that closed between the steps. Using the stored view and not a new one keeps
    // window numbers here equal to those in the window pool.
    if (!ok || viewIt == p.views.end()) continue;
    const apitypes::SessionView& view = viewIt->second;
    for (const auto& b : s->Blocks()) {
      apitypes::SessionBlockInfo info = ::internal::sessionapi::BlockInfo(*s, *b);
      WindowID wid = info.WindowID.value_or(WindowID{});
      // With a window scope, blocks of other windows are dropped and so are detached ones, whose
      // window ID is zero.
      if (p.scopeWindow && (wid.IsZero() || wid != p.scopeWindow->WindowID)) continue;
      TargetCandidate t;
      t.Kind = "block";
      t.SessionID = listed.SessionID;
      t.WindowID = wid;
      t.BlockID = info.BlockID;
      t.Label = info.Label.String();
      if (!wid.IsZero()) {
        // Finds the window's place in the stored view, counted from 1. A block in the third window
        // of a session labelled work reads window 3, or window 3 of work when several sessions are
        // searched.
        size_t pos = 0;
        for (size_t i = 0; i < view.Windows.size(); i++) {
          if (view.Windows[i].WindowID == wid) pos = i + 1;
        }
        t.Where = fmt::format("window {}", pos);
        if (many) t.Where += " of " + listed.Label.String();
      } else {
        t.Where = "detached";
        if (many) t.Where += " in " + listed.Label.String();
      }
      p.blocks.add(target::Candidate{"block", target::IDOf(info.BlockID), info.Label, 0}, std::move(t));
    }
  }
}

void Targets::collectClientTargets(targetPools& p, const SessionID& scope) const {
  // The client source is optional; without one the pool stays empty and client queries find
  // nothing.
  if (!clients_) return;
  for (const auto& c : clients_()) {
    // Without a scope every open client counts. With one, only clients attached to that session
    // do.
    if (scope.IsZero() ? c->isClosed() : !c->isAttached(scope)) continue;
    apitypes::ClientInfo info = c->Info();
    TargetCandidate t;
    t.Kind = "client";
    t.ClientID = c->ID();
    t.Label = info.Label;
    if (!info.Name.empty()) {
      t.Where = info.Version.empty() ? info.Name : info.Name + " " + info.Version;
    } else if (!info.Kind.String().empty()) {
      t.Where = info.Kind.String();
    }
    p.clients.add(target::Candidate{"client", target::IDOf(c->ID()), apitypes::Label(info.Label), 0}, std::move(t));
    // Kept at the same index as the client targets, because resolveDefaultClient reads the two
    // side by side. Every add above needs its push here.
    p.clientKinds.push_back(info.Kind.String());
  }
}

// Uses a temporary session pool just to resolve the scope. The pools it returns hold clients only,
// with no sessions or views.
base::Result<Targets::built> Targets::buildClientPools(const std::optional<apitypes::TargetScope>& scope) const {
  built b;
  SessionID scopeSession;
  if (scope && !scope->Session.empty()) {
    targetPool pool = sessionPool(sessions_->snapshot());
    auto f = resolveScopeSession(scope->Session, pool, scopeSession);
    if (!f) return base::Unexpected(f.error());
    if (*f) {
      b.failure = std::move(*f);
      return b;
    }
  }
  collectClientTargets(b.pools, scopeSession);
  return b;
}

base::Result<Targets::built> Targets::buildTargetPools(const std::vector<std::string>& kinds,
                                                       const std::optional<apitypes::TargetContext>& context,
                                                       const std::optional<apitypes::TargetScope>& scope) const {
  if (kinds.size() == 1 && kinds[0] == "client") return buildClientPools(scope);
  built b;
  targetPools& p = b.pools;
  // One snapshot serves the whole request, so scope, caller session and search all work from the
  // same list.
  std::vector<apitypes::ListedSession> listed = sessions_->snapshot();
  p.sessions = sessionPool(listed);
  p.callerSession = callerSession(context, p.sessions.targets);
  // Only a plain session request gets here. Validation has already refused a scope for it, so the
  // window and block steps can be skipped.
  if (!has(kinds, "window") && !has(kinds, "block")) {
    p.searched = listed;
    return b;
  }
  SessionID scopeSession;
  if (scope && !scope->Session.empty()) {
    auto f = resolveScopeSession(scope->Session, p.sessions, scopeSession);
    if (!f) return base::Unexpected(f.error());
    if (*f) {
      b.failure = std::move(*f);
      return b;
    }
  }
  auto pick = [&](const SessionID& id) {
    for (const auto& s : listed) {
      if (s.SessionID == id) p.searched.push_back(s);
    }
  };
  // The search narrows in a fixed order: an explicit scope first, then the caller's own session,
  // then everything. A scope thus lets a caller reach outside its own session.
  if (!scopeSession.IsZero()) {
    pick(scopeSession);
  } else if (!p.callerSession.IsZero()) {
    pick(p.callerSession);
  } else {
    p.searched = listed;  // one listed session, or every one
  }
  // Needed even when only blocks are requested: the window scope is matched against these windows,
  // and block collection depends on the views stored here.
  collectWindowTargets(p);
  if (scope && !scope->Window.empty()) {
    auto q = target::ParseQuery(scope->Window);
    if (!q) return base::Unexpected(invalid(Errorf("scope.window: {}", q.error())));
    if (!q->text.empty()) {
      const target::Kind k[] = {target::KindWindow};
      // Only windows of the searched sessions are considered, so window 2 means the second window
      // of the scoped or caller session when there is one.
      TargetResult r = resolveCandidate(k, p.windows.candidates, p.windows.targets, *q);
      if (r.Status != kResolved) {
        b.failure = targetScopeFailure{"window", scope->Window, r};
        return b;
      }
      p.scopeWindow = *r.Target;
    }
  }
  // Must follow the window scope, since collectBlockTargets filters by p.scopeWindow while it
  // collects.
  if (has(kinds, "block")) collectBlockTargets(p);
  return b;
}

// ---------------------------------------------------------------- defaults

namespace {

// An empty session query means the caller's own session, or else the only one there is. With
// several and no caller session it does not pick one but returns them all as candidates.
TargetResult resolveDefaultSession(const targetPools& p, const std::string& raw) {
  for (const auto& t : p.sessions.targets) {
    if (!p.callerSession.IsZero() && t.SessionID == p.callerSession) return resolvedWith(raw, t);
  }
  if (p.sessions.targets.empty()) return result(raw, kNotFound, "no sessions");
  if (p.sessions.targets.size() == 1) return resolvedWith(raw, p.sessions.targets[0]);
  TargetResult r = result(raw, kAmbiguous, "multiple sessions are available");
  r.Candidates = p.sessions.targets;
  return r;
}

// Prefers the window holding the caller's block, then the active window, then the first. It needs
// exactly one searched session; with more, the answer is ambiguous and lists sessions, because
// that is the choice the caller has to make.
TargetResult resolveDefaultWindow(const targetPools& p, const std::string& raw,
                                  const std::optional<apitypes::TargetContext>& ctx) {
  if (p.searched.size() > 1) {
    TargetResult r = result(raw, kAmbiguous, "multiple sessions are available. Pass -s to select one");
    r.Candidates = p.sessions.targets;
    return r;
  }
  if (p.searched.empty()) return result(raw, kNotFound, "no sessions");
  const auto& listed = p.searched[0];
  auto it = p.views.find(listed.SessionID);
  if (it == p.views.end() || it->second.Windows.empty()) return result(raw, kNotFound, "session has no windows");
  const apitypes::SessionView& view = it->second;
  std::optional<size_t> at;
  if (ctx && !ctx->BlockID.IsZero()) {
    // Looks through every layer of each window, so the caller's window is found even when its
    // block is not in the first layer.
    for (size_t i = 0; i < view.Windows.size() && !at; i++) {
      for (const auto& l : view.Windows[i].Layers) {
        for (const auto& b : l.Blocks) {
          if (b.BlockID == ctx->BlockID) at = i;
        }
      }
    }
  }
  if (!at) {
    for (size_t i = 0; i < view.Windows.size(); i++) {
      if (view.Windows[i].WindowID == view.ActiveWindowID) at = i;
    }
  }
  // Index 0 is valid as a last resort because an empty window list has already returned above.
  size_t i = at.value_or(0);
  TargetCandidate t;
  t.Kind = "window";
  t.SessionID = listed.SessionID;
  t.WindowID = view.Windows[i].WindowID;
  t.Label = view.Windows[i].Label.String();
  t.Ordinal = int64_t(i + 1);
  return resolvedWith(raw, std::move(t));
}

TargetResult resolveDefaultBlock(const targetPools& p, const std::string& raw,
                                 const std::optional<apitypes::TargetContext>& ctx) {
  // The caller's own block is the default only without an explicit window scope; otherwise the
  // scope would be silently ignored.
  if (!p.scopeWindow && ctx && !ctx->BlockID.IsZero()) {
    for (const auto& t : p.blocks.targets) {
      if (t.BlockID == ctx->BlockID) return resolvedWith(raw, t);
    }
  }
  TargetCandidate window;
  if (p.scopeWindow) {
    window = *p.scopeWindow;
  } else {
    TargetResult w = resolveDefaultWindow(p, raw, ctx);
    // A failed window default is passed on unchanged, so an empty block query with several
    // sessions open reports that sessions are ambiguous.
    if (w.Status != kResolved) return w;
    window = *w.Target;
  }
  auto it = p.views.find(window.SessionID);
  // Ordinal counts from 1 and the vector from 0, so window 2 reads Windows[1]. The bounds are
  // checked before the subtraction is used as an index.
  if (it != p.views.end() && window.Ordinal >= 1 && size_t(window.Ordinal) <= it->second.Windows.size()) {
    BlockID focused = it->second.Windows[size_t(window.Ordinal - 1)].FocusedBlockID;
    for (const auto& t : p.blocks.targets) {
      if (!focused.IsZero() && t.BlockID == focused) return resolvedWith(raw, t);
    }
  }
  return result(raw, kNotFound, "window has no focused block");
}

// A client named in the context wins whatever its kind. Otherwise only app clients are considered,
// so one app beside two clients of other kinds still resolves without ambiguity.
TargetResult resolveDefaultClient(const targetPools& p, const std::string& raw,
                                  const std::optional<apitypes::TargetContext>& ctx) {
  if (ctx && !ctx->ClientID.IsZero()) {
    for (const auto& t : p.clients.targets) {
      if (t.ClientID == ctx->ClientID) return resolvedWith(raw, t);
    }
  }
  std::vector<TargetCandidate> apps;
  for (size_t i = 0; i < p.clients.targets.size(); i++) {
    if (p.clientKinds[i] == "app") apps.push_back(p.clients.targets[i]);
  }
  if (apps.empty()) return result(raw, kNotFound, "no app client is connected");
  if (apps.size() == 1) return resolvedWith(raw, apps[0]);
  TargetResult r = result(raw, kAmbiguous, "multiple app clients are connected");
  r.Candidates = std::move(apps);
  return r;
}

// The narrowest kind wins regardless of list order: for session, window and block together, an
// empty query resolves to a block.
TargetResult resolveDefault(const targetPools& p, const std::string& raw, const std::vector<std::string>& kinds,
                            const std::optional<apitypes::TargetContext>& ctx) {
  if (has(kinds, "client")) return resolveDefaultClient(p, raw, ctx);
  if (has(kinds, "block")) return resolveDefaultBlock(p, raw, ctx);
  if (has(kinds, "window")) return resolveDefaultWindow(p, raw, ctx);
  return resolveDefaultSession(p, raw);
}

const targetPool& poolOf(const targetPools& p, std::string_view kind) {
  if (kind == "session") return p.sessions;
  if (kind == "window") return p.windows;
  if (kind == "block") return p.blocks;
  return p.clients;
}

}  // namespace

// Returns one result per query, in query order. All queries are parsed before any pool is built,
// so one malformed query rejects the request and the error gives its zero-based index.
base::Result<std::vector<TargetResult>> Targets::resolve(const base::Context&,
                                                         const apitypes::TargetResolveInput& in) const {
  auto kinds = validateTargetKinds(in.Kinds, in.Scope);
  if (!kinds) return base::Unexpected(kinds.error());
  if (in.Queries.empty()) return base::Unexpected(invalid(base::New("target resolution requires at least one query")));
  std::vector<target::Query> queries;
  for (size_t i = 0; i < in.Queries.size(); i++) {
    auto q = target::ParseQuery(in.Queries[i]);
    if (!q) return base::Unexpected(invalid(Errorf("queries[{}]: {}", i, q.error())));
    queries.push_back(std::move(*q));
  }
  auto b = buildTargetPools(in.Kinds, in.Context, in.Scope);
  if (!b) return base::Unexpected(b.error());
  if (b->failure) return scopeFailureOutput(*b->failure, in.Queries);
  const targetPools& p = b->pools;
  std::vector<target::Candidate> candidates;
  std::vector<TargetCandidate> targets;
  // Joins the pools of the requested kinds into one list, so a label shared by a window and a
  // block comes out ambiguous. Both vectors grow in step to keep their indices matched.
  for (const auto& k : in.Kinds) {
    const targetPool& pool = poolOf(p, k);
    candidates.insert(candidates.end(), pool.candidates.begin(), pool.candidates.end());
    targets.insert(targets.end(), pool.targets.begin(), pool.targets.end());
  }
  std::vector<TargetResult> out;
  for (const auto& q : queries) {
    if (q.text.empty()) {
      out.push_back(resolveDefault(p, q.Raw, in.Kinds, in.Context));
    } else if (auto byBlock = resolveSessionByBlock(in.Kinds, p.sessions.targets, q)) {
      out.push_back(std::move(*byBlock));
    } else {
      out.push_back(resolveCandidate(*kinds, candidates, targets, q));
    }
  }
  return out;
}

base::Result<std::vector<apitypes::TargetCompletion>> Targets::complete(const base::Context&,
                                                                        const apitypes::TargetCompleteInput& in) const {
  auto kinds = validateTargetKinds(in.Kinds, in.Scope);
  if (!kinds) return base::Unexpected(kinds.error());
  std::string prefix(base::TrimSpace(in.Prefix));
  // Parsed only to reject malformed text; the matching below works on the trimmed prefix itself.
  if (auto q = target::ParseQuery(prefix); !q) return base::Unexpected(invalid(q.error()));
  auto b = buildTargetPools(in.Kinds, in.Context, in.Scope);
  if (!b) return base::Unexpected(b.error());
  std::vector<apitypes::TargetCompletion> out;
  // A scope that does not resolve offers no completions. Unlike in resolve, the failure is not
  // reported, so someone still typing the scope just sees an empty list.
  if (b->failure) return out;
  std::string lower = base::ToLowerSimple(prefix);
  // Short IDs are offered for an empty prefix or a hexadecimal one. A prefix such as main cannot
  // begin an ID, so the work is skipped.
  bool shortIDs = prefix.empty() || hexFits64(prefix);
  for (const auto& k : in.Kinds) {
    const targetPool& pool = poolOf(b->pools, k);
    std::vector<apitypes::TargetCompletion> labels, ordinals, ids;
    for (const auto& t : pool.targets) {
      if (!t.Label.empty() && base::ToLowerSimple(t.Label).starts_with(lower)) labels.push_back({t.Label, "label", t});
      if (t.Ordinal > 0) {
        std::string n = std::to_string(t.Ordinal);
        // Compares digits as text: prefix 1 offers positions 1, 10 and 12, but not 21.
        if (n.starts_with(prefix)) ordinals.push_back({n, "ordinal", t});
      }
      if (shortIDs) {
        std::string sid = targetCandidateShortID(t);
        if (sid.starts_with(lower)) ids.push_back({sid, "id", t});
      }
    }
    // Orders by label without regard to case, then by exact spelling, then by ID. Alpha and alpha
    // therefore stand together ahead of beta, and equal labels keep the same order from call to
    // call.
    std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
      std::string la = base::ToLowerSimple(a.Value), lb = base::ToLowerSimple(b.Value);
      if (la != lb) return la < lb;
      if (a.Value != b.Value) return a.Value < b.Value;
      return targetCandidateID(a.Target) < targetCandidateID(b.Target);
    });
    // Compares the numbers and not their text, so position 2 comes before 10.
    std::stable_sort(ordinals.begin(), ordinals.end(), [](const auto& a, const auto& b) {
      if (a.Target.Ordinal != b.Target.Ordinal) return a.Target.Ordinal < b.Target.Ordinal;
      return targetCandidateID(a.Target) < targetCandidateID(b.Target);
    });
    std::stable_sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
      if (a.Value != b.Value) return a.Value < b.Value;
      return targetCandidateID(a.Target) < targetCandidateID(b.Target);
    });
    // Within each kind, labels come first, then positions, then IDs. One target may appear in more
    // than one list: a window labelled 2nd at position 2 is offered twice for prefix 2.
    for (auto* list : {&labels, &ordinals, &ids}) out.insert(out.end(), list->begin(), list->end());
  }
  return out;
}

}  // namespace internal::server
