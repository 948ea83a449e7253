// The server.tailscale.* and server.pairing.* methods over fake controllers.
#include <set>

#include "internal/server/core/server_fixture.h"
#include "sdk/apitypes/errorcode.h"

namespace internal::server {
namespace {

using namespace ::internal::server::testing;

// Selects which fake a case should reach, and with it the error type and the answer expected.
enum class controlFamily { tailscale, pairing };

// One method call and its trace in a fake. args is the raw JSON text; the table uses both an empty
// string and {} for methods without input, and both must be accepted.
struct controlCase {
  std::string method;
  std::string args;
  controlFamily family;
  std::string op;  // what the controller was asked, as the fakes note it
};

// The full list of control methods, five in each family, shared by several tests. A newly
// registered method in either family needs a row here, because the last test compares these names
// with the router's.
const std::vector<controlCase>& controlCases() {
  static const std::vector<controlCase> cases = {
      {"server.tailscale.enable", R"({"hostname":"devbox","allow_tailnet_members":true,"auth_key":"tskey-1"})",
       controlFamily::tailscale, "enable devbox"},
      {"server.tailscale.disable", "", controlFamily::tailscale, "disable"},
      {"server.tailscale.logout", "{}", controlFamily::tailscale, "logout"},
      {"server.tailscale.login", "", controlFamily::tailscale, "login"},
      {"server.tailscale.rename", R"({"hostname":"newname"})", controlFamily::tailscale, "rename newname"},
      {"server.pairing.open", R"({"name":"desk"})", controlFamily::pairing, "open desk"},
      {"server.pairing.close", "", controlFamily::pairing, "close"},
      {"server.pairing.confirm", R"({"device_id":"nodekey:ab"})", controlFamily::pairing, "confirm nodekey:ab"},
      {"server.pairing.reject", R"({"device_id":"nodekey:cd"})", controlFamily::pairing, "reject nodekey:cd"},
      {"server.pairing.remove", R"({"device_id":"nodekey:ef"})", controlFamily::pairing, "remove nodekey:ef"},
  };
  return cases;
}

// A server with both fakes ready but not yet installed, so a test can also look at the server
// without controllers.
struct controlRig {
  ServerRig rig;
  std::shared_ptr<sst::FakeTailscaleController> ts = std::make_shared<sst::FakeTailscaleController>();
  std::shared_ptr<sst::FakePairingController> pairing = std::make_shared<sst::FakePairingController>();

  controlRig() {
    // These values come back word for word in the JSON that the tests compare, so changing one
    // means changing the expected text too.
    ts->status.State = apitypes::TailscaleState("running");
    ts->status.DNSName = "devbox.example.ts.net";
    pairing->status.State = apitypes::PairingStateOn;
  }
  void install() {
    rig.srv->SetTailscaleController(ts);
    rig.srv->SetPairingController(pairing);
  }
  // Adds up both fakes, so a call that went to the wrong family is counted as well.
  size_t ops() const { return ts->ops().size() + pairing->ops().size(); }
};

TEST(ServerControls, WithoutControllersEveryMethodIsNotSupported) {
  controlRig r;
  for (const auto& c : controlCases()) {
    SCOPED_TRACE(c.method);
    // The transport must be local here; over any other the methods refuse the caller first and the
    // missing controller would never show.
    auto out = r.rig.call("unix", c.method, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(base::CodeOf(out.error()), "not_supported");
    if (c.family == controlFamily::tailscale) {
      EXPECT_EQ(out.error().message(), "this server does not support Tailscale");
      // Checks the type as well as the text, since callers may look for the family's own error
      // type.
      EXPECT_NE(base::As<TailscaleError>(out.error()), nullptr);
    } else {
      EXPECT_EQ(out.error().message(), "this server can't pair devices");
      EXPECT_NE(base::As<netapi::CodeError>(out.error()), nullptr);
    }
  }
}

TEST(ServerControls, EachMethodCallsItsOperationOnceAndAnswersItsStatus) {
  controlRig r;
  r.install();
  for (const auto& c : controlCases()) {
    SCOPED_TRACE(c.method);
    // The fakes' notes pile up over the loop, so each case compares the count before and after its
    // own call.
    const size_t before = r.ops();
    std::string got = r.rig.text("unix", c.method, c.args);
    EXPECT_EQ(r.ops() - before, 1u);
    if (c.family == controlFamily::tailscale) {
      // The last note shows which operation ran and with what argument, such as "rename newname".
      // The answer is the fake's fixed status, not an echo: allow_tailnet_members is false even
      // after enable sent true.
      EXPECT_EQ(r.ts->ops().back(), c.op);
      EXPECT_EQ(got, R"({"tailscale":{"state":"running","dns_name":"devbox.example.ts.net",)"
                     R"("allow_tailnet_members":false}})");
    } else {
      EXPECT_EQ(r.pairing->ops().back(), c.op);
      if (c.method == "server.pairing.open") {
        EXPECT_EQ(got, R"({"pairing":{"state":"on"},"link":"jov-pair://example"})");
      } else {
        // An exact comparison, so it also shows that no pairing method but open answers with a
        // link.
        EXPECT_EQ(got, R"({"pairing":{"state":"on"}})");
      }
    }
  }
  // Ten calls split five and five: together with the checks above, no method touched the other
  // family's controller.
  EXPECT_EQ(r.ts->ops().size(), 5u);
  EXPECT_EQ(r.pairing->ops().size(), 5u);
  // server.status reads the pairing status; no method here did.
  EXPECT_EQ(r.pairing->calls.load(), 0);
}

TEST(ServerControls, EnablePassesItsFiveMembersAndHoldsTheKeyAsASecret) {
  // Checked at compile time: the build fails if the secret type ever becomes loggable.
  static_assert(!base::Loggable<apitypes::SecretText>, "an auth key must never reach a log");
  controlRig r;
  r.install();
  auto out = r.rig.call("unix", "server.tailscale.enable",
                        R"({"hostname":"h","allow_tailnet_members":true,"auth_key":"tskey-secret",)"
                        R"("advertise_tags":["tag:a","tag:b"],"control_url":"https://control.example"})");
  ASSERT_TRUE(out) << out.error().message();
  const auto in = r.ts->lastEnable();
  EXPECT_EQ(in.Hostname, "h");
  EXPECT_TRUE(in.AllowTailnetMembers);
  // The key has to be asked for with Reveal, and must arrive unaltered.
  EXPECT_EQ(in.AuthKey.Reveal(), "tskey-secret");
  EXPECT_EQ(in.AdvertiseTags, (std::vector<std::string>{"tag:a", "tag:b"}));
  EXPECT_EQ(in.ControlURL, "https://control.example");
}

TEST(ServerControls, ControllerErrorsReachTheCallerWithTheirCodes) {
  // An error for the fake to return, and a method through which it should come out. The fakes
  // don't judge the arguments, so args only illustrate the situation.
  struct errCase {
    std::string name;
    controlFamily family;
    base::Error err;
    std::string code;    // as the response carries it
    std::string method;  // one that meets the error
    std::string args;
  };
  const std::vector<errCase> cases = {
      {"shutting down", controlFamily::tailscale, ::internal::tailscale::tserror::New(apitypes::ErrorCodeConflict,
                                                                                     "server is shutting down"),
       "conflict", "server.tailscale.enable", "{}"},
      {"login while off", controlFamily::tailscale,
       ::internal::tailscale::tserror::New(apitypes::ErrorCodeConflict,
                                           "enable Tailscale before requesting a sign-in link"),
       "conflict", "server.tailscale.login", ""},
      {"bad name", controlFamily::tailscale,
       ::internal::tailscale::tserror::New(apitypes::ErrorCodeBadRequest, "invalid DNS label \"-x\""), "bad_request",
       "server.tailscale.rename", R"({"hostname":"-x"})"},
      {"uncoded failure", controlFamily::tailscale, base::New("signing out: deadline exceeded"), "internal",
       "server.tailscale.logout", ""},
      {"empty device id", controlFamily::pairing,
       netapi::NewCodeError(apitypes::ErrorCodeBadRequest, base::New("device_id is required")), "bad_request",
       "server.pairing.confirm", R"({"device_id":""})"},
      {"bad device id", controlFamily::pairing,
       netapi::NewCodeError(apitypes::ErrorCodeBadRequest,
                            base::New("device_id is not a device ID. A device ID is \"nodekey:\" followed by 64 hex "
                                      "digits, as the pairing status shows it")),
       "bad_request", "server.pairing.reject", R"({"device_id":"nodekey:zz\u0000"})"},
      {"not paired", controlFamily::pairing,
       netapi::NewCodeError(apitypes::ErrorCodeNotFound, base::New("no paired device has that ID")), "not_found",
       "server.pairing.remove", R"({"device_id":"nodekey:)" + std::string(64, 'a') + R"("})"},
      {"not online in time", controlFamily::pairing,
       netapi::NewCodeError(apitypes::ErrorCode("timeout"), base::New("pairing did not come online")), "timeout",
       "server.pairing.open", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so no error is left over from the one before and the count of
    // operations starts at zero.
    controlRig r;
    r.install();
    (c.family == controlFamily::tailscale ? r.ts->err : r.pairing->err) = c.err;
    auto out = r.rig.call("unix", c.method, c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.err.message());
    // Equal text alone would also pass for a rebuilt error; this asks for the controller's own
    // error in the result.
    EXPECT_TRUE(base::Is(out.error(), c.err)) << "the controller's error is passed on unchanged";
    // Resolves the code as for a response with status 500. The row with a plain base::New error
    // has no code of its own and must come out as "internal".
    EXPECT_EQ(apitypes::ResolveErrorCode(out.error(), 500).first.String(), c.code);
    // Exactly one operation: a failure is not retried, and even an empty device_id is left to the
    // controller to refuse.
    EXPECT_EQ(r.ops(), 1u);
  }
}

TEST(ServerControls, RemoteCallersAndUndecodableArgumentsNeverReachTheController) {
  controlRig r;
  r.install();
  for (const auto& c : controlCases()) {
    // The empty string stands for a request that names no transport, which must not pass as local.
    for (const std::string transport : {"tcp", "tailscale", "pairing", ""}) {
      SCOPED_TRACE(c.method + " over " + transport);
      auto out = r.rig.call(transport, c.method, c.args);
      ASSERT_FALSE(out);
      EXPECT_NE(base::As<netapi::LocalMethodError>(out.error()), nullptr) << out.error().message();
    }
  }
  // Each row fails to decode in its own way: a number for a string, a string for a list, a list
  // for the object, and JSON cut short. They go over unix so that the local check passes and
  // decoding is what refuses them.
  for (const auto& [method, args] : std::vector<std::pair<std::string, std::string>>{
           {"server.pairing.confirm", R"({"device_id":7})"},
           {"server.tailscale.enable", R"({"advertise_tags":"tag:a"})"},
           {"server.tailscale.rename", "[1]"},
           {"server.pairing.open", "{"}}) {
    SCOPED_TRACE(method + " " + args);
    auto out = r.rig.call("unix", method, args);
    ASSERT_FALSE(out);
    EXPECT_TRUE(base::Is(out.error(), netapi::ErrInvalidRequest)) << out.error().message();
  }
  // Covers both loops: forty remote calls and four malformed ones, and neither fake was asked for
  // anything.
  EXPECT_EQ(r.ops(), 0u);
}

TEST(ServerControls, StatusChangesBecomeEventsAndEveryMethodIsLocal) {
  controlRig r;
  std::vector<std::string> states;
  // Listens before the controllers are installed, so no status change can slip by. Other kinds of
  // event are ignored.
  auto remove = r.rig.srv->Listen([&](const apitypes::Event& ev) {
    if (const auto* changed = std::get_if<apitypes::TailscaleStatusChanged>(&ev)) {
      states.push_back(changed->State.String());
    }
  });
  r.install();
  apitypes::ServerTailscaleStatus st;
  for (const char* s : {"starting", "running"}) {
    st.State = apitypes::TailscaleState(s);
    r.ts->publish(st);
  }
  // Read straight after publishing, with no wait, so the events have to be delivered, in order,
  // before publish returns.
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "running"}));
  // The listener writes to a local vector by reference, so it is removed once the check is done.
  remove();

  std::vector<std::string> names;
  for (const auto& d : r.rig.srv->Router().MethodDesc()) {
    if (d.Method.starts_with("server.tailscale.") || d.Method.starts_with("server.pairing.")) {
      EXPECT_TRUE(d.Local) << d.Method;
      EXPECT_FALSE(d.Ordered) << d.Method;
      EXPECT_FALSE(d.Description.empty()) << d.Method;
      names.push_back(d.Method);
    }
  }
  std::vector<std::string> want;
  for (const auto& c : controlCases()) want.push_back(c.method);
  // Both lists are sorted, so the order of registration doesn't matter. Duplicates stay in, so a
  // name listed twice fails the comparison just as a missing or extra one does.
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace internal::server
