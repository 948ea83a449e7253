#include "internal/cli/clitest/clitest.h"

namespace internal::cli::clitest {

struct Fake::State {};
Fake::Fake(FakeOptions) : state_(std::make_shared<State>()) {}
Fake::~Fake() = default;
const std::string& Fake::SocketPath() const {
  static const std::string none;
  return none;
}
void Fake::SetReplies(std::map<std::string, Reply>) {}
std::vector<Call> Fake::Calls() const { return {}; }
std::vector<std::string> Fake::Hellos() const { return {}; }
int Fake::LastClientClose() const { return -1; }
int Fake::Connections() const { return 0; }
void Fake::Reset() {}
Result Run(Fake*, const Row&, const Setup&) { return {}; }
Result Expect(Fake*, const Row&, const Setup&) { return {}; }
void ExpectAll(Fake*, const std::vector<Row>&, const Setup&) {}
void AddTestCommand(App&, command::Command&) {}

}  // namespace internal::cli::clitest
