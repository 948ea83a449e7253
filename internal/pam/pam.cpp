#include "internal/pam/pam.h"

#include <security/pam_appl.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/format.h"

namespace internal::pam {

static_assert(int(Item::Service) == PAM_SERVICE && int(Item::User) == PAM_USER && int(Item::TTY) == PAM_TTY &&
              int(Item::RHost) == PAM_RHOST && int(Item::RUser) == PAM_RUSER &&
              int(Item::UserPrompt) == PAM_USER_PROMPT && int(Item::XDisplay) == PAM_XDISPLAY);
static_assert(int(MessageKind::PromptEchoOff) == PAM_PROMPT_ECHO_OFF &&
              int(MessageKind::PromptEchoOn) == PAM_PROMPT_ECHO_ON && int(MessageKind::ErrorMsg) == PAM_ERROR_MSG &&
              int(MessageKind::TextInfo) == PAM_TEXT_INFO);

std::string Error::message() const { return fmt::format("{}: {} (code {})", Func, Text, Code); }

namespace {

struct Conversation {
  std::vector<Message> messages;
};

void freeResponses(pam_response* out, int n) {
  for (int i = 0; i < n; ++i) std::free(out[i].resp);
  std::free(out);
}

// Called by the modules from inside the library: it must neither block nor
// let an exception out. Whatever it allocated is freed on every failure;
// on success the library takes the responses.
extern "C" int converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG || msg == nullptr || resp == nullptr) return PAM_CONV_ERR;
  auto* conv = static_cast<Conversation*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(size_t(n), sizeof(pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  try {
    for (int i = 0; i < n; ++i) {
      const pam_message* m = msg[i];
      if (m == nullptr) {
        freeResponses(out, n);
        return PAM_CONV_ERR;
      }
      MessageKind kind;
      switch (m->msg_style) {
        case PAM_PROMPT_ECHO_OFF: kind = MessageKind::PromptEchoOff; break;
        case PAM_PROMPT_ECHO_ON: kind = MessageKind::PromptEchoOn; break;
        case PAM_ERROR_MSG: kind = MessageKind::ErrorMsg; break;
        case PAM_TEXT_INFO: kind = MessageKind::TextInfo; break;
        default: freeResponses(out, n); return PAM_CONV_ERR;
      }
      conv->messages.push_back({kind, m->msg != nullptr ? std::string(m->msg) : std::string()});
      if (kind == MessageKind::PromptEchoOff || kind == MessageKind::PromptEchoOn) {
        out[i].resp = strdup("");
        if (out[i].resp == nullptr) {
          freeResponses(out, n);
          return PAM_BUF_ERR;
        }
      }
    }
  } catch (...) {
    freeResponses(out, n);
    return PAM_BUF_ERR;
  }
  *resp = out;
  return PAM_SUCCESS;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class libraryHandle final : public Handle {
 public:
  libraryHandle() : conv_(std::make_unique<Conversation>()) {}
  // A transaction left open is ended; nobody is left to hear how that went.
  ~libraryHandle() override { (void)End(); }

  struct pam_conv* conversation() {
    pamConv_.conv = converse;
    pamConv_.appdata_ptr = conv_.get();
    return &pamConv_;
  }
  pam_handle_t** slot() { return &h_; }

  base::Error SetItem(Item item, std::string_view value) override {
    if (h_ == nullptr) return ended();
    if (hasNul(value)) return base::New("pam: an item's value must not contain a NUL byte");
    const std::string copy(value);
    return step("pam_set_item", pam_set_item(h_, int(item), copy.c_str()));
  }
  base::Error AccountManagement() override {
    if (h_ == nullptr) return ended();
    return step("pam_acct_mgmt", pam_acct_mgmt(h_, 0));
  }
  base::Error SetCredentials() override {
    if (h_ == nullptr) return ended();
    return step("pam_setcred", pam_setcred(h_, PAM_ESTABLISH_CRED));
  }
  base::Error OpenSession() override {
    if (h_ == nullptr) return ended();
    return step("pam_open_session", pam_open_session(h_, 0));
  }
  std::vector<std::string> Environment() override {
    std::vector<std::string> out;
    if (h_ == nullptr) return out;
    char** env = pam_getenvlist(h_);
    if (env == nullptr) return out;
    for (char** e = env; *e != nullptr; ++e) {
      out.emplace_back(*e);
      std::free(*e);
    }
    std::free(env);
    return out;
  }
  std::vector<Message> Messages() override { return conv_->messages; }
  base::Error CloseSession() override {
    if (h_ == nullptr) return ended();
    return step("pam_close_session", pam_close_session(h_, 0));
  }
  base::Error DeleteCredentials() override {
    if (h_ == nullptr) return ended();
    return step("pam_setcred", pam_setcred(h_, PAM_DELETE_CRED));
  }
  base::Error End() override {
    if (h_ == nullptr) return {};
    pam_handle_t* h = h_;
    h_ = nullptr;
    const int rc = pam_end(h, last_);
    if (rc == PAM_SUCCESS) return {};
    return base::MakeError<Error>("pam_end", rc, describe(nullptr, rc));
  }

  static std::string describe(pam_handle_t* h, int rc) {
    const char* text = pam_strerror(h, rc);
    return text != nullptr ? std::string(text) : fmt::format("PAM error {}", rc);
  }

 private:
  static base::Error ended() { return base::New("pam: the transaction has already ended"); }
  base::Error step(const char* func, int rc) {
    last_ = rc;
    if (rc == PAM_SUCCESS) return {};
    return base::MakeError<Error>(func, rc, describe(h_, rc));
  }

  // The conversation's record outlives the library's handle, which points
  // at it until pam_end.
  std::unique_ptr<Conversation> conv_;
  struct pam_conv pamConv_ {};
  pam_handle_t* h_ = nullptr;
  int last_ = PAM_SUCCESS;
};

base::Result<std::unique_ptr<Handle>> start(const char* conf_dir, std::string_view service, std::string_view user) {
  // A service name is a file name in the configuration directory.
  if (service.empty() || hasNul(service) || service.find('/') != std::string_view::npos || service == "." ||
      service == "..") {
    return base::Unexpected(base::Errorf("pam: invalid service name {}", base::Quote(service)));
  }
  if (hasNul(user)) return base::Unexpected(base::New("pam: a user name must not contain a NUL byte"));
  auto h = std::make_unique<libraryHandle>();
  const std::string svc(service), usr(user);
  const int rc = pam_start_confdir(svc.c_str(), usr.c_str(), h->conversation(), conf_dir, h->slot());
  if (rc != PAM_SUCCESS) {
    // The library may have made a handle before it failed.
    if (*h->slot() != nullptr) {
      pam_end(*h->slot(), rc);
      *h->slot() = nullptr;
    }
    base::Error err = base::MakeError<Error>("pam_start", rc, libraryHandle::describe(nullptr, rc));
    // The library's words for a missing service ("Critical error") do not
    // say what to mend.
    std::string hint;
    const std::vector<std::string> dirs =
        conf_dir != nullptr ? std::vector<std::string>{conf_dir} : std::vector<std::string>{"/etc/pam.d", "/usr/lib/pam.d"};
    bool configured = false;
    for (const auto& d : dirs) {
      configured = configured || access((d + "/" + svc).c_str(), F_OK) == 0 || access((d + "/other").c_str(), F_OK) == 0;
    }
    if (!configured) hint = fmt::format("; no file for service {} in {}", base::Quote(service), fmt::join(dirs, " or "));
    return base::Unexpected(base::Errorf("pam: starting service {}: {}{}", base::Quote(service), err, hint));
  }
  return std::unique_ptr<Handle>(std::move(h));
}

}  // namespace

base::Result<std::unique_ptr<Handle>> Start(std::string_view service, std::string_view user) {
  return start(nullptr, service, user);
}

base::Result<std::unique_ptr<Handle>> StartInDir(std::string_view conf_dir, std::string_view service,
                                                 std::string_view user) {
  if (conf_dir.empty() || hasNul(conf_dir)) {
    return base::Unexpected(base::Errorf("pam: invalid configuration directory {}", base::Quote(conf_dir)));
  }
  const std::string dir(conf_dir);
  return start(dir.c_str(), service, user);
}

}  // namespace internal::pam
