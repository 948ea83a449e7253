/*
 * Turns the raw failures of a script into errors that people can read, and holds the table of
 * session methods that runs get. handlerFailure and loadError both build a ScriptError, pass its
 * text through renameText so positions show the user's name for the script, and keep the original
 * failure as the cause so that base::Is and base::As still find it.
 */
#include "internal/script/exec/errors.h"

#include <cctype>

#include "internal/sessionapi/sessionapi.h"

namespace internal::script::exec {

std::string ExitError::message() const { return "script stopped with code " + std::to_string(Code); }

std::string ScriptError::message() const { return Location.empty() ? Message : Location + ": " + Message; }

std::string renameText(std::string_view text, std::string_view path, std::string_view name) {
  if (path.empty() || path == name) return std::string(text);
  std::string from = std::string(path) + ":";
  std::string to = std::string(name) + ":";
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out += to;
    // The search goes on behind the match in the original text, so a replacement is never searched
    // again, even when the new name contains the old path.
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

std::vector<::sdk::apitypes::ConfigDiagnostic> rename(std::vector<::sdk::apitypes::ConfigDiagnostic> diagnostics,
                                                      std::string_view path, std::string_view name) {
  for (auto& d : diagnostics) {
    d.Source = renameText(d.Source, path, name);
    d.Message = renameText(d.Message, path, name);
  }
  return diagnostics;
}

namespace {

std::string collapseSpace(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    // The cast is needed because isspace is undefined for negative char values, which bytes
    // outside ASCII can be.
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Space is only remembered here and written before the next visible character, so leading
      // and trailing space vanish: "  a \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

base::Error handlerFailure(const base::Error& failure, std::string_view path, std::string_view name) {
  auto e = std::make_shared<ScriptError>();
  std::string text = failure.message();
  // The cut comes before the collapse, which would turn the line break in this marker into a
  // space.
  if (size_t tb = text.find("\nstack traceback:"); tb != std::string::npos) text.resize(tb);
  e->Message = renameText(collapseSpace(text), path, name);
  e->Err[0] = failure;
  std::string prefix = std::string(name) + ":";
  if (e->Message.starts_with(prefix)) {
    std::string_view rest = std::string_view(e->Message).substr(prefix.size());
    size_t colon = rest.find(": ");
    std::string_view line = rest.substr(0, colon);
    // For "demo.lua:7: boom" the rest is "7: boom" and the line is "7". With "demo.lua:x: boom"
    // the line is no number, so the whole text stays the message.
    bool digits = colon != std::string_view::npos && !line.empty() &&
                  line.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      // Copied first, because rest and line are views into e->Message, which is overwritten below.
      std::string message(rest.substr(colon + 2));
      e->Location = prefix + std::string(line);
      e->Message = std::move(message);
    }
  }
  return base::Error(std::shared_ptr<const base::ErrorNode>(std::move(e)));
}

base::Error loadError(const base::Context& ctx, const base::Error& failure, std::string_view path,
                      std::string_view name) {
  const auto* load = base::As<LoadError>(failure);
  if (!load || (ctx.IsDone() && base::Is(failure, ctx.Err()))) return failure;
  auto e = std::make_shared<ScriptError>();
  e->Message = failure.message();
  e->Err[0] = failure;
  auto diagnostics = load->Layer.Diagnostics;
  // Walks backwards to find the last error. It is erased from the list, so it is not reported
  // twice, and the others keep their order.
  for (size_t i = diagnostics.size(); i-- > 0;) {
    if (diagnostics[i].Severity != ::sdk::apitypes::DiagnosticSeverityError) continue;
    e->Location = diagnostics[i].Source;
    e->Message = diagnostics[i].Message;
    diagnostics.erase(diagnostics.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  e->Location = renameText(e->Location, path, name);
  e->Message = renameText(e->Message, path, name);
  e->Diagnostics = rename(std::move(diagnostics), path, name);
  return base::Error(std::shared_ptr<const base::ErrorNode>(std::move(e)));
}

const ::sdk::block::api::Descriptor& RunSessionAPIDescriptor() {
  // Built at the first call and never freed, so the reference stays valid until the program ends.
  static const ::sdk::block::api::Descriptor* d = [] {
    // A run's host finds a method by its name alone, so the names do: the
    // described table would build and resolve every schema at each start.
    auto* out = new ::sdk::block::api::Descriptor();
    for (std::string_view name : sessionapi::MethodNames()) out->Methods[std::string(name)] = {};
    out->Methods["session.attach"] = {.Description = "Attach the connection to a session, so that the script hears its events."};
    out->Methods["session.detach"] = {.Description = "Detach the connection from a session, so that the script no longer hears it."};
    return out;
  }();
  return *d;
}

}  // namespace internal::script::exec
