// The control API over a fake controller: the records it fills in and the
// coded errors callers see.
#include <thread>

#include <gtest/gtest.h>

#include "internal/netapi/netapi.h"
#include "internal/pairing/host/controlapi.h"

namespace internal::pairing::host {
namespace {

using namespace std::chrono_literals;
namespace at = sdk::apitypes;

// A controller that answers from public fields, which tests set before a call and read after it.
// Setting one of the error fields makes the matching call fail, and successful calls change the
// fields, so the status read afterwards shows their effect.
class fakeControls final : public Controls {
 public:
  host::Status Status() const override { return status; }
  std::optional<pairing::Window> Window() const override { return window; }
  std::optional<pairing::Request> Waiting() const override { return waiting; }
  base::Result<std::vector<pairing::Device>> Devices() const override {
    if (devicesErr) return base::Unexpected(devicesErr);
    return devices;
  }
  // One device at most counts as connected.
  bool Connected(const key::NodePublic& d) const override { return connected && d == *connected; }
  base::Result<pairing::Window> OpenWindow(const base::Context& ctx, std::string_view name,
                                           std::chrono::nanoseconds duration) override {
    openedName = std::string(name);
    openedFor = duration;
    // Checked before openErr, so blocking wins when both are set. The wait ends only with the
    // context, and ctx.Err() in the message tells a deadline from a cancellation.
    if (openBlocks) {
      ctx.Done().Wait();
      return base::Unexpected(base::Errorf("pairing: starting the tunnel: {}", ctx.Err()));
    }
    if (openErr) return base::Unexpected(openErr);
    // The counter gives the tokens t1, t2 and so on; openings that fail or block do not advance
    // it.
    pairing::Window w{.Link = {.Address = "jvAAAA", .Name = std::string(name), .Token = "t" + std::to_string(++opens)},
                      .Expires = base::Unix(1700000300, 0)};
    // Kept so that the status read right after the opening finds the window.
    window = w;
    return w;
  }
  void CloseWindow() override { window.reset(); }
  base::Result<pairing::Device> Allow(const key::NodePublic& d) override {
    // Fails before anything changes, so the request is still waiting after a failed save.
    if (allowErr) return base::Unexpected(allowErr);
    if (!waiting || !(waiting->DeviceKey == d)) return base::Unexpected(base::Error(pairing::ErrNotWaiting));
    // The name is copied from the request, so this must come before waiting.reset().
    pairing::Device dev{.Key = d, .Name = waiting->Name, .PairedAt = base::Unix(1700000100, 0)};
    devices.push_back(dev);
    waiting.reset();
    // Allowing a device also closes the window; Refuse below clears the request and leaves the
    // window open.
    window.reset();
    return dev;
  }
  base::Error Refuse(const key::NodePublic& d) override {
    if (!waiting || !(waiting->DeviceKey == d)) return pairing::ErrNotWaiting;
    waiting.reset();
    return {};
  }
  base::Result<bool> Remove(const key::NodePublic& d) override {
    if (removeErr) return base::Unexpected(removeErr);
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->Key == d) {
        // erase makes the iterator invalid, so the loop is left at once.
        devices.erase(it);
        return true;
      }
    }
    return false;
  }
  // The method is const but must return a Clock that can be changed. The tests create the object
  // as non-const, which makes the cast well defined.
  base::Clock& clock() const override { return const_cast<base::FakeClock&>(fake); }

  base::FakeClock fake;
  host::Status status;
  std::optional<pairing::Window> window;
  std::optional<pairing::Request> waiting;
  std::vector<pairing::Device> devices;
  // An empty error tests false, so by default the calls do not fail.
  base::Error devicesErr, openErr, allowErr, removeErr;
  std::optional<key::NodePublic> connected;
  bool openBlocks = false;
  std::string openedName;
  std::chrono::nanoseconds openedFor{0};
  int opens = 0;
};

// Gives "" for an error without a code, so a wrong error fails the comparison instead of reading
// through a null pointer.
std::string codeOf(const base::Error& err) {
  const auto* ce = base::As<netapi::CodeError>(err);
  return ce ? std::string(ce->Code.String()) : "";
}

struct ControlAPITest : ::testing::Test {
  // Must be declared before api, whose initializer copies this pointer.
  std::shared_ptr<fakeControls> f = std::make_shared<fakeControls>();
  std::string host = "desk.example.com";
  // The lambda reads host at the time of the call, so a test can change the host name after api is
  // built.
  ControlAPI api{f, [this]() -> base::Result<std::string> { return host; }};
};

TEST_F(ControlAPITest, StatusOffAloneHasOnlyItsState) {
  at::ServerPairingStatus st = api.PairingStatus();
  EXPECT_EQ(st, at::ServerPairingStatus{.State = at::PairingStateOff});
  auto text = base::json::Marshal(st);
  ASSERT_TRUE(text);
  // Members with nothing to say are left out of the JSON altogether, not written as null or as
  // empty lists.
  EXPECT_EQ(*text, R"({"state":"off"})");
}

TEST_F(ControlAPITest, StatusCarriesTheStateWindowRequestAndDevices) {
  key::NodePublic phone = key::NodePrivate::Generate().Public();
  key::NodePublic tablet = key::NodePrivate::Generate().Public();
  f->status = {State::kStarting, base::New("pairing: starting the tunnel: no relay")};
  // The end is stored in a zone 3600 seconds from UTC, so the offset of 0 checked below shows that
  // the status converts it.
  f->window = pairing::Window{.Link = {}, .Expires = base::Unix(1700000300, 0).In(3600)};
  f->waiting = pairing::Request{.DeviceKey = tablet, .Name = "tab", .Code = "123456", .AskedAt = base::Unix(1700000050, 0)};
  // The second device has neither a name nor a pairing time, which covers the branch that keeps a
  // zero time zero.
  f->devices = {{.Key = phone, .Name = "phone", .PairedAt = base::Unix(1700000000, 0)}, {.Key = tablet}};
  f->connected = phone;
  at::ServerPairingStatus st = api.PairingStatus();
  EXPECT_EQ(st.State, at::PairingStateStarting);
  EXPECT_EQ(st.Error, "pairing: starting the tunnel: no relay");
  EXPECT_EQ(st.OpenUntil, base::Unix(1700000300, 0));
  EXPECT_EQ(st.OpenUntil.Offset(), 0);
  EXPECT_EQ(st.Request.DeviceID, tablet.String());
  EXPECT_EQ(st.Request.Code, "123456");
  ASSERT_EQ(st.Devices.size(), 2u);
  EXPECT_EQ(st.Devices[0].ID, phone.String());
  EXPECT_EQ(st.Devices[0].Name, "phone");
  EXPECT_TRUE(st.Devices[0].Connected);
  EXPECT_FALSE(st.Devices[1].Connected);
  EXPECT_TRUE(st.Devices[1].PairedAt.IsZero());

  // The list's read error shows only while the controller has none.
  f->devicesErr = base::New("reading the paired device list: permission denied");
  EXPECT_EQ(api.PairingStatus().Error, "pairing: starting the tunnel: no relay");
  // With the controller's error gone, the list's error takes its place.
  f->status = {State::kOff, {}};
  st = api.PairingStatus();
  EXPECT_EQ(st.Error, "reading the paired device list: permission denied");
  EXPECT_TRUE(st.Devices.empty());
}

TEST_F(ControlAPITest, OpenNamesTheServer) {
  struct row {
    std::string name, host, want;
  };
  const std::string longName(70, 'x');
  const std::string accented = std::string(63, 'a') + "\xc3\xa9";  // 65 bytes, the last character two
  // The accented name is 63 + 2 = 65 bytes; a cut at 64 would split the last character, so it goes
  // whole and 63 bytes remain. A given name wins over the host name, a host name loses what
  // follows its first dot, and with neither the window still opens under an empty name.
  for (const row& r : {row{"Office PC", "desk.example.com", "Office PC"}, row{"", "desk.example.com", "desk"},
                       row{"", "laptop", "laptop"}, row{"", longName + ".lan", std::string(64, 'x')},
                       row{accented, "", std::string(63, 'a')}, row{"my\tdesk\x07\n", "", "my desk"},
                       row{"", "", ""}}) {
    SCOPED_TRACE(r.name + "|" + r.host);
    host = r.host;
    auto out = api.PairingOpen(base::Background(), r.name);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(f->openedName, r.want);
    EXPECT_EQ(f->openedFor, 5min);
  }
}

// A second opening needs no close before it; the differing tokens show that the link comes from
// the latest window.
TEST_F(ControlAPITest, OpenGivesANewLinkEachTimeAndTheStatusShowsTheWindow) {
  auto a = api.PairingOpen(base::Background(), "desk");
  auto b = api.PairingOpen(base::Background(), "desk");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Link, "jov://pair?a=jvAAAA&n=desk&t=t1");
  EXPECT_EQ(b->Link, "jov://pair?a=jvAAAA&n=desk&t=t2");
  EXPECT_EQ(b->Pairing.OpenUntil, base::Unix(1700000300, 0));
}

TEST_F(ControlAPITest, OpenFailuresAreConflictsUnlessThirtySecondsRanOut) {
  f->openErr = base::New("pairing: starting the tunnel: relay refused");
  auto early = api.PairingOpen(base::Background(), "desk");
  ASSERT_FALSE(early);
  EXPECT_EQ(codeOf(early.error()), "conflict");
  EXPECT_EQ(early.error().message(), "pairing: starting the tunnel: relay refused");

  f->openErr = {};
  f->openBlocks = true;
  // Holds an error from the start so that it has a value before the thread assigns it; it is read
  // only after join().
  base::Result<at::ServerPairingOpenOutput> late = base::Unexpected(base::New("not yet"));
  // The opening blocks until its deadline, so it runs on its own thread while this one moves the
  // clock.
  std::thread t([&] { late = api.PairingOpen(base::Background(), "desk"); });
  // Waits until the opening's timer is set on the fake clock. If the clock moved first, the 30
  // seconds would be counted from the later time, the deadline would not come, and join() would
  // hang.
  ASSERT_TRUE(f->fake.BlockUntilFor(1, 20s));
  f->fake.Advance(30s);
  t.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(codeOf(late.error()), "timeout");
  EXPECT_EQ(late.error().message(), "pairing: starting the tunnel: context deadline exceeded");

  // The caller's own end is no time-out.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the fake's wait ends at once and the clock need not move.
  cancel();
  auto gone = api.PairingOpen(ctx, "desk");
  ASSERT_FALSE(gone);
  EXPECT_EQ(codeOf(gone.error()), "conflict");
}

TEST_F(ControlAPITest, DeviceIDs) {
  key::NodePublic k = key::NodePrivate::Generate().Public();
  std::string upper = k.String();
  // Starts at 8 to skip "nodekey:", which must stay in lower case. The cast is needed because
  // toupper is undefined for negative char values.
  for (size_t i = 8; i < upper.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
  const std::string notID =
      "device_id is not a device ID. A device ID is \"nodekey:\" followed by 64 hex digits, as the pairing status "
      "shows it";
  struct row {
    std::string text, err;
  };
  // A valid ID has 8 + 64 = 72 characters, so the first 71 are one digit short and an added "0"
  // makes 73. The prefix must match exactly, a leading space is not trimmed, and "g" is no hex
  // digit.
  for (const row& r : {row{k.String(), ""}, row{upper, ""}, row{"", "device_id is required"},
                       row{"NODEKEY:" + k.String().substr(8), notID}, row{k.String().substr(0, 71), notID},
                       row{k.String() + "0", notID}, row{" " + k.String(), notID},
                       row{"nodekey:" + std::string(63, '0') + "g", notID}, row{"discokey:" + std::string(64, '0'), notID}}) {
    SCOPED_TRACE(r.text);
    auto got = parseDeviceID(r.text);
    if (r.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Both spellings of the digits must give the same key.
      EXPECT_EQ(*got, k);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.err);
    EXPECT_EQ(codeOf(got.error()), "bad_request");
  }
}

TEST_F(ControlAPITest, ConfirmRejectAndRemove) {
  key::NodePublic k = key::NodePrivate::Generate().Public();
  // Nothing waits: the one not_found value, for confirm and reject alike.
  auto c = api.PairingConfirm(base::Background(), k.String());
  ASSERT_FALSE(c);
  // Compares whole errors, not just codes, so confirm and reject must both return the shared
  // value.
  EXPECT_EQ(c.error(), errNotWaiting());
  EXPECT_EQ(codeOf(c.error()), "not_found");
  EXPECT_EQ(c.error().message(), "no device with that ID is waiting to pair");
  auto rj = api.PairingReject(base::Background(), k.String());
  ASSERT_FALSE(rj);
  EXPECT_EQ(rj.error(), errNotWaiting());
  // An empty ID is refused while parsing, before it matters whether a device waits.
  auto empty = api.PairingConfirm(base::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "device_id is required");

  // Removing a device that is not paired, while off.
  auto rm = api.PairingRemove(base::Background(), k.String());
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error(), errNotPaired());
  EXPECT_EQ(rm.error().message(), "no paired device has that ID");

  // A device waits; saving the list fails: conflict, and it keeps waiting.
  f->window = pairing::Window{.Expires = base::Unix(1700000300, 0)};
  f->waiting = pairing::Request{.DeviceKey = k, .Name = "phone", .Code = "654321", .AskedAt = base::Unix(1700000050, 0)};
  f->allowErr = base::New("saving the paired device list: disk full");
  c = api.PairingConfirm(base::Background(), k.String());
  ASSERT_FALSE(c);
  EXPECT_EQ(codeOf(c.error()), "conflict");
  EXPECT_EQ(c.error().message(), "saving the paired device list: disk full");
  EXPECT_TRUE(f->waiting);
  // The same call now succeeds without a new request from the device, because the failed one left
  // it waiting.
  f->allowErr = {};
  c = api.PairingConfirm(base::Background(), k.String());
  ASSERT_TRUE(c) << c.error().message();
  // Allowing the device closed the window, so the status has no end time.
  EXPECT_TRUE(c->OpenUntil.IsZero());
  ASSERT_EQ(c->Devices.size(), 1u);
  EXPECT_EQ(c->Devices[0].ID, k.String());

  f->removeErr = base::New("saving the paired device list: disk full");
  rm = api.PairingRemove(base::Background(), k.String());
  ASSERT_FALSE(rm);
  EXPECT_EQ(codeOf(rm.error()), "conflict");
  f->removeErr = {};
  // The failed removal left the device in the list, so a second try still finds it.
  rm = api.PairingRemove(base::Background(), k.String());
  ASSERT_TRUE(rm);
  EXPECT_TRUE(rm->Devices.empty());
}

TEST_F(ControlAPITest, RejectKeepsTheWindowOpen) {
  key::NodePublic k = key::NodePrivate::Generate().Public();
  f->window = pairing::Window{.Expires = base::Unix(1700000300, 0)};
  f->waiting = pairing::Request{.DeviceKey = k, .Code = "111111"};
  auto r = api.PairingReject(base::Background(), k.String());
  ASSERT_TRUE(r);
  // The window outlives the refusal, so another device can still ask, while the refused request is
  // gone from the status.
  EXPECT_FALSE(r->OpenUntil.IsZero());
  EXPECT_TRUE(r->Request.DeviceID.empty());
}

TEST_F(ControlAPITest, CloseWithNothingOpenSucceeds) {
  auto r = api.PairingClose(base::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, at::ServerPairingStatus{.State = at::PairingStateOff});
  // The same call with a window open: it succeeds as before, and the end time is gone.
  f->window = pairing::Window{.Expires = base::Unix(1700000300, 0)};
  r = api.PairingClose(base::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OpenUntil.IsZero());
}

}  // namespace
}  // namespace internal::pairing::host
