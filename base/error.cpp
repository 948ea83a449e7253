/*
 * Builds chains of shared error nodes and searches them. New, Wrap, Join, WithCode and
 * detail::MakeFormatted each allocate a node through MakeError, and a node holds its causes as
 * Error handles, so wrapping shares the cause instead of cloning it. Is, CodeOf, StatusOf and
 * detail::FindNode walk a chain through Find and differ only in the match function they pass.
 */
#include "base/error.h"
#include "base/joined.h"

namespace base {
namespace {

class TextError final : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class FormattedError final : public ErrorNode {
 public:
  FormattedError(std::string text, std::vector<Error> causes) : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::span<const Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

// Builds its text from the causes on each call, where FormattedError stores it. Being a type of
// its own is what lets JoinedErrors recognise a join.
class JoinedError final : public ErrorNode {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].message();
    }
    return out;
  }
  std::span<const Error> causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Shows the cause's text unchanged, so the code and status are reachable only through CodeOf and
// StatusOf. When coded errors nest, the outer code wins, since Find tests a node before its
// causes.
class CodedError final : public ErrorNode {
 public:
  CodedError(Error cause, std::string code, int status) : cause_{std::move(cause)}, code_(std::move(code)), status_(status) {}
  std::string message() const override { return cause_[0].message(); }
  std::span<const Error> causes() const override { return cause_; }
  std::string_view code() const override { return code_; }
  int status() const override { return status_; }

 private:
  // An array of one, because causes() has to return a span.
  Error cause_[1];
  std::string code_;
  int status_;
};

// Chains are shallow in practice, but hostile input can nest wraps deeply
// (an error per nesting level); recursion depth stays bounded by the chain.
const ErrorNode* Find(const Error& err, bool (*match)(const ErrorNode*, const void*), const void* arg) {
  const ErrorNode* node = err.node();
  while (node) {
    if (match(node, arg)) return node;
    auto causes = node->causes();
    // back() on an empty span is undefined, so a leaf must leave here.
    if (causes.empty()) return nullptr;
    // Only the causes before the last recurse: a join of three costs two nested calls, a plain
    // Wrap chain none.
    for (size_t i = 0; i + 1 < causes.size(); ++i) {
      if (const ErrorNode* found = Find(causes[i], match, arg)) return found;
    }
    node = causes.back().node();  // tail position: iterate instead of recursing
  }
  return nullptr;
}

}  // namespace

bool ErrorNode::is(const Error&) const { return false; }

std::string Error::message() const { return node_ ? node_->message() : std::string("<nil>"); }

std::span<const Error> Error::causes() const {
  if (!node_) return {};
  return node_->causes();
}

Error New(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Wrap(Error cause, std::string_view phrase) {
  if (!cause) return {};
  std::string text;
  text.reserve(phrase.size() + 2 + 32);
  // The text must be read before the cause is moved below; a moved-from Error is nil and would
  // print "<nil>".
  text.append(phrase).append(": ").append(cause.message());
  std::vector<Error> causes;
  causes.push_back(std::move(cause));
  return MakeError<FormattedError>(std::move(text), std::move(causes));
}

// A single remaining error still gets a join node, and a join among the inputs stays nested rather
// than being flattened.
Error Join(std::span<const Error> errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return {};
  return MakeError<JoinedError>(std::move(kept));
}

// Looks at the outermost node only. The span points into that node, so err must outlive it.
std::span<const Error> JoinedErrors(const Error& err) {
  const auto* joined = dynamic_cast<const JoinedError*>(err.node());
  return joined ? joined->causes() : std::span<const Error>{};
}

Error WithCode(Error err, std::string_view code, int status) {
  if (!err) return {};
  return MakeError<CodedError>(std::move(err), std::string(code), status);
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return Find(
             err,
             [](const ErrorNode* n, const void* t) {
               const Error& tgt = *static_cast<const Error*>(t);
               return n == tgt.node() || n->is(tgt);
             },
             &target) != nullptr;
}

// Searches apart from StatusOf, so the two results can come from different nodes. The view points
// into the node found.
std::string_view CodeOf(const Error& err) {
  const ErrorNode* n = Find(err, [](const ErrorNode* n, const void*) { return !n->code().empty(); }, nullptr);
  return n ? n->code() : std::string_view{};
}

int StatusOf(const Error& err) {
  const ErrorNode* n = Find(err, [](const ErrorNode* n, const void*) { return n->status() != 0; }, nullptr);
  return n ? n->status() : 0;
}

namespace detail {
Error MakeFormatted(std::string message, std::vector<Error> causes) {
  if (causes.empty()) return MakeError<TextError>(std::move(message));
  return MakeError<FormattedError>(std::move(message), std::move(causes));
}
const ErrorNode* FindNode(const Error& err, bool (*match)(const ErrorNode*, const void*), const void* arg) {
  return Find(err, match, arg);
}
}  // namespace detail

}  // namespace base
