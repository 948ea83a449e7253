// What a client stream does with the calls of client_calls.h, with
// client.action and with session.bootstrap:
//
//   auto q = startRelay(*s, ctx, "laptop", "s1", "session.set_label", args);  // client_call_requested
//   s->serveRequest(ctx, request("client.reply", R"({"call_id":"1","result":{}})"));
//   auto answer = configPrompter(server).Prompt(ctx, {prompt, 30s});          // every connected app
//   registerClientPerform(server, router);                                     // client.perform
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/streams/client_calls.h"
#include "internal/server/streams/stream.h"

namespace internal::server {

// ---------------------------------------------------------------- the stream's methods

// The stream's own entries for session.bootstrap, client.action and
// client.reply.
base::Result<netapi::Output> serveSessionBootstrap(Stream& s, const base::Context& ctx, const netapi::Request& req);
base::Result<netapi::Output> serveClientActionRequest(Stream& s, const base::Context& ctx,
                                                      const netapi::Request& req);
base::Result<netapi::Output> serveClientReplyRequest(Stream& s, const base::Context& ctx,
                                                     const netapi::Request& req);

// ---------------------------------------------------------------- relay and reply

// Sends client_call_requested and waits, on a task of its own, for the
// answer, the stream's end, ctx's end or the remote-call limit: the queue
// carries exactly one outcome.
base::Result<replyQueue> startRelay(Stream& s, const base::Context& ctx, std::string_view serverName,
                                    std::string_view serverID, std::string_view method, base::json::Raw args);
base::Result<base::json::Raw> relayCall(Stream& s, const base::Context& ctx, std::string_view serverName,
                                        std::string_view serverID, std::string_view method, base::json::Raw args);

base::Error serveClientReply(Stream& s, std::string_view args);
base::Result<apitypes::ClientReplyInput> decodeClientReplyInput(std::string_view args);
// message cut to at most 4096 bytes on a character boundary, ending in "…".
std::string cutReplyMessage(std::string message);

// ---------------------------------------------------------------- prompts

// The prompter the configuration loader is given: asks every connected app
// of the server on behalf of the stream the context names.
std::shared_ptr<Prompter> newConfigPrompter(StreamServer& server);

base::Chan<PromptAnswer> askEveryApp(StreamServer& server, const base::Context& ctx, const std::string& action,
                                     const std::vector<StreamPtr>& candidates, const PromptRequest& req);
base::Error checkPromptResult(const PromptCheckFunc& check, const base::json::Raw& result,
                              const apitypes::Prompt& prompt);
PromptAnswer promptAnswer(const base::json::Raw& result, const base::Error& err);

// ---------------------------------------------------------------- perform

void registerClientPerform(StreamServer& server, netapi::Router& router);
base::Result<apitypes::ClientPerformOutput> serveClientPerform(StreamServer& server, const base::Context& ctx,
                                                               const netapi::Request& req,
                                                               const apitypes::ClientPerformInput& in);
base::Result<apitypes::ClientPerformOutput> perform(Stream& asked, const base::Context& ctx,
                                                    const apitypes::PerformRequester& requester,
                                                    const apitypes::ClientPerformInput& in);
// The arguments to send: none for empty or null ones.
base::Result<base::json::Raw> checkPerformRequest(Stream& asked, std::string_view name, std::string_view action,
                                                  const base::json::Raw& args);
std::string displayName(const Stream& s);
// How long a perform request waits once sent.
std::chrono::nanoseconds performLimit(int64_t timeoutMS);
void reportPerformed(Stream& asked, std::string_view action, const base::Error& err,
                     const apitypes::PerformRequester& requester);

// ---------------------------------------------------------------- client.action

struct decodedClientAction {
  apitypes::ClientActionInput in;
  std::string origin;  // "key", "palette" or "api"
};
base::Result<decodedClientAction> decodeClientActionInput(std::string_view args);
base::Result<apitypes::ClientActionOutput> clientAction(Stream& s, const base::Context& ctx,
                                                        const decodedClientAction& in);
base::Error configActionError(const base::Context& ctx, std::string_view action, const base::Error& err);

struct blockAction {
  std::string creator;
  std::string method;
  bool fixedArgs = false;
  base::json::Raw args;
};
base::Result<blockAction> findBlockAction(const CreatorTable& creators, std::string_view creator,
                                          std::string_view action);

// ---------------------------------------------------------------- session.bootstrap

base::Result<apitypes::SessionBootstrapOutput> bootstrap(Stream& s, const base::Context& ctx,
                                                         const apitypes::SessionBootstrapInput& in);
base::Error validateBootstrapDataTickets(const std::vector<apitypes::SessionBootstrapDataTicketKind>& kinds);
base::Result<std::vector<apitypes::SessionBootstrapDataTicket>> bootstrapDataTickets(
    Stream& s, const base::Context& ctx, const std::vector<const apitypes::SessionView*>& views,
    const std::vector<apitypes::SessionBootstrapDataTicketKind>& kinds);
bool isSessionGone(const base::Error& err);
// A copy holding exactly what a client receives: the view through the
// wire's JSON rules. A failure is an internal error.
base::Result<apitypes::SessionView> publicSessionView(const apitypes::SessionView& view);

}  // namespace internal::server
