// A fault that escaped a handler: an exception (or any other throw) caught by
// `Op::Invoke`, so that no handler can take the process down. The command
// line prints it as an error; the task runner turns it into the `internal`
// failure "<op> failed unexpectedly: <fault>" and logs the stack trace.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kelvra::opreg {

class Panic final : public base::ErrorValue {
 public:
  Panic(std::string op, std::string fault, std::string trace)
      : op_(std::move(op)), fault_(std::move(fault)), trace_(std::move(trace)) {}
  // "<op>: internal error: <fault>"
  std::string Message() const override;
  std::string_view TypeName() const override { return "*opreg.Panic"; }

  const std::string& Op() const { return op_; }
  const std::string& Fault() const { return fault_; }
  // The stack of the thread that caught the fault, one frame a line.
  const std::string& Trace() const { return trace_; }

 private:
  std::string op_, fault_, trace_;
};

// The current thread's stack, one frame a line.
std::string StackTrace();

}  // namespace kelvra::opreg
