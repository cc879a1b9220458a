// Errors of system calls, worded as Go's syscall and os packages word them,
// so messages that show them read as the system's own texts:
//   Errno(ENOENT)                    "no such file or directory"
//   PathError("open", "/x", EACCES)  "open /x: permission denied"
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::base {

// One errno value. `Is` matches another Errno of the same number.
class ErrnoError : public ErrorValue {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Is(const Error& target) const override;
  std::string_view TypeName() const override { return "syscall.Errno"; }

 private:
  int code_;
};

// "op path: text", wrapping the Errno.
class PathErrorValue : public ErrorValue {
 public:
  PathErrorValue(std::string op, std::string path, int code);
  std::string Message() const override;
  Error Unwrap() const override { return errno_; }
  std::string_view TypeName() const override { return "*fs.PathError"; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  Error errno_;
};

// The error text of an errno number, in Go's lower-case wording.
std::string ErrnoText(int code);
Error Errno(int code);
Error PathError(std::string_view op, std::string_view path, int code);
// The errno number in err's chain, or 0 when there is none.
int ErrnoOf(const Error& err);

// The cause of every error for a path that does not exist (ENOENT); matches
// any Errno(ENOENT) with Is.
const Error& ErrNotExist();

}  // namespace kelvra::base
