// Errors that decide the program's exit status, and how a status is found.
//
//   return withExitStatus(3, err);     // a name that does not resolve
//   int status = ExitStatus(err);      // 0, the carried status, 130, or 1
//
// Statuses: 0 success; 1 the command failed; 2 usage (and any error that
// reaches the top of Run without a status); 3 a target not found or a 404
// answer; 4 server unreachable or unusable; 130 interrupted; or a terminal
// child's own status.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace internal::cli {


// An error that also says which exit status it means.
class exitStatuser {
 public:
  virtual ~exitStatuser() = default;
  virtual int ExitStatus() const = 0;
};

// The status withExitStatus attached.
class statusError : public base::ErrorNode, public exitStatuser {
 public:
  statusError(int status, base::Error err) : status_(status), err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  int ExitStatus() const override { return status_; }

 private:
  int status_;
  base::Error err_;
};

// Ends the program with a status and prints nothing.
class quietExitError : public base::ErrorNode, public exitStatuser {
 public:
  explicit quietExitError(int status) : status_(status) {}
  std::string message() const override { return "exit status " + std::to_string(status_); }
  int ExitStatus() const override { return status_; }

 private:
  int status_;
};

// A terminal child's exit: the program exits with the child's status.
class childExitError : public base::ErrorNode, public exitStatuser {
 public:
  childExitError(int status, base::Error err) : status_(status), err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  int ExitStatus() const override { return status_; }

 private:
  int status_;
  base::Error err_;
};

// The wording of an error the server returned; never gets a usage hint.
class serverError : public base::ErrorNode {
 public:
  explicit serverError(std::string message) : message_(std::move(message)) {}
  std::string message() const override { return message_; }

 private:
  std::string message_;
};

int ExitStatus(const base::Error& err);
// Whether any error in the chain carries a status.
bool hasExitStatus(const base::Error& err);

// Status 1 never hides a status the chain already carries; any other
// status replaces it.
base::Error withExitStatus(int status, base::Error err);

inline base::Error quietExit(int status) { return base::MakeError<quietExitError>(status); }
inline base::Error childExit(int status, base::Error err) {
  return base::MakeError<childExitError>(status, std::move(err));
}

}  // namespace internal::cli
