#include "dbserver/socket.hpp"

#include "dbserver/sqlquote.hpp"
#include "sys/run.hpp"

namespace kelvra::dbserver {

base::Result<std::vector<std::vector<std::string>>> engineRows(const std::string& sql) {
  auto out = sys::RunInput("", "mysql", {"--protocol=socket", "-N", "-B", "-e", sql});
  if (!out) return base::Fail(out.error());
  return splitRows(*out);
}

base::Result<std::string> engineQuery(const std::string& sql) {
  sys::Captured c = sys::Output("mysql", {"--protocol=socket", "-N", "-B", "-e", sql});
  if (c.err) return base::Fail(c.err);
  return c.text;
}

base::Error engineExec(const std::string& sql) { return sys::RunQ("mysql", {"--protocol=socket", "-e", sql}); }

base::Error engineExecInput(const std::string& sql) {
  auto out = sys::RunInput(sql + "\n", "mysql", {"--protocol=socket"});
  return out ? base::Error{} : out.error();
}

}  // namespace kelvra::dbserver
