/*
 * Connects the server object to the interfaces the HTTP transport works with, so the transport
 * needs none of the server's own types. Calls go down through thin adapters that share ownership
 * of what they wrap, and the connections and sinks that come back are wrapped in turn. It also
 * supplies the guide renderer and fills the gaps in a transport configuration.
 */
#include "internal/server/http/server_api.h"

#include <algorithm>
#include <map>
#include <utility>

#include "internal/jsonschema/schema.h"
#include "internal/server/dataplane/data.h"
#include "internal/server/help/help.h"
#include "internal/server/http/guide.h"
#include "internal/server/core/server.h"

namespace internal::server::http {
namespace {

// The WebSocket's writer as the data plane's destination: the plane tells
// its destinations of the output's end through backlog::CloseWriter.
class serverApiOutput final : public base::Writer, public backlog::CloseWriter {
 public:
  // Shares ownership, so the WebSocket's writer lives as long as the data plane holds its
  // destination.
  explicit serverApiOutput(std::shared_ptr<DataOutput> w) : w_(std::move(w)) {}
  base::IOResult Write(std::string_view p) override { return w_->Write(p); }
  base::Error CloseWrite() override { return w_->CloseWrite(); }

 private:
  std::shared_ptr<DataOutput> w_;
};

DataWriterPtr serverApiWriter(std::shared_ptr<DataOutput> w) {
  // Null stays null, so the plane can see that there is no output; a wrapper around nothing would
  // crash on its first Write.
  if (!w) return nullptr;
  return std::make_shared<serverApiOutput>(std::move(w));
}

// Declared ahead because the two adapters create each other: attaching a connection yields a sink,
// and a sink leads back to its connection.
class serverApiConnection;

class serverApiSink final : public DataSink {
 public:
  explicit serverApiSink(server::DataSinkPtr s) : s_(std::move(s)) {}
  std::shared_ptr<DataConnection> Connection() const override;
  dataproto::Welcome Welcome() const override { return s_->Welcome(); }
  base::SignalView Done() const override { return s_->Done(); }
  // The writer is wrapped on each attach, so a sink can be given the output of a new WebSocket
  // after Detach.
  base::Error Attach(std::shared_ptr<DataOutput> w) override { return s_->Attach(serverApiWriter(std::move(w))); }
  void Detach() override { s_->Detach(); }
  void ConfirmWelcome() override { s_->ConfirmWelcome(); }

 private:
  server::DataSinkPtr s_;
};

class serverApiConnection final : public DataConnection {
 public:
  explicit serverApiConnection(server::DataConnectionPtr c) : c_(std::move(c)) {}
  dataproto::Welcome Welcome() const override { return c_->Welcome(); }
  base::Result<std::shared_ptr<DataSink>> Attach(std::shared_ptr<DataOutput> w,
                                                 std::shared_ptr<DataInput> r) override {
    // The input is both a reader and a read canceler, as the plane wants.
    server::DataReaderPtr in = r;
    // A failed attach returns its error from here, before any sink is wrapped.
    JOV_ASSIGN_OR_RETURN(auto sink, c_->attach(serverApiWriter(std::move(w)), std::move(in), false));
    return std::shared_ptr<DataSink>(std::make_shared<serverApiSink>(std::move(sink)));
  }
  // The interface has no result to return, so the one from the server's connection is dropped.
  void CloseWithCause(base::Error cause) override { (void)c_->CloseWithCause(std::move(cause)); }
  base::Error Err() const override { return c_->Err(); }
  base::SignalView Done() const override { return c_->Done(); }
  base::SignalView Closing() const override { return c_->Closing(); }

 private:
  server::DataConnectionPtr c_;
};

// Defined here, where serverApiConnection is complete. Each call makes a new wrapper around the
// same connection, so comparing two returned pointers does not tell whether the connections are
// the same.
std::shared_ptr<DataConnection> serverApiSink::Connection() const {
  return std::make_shared<serverApiConnection>(s_->Connection());
}

// Holds no state beyond the server pointer; each method forwards and converts the types.
class serverApiAdapter final : public ServerAPI {
 public:
  explicit serverApiAdapter(std::shared_ptr<server::Server> s) : s_(std::move(s)) {}

  base::Result<std::shared_ptr<ControlStream>> ConnectStream(std::function<void()> closeConn,
                                                             const identity::Principal& principal,
                                                             const sdk::apitypes::ControlHello& hello) override {
    JOV_ASSIGN_OR_RETURN(auto conn, s_->ConnectStream(std::move(closeConn), principal, hello));
    return ControlStreamOf(std::move(conn));
  }
  bool OrderedMethod(std::string_view method) const override { return s_->OrderedMethod(method); }
  bool QuickMethod(std::string_view method) const override { return s_->QuickMethod(method); }
  const compat::Registry& ControlHistory() const override { return s_->ControlHistory(); }
  // The arguments go along with the method because a block.method request can be known under
  // another name, depending on the block it addresses.
  std::string RequestName(const netapi::Request& req) const override {
    return s_->RequestName(req.Method, req.Args);
  }
  RedeemedHello RedeemDataHello(const base::Context&, std::string_view subprotocol, const dataproto::Secret& ticket,
                                const identity::Principal& principal) override {
    // The connection's context must outlive this WebSocket, or its first
    // drop would end the block's stream and leave nothing to resume. The
    // server's close ends every data connection through the authorizer.
    auto [conn, reject] = s_->RedeemDataHello(base::Background(), subprotocol, ticket, principal);
    RedeemedHello out;
    // The reason is carried over by its number, so the two enumerations must keep the same values.
    // It is filled in on success too; whether conn is set tells the outcome.
    out.reject = dataproto::RejectReason{static_cast<uint8_t>(reject)};
    if (conn) out.conn = std::make_shared<serverApiConnection>(std::move(conn));
    return out;
  }
  // Unlike a hello, a resume gives back a sink and not a connection: the stream already exists,
  // and received tells the server how far the client had got.
  RedeemedResume RedeemDataResume(std::string_view subprotocol, const dataproto::Secret& token, uint64_t received,
                                  const identity::Principal& principal) override {
    auto [sink, reject] = s_->RedeemDataResume(subprotocol, token, received, principal);
    RedeemedResume out;
    out.reject = dataproto::RejectReason{static_cast<uint8_t>(reject)};
    if (sink) out.sink = std::make_shared<serverApiSink>(std::move(sink));
    return out;
  }
  sdk::apitypes::HelpCatalog DescribeHelp(const base::Context&) const override {
    auto [methods, types] = s_->DescribeHelp();
    sdk::apitypes::HelpCatalog c;
    // The catalog is built for this call, so its parts are moved out of the pair and not copied.
    c.Methods = std::move(methods);
    c.BlockTypes = std::move(types);
    return c;
  }

 private:
  std::shared_ptr<server::Server> s_;
};

}  // namespace

std::shared_ptr<ServerAPI> NewServerAPI(std::shared_ptr<server::Server> srv) {
  return std::make_shared<serverApiAdapter>(std::move(srv));
}

GuideRenderer NewGuideRenderer() {
  return [](std::string_view page, const GuideInput& in) -> base::Result<GuidePage> {
    // Static, so the reference below stays valid when the input has no catalog; the guide is then
    // rendered with no methods or block types.
    static const sdk::apitypes::HelpCatalog kNone;
    const auto& catalog = in.catalog ? *in.catalog : kNone;
    // The Markdown comes first for both pages, since the HTML is made from it. An error here
    // therefore ends either request.
    JOV_ASSIGN_OR_RETURN(auto md, renderLLMSTxt(in.minRevision, in.revision, in.ordered, in.paths, catalog.Methods,
                                                catalog.BlockTypes));
    // Any page name other than llms.txt gets the HTML.
    if (page == "llms.txt") return GuidePage{std::move(md), "text/markdown; charset=utf-8"};
    JOV_ASSIGN_OR_RETURN(auto html, renderLLMSHTML(md));
    return GuidePage{std::move(html), "text/html; charset=utf-8"};
  };
}

// Fills in only what the caller left unset, so a test or another host can bring its own API, guide
// or logger. The server must not be null when the logger is unset, because it is asked for its
// own.
Config NewTransportConfig(std::shared_ptr<server::Server> srv, Config cfg) {
  if (!cfg.API) cfg.API = NewServerAPI(srv);
  if (!cfg.Guide) cfg.Guide = NewGuideRenderer();
  if (!cfg.Logger) cfg.Logger = srv->Logger();
  return cfg;
}

}  // namespace internal::server::http
