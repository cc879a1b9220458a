// Errors of system calls, worded as Go's syscall and os packages word them,
// so messages that show them read as the system's own texts:
//   Errno(ENOENT)                    "no such file or directory"
//   PathError("open", "/x", EACCES)  "open /x: permission denied"
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

// One errno value. `Is` matches another Errno of the same number.
class ErrnoError : public base::ErrorValue {
 public:
  explicit ErrnoError(int code) : code_(code) {}
  int code() const { return code_; }
  std::string Message() const override;
  bool Is(const base::Error& target) const override;
  std::string_view TypeName() const override { return "syscall.Errno"; }

 private:
  int code_;
};

// "op path: text", wrapping the Errno.
class PathErrorValue : public base::ErrorValue {
 public:
  PathErrorValue(std::string op, std::string path, int code);
  std::string Message() const override;
  base::Error Unwrap() const override { return errno_; }
  std::string_view TypeName() const override { return "*fs.PathError"; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  base::Error errno_;
};

// The error text of an errno number, in Go's lower-case wording.
std::string ErrnoText(int code);
base::Error Errno(int code);
base::Error PathError(std::string_view op, std::string_view path, int code);
// The errno number in err's chain, or 0 when there is none.
int ErrnoOf(const base::Error& err);

}  // namespace kelvra::sys
