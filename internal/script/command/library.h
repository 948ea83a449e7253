// jov.exec: the scripts' view of child processes. jov.exec{"git", "status"}
// runs a program to its end and returns its exit code and output;
// jov.exec.start returns a handle that waits, writes to standard input,
// kills, and streams output to Lua functions. Installing it also replaces
// io.popen and os.execute by refusals that point here.
#pragma once

#include <memory>

#include "internal/script/lualib/lualib.h"

namespace internal::script::command {

struct poster;

// One per script: Install once, and Stop when the script ends, after which
// no output is handed to the script any more.
class library final : public lualib::Library, public lualib::Stopper {
 public:
  library();
  ~library() override;
  base::Error Install(lualib::Runtime& rt) override;
  void Stop() override;

 private:
  std::shared_ptr<poster> poster_;
};

inline std::shared_ptr<library> NewLibrary() { return std::make_shared<library>(); }

}  // namespace internal::script::command
