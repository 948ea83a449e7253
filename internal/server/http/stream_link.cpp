/*
 * Adapts a server stream connection to the ControlStream interface that the HTTP routes use.
 * Connection matters such as the welcome, suspend and close go to the connection itself, while
 * events and the API handler go to the stream behind it. A ControlStream that offers only
 * SubscribeEvents still gets StartEvents from the default here, which runs the subscription on a
 * task of its own.
 */
#include "base/sync/task.h"
#include "internal/server/http/http.h"
#include "internal/server/streams/stream.h"

namespace internal::server::http {
namespace {

class streamLink final : public ControlStream {
 public:
  explicit streamLink(StreamConnection c) : c_(std::move(c)) {}
  sdk::apitypes::ControlWelcomeClient WelcomeClient() const override { return c_.WelcomeClient(); }
  bool Resumed() const override { return c_.WelcomeClient().Resumed; }
  compat::Revision Revision() const override { return c_.Revision(); }
  std::shared_ptr<const netapi::Handler> APIHandler() override { return c_.Stream()->APIHandler(); }
  std::function<base::Error()> SubscribeEvents(
      const base::Context& ctx, std::function<base::Error(uint64_t seq, std::string_view payload)> send) override {
    // The stream's pump may make one more send after the events task ended
    // (it ends at its next step), when the caller's send is gone: it keeps a
    // copy.
    return c_.Stream()->SubscribeEvents(ctx, [send = std::move(send)](uint64_t seq, const EventBytes& payload) {
      // A null payload is sent as empty text. The view passed to send is good only during the
      // call, so send must copy what it keeps.
      return send(seq, payload ? *payload : "");
    });
  }
  EventPumpStart StartEvents(const base::Context& ctx,
                             std::function<base::Error(uint64_t seq, std::string_view payload)> send) override {
    return c_.Stream()->StartEvents(ctx, [send = std::move(send)](uint64_t seq, const EventBytes& payload) {
      return send(seq, payload ? *payload : "");
    });
  }
  uint64_t LastEventSequence() const override { return c_.Stream()->LastEventSequence(); }
  netapi::OrderedGate& OrderedGate() override { return c_.Stream()->OrderedGate(); }
  void ConfirmWelcome() override { c_.ConfirmWelcome(); }
  bool Suspend() override { return c_.Suspend(); }
  void Close() override { c_.Close(); }

 private:
  StreamConnection c_;
};

}  // namespace

// The subscription is made in this call, not when the returned starter runs. The starter then
// launches the task and returns at once; ended is called on that task with the result of run.
ControlStream::EventPumpStart ControlStream::StartEvents(
    const base::Context& ctx, std::function<base::Error(uint64_t seq, std::string_view payload)> send) {
  std::function<base::Error()> run = SubscribeEvents(ctx, std::move(send));
  // No run function means there is nothing to pump, so the caller gets an empty starter and must
  // test it before calling.
  if (!run) return {};
  return [run = std::move(run)](std::function<void(base::Error)> ended) {
    base::Go("control events", [run, ended = std::move(ended)] { ended(run()); });
  };
}

std::shared_ptr<ControlStream> ControlStreamOf(StreamConnection c) {
  return std::make_shared<streamLink>(std::move(c));
}

}  // namespace internal::server::http
