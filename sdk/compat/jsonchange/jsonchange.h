// Declarative changes for raw JSON messages: hide the members a revision
// added, rename a member, drop a message a revision added.
//
//   jsonchange::Hide(2, "server.status", {"/api_revision", "/api_min_revision"});
//   jsonchange::Rename(1, "session.new_split", "/anchor_block_id", "/anchor_id");
//   jsonchange::Drop(4, {"server.stop"});
//
// Paths are JSON Pointers; the token "-" stands for every element of an
// array. Each change compiles into editors that rewrite a body in one
// streaming pass, and a run of changes of one chain fuses into one editor, so
// a message that crosses many revisions is still read and written once.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/compat/registry.h"

namespace sdk::compat::jsonchange {

// Spec describes a change; unset members are left out of its JSON.
struct Spec {
  std::string Kind;  // "hide", "rename", "fill" or "drop"
  std::string Name;
  std::vector<std::string> Names;
  std::vector<std::string> Paths;
  std::string From;
  std::string To;
  std::string Path;
  base::json::Raw Value;

  JOV_JSON_FIELDS(field(&Spec::Kind, "kind", omitempty), field(&Spec::Name, "name", omitempty),
                  field(&Spec::Names, "names", omitempty), field(&Spec::Paths, "paths", omitempty),
                  field(&Spec::From, "from", omitempty), field(&Spec::To, "to", omitempty),
                  field(&Spec::Path, "path", omitempty), field(&Spec::Value, "value", omitempty))
  bool operator==(const Spec&) const = default;
};

// Hide hides the members at paths in messages named name, both ways. It ends
// the program on an invalid path: changes are declared by the program itself.
ChangePtr Hide(Revision at, std::string name, std::vector<std::string> paths);
// Rename: the member revision at names by the last token of to had the last
// token of from as its name before. Ends the program on invalid paths.
ChangePtr Rename(Revision at, std::string name, std::string_view from, std::string_view to);
// Drop: the messages names were added at at and do not exist before it.
ChangePtr Drop(Revision at, std::vector<std::string> names);

class Editor;

// The change every constructor above makes.
class change final : public Fuser {
 public:
  std::span<const std::string> Affects() const override { return names_; }
  Revision At() const override { return at_; }
  std::string Describe() const override;
  base::Result<Message> Downgrade(const Message& m) const override;
  base::Result<Message> Upgrade(const Message& m) const override;
  Fused Fuse(std::span<const ChangePtr> changes, Direction d) const override;
  // A deep copy of the description.
  jsonchange::Spec Spec() const { return spec_; }

  change(Revision at, std::vector<std::string> names, std::shared_ptr<const Editor> up,
         std::shared_ptr<const Editor> down, bool skip_down, jsonchange::Spec spec);
  // A hide whose paths are already checked: its editor is built from the
  // spec's paths when a message first needs it, since most runs translate
  // few or no messages of the whole log.
  change(Revision at, std::string name, jsonchange::Spec spec);

 private:
  const std::shared_ptr<const Editor>& editor(Direction d) const;

  Revision at_;
  std::vector<std::string> names_;
  mutable std::shared_ptr<const Editor> up_, down_;
  bool skipDown_ = false;
  bool lazyHide_ = false;
  mutable std::once_flag hideOnce_;
  jsonchange::Spec spec_;
};

// The constructors that report an invalid path instead of ending the program.
base::Result<ChangePtr> newHide(Revision at, std::string name, std::vector<std::string> paths);
base::Result<ChangePtr> newRename(Revision at, std::string name, std::string_view from, std::string_view to);
ChangePtr newDrop(Revision at, std::vector<std::string> names);

// The fused functions of a run that ends in a drop and of a run with nothing
// to edit.
base::Result<Message> skipMessage(const Message& m);
base::Result<Message> keepMessage(const Message& m);

// The tokens of a JSON Pointer, unescaped; the last one must name a member.
base::Result<std::vector<std::string>> parsePath(std::string_view path);
// parsePath's checks alone: its error, without making the tokens.
base::Error checkPath(std::string_view path);
// A JSON Pointer from tokens, and pointers joined with ", ".
std::string joinTokens(std::span<const std::string> tokens);
std::string joinPointers(std::span<const std::string> pointers);

namespace testing {
// A fill: the member at path was removed at revision at, and older revisions
// see it with value. No revision of the log declares one; the editor supports
// it and tests reach it here. Down fills the member in when it is missing;
// up hides it, since the newer shape has no such member.
base::Result<ChangePtr> newFill(Revision at, std::string name, std::string_view path, std::string_view value);
}  // namespace testing

// Positions 0 to 63 in one inline word, higher ones in words grown on demand.
class bitset {
 public:
  void set(size_t p) {
    if (p < 64) {
      word_ |= uint64_t(1) << p;
      return;
    }
    size_t w = (p - 64) / 64;
    if (w >= more_.size()) more_.resize(w + 1, 0);
    more_[w] |= uint64_t(1) << (p % 64);
  }
  bool test(size_t p) const {
    if (p < 64) return (word_ >> p) & 1;
    size_t w = (p - 64) / 64;
    return w < more_.size() && ((more_[w] >> (p % 64)) & 1);
  }

 private:
  uint64_t word_ = 0;
  std::vector<uint64_t> more_;
};

}  // namespace sdk::compat::jsonchange
