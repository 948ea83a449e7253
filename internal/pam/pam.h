// PAM transactions over the system's PAM library (Linux-PAM): one
// transaction for a service and a user, its items, the account check,
// credentials, a session with its environment, and every message the
// modules sent through the conversation.
//
// The conversation never waits on a terminal: a prompt is answered with an
// empty text and recorded like any other message, so a module that needs a
// password fails instead of blocking the caller.
//
// A Handle is used from one task at a time. End may be called once on any
// path; a Handle destroyed while still open ends its transaction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::pam {

// A failure the PAM library reported: the function that failed, its result
// code and the library's text for it.
class Error final : public base::ErrorNode {
 public:
  Error(std::string func, int code, std::string text)
      : Func(std::move(func)), Code(code), Text(std::move(text)) {}
  std::string message() const override;
  std::string Func;
  int Code;
  std::string Text;
};

// The items a transaction carries, with the library's codes.
enum class Item : int {
  Service = 1,     // PAM_SERVICE
  User = 2,        // PAM_USER
  TTY = 3,         // PAM_TTY
  RHost = 4,       // PAM_RHOST
  RUser = 8,       // PAM_RUSER
  UserPrompt = 9,  // PAM_USER_PROMPT
  XDisplay = 11,   // PAM_XDISPLAY
};

// The kinds of conversation message, with the library's codes.
enum class MessageKind : int {
  PromptEchoOff = 1,  // PAM_PROMPT_ECHO_OFF: asked for hidden input (answered empty)
  PromptEchoOn = 2,   // PAM_PROMPT_ECHO_ON: asked for input (answered empty)
  ErrorMsg = 3,       // PAM_ERROR_MSG
  TextInfo = 4,       // PAM_TEXT_INFO
};

// One message of the conversation.
struct Message {
  MessageKind Kind;
  std::string Text;
};

// One PAM transaction. The steps fail with an Error when a module refuses.
class Handle {
 public:
  virtual ~Handle() = default;
  // pam_set_item for a text item.
  virtual base::Error SetItem(Item item, std::string_view value) = 0;
  // pam_acct_mgmt: whether the account may be used now.
  virtual base::Error AccountManagement() = 0;
  // pam_setcred with PAM_ESTABLISH_CRED.
  virtual base::Error SetCredentials() = 0;
  // pam_open_session.
  virtual base::Error OpenSession() = 0;
  // The transaction's environment (pam_getenvlist), as name=value texts.
  virtual std::vector<std::string> Environment() = 0;
  // Every message of the conversation so far, in order.
  virtual std::vector<Message> Messages() = 0;
  // pam_close_session.
  virtual base::Error CloseSession() = 0;
  // pam_setcred with PAM_DELETE_CRED.
  virtual base::Error DeleteCredentials() = 0;
  // pam_end with the last step's result; later calls do nothing.
  virtual base::Error End() = 0;
};

// Starts a transaction for service and user with the system's configuration.
base::Result<std::unique_ptr<Handle>> Start(std::string_view service, std::string_view user);

// Starts a transaction whose service files are read from conf_dir instead of
// the system's directories (pam_start_confdir), as tests do.
base::Result<std::unique_ptr<Handle>> StartInDir(std::string_view conf_dir, std::string_view service,
                                                 std::string_view user);

}  // namespace internal::pam
