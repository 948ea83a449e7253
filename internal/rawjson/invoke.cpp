#include "internal/rawjson/invoke.h"

#include <array>

#include "base/text/format.h"
#include "base/text/strings.h"

namespace internal::rawjson {
namespace {

// Keeps the text, code and status of its cause, and also counts as
// ErrSessionGone.
class SessionGoneError : public base::ErrorNode {
 public:
  explicit SessionGoneError(base::Error cause) : cause_{std::move(cause)} {}
  std::string message() const override { return cause_[0].message(); }
  std::span<const base::Error> causes() const override { return cause_; }
  bool is(const base::Error& target) const override { return target == ErrSessionGone; }

 private:
  base::Error cause_[1];
};

bool sessionGone(std::string_view method, const base::Error& err) {
  static constexpr std::array<std::string_view, 5> kByCode = {
      "session.view", "session.list_blocks", "session.close_window", "session.list_clients", "block.close"};
  for (auto m : kByCode) {
    if (method == m) return base::CodeOf(err) == "session_not_found";
  }
  if (method == "session.attach") return base::StatusOf(err) == 404 || base::CodeOf(err) == "conflict";
  if (method == "session.destroy") return base::StatusOf(err) == 404;
  return false;
}

}  // namespace

base::Error MarkSessionGone(std::string_view method, base::Error err) {
  if (!err || !sessionGone(method, err)) return err;
  return base::MakeError<SessionGoneError>(std::move(err));
}

namespace detail {

base::Error DecodeReplyError(std::string_view method, base::Error cause) {
  return base::Errorf("decoding API method {} response: {}", base::Quote(method), cause);
}

base::Result<Raw> InvokeRawReply(Invoker& invoker, std::string_view method, std::string_view args) {
  auto reply = invoker.InvokeRaw(method, args);
  if (!reply) return base::Unexpected(reply.error());
  Raw raw;
  if (base::TrimSpace(*reply).empty()) return raw;
  if (base::Error err = base::json::Unmarshal(*reply, raw)) return base::Unexpected(DecodeReplyError(method, err));
  return raw;
}

}  // namespace detail
}  // namespace internal::rawjson
