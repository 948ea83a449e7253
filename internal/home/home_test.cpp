/*
 * Checks label shapes, error texts and the failure path of connecting to the default home, using a
 * test account whose environment replaces the process's own.
 */
#include "internal/home/home.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/home/testenv_test.h"
#include "internal/server/lifecycle/connect.h"

namespace internal::home {
namespace {

TEST(HomeLeast, LabelsAreEndpointsAndTheHomeIsThisMachine) {
  testing::Account acct;
  const std::string runtime = acct.dir() + "/run";
  ConnectConfig noAutostart;
  noAutostart.Environment = acct.env();
  const HostsConfig hosts{noAutostart, std::chrono::seconds(1)};

  // Nothing lists a host here, and NamesHost answers false instead of reporting an error.
  EXPECT_FALSE(NamesHost(base::Background(), hosts, "studio"));
  EXPECT_TRUE(LabelShaped("studio"));
  for (std::string_view text : {"", "a:b", "a/b", "a\\b"}) EXPECT_FALSE(LabelShaped(text)) << text;

  auto bad = ConnectServer(base::Background(), hosts, "bogus://x");
  ASSERT_FALSE(bad);
  EXPECT_NE(base::As<EndpointError>(bad.error()), nullptr);

  // The record starts with an old label because Connect must overwrite what the caller passes in,
  // even when the connection then fails.
  Record rec;
  rec.Label = "stale";
  auto home = Connect(base::Background(), hosts.Connect, &rec);
  ASSERT_FALSE(home);
  EXPECT_EQ(String(rec.Source), "default");
  EXPECT_EQ(rec.Name(), "this machine");
  const auto* unreachable = base::As<UnreachableError>(home.error());
  ASSERT_NE(unreachable, nullptr) << home.error().message();
  // For this machine the record has no endpoint, so the error has to carry the resolved socket
  // address itself.
  EXPECT_EQ(unreachable->Endpoint, "unix://" + runtime + "/jov/server.sock");
  EXPECT_TRUE(home.error().message().starts_with("home this machine is unreachable: ")) << home.error().message();
  // The lifecycle's own error must stay reachable through the causes of UnreachableError.
  EXPECT_NE(base::As<server::lifecycle::AutostartDisabledError>(home.error()), nullptr);
}

TEST(HomeLeast, ErrorTexts) {
  EXPECT_EQ(LookupError("studio", base::New("bad file")).message(), "looking up the host \"studio\": bad file");
  EXPECT_EQ(UnknownHostError("x").message(), "no host named \"x\"");
  // With no attempts the text ends at the colon.
  EXPECT_EQ(HostUnreachableError("empty", {}).message(), "host \"empty\" could not be reached:");
  Record r;
  r.Endpoint = "ssh://far";
  // Without a label the name falls back to the endpoint; once set, the label wins.
  EXPECT_EQ(r.Name(), "ssh://far");
  r.Label = "far";
  EXPECT_EQ(r.Name(), "far");
}

}  // namespace
}  // namespace internal::home
