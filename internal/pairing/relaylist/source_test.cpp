#include "internal/pairing/relaylist/source.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/sync/task.h"
#include "internal/apitest/apitest.h"

namespace internal::pairing::relaylist {
namespace {

namespace apiclient = sdk::apiclient;
using std::chrono::seconds;

constexpr std::string_view kHost = "relays.test";
const std::string kURL = "https://relays.test/v1/relays";

struct StubRequest {
  std::string target;
  std::map<std::string, std::string> header;  // names in lower case
};

struct StubResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;
  std::optional<size_t> declared;  // the Content-Length sent; none: the body's size
  bool no_length = false;          // no Content-Length: the body ends with the connection
  bool stall = false;              // after what was sent, keep the connection open until the client goes
};

// An HTTPS server on 127.0.0.1 whose answers a test scripts, one thread per
// connection, counting requests.
class HTTPSStub {
 public:
  using Handler = std::function<StubResponse(const StubRequest&)>;

  HTTPSStub() : cert_(apitest::SelfSignedCert(std::string(kHost))) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_.CertPEM.data(), int(cert_.CertPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(cert_.KeyPEM.data(), int(cert_.KeyPEM.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, k);
    X509_free(x);
    EVP_PKEY_free(k);

    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~HTTPSStub() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    SSL_CTX_free(ctx_);
  }

  void Serve(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  int Requests() const { return requests_; }
  std::vector<StubRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  const std::string& CertPEM() const { return cert_.CertPEM; }
  int Port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] { Handle(fd); });
    }
  }

  void Handle(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, size_t(n));
      }
      if (in.find("\r\n\r\n") != std::string::npos) Answer(ssl, fd, in);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
  }

  void Answer(SSL* ssl, int fd, const std::string& in) {
    StubRequest req;
    size_t line_end = in.find("\r\n");
    std::string line = in.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end + 2;
    while (pos < in.size()) {
      size_t end = in.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string h = in.substr(pos, end - pos);
      size_t colon = h.find(':');
      std::string name = h.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      size_t v = h.find_first_not_of(' ', colon + 1);
      req.header[name] = v == std::string::npos ? "" : h.substr(v);
      pos = end + 2;
    }
    Handler h;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      h = handler_;
    }
    ++requests_;
    StubResponse res = h ? h(req) : StubResponse{.status = 500};
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(apiclient::StatusText(res.status)) +
                      "\r\nConnection: close\r\n";
    for (const auto& [n, v] : res.header) out += n + ": " + v + "\r\n";
    if (!res.no_length) out += "Content-Length: " + std::to_string(res.declared.value_or(res.body.size())) + "\r\n";
    out += "\r\n";
    out += res.body;
    for (size_t off = 0; off < out.size();) {
      int n = SSL_write(ssl, out.data() + off, int(std::min<size_t>(out.size() - off, 1 << 16)));
      if (n <= 0) return;
      off += size_t(n);
    }
    if (res.stall) {
      // Until the client closes, or for at most 20 s.
      for (int i = 0; i < 400 && !stop_; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          char b[256];
          if (SSL_read(ssl, b, sizeof b) <= 0) return;
        }
      }
    }
  }

  apitest::TLSCert cert_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<StubRequest> seen_;
  Handler handler_;
};

std::string Doc(int max_age = 300, int id = 9) {
  return R"({"max_age_seconds":)" + std::to_string(max_age) + R"(,"relays":[{"id":)" + std::to_string(id) +
         R"(,"host":"nine.example"}]})";
}

StubResponse OK(std::string body, std::string etag = "") {
  StubResponse r{.body = std::move(body)};
  if (!etag.empty()) r.header.emplace_back("ETag", etag);
  return r;
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-relaylist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    dir_ = tmp_ + "/pairing";
    int port = stub_.Port();
    client_ = std::make_shared<apiclient::HTTPClient>(
        [port](const base::Context&, const apiclient::URL&) -> base::Result<base::Fd> {
          int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(uint16_t(port));
          if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return base::Unexpected(base::New("connection refused"));
          }
          return base::Fd(fd);
        },
        apiclient::TLSConfig{.RootCAs = stub_.CertPEM()});
  }
  void TearDown() override {
    base::detail::SetAtomicWriteFault(nullptr);
    std::string cmd = "rm -rf '" + tmp_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::shared_ptr<Source> New(std::string url = kURL, base::Duration timeout = seconds(10)) {
    auto s = NewSource(std::move(url), dir_,
                       Source::Options{.client = client_, .userAgent = "jov/test", .timeout = timeout, .now = [this] {
                                         std::lock_guard lock(clock_mu_);
                                         return now_;
                                       }});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return *s;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(clock_mu_);
    now_ = now_.Add(d);
  }
  std::string CopyPath() const { return dir_ + "/relay-list.json"; }
  std::vector<std::string> DirNames() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  HTTPSStub stub_;
  std::shared_ptr<apiclient::HTTPClient> client_;
  std::string tmp_, dir_;
  std::mutex clock_mu_;
  base::Time now_ = base::DateOf(2026, 12, 17, 4, 0, 0, 0, 3600);
};

TEST(RelayListSource, NewSourceRefusesWhatItCannotUse) {
  struct Case {
    std::string url, dir, error;
  };
  const Case cases[] = {
      {"http://relays.test/x", "/tmp", "relay list URL \"http://relays.test/x\" must be an https URL"},
      {"https:///x", "/tmp", "relay list URL \"https:///x\" must be an https URL"},
      {"HTTPS://relays.test/x", "", "relay list needs a directory for its copy"},
  };
  for (const Case& c : cases) {
    auto s = NewSource(c.url, c.dir);
    ASSERT_FALSE(s.has_value()) << c.url;
    EXPECT_EQ(s.error().message(), c.error);
  }
  auto bad = NewSource("https://a b/", "/tmp");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("relay list URL: ")) << bad.error().message();
  auto ok = NewSource("https://relays.test/x", "/tmp");
  ASSERT_TRUE(ok.has_value());
  EXPECT_GE((*ok)->Spread(), 0.0);
  EXPECT_LT((*ok)->Spread(), 0.1);
}

TEST_F(SourceTest, FetchesOnceKeepsACopyAndChecksWithTheETag) {
  stub_.Serve([](const StubRequest&) { return OK(Doc(), "\"v1\""); });
  auto src = New();
  auto r = src->Get({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->Stale);
  EXPECT_EQ(r->List.Relay(9)->Host, "nine.example");
  EXPECT_EQ(r->FetchedAt, now_);
  ASSERT_EQ(stub_.Requests(), 1);
  auto first = stub_.Seen()[0];
  EXPECT_EQ(first.target, "/v1/relays");
  EXPECT_EQ(first.header["user-agent"], "jov/test");
  EXPECT_EQ(first.header["accept"], "application/json");
  EXPECT_EQ(first.header.count("if-none-match"), 0u);

  // The copy: compact, members in order, the body embedded; 0644 in a 0755 directory.
  std::string copy = base::ReadFile(CopyPath()).value();
  EXPECT_EQ(copy, R"({"url":")" + kURL + R"(","etag":"\"v1\"","fetched_at":"2026-12-17T04:00:00+01:00","list":)" +
                      Doc() + "}");
  struct stat st{};
  ASSERT_EQ(stat(CopyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);  // a directory made as mkdir(2) makes it

  // Fresh: no request, not even from a new Source on the same directory.
  Advance(seconds(200));
  ASSERT_TRUE(src->Get({}).has_value());
  auto other = New();
  auto from_copy = other->Get({});
  ASSERT_TRUE(from_copy.has_value());
  EXPECT_FALSE(from_copy->Stale);
  EXPECT_EQ(stub_.Requests(), 1);

  // Past the fresh period: a conditional request; a 304 confirms the list
  // and may bring a new ETag.
  stub_.Serve([](const StubRequest& req) {
    StubResponse r{.status = req.header.count("if-none-match") ? 304 : 200, .body = ""};
    r.header.emplace_back("ETag", "\"v2\"");
    return r;
  });
  Advance(seconds(101));
  auto confirmed = src->Get({});
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  EXPECT_FALSE(confirmed->Stale);
  EXPECT_EQ(confirmed->FetchedAt, now_);
  ASSERT_EQ(stub_.Requests(), 2);
  EXPECT_EQ(stub_.Seen()[1].header["if-none-match"], "\"v1\"");
  EXPECT_NE(base::ReadFile(CopyPath()).value().find(R"("etag":"\"v2\"")"), std::string::npos);
}

TEST_F(SourceTest, NotModifiedWithoutAnETagSentIsAStatusError) {
  stub_.Serve([](const StubRequest&) { return StubResponse{.status = 304}; });
  auto r = New()->Get({});
  ASSERT_FALSE(r.has_value());
  const auto* se = base::As<StatusError>(r.error());
  ASSERT_NE(se, nullptr) << r.error().message();
  EXPECT_EQ(se->Code, 304);
  EXPECT_EQ(r.error().message(), "relay list server answered 304 Not Modified");
  EXPECT_EQ(StatusError(599).message(), "relay list server answered 599 ");
}

TEST_F(SourceTest, SizeLimits) {
  // A declared length over the limit fails before the body is read: the
  // server sends none and holds the connection.
  stub_.Serve([](const StubRequest&) { return StubResponse{.declared = kMaxListBytes + 1, .stall = true}; });
  auto big = New(kURL, seconds(3))->Get({});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(base::Is(big.error(), ErrListTooLarge)) << big.error().message();
  EXPECT_EQ(big.error().message(), "relay list is larger than 1048576 bytes");

  std::string exact = Doc();
  exact.resize(kMaxListBytes, ' ');
  stub_.Serve([&](const StubRequest&) { return OK(exact); });
  auto fits = New()->Get({});
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->List.Relays.size(), 1u);

  // Without a declared length the read stops one byte past the limit.
  Advance(seconds(61));
  std::string over = exact + " ";
  stub_.Serve([&](const StubRequest&) { return StubResponse{.body = over, .no_length = true}; });
  auto unsized = New()->Refresh({});
  ASSERT_TRUE(unsized.has_value());  // the held list, stale with the error
  EXPECT_TRUE(base::Is(unsized->Stale, ErrListTooLarge)) << unsized->Stale.message();
}

TEST_F(SourceTest, AStalledBodyEndsAtTheTimeLimit) {
  // Half a document, then silence: the request's time limit covers the body.
  stub_.Serve([](const StubRequest&) {
    std::string doc = Doc();
    return StubResponse{.body = doc.substr(0, 10), .declared = doc.size(), .stall = true};
  });
  auto start = std::chrono::steady_clock::now();
  auto r = New(kURL, seconds(1))->Get({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("reading relay list: ")) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(15));
}

TEST_F(SourceTest, FailureWithNothingHeldIsRememberedForAMinute) {
  stub_.Serve([](const StubRequest&) { return StubResponse{.status = 500, .body = "down"}; });
  auto src = New();
  auto r = src->Get({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "relay list server answered 500 Internal Server Error");
  Advance(seconds(59));
  auto again = src->Get({});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), r.error());  // the same error, no new request
  EXPECT_FALSE(src->Refresh({}).has_value());
  EXPECT_EQ(stub_.Requests(), 1);
  Advance(seconds(1));
  stub_.Serve([](const StubRequest&) { return OK(Doc()); });
  auto later = src->Get({});
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(stub_.Requests(), 2);
}

TEST_F(SourceTest, StaleListServedWhileTheEndpointFails) {
  stub_.Serve([](const StubRequest&) { return OK(Doc()); });
  auto src = New();
  ASSERT_TRUE(src->Get({}).has_value());
  Advance(seconds(301));
  stub_.Serve([](const StubRequest&) { return StubResponse{.status = 503}; });
  auto stale = src->Get({});
  ASSERT_TRUE(stale.has_value());
  ASSERT_TRUE(stale->Stale);
  EXPECT_EQ(stale->Stale.message(), "relay list server answered 503 Service Unavailable");
  EXPECT_EQ(stale->List.Relay(9)->Host, "nine.example");
  EXPECT_EQ(stub_.Requests(), 2);
  Advance(seconds(59));
  auto still = src->Get({});
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->Stale, stale->Stale);
  EXPECT_EQ(stub_.Requests(), 2);
  Advance(seconds(1));
  ASSERT_TRUE(src->Get({}).has_value());
  EXPECT_EQ(stub_.Requests(), 3);
}

TEST_F(SourceTest, ACopyOfAnotherURLIsOnlyEverStale) {
  snapshot s{.list = Parse(Doc(604800, 4)).value(), .body = Doc(604800, 4), .etag = "\"other\"", .fetchedAt = now_};
  ASSERT_FALSE(base::MkdirAll(dir_, 0755));
  ASSERT_FALSE(base::WriteFileAtomic(CopyPath(), marshalCopy("https://other.test/list", s), 0644));

  stub_.Serve([](const StubRequest&) { return StubResponse{.status = 502}; });
  auto src = New();
  auto r = src->Get({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->Stale);
  EXPECT_EQ(r->Stale.message(), "relay list server answered 502 Bad Gateway");
  EXPECT_EQ(r->List.Relays[0].ID, 4);
  ASSERT_EQ(stub_.Requests(), 1);  // never fresh, so it was checked
  EXPECT_EQ(stub_.Seen()[0].header.count("if-none-match"), 0u);  // and lends no ETag

  // Once the endpoint answers, its list replaces the copy.
  Advance(seconds(60));
  stub_.Serve([](const StubRequest&) { return OK(Doc()); });
  auto fetched = src->Refresh({});
  ASSERT_TRUE(fetched.has_value());
  EXPECT_FALSE(fetched->Stale);
  EXPECT_EQ(fetched->List.Relays[0].ID, 9);
}

TEST_F(SourceTest, CopiesReadAndDamaged) {
  snapshot s{.list = Parse(Doc()).value(), .body = Doc(), .etag = "\"a\"", .fetchedAt = now_};
  std::string good = marshalCopy(kURL, s);
  auto back = parseCopy(good, kURL);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->sameURL);
  EXPECT_EQ(back->etag, "\"a\"");
  EXPECT_EQ(back->fetchedAt, now_);
  EXPECT_EQ(back->body, Doc());
  EXPECT_FALSE(parseCopy(good, kURL + "/")->sameURL);

  snapshot tab = s;
  tab.etag = "a\tb";
  EXPECT_EQ(parseCopy(marshalCopy(kURL, tab), kURL)->etag, "a\tb");
  for (const std::string& etag : std::vector<std::string>{"a\nb", std::string("a\0b", 3), "a\x7f", "a\rb"}) {
    snapshot bad = s;
    bad.etag = etag;
    auto got = parseCopy(marshalCopy(kURL, bad), kURL);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->etag, "");
  }
  for (const std::string& damaged : std::vector<std::string>{good.substr(0, good.size() / 2), "null", "{}",
                              R"({"url":"x","list":null})", R"({"url":"x","list":{"relays":[]}})",
                              R"({"url":"x","fetched_at":"yesterday","list":)" + Doc() + "}"}) {
    EXPECT_FALSE(parseCopy(damaged, kURL).has_value()) << damaged;
  }

  // A damaged copy file is as good as none, and the next fetch replaces it.
  ASSERT_FALSE(base::MkdirAll(dir_, 0755));
  ASSERT_FALSE(base::WriteFileAtomic(CopyPath(), good.substr(0, 40), 0644));
  stub_.Serve([](const StubRequest&) { return OK(Doc(300, 12)); });
  auto r = New()->Get({});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->List.Relays[0].ID, 12);
  EXPECT_TRUE(parseCopy(base::ReadFile(CopyPath()).value(), kURL).has_value());
}

TEST_F(SourceTest, Redirects) {
  // Nine redirects on https are followed (ten requests); the tenth is refused.
  auto chain = [](int hops) {
    return [hops](const StubRequest& req) {
      int n = req.target == "/v1/relays" ? 0 : std::atoi(req.target.c_str() + 3);
      if (n < hops) {
        StubResponse r{.status = n % 2 ? 302 : 307};
        // Relative and absolute Locations alike.
        r.header.emplace_back("Location", n % 2 ? "/r/" + std::to_string(n + 1)
                                                : "https://relays.test/r/" + std::to_string(n + 1));
        return r;
      }
      return OK(Doc());
    };
  };
  stub_.Serve(chain(9));
  auto followed = New()->Get({});
  ASSERT_TRUE(followed.has_value()) << followed.error().message();
  EXPECT_EQ(stub_.Requests(), 10);
  EXPECT_EQ(stub_.Seen().back().header["user-agent"], "jov/test");

  stub_.Serve(chain(10));
  Advance(seconds(60));
  auto too_many = New()->Refresh({});
  ASSERT_TRUE(too_many.has_value());  // the copy, stale with the error
  EXPECT_EQ(too_many->Stale.message(), "fetching relay list: relay list redirected too many times");
  EXPECT_EQ(stub_.Requests(), 20);

  stub_.Serve([](const StubRequest&) {
    StubResponse r{.status = 301};
    r.header.emplace_back("Location", "http://me:secret@relays.test/plain");
    return r;
  });
  Advance(seconds(60));
  auto plain = New()->Refresh({});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Stale.message(),
            "fetching relay list: relay list redirected to http://me:xxxxx@relays.test/plain, which is not https");
  EXPECT_EQ(stub_.Requests(), 21);

  // A redirect status without a Location is an answer like any other.
  stub_.Serve([](const StubRequest&) { return StubResponse{.status = 302}; });
  Advance(seconds(60));
  auto bare = New()->Refresh({});
  EXPECT_EQ(bare->Stale.message(), "relay list server answered 302 Found");
}

TEST_F(SourceTest, ConcurrentCallersWaitForOneFetch) {
  std::atomic<bool> release{false};
  stub_.Serve([&](const StubRequest&) {
    for (int i = 0; i < 200 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return OK(Doc());
  });
  auto src = New();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (auto r = src->Get({}); r && !r->Stale) ++ok;
    });
  }
  // A caller that gives up while another holds the lock gets its context's error.
  for (int i = 0; i < 2000 && stub_.Requests() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto cancelled = base::WithCancel(base::Background());
  cancelled.cancel();
  auto gave_up = src->Get(cancelled.ctx);
  ASSERT_FALSE(gave_up.has_value());
  release = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(stub_.Requests(), 1);
}

TEST_F(SourceTest, FailedCopyWritesLeaveTheOldCopy) {
  stub_.Serve([](const StubRequest&) { return OK(Doc(300, 9)); });
  ASSERT_TRUE(New()->Get({}).has_value());
  const std::string before = base::ReadFile(CopyPath()).value();
  static base::detail::AtomicWriteStep fault_step;
  for (auto step : {base::detail::AtomicWriteStep::kWrite, base::detail::AtomicWriteStep::kSync,
                    base::detail::AtomicWriteStep::kRename}) {
    SCOPED_TRACE(int(step));
    fault_step = step;
    base::detail::SetAtomicWriteFault([](base::detail::AtomicWriteStep s, const std::string&) -> base::Error {
      return s == fault_step ? base::New("injected fault") : base::Error();
    });
    Advance(seconds(301));
    stub_.Serve([](const StubRequest&) { return OK(Doc(300, 10)); });
    auto r = New()->Get({});
    base::detail::SetAtomicWriteFault(nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->List.Relays[0].ID, 10);  // the fetch stands; only its copy is lost
    EXPECT_EQ(base::ReadFile(CopyPath()).value(), before);
    EXPECT_EQ(DirNames(), std::vector<std::string>{"relay-list.json"});
  }
}

}  // namespace
}  // namespace internal::pairing::relaylist
