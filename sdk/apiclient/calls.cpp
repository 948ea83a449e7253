/*
 * Turns control-API methods into typed functions: one sends a method name and an input record
 * through the ControlClient and hands back the decoded output, part of it, or only an error. Some
 * call Invoke with an output record of their own, the others go through detail::TypedCall, and
 * neither way keeps state here between calls. DataConnect is the one that takes two steps: it
 * requests a ticket over the control connection, then opens a separate data connection with that
 * ticket. A failure comes back in the Result or Error, and attach and data connect add to it what
 * a caller needs to tell the cases apart.
 */
#include "sdk/apiclient/calls.h"

#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/typedcall.h"

namespace sdk::apiclient {

base::Result<apitypes::SessionAttachOutput> SessionAttach(const base::Context& ctx, ControlClient& c,
                                                          apitypes::SessionID id) {
  apitypes::SessionAttachOutput out;
  // The if both declares and tests err: an Error that converts to true is a failure. out is filled
  // through the pointer and is returned only when the call succeeded.
  if (base::Error err = c.Invoke(ctx, "session.attach", apitypes::SessionAttachInput{id}, &out)) {
    // Attach failures pass through MarkSessionGone so that callers can test for ErrSessionGone.
    // Returning err directly would lose that match. SessionDetach does not do this and returns its
    // error as it came.
    return base::Unexpected(MarkSessionGone("session.attach", err));
  }
  return out;
}

base::Result<std::vector<apitypes::ListedSession>> SessionAttachAll(const base::Context& ctx, ControlClient& c,
                                                                    std::string_view event_scope) {
  apitypes::SessionAttachAllOutput out;
  // The scope is copied into a std::string because the input record owns its text, while
  // event_scope is only a view of the caller's.
  JOV_CHECK_ERR(c.Invoke(ctx, "session.attach_all", apitypes::SessionAttachAllInput{std::string(event_scope)}, &out));
  // The move is needed: Sessions is a member of a local, not a local itself, so a plain return
  // would copy the whole vector.
  return std::move(out.Sessions);
}

base::Error SessionDetach(const base::Context& ctx, ControlClient& c, apitypes::SessionID id) {
  // No output pointer is passed, so success here says nothing about what the reply held.
  return c.Invoke(ctx, "session.detach", apitypes::SessionDetachInput{id});
}

base::Result<apitypes::SessionBootstrapOutput> SessionBootstrap(const base::Context& ctx, ControlClient& c,
                                                                const apitypes::SessionBootstrapInput& in) {
  return detail::TypedCall<apitypes::SessionBootstrapOutput>(ctx, c, "session.bootstrap", in);
}

base::Result<apitypes::DataConnectOutput> DataConnectRaw(const base::Context& ctx, ControlClient& c,
                                                         const apitypes::DataConnectInput& in) {
  apitypes::DataConnectOutput out;
  JOV_CHECK_ERR(c.Invoke(ctx, "data.connect", in, &out));
  return out;
}

base::Result<apitypes::ServerConfigReloadOutput> ServerConfigReload(const base::Context& ctx, ControlClient& c) {
  apitypes::ServerConfigReloadOutput out;
  // The arguments are JSON text written out by hand, since this call has no input record to
  // encode. It has to remain a complete JSON object.
  JOV_CHECK_ERR(c.Invoke(ctx, "server.config_reload", std::string_view("{}"), &out));
  return out;
}

base::Result<std::vector<apitypes::ClientView>> ClientList(const base::Context& ctx, ControlClient& c,
                                                           const apitypes::ClientListInput& in) {
  // The macro returns early on failure, so out exists only after success. Just the list inside the
  // output record goes to the caller, moved rather than copied.
  JOV_ASSIGN_OR_RETURN(auto out, detail::TypedCall<apitypes::ClientListOutput>(ctx, c, "client.list", in));
  return std::move(out.Clients);
}

base::Result<std::vector<apitypes::FileAccessResult>> ServerAppleGrantFileAccess(
    const base::Context& ctx, ControlClient& c, const apitypes::ServerAppleGrantFileAccessInput& in) {
  JOV_ASSIGN_OR_RETURN(auto out, detail::TypedCall<apitypes::ServerAppleGrantFileAccessOutput>(
                                     ctx, c, "server.apple.grant_file_access", in));
  return std::move(out.Files);
}

base::Result<apitypes::ClientSetScriptOutput> ClientSetScript(const base::Context& ctx, ControlClient& c,
                                                              const apitypes::ClientSetScriptInput& in) {
  return detail::TypedCall<apitypes::ClientSetScriptOutput>(ctx, c, "client.set_script", in);
}

base::Result<apitypes::ClientKeyOutput> ClientKey(const base::Context& ctx, ControlClient& c,
                                                  const apitypes::ClientKeyInput& in) {
  return detail::TypedCall<apitypes::ClientKeyOutput>(ctx, c, "client.key", in);
}

base::Result<apitypes::ClientInspectOutput> ClientInspect(const base::Context& ctx, ControlClient& c,
                                                          const apitypes::ClientInspectInput& in) {
  return detail::TypedCall<apitypes::ClientInspectOutput>(ctx, c, "client.inspect", in);
}

base::Result<apitypes::ClientActionOutput> ClientAction(const base::Context& ctx, ControlClient& c,
                                                        const apitypes::ClientActionInput& in) {
  return detail::TypedCall<apitypes::ClientActionOutput>(ctx, c, "client.action", in);
}

base::Result<apitypes::ClientPerformOutput> ClientPerform(const base::Context& ctx, ControlClient& c,
                                                          const apitypes::ClientPerformInput& in) {
  return detail::TypedCall<apitypes::ClientPerformOutput>(ctx, c, "client.perform", in);
}

base::Error ClientReply(const base::Context& ctx, ControlClient& c, const apitypes::ClientReplyInput& in) {
  // The reply is still decoded, so a failure that TypedCall reports for it reaches the caller, but
  // the decoded value is dropped. A default-constructed Error stands for success.
  auto out = detail::TypedCall<apitypes::ClientReplyOutput>(ctx, c, "client.reply", in);
  return out ? base::Error() : out.error();
}

base::Error ClientSetLabel(const base::Context& ctx, ControlClient& c, const apitypes::ClientSetLabelInput& in) {
  auto out = detail::TypedCall<apitypes::ClientSetLabelOutput>(ctx, c, "client.set_label", in);
  return out ? base::Error() : out.error();
}

base::Result<apitypes::ClientKeymapOutput> ClientKeymap(const base::Context& ctx, ControlClient& c,
                                                        const apitypes::ClientKeymapInput& in) {
  return detail::TypedCall<apitypes::ClientKeymapOutput>(ctx, c, "client.keymap", in);
}

base::Result<apitypes::HostsListOutput> HostsList(const base::Context& ctx, ControlClient& c) {
  // The input record has nothing for a caller to set, so it is built here and does not appear as a
  // parameter.
  return detail::TypedCall<apitypes::HostsListOutput>(ctx, c, "hosts.list", apitypes::HostsListInput{});
}

base::Result<apitypes::HostsPutOutput> HostsPut(const base::Context& ctx, ControlClient& c,
                                                const apitypes::HostsPutInput& in) {
  return detail::TypedCall<apitypes::HostsPutOutput>(ctx, c, "hosts.put", in);
}

base::Result<apitypes::HostsRemoveOutput> HostsRemove(const base::Context& ctx, ControlClient& c,
                                                      const apitypes::HostsRemoveInput& in) {
  return detail::TypedCall<apitypes::HostsRemoveOutput>(ctx, c, "hosts.remove", in);
}

base::Result<std::unique_ptr<DataConn>> DataConnect(const base::Context& ctx, ControlClient& c,
                                                    std::string_view subprotocol, apitypes::DataConnectInput in) {
  // in is taken by value so that it can be changed here. The ticket has to be requested for the
  // same subprotocol that DataHello speaks below, so a different value left in the record by the
  // caller is overwritten.
  in.Subprotocol = std::string(subprotocol);
  auto ticket = DataConnectRaw(ctx, c, in);
  // The prefix names the step, which lets a caller tell a refused ticket from a data connection
  // that failed to open. Errors from DataHello are returned without it.
  if (!ticket) return base::Unexpected(base::Errorf("opening API data: requesting ticket: {}", ticket.error()));
  Client client = c.Client();
  // WithSchedule returns another client and leaves its source as it was, so the schedule applies
  // to this data connection without altering the control client. With no keepalive option, the
  // client is used unchanged.
  if (const auto& k = c.Conn().KeepaliveOption()) client = client.WithSchedule(*k);
  return DataHello(ctx, client, subprotocol, ticket->Ticket);
}

}  // namespace sdk::apiclient
