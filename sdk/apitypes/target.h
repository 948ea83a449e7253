// The records of target.resolve and target.complete, and the texts with
// which target resolution reports a target it cannot find.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/ids.h"

namespace sdk::apitypes {

// TargetBlockNotOpenReason is how target resolution reports a block that is
// open in no session: "no open block has ID %q".
std::string TargetBlockNotOpenReason(BlockID block);

// "session", "window", "block" or "client".
using TargetKind = std::string;
// "resolved", "not_found" or "ambiguous"; read any other value as "not_found".
using TargetStatus = std::string;
// "label", "ordinal" or "id".
using TargetCompletionForm = std::string;

// TargetContext tells where the caller is. An open block wins over SessionID: if both are sent,
// the caller's session is the one that holds the block, and SessionID only matters once that block
// is gone. The types are written in full because each member has the name of its own type and
// would otherwise hide it.
struct TargetContext {
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::ClientID ClientID;

  JOV_JSON_FIELDS(field(&TargetContext::SessionID, "session_id", omitzero,
                        "The caller's session. Used only when block_id is absent or names no open block."),
                  field(&TargetContext::BlockID, "block_id", omitzero,
                        "The caller's block, such as the terminal a script runs in. The session holding it is the "
                        "caller's session."),
                  field(&TargetContext::ClientID, "client_id", omitzero, "The caller's own client."))
};

// TargetScope narrows a search before the queries are matched. Its members are themselves looked
// up, so a scope can fail to resolve on its own account; the candidates in the result are then
// those of the scope.
struct TargetScope {
  // A plain text and not a SessionID, since a label, the end of an ID or the ID of a block is
  // accepted too.
  std::string Session;
  // When empty it is left out, and the search isn't limited to a window.
  std::string Window;

  JOV_JSON_FIELDS(field(&TargetScope::Session, "session", omitempty,
                        "A session named by ID, label or the end of its ID. The full ID of a block names the "
                        "session that holds it."),
                  field(&TargetScope::Window, "window", omitempty,
                        "A window named by ID, label, position or the end of its ID. Allowed only when kinds is "
                        "just block."))
};

// TargetCandidate is one thing that a query may mean. Read Kind before the IDs: for a block,
// SessionID and WindowID name what holds it, so a set WindowID alone doesn't make the candidate a
// window.
struct TargetCandidate {
  TargetKind Kind;
  ::sdk::apitypes::SessionID SessionID;
  ::sdk::apitypes::WindowID WindowID;
  ::sdk::apitypes::BlockID BlockID;
  ::sdk::apitypes::ClientID ClientID;
  // Written even when empty, unlike Where, so a reader sees an explicit empty text for a candidate
  // without a label.
  std::string Label;
  // Positions start at 1, which leaves 0 free to mean that there is no position; omitempty then
  // drops it from the JSON.
  int64_t Ordinal = 0;
  std::string Where;

  // Compares every member, Where included, so two candidates with the same IDs are unequal if
  // their display texts differ.
  bool operator==(const TargetCandidate&) const = default;
  JOV_JSON_FIELDS(field(&TargetCandidate::Kind, "kind", "What the candidate is: session, window, block, or client."),
                  field(&TargetCandidate::SessionID, "session_id", omitzero,
                        "The session, or the session holding the window or block."),
                  field(&TargetCandidate::WindowID, "window_id", omitzero,
                        "The window, or the window holding the block."),
                  field(&TargetCandidate::BlockID, "block_id", omitzero, "The block."),
                  field(&TargetCandidate::ClientID, "client_id", omitzero, "The client."),
                  field(&TargetCandidate::Label, "label", "Its label; empty when it has none."),
                  field(&TargetCandidate::Ordinal, "ordinal", omitempty,
                        "A window's position in its session, from 1."),
                  field(&TargetCandidate::Where, "where", omitempty,
                        "Where it is, for showing to a person; never parse it."))
};

// What session.describe_block would say first of a resolved block: enough
// to tell its kind without asking.
struct TargetBlockKind {
  std::string CreatorName;
  std::string Flavor;

  bool operator==(const TargetBlockKind&) const = default;
  // Both names are left out when empty, so this record can arrive as {}. Whether a server reported
  // the kind at all shows only in whether TargetResult::Block is set.
  JOV_JSON_FIELDS(field(&TargetBlockKind::CreatorName, "creator_name", omitempty, "The creator that made the block."),
                  field(&TargetBlockKind::Flavor, "flavor", omitempty, "The flavor the block was made from."))
};

// TargetResult answers one query. Status decides what else to read: Target, and Block for a block,
// when it resolved, otherwise Reason and Candidates. The record itself doesn't enforce these
// pairings.
struct TargetResult {
  // Has no omitempty, so the empty query that asks for the default comes back as an empty text.
  std::string Query;
  TargetStatus Status;
  // Optional, so that no target differs from a target with empty members. Test it before reading
  // through it.
  std::optional<TargetCandidate> Target;
  std::string Reason;
  // When a scope is what failed, these are sessions or windows the scope could mean, so their Kind
  // may be one that the request didn't ask for.
  std::vector<TargetCandidate> Candidates;
  // Absence has two meanings: the query didn't resolve to a block, or the server is older than
  // revision 34. It therefore doesn't show that the target isn't a block.
  std::optional<TargetBlockKind> Block;

  bool operator==(const TargetResult&) const = default;
  JOV_JSON_FIELDS(field(&TargetResult::Query, "query", "The query exactly as sent."),
                  field(&TargetResult::Status, "status",
                        "resolved, not_found or ambiguous. Read any other value as not_found."),
                  field(&TargetResult::Target, "target", omitempty, "What the query names, when resolved."),
                  field(&TargetResult::Reason, "reason", omitempty, "Why it did not resolve, for a person."),
                  field(&TargetResult::Candidates, "candidates", omitempty,
                        "The equally good matches, or the candidates of a scope that did not resolve."),
                  field(&TargetResult::Block, "block", omitempty,
                        "For a resolved block: its creator_name and flavor, as session.describe_block reports them. "
                        "Left out by servers older than revision 34."))
};

// A block method to call on the one block a resolution found, in the same
// round trip: what a caller would do next with the answer.
struct TargetResolveThen {
  std::string Method;
  // Kept as raw JSON because its shape depends on Method.
  base::json::Raw Args;
  // A guard on the call: if the query resolves to a block of another creator, the method isn't
  // called.
  std::string CreatorName;

  JOV_JSON_FIELDS(field(&TargetResolveThen::Method, "method", "The block method to call, as block.method names it."),
                  field(&TargetResolveThen::Args, "args", omitempty, "The method's arguments."),
                  field(&TargetResolveThen::CreatorName, "creator_name",
                        "Call it only on a block this creator made."))
};

// How the method of TargetResolveThen answered: its result, or the error
// a block.method call would have answered.
struct TargetResolveThenAnswer {
  base::json::Raw Result;
  // Marks a failed call. Test this and not an empty Result, which is left out as well. The failure
  // stays inside the answer, beside the results of the resolution.
  std::optional<StreamError> Error;

  JOV_JSON_FIELDS(field(&TargetResolveThenAnswer::Result, "result", omitempty, "The method's result."),
                  field(&TargetResolveThenAnswer::Error, "error", omitempty,
                        "The method's failure, as the error of a block.method response."))
};

// TargetResolveInput chains up to three steps in one request: look up the queries, attach to the
// sessions of the targets, call a block method. Each step depends on the one before it, so Then
// does nothing without Attach, and Attach does nothing unless every query resolved.
struct TargetResolveInput {
  // For example, window and block may be asked for together, but client and block may not.
  // Including session rules out Scope.
  std::vector<TargetKind> Kinds;
  // An empty text in the list is a real query, for the default, and gets a result of its own.
  std::vector<std::string> Queries;
  std::optional<TargetContext> Context;
  std::optional<TargetScope> Scope;
  // With two queries of which one is ambiguous, no session is attached, not even that of the query
  // that resolved. Once all have resolved, a session that can't be attached drops out by itself.
  bool Attach = false;
  // An unmet condition skips the call without an error, so a caller must look at
  // TargetResolveOutput::Then to learn whether the method ran.
  std::optional<TargetResolveThen> Then;

  JOV_JSON_FIELDS(field(&TargetResolveInput::Kinds, "kinds",
                        "What each query may name: session, window, block, or client, each once; client only on "
                        "its own."),
                  field(&TargetResolveInput::Queries, "queries",
                        "The names to look up: a full ID, a label, a window position, the end of an ID, or an "
                        "empty text for the default."),
                  field(&TargetResolveInput::Context, "context", omitempty,
                        "Where the caller is. IDs in it that no longer exist are ignored."),
                  field(&TargetResolveInput::Scope, "scope", omitempty,
                        "Limits the search to one session, or a block search to one window. Not allowed when "
                        "kinds includes session."),
                  field(&TargetResolveInput::Attach, "attach", omitempty,
                        "When every query resolved, also attach this connection to the session of each target, as "
                        "session.attach would, and list in attached the sessions it is attached to. A session that "
                        "cannot be attached is left out of attached, without an error; session.attach reports "
                        "why. Ignored on a connection of a revision older than 34."),
                  field(&TargetResolveInput::Then, "then", omitempty,
                        "With attach and one query: once the query resolved to a block of creator_name whose "
                        "session is now attached, call the block method on it, as block.method would, and answer "
                        "how it went in then. Otherwise nothing is called and then is left out. Ignored on a "
                        "connection of a revision older than 35."))
};

struct TargetResolveOutput {
  // The result at an index answers the query at the same index, failed ones included.
  std::vector<TargetResult> Results;
  // Don't pair this with Results by index: two queries that resolve to blocks of one session give
  // two results but one entry here, and a session that couldn't be attached has none.
  std::vector<::sdk::apitypes::SessionID> Attached;
  // Set whenever the method was called, even if it failed; the failure is then in its Error.
  std::optional<TargetResolveThenAnswer> Then;
  JOV_JSON_FIELDS(field(&TargetResolveOutput::Results, "results", "One result per query, in the order of queries."),
                  field(&TargetResolveOutput::Attached, "attached", omitempty,
                        "With attach: the sessions of the targets this connection is now attached to, each once, "
                        "in the order of results."),
                  field(&TargetResolveOutput::Then, "then", omitempty,
                        "With then, when its method was called: how it answered."))
};

struct TargetCompletion {
  std::string Value;
  // Tells which kind of name Value is. For an ID that ends in 798ce4c36a33, the id form offers
  // c36a33.
  TargetCompletionForm Form;
  TargetCandidate Target;

  bool operator==(const TargetCompletion&) const = default;
  JOV_JSON_FIELDS(field(&TargetCompletion::Value, "value", "The text to offer."),
                  field(&TargetCompletion::Form, "form",
                        "label, ordinal for a window position, or id for a short ID (the last six hexadecimal "
                        "digits of an ID)."),
                  field(&TargetCompletion::Target, "target", "What the value names."))
};

// TargetCompleteInput takes one prefix where target.resolve takes a list of queries. Of its
// Context, SessionID and BlockID matter, since either can give the caller's session; ClientID
// doesn't.
struct TargetCompleteInput {
  // The order counts here: block before window puts every matching block ahead of the first
  // window.
  std::vector<TargetKind> Kinds;
  std::string Prefix;
  std::optional<TargetContext> Context;
  std::optional<TargetScope> Scope;

  JOV_JSON_FIELDS(field(&TargetCompleteInput::Kinds, "kinds",
                        "What to complete, with the same rules as in target.resolve. Completions come back in this "
                        "order."),
                  field(&TargetCompleteInput::Prefix, "prefix", omitempty,
                        "The text typed so far. An empty prefix matches everything."),
                  field(&TargetCompleteInput::Context, "context", omitempty,
                        "Where the caller is; only the caller's session is used."),
                  field(&TargetCompleteInput::Scope, "scope", omitempty,
                        "Limits completion to one session, or block completion to one window."))
};

// Completions isn't omitempty, so a prefix that matches nothing is answered with an empty list and
// not with a missing member.
struct TargetCompleteOutput {
  std::vector<TargetCompletion> Completions;
  JOV_JSON_FIELDS(field(&TargetCompleteOutput::Completions, "completions",
                        "Every match, grouped by kind in the order of kinds."))
};

}  // namespace sdk::apitypes
