// A block server for tests: the seven block-server methods and the three
// event types over the control protocol, on a Unix socket in a temporary
// directory, for any creators given to it.
//
//   blockservertest::Server srv({.Creators = {{"com.example.echo", blockservertest::EchoCreator()}}});
//   auto client = *blockserver::apiclient::NewConfig(srv.BaseURL(), srv.HTTP());
//   srv.SendRawEvent(R"({"type":"block_future","payload":{}})");   // to every open connection
//   srv.DropConnections();                                          // no close frame
//
// Events of hosted blocks (their emitted actions and block_closed) go to
// every control connection open at the time, as a plug-in that serves one
// server would send them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "sdk/apiclient/http.h"
#include "sdk/apitypes/help.h"
#include "sdk/block/block.h"
#include "sdk/blockserver/apitypes/apitypes.h"

namespace sdk::blockserver::blockservertest {

struct Options {
  // By creator name (such as com.example.echo); a flavor's full name is the
  // creator's name, a dot and the flavor's short name.
  std::map<std::string, std::shared_ptr<::sdk::block::Creator>> Creators;
  // Answer block.snapshot or block.restore with method_not_found.
  bool NoSnapshot = false;
  bool NoRestore = false;
  // Listed after the creators above, as they are (names may repeat, titles
  // may be blank, schemas may be broken); blocks are made only by Creators.
  std::vector<::sdk::apitypes::ListedBlockCreator> ExtraListed;
  // Runs before each request; an error is the request's answer.
  std::function<base::Error(std::string_view method, std::string_view args)> Intercept;
};

// One request as the block server received it.
struct Request {
  std::string Method;
  std::string Args;
};

class Server {
 public:
  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string BaseURL() const { return "http://blockserver"; }
  const std::string& SocketPath() const { return path_; }
  std::shared_ptr<::sdk::apiclient::HTTPClient> HTTP() const;

  // Control connections open now, and accepted so far.
  int OpenConnections() const;
  int Accepted() const { return accepted_.load(); }
  // Waits up to timeout until OpenConnections() == n.
  bool WaitOpenConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The hosted blocks alive now.
  size_t Blocks() const;
  // Every request so far, in the order they came.
  std::vector<Request> Requests() const;
  void ClearRequests();

  // Sends payload, unchanged, as the payload of an event message on every
  // open control connection; it must be JSON.
  void SendRawEvent(std::string payload);
  void SendEvent(const apitypes::Event& ev);
  // Drops every open control connection without a close frame.
  void DropConnections();

  struct Impl;

 private:
  std::string dir_, path_;
  std::shared_ptr<Impl> impl_;
  std::atomic<int> accepted_{0};
  std::thread serving_;
};

// The test creator, com.example.echo with the flavor "plain". Its blocks
// keep a counter and have the methods:
//   echo      answers {"echo": <args>}
//   emit      sends the block event "said" with payload <args>
//   checkpoint, close   send that action
//   add       adds {"n": k} to the counter and answers {"count": c}
//   count     answers {"count": c}
// Their methods are listed with descriptions and no schemas. Snapshot writes
// the counter to "counter"; Restore reads it back. The last session_attached
// event a block got is its "attached" method's answer: {"session_id", "block_id"}.
// With from, echo answers {"echo": <args>, "from": from}, so a test can tell
// which build of a program answered.
std::shared_ptr<::sdk::block::Creator> EchoCreator(std::string from = "");
inline constexpr std::string_view kEchoCreator = "com.example.echo";
inline constexpr std::string_view kEchoFlavor = "com.example.echo.plain";

}  // namespace sdk::blockserver::blockservertest
