#include "blocks/terminal/internal/emu/formatter.h"

#include <fmt/format.h>

#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/emu/terminal.h"

namespace blocks::terminal::internal::emu {

namespace {

// Stores up to the limit, then only counts.
class Sink {
 public:
  explicit Sink(uint64_t limit) : limit_(limit) {}
  void add(std::string_view s) {
    total_ += s.size();
    if (total_ <= limit_) out_.append(s);
  }
  uint64_t total() const { return total_; }
  bool capped() const { return total_ > limit_; }
  std::string& out() { return out_; }

 private:
  uint64_t limit_;
  uint64_t total_ = 0;
  std::string out_;
};

class TextWriter {
 public:
  TextWriter(const Terminal& t, const FormatterOptions& o, Sink& sink) : t_(t), o_(o), sink_(sink) {}

  void row(const Row& r) {
    std::string line;
    for (const Cell& c : r.cells) {
      if (c.width == 0) continue;
      if (c.ch == 0) {
        line += ' ';
      } else {
        line += t_.cell_text(c.ch);
      }
    }
    if (o_.trim && !(o_.unwrap && r.wrapped)) {
      pending_ += line;
      size_t end = pending_.find_last_not_of(' ');
      pending_.resize(end == std::string::npos ? 0 : end + 1);
    } else {
      pending_ += line;
    }
    if (o_.unwrap && r.wrapped) return;
    endLine();
  }

  void finish() {
    if (!pending_.empty()) endLine();
    // Blank lines at the end are dropped under trim; they are only
    // written once a later line shows they are inside the text.
    if (!o_.trim) {
      for (size_t i = 0; i < blankRun_; ++i) emit("");
    }
  }

 private:
  void endLine() {
    if (o_.trim && pending_.empty()) {
      ++blankRun_;
      return;
    }
    for (; blankRun_ > 0; --blankRun_) emit("");
    emit(pending_);
    pending_.clear();
  }
  void emit(std::string_view line) {
    if (!first_) sink_.add("\n");
    first_ = false;
    sink_.add(line);
  }

  const Terminal& t_;
  const FormatterOptions& o_;
  Sink& sink_;
  std::string pending_;
  size_t blankRun_ = 0;
  bool first_ = true;
};

}  // namespace

base::Result<std::string> Format(const Terminal& t, const FormatterOptions& opts) {
  if (opts.kind != FormatKind::kText) return base::Unexpected(base::New("this output kind is not built yet"));
  Sink sink(opts.limit);
  TextWriter w(t, opts, sink);
  t.visit_history([&](const Row& r) { w.row(r); });
  for (const Row& r : t.screen(t.active_screen()).rows) w.row(r);
  w.finish();
  if (sink.capped()) {
    return base::Unexpected(
        base::Errorf("formatted output of {} bytes exceeds {} bytes", sink.total(), opts.limit));
  }
  return std::move(sink.out());
}

}  // namespace blocks::terminal::internal::emu
