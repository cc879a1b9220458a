// Benchmark helpers for drivers that run themselves inside the daemon test
// bed: a shell line run there with its output shown on failure, a failure
// reported with its cause, and the time a call takes.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "sys/process.hpp"

namespace kelvra::bench {

// 0 when the script succeeded; 1, its output on standard error, otherwise.
inline int sh(const std::string& script) {
  sys::Command c{.program = "sh", .args = {"-c", script}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  sys::Completed r = sys::Execute(c);
  if (r.err) std::fprintf(stderr, "%s: %s%s\n", script.c_str(), r.out.c_str(), r.errout.c_str());
  return r.err ? 1 : 0;
}

// "<what>: <message>" on standard error; 1, the driver's exit status.
inline int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Message().c_str());
  return 1;
}

// The milliseconds fn takes.
inline double ms(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kelvra::bench
