// Destinations for the system's OpenSSH client, and what the client says
// about itself.
//
// Nothing here speaks SSH: a destination as a person or an ssh:// endpoint
// writes it is read (ParseDestination) and turned into the argument words
// that hand it to ssh safely (DestinationArgs), and the installed client is
// asked for its version (`ssh -V`) and for the configuration it would apply
// to a host (`ssh -G`).
//
//   auto d = sshconfig::ParseDestination("ssh://ann@[fe80::1%25eth0]:2222/x");
//   // d->User "ann", d->Host "fe80::1%eth0"
//   sshconfig::DestinationArgs("ssh://[::1]:2222")   // {"-p", "2222", "--", "::1"}
//   auto client = sshconfig::NewClient();
//   auto conf = client->Resolve(ctx, {.Host = "box", .Term = "xterm-jov"});
//   if (conf && conf->DowngradesTERM()) ...
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/openssh/openssh.h"

namespace internal::sshconfig {

// The one host name that every probe of the client's configuration asks
// about. Under the reserved .invalid domain: no configuration names it by
// accident and it never resolves.
inline constexpr std::string_view ProbeHost = "jov-terminfo-probe.invalid";

// NewClient found no ssh program.
extern const base::Sentinel ErrNoClient;  // "no ssh client on PATH"

struct ParsedDestination {
  std::string Raw;   // as given
  std::string Host;  // without user, port, path and brackets
  std::string User;  // before the last "@"; escapes of a URL kept as written
};

// ParseDestination reads "[user@]host" or "ssh://[user@]host[:port][/path]"
// (only that exact lower-case prefix is a URL). Fails with "%q has no
// closing bracket" or "%q names no host", quoting the whole input, and
// refuses a destination or host that begins with "-" or a host holding a
// byte no host name has (anything but letters, digits, ".-_:%" and bytes
// past ASCII), naming the input and the part at fault.
base::Result<ParsedDestination> ParseDestination(std::string_view dest);
// CheckDestination: what ParseDestination refuses in dest, for a caller
// whose own message names the input already: a fault of a part names only
// that part.
base::Error CheckDestination(std::string_view dest);

// DestinationArgs gives the words that end an ssh command line: "--" and the
// destination as given, except for an ssh:// URL with a bracketed host, which
// ssh cannot read itself and which becomes ["-p", port,] "--", [user@]host.
std::vector<std::string> DestinationArgs(std::string_view dest);

// DestinationCommandLine gives what a person types after "ssh " to reach
// dest, quoted for a POSIX shell.
std::string DestinationCommandLine(std::string_view dest);

// ShellQuote leaves a word of letters, digits and @%+=:,./-_ as it is and
// puts any other word (the empty one too) in single quotes.
std::string ShellQuote(std::string_view word);

// Request is one `ssh -G` question.
struct Request {
  std::string Host;        // as a person or an endpoint gives it
  std::string Term;        // the TERM ssh sees while it reads its configuration
  std::string ConfigFile;  // read instead of the account's own; empty for ssh's usual files
  std::vector<std::string> Options;  // words placed before the destination
};

// Resolved is what `ssh -G` printed: "keyword value" lines, keywords in lower
// case.
class Resolved {
 public:
  Resolved() = default;
  explicit Resolved(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }

  // Field gives the value of the first line whose keyword equals keyword
  // without regard to case: everything after the line's first space.
  std::pair<std::string, bool> Field(std::string_view keyword) const;
  // DowngradesTERM: a "setenv" line carries the whole word
  // "TERM=xterm-256color".
  bool DowngradesTERM() const;

 private:
  std::string text_;
};

// Prober is what the command line needs of the client, so that it can probe
// or skip probing without knowing the client.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual std::string Path() const = 0;
  virtual base::Result<Resolved> Resolve(const base::Context& ctx, const Request& req) const = 0;
  virtual openssh::Version Version(const base::Context& ctx) const = 0;
};

// Client is the located ssh program; immutable, safe to share.
class Client final : public Prober {
 public:
  explicit Client(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  // Resolve runs `ssh -G [-F file] [options] -- destination` with TERM set
  // to req.Term. Fails with "ssh -G HOST: ERR: STDERR" or "ssh -G HOST: ERR".
  base::Result<Resolved> Resolve(const base::Context& ctx, const Request& req) const override;
  // Version runs `ssh -V`; any failure gives the unknown version with an
  // empty Raw.
  openssh::Version Version(const base::Context& ctx) const override;

 private:
  std::string path_;
};

// NewClient looks "ssh" up on PATH; ErrNoClient when it is not there.
base::Result<Client> NewClient();

}  // namespace internal::sshconfig
