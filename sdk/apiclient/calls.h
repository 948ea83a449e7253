// The calls only a control client offers: made on the control client
// itself, never through its replaceable API. Like api.h, this header pulls in
// record headers, so client.h and control.h stay light.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apitypes/attach.h"
#include "sdk/apitypes/bootstrap.h"
#include "sdk/apitypes/client.h"
#include "sdk/apitypes/client_calls.h"
#include "sdk/apitypes/client_directory.h"
#include "sdk/apitypes/client_methods.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/dataconnect.h"
#include "sdk/apitypes/hosts.h"
#include "sdk/apitypes/keymap.h"
#include "sdk/apitypes/privacy.h"

namespace sdk::apiclient {

// session.attach; a vanished session matches ErrSessionGone.
base::Result<apitypes::SessionAttachOutput> SessionAttach(const base::Context& ctx, ControlClient& c,
                                                          apitypes::SessionID id);
// session.attach_all with event_scope; the sessions listed.
base::Result<std::vector<apitypes::ListedSession>> SessionAttachAll(const base::Context& ctx, ControlClient& c,
                                                                    std::string_view event_scope);
// session.detach; its result is not read.
base::Error SessionDetach(const base::Context& ctx, ControlClient& c, apitypes::SessionID id);
// session.bootstrap: attaches, selects a session and hands out data tickets
// in one call.
base::Result<apitypes::SessionBootstrapOutput> SessionBootstrap(const base::Context& ctx, ControlClient& c,
                                                                const apitypes::SessionBootstrapInput& in);
// data.connect: a ticket for one data source.
base::Result<apitypes::DataConnectOutput> DataConnectRaw(const base::Context& ctx, ControlClient& c,
                                                         const apitypes::DataConnectInput& in);
// server.config_reload with an empty object.
base::Result<apitypes::ServerConfigReloadOutput> ServerConfigReload(const base::Context& ctx, ControlClient& c);
// client.action: one action run by the server, or handed back to the client.
base::Result<apitypes::ClientActionOutput> ClientAction(const base::Context& ctx, ControlClient& c,
                                                        const apitypes::ClientActionInput& in);
// client.list: the clients, in the order they first connected.
base::Result<std::vector<apitypes::ClientView>> ClientList(const base::Context& ctx, ControlClient& c,
                                                           const apitypes::ClientListInput& in);
// server.apple.grant_file_access: one result per requested file, in order.
base::Result<std::vector<apitypes::FileAccessResult>> ServerAppleGrantFileAccess(
    const base::Context& ctx, ControlClient& c, const apitypes::ServerAppleGrantFileAccessInput& in);

// client.set_script: replaces the client's scripts.
base::Result<apitypes::ClientSetScriptOutput> ClientSetScript(const base::Context& ctx, ControlClient& c,
                                                              const apitypes::ClientSetScriptInput& in);
// client.key: one key typed in a session.
base::Result<apitypes::ClientKeyOutput> ClientKey(const base::Context& ctx, ControlClient& c,
                                                  const apitypes::ClientKeyInput& in);
// client.inspect: any client, as the server knows it now.
base::Result<apitypes::ClientInspectOutput> ClientInspect(const base::Context& ctx, ControlClient& c,
                                                          const apitypes::ClientInspectInput& in);
// client.perform: asks another client to perform one of its actions.
base::Result<apitypes::ClientPerformOutput> ClientPerform(const base::Context& ctx, ControlClient& c,
                                                          const apitypes::ClientPerformInput& in);
// client.reply: the answer to a call the server relayed; the result is
// decoded into an empty record.
base::Error ClientReply(const base::Context& ctx, ControlClient& c, const apitypes::ClientReplyInput& in);
// client.set_label; the result is decoded into an empty record.
base::Error ClientSetLabel(const base::Context& ctx, ControlClient& c, const apitypes::ClientSetLabelInput& in);
// client.keymap: the client's actions and layers in, the bindings out.
base::Result<apitypes::ClientKeymapOutput> ClientKeymap(const base::Context& ctx, ControlClient& c,
                                                        const apitypes::ClientKeymapInput& in);
// hosts.list with an empty object.
base::Result<apitypes::HostsListOutput> HostsList(const base::Context& ctx, ControlClient& c);
base::Result<apitypes::HostsPutOutput> HostsPut(const base::Context& ctx, ControlClient& c,
                                                const apitypes::HostsPutInput& in);
base::Result<apitypes::HostsRemoveOutput> HostsRemove(const base::Context& ctx, ControlClient& c,
                                                      const apitypes::HostsRemoveInput& in);

// A ticket for the block's data source bound to subprotocol (whatever
// in.Subprotocol said), then a data connection with it. A control
// connection opened WithKeepalive passes its schedule on.
base::Result<std::unique_ptr<DataConn>> DataConnect(const base::Context& ctx, ControlClient& c,
                                                    std::string_view subprotocol, apitypes::DataConnectInput in);

}  // namespace sdk::apiclient
