/*
 * Running a tool follows one path: appRunTool sets up a capturing command, appRunBounded turns the
 * limit into a deadline and executes it, appBoundedError picks the error, and appTail shortens the
 * output for the message. The database name check stands apart from that path.
 */
#include "appengine/tools.hpp"

#include <chrono>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::appengine {

base::Error appRunBounded(sys::Command cmd, base::Duration limit, sys::Completed* done) {
  cmd.deadline = std::chrono::steady_clock::now() + limit.Chrono();
  sys::Completed c = sys::Execute(cmd);
  // Read the result before the move below, which leaves c unspecified.
  base::Error err = appBoundedError(c, limit);
  if (done) *done = std::move(c);
  return err;
}

base::Error appBoundedError(const sys::Completed& done, base::Duration limit) {
  // The timeout is tested first, so a run past its limit reports that limit instead of done.err.
  if (done.timed_out) return base::Errorf("did not finish within %s", limit.String());
  return done.err;
}

base::Error appRunTool(base::Duration limit, std::string_view program, const std::vector<std::string>& args) {
  sys::Command cmd{.program = std::string(program), .args = args, .out = sys::Stream::Capture, .err = sys::Stream::Merge};
  sys::Completed done;
  base::Error err = appRunBounded(cmd, limit, &done);
  if (!err) return {};
  return base::Errorf("%s %s: %v%s", program, textfmt::Join(args, " "), err, appTail(done.out));
}

std::string appTail(std::string_view output) {
  std::string_view s = base::ascii::TrimSpace(output);
  if (s.empty()) return "";
  if (s.size() > kTailBytes) return "\n\u2026" + std::string(s.substr(s.size() - kTailBytes));
  return "\n" + std::string(s);
}

base::Error appValidDBName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // The empty test must come before front(), which is undefined on an empty view.
  bool ok = !name.empty() && name.size() <= 64 && alnum(name.front());
  for (char c : name) ok = ok && (alnum(c) || c == '_' || c == '-');
  if (ok) return {};
  return opreg::Fail("invalid_parameter", "database", base::Sprintf("%q is not a database name", name));
}

}  // namespace kelvra::appengine
