#include "webapps/sso.hpp"

#include <unistd.h>

#include "base/paths.hpp"
#include "state/store.hpp"
#include "sys/run.hpp"

namespace kelvra::webapps {

namespace {

// A MySQL identifier in backquotes, a backquote inside doubled.
std::string ident(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

}  // namespace

std::string pmaPasswordFile(std::string_view account) {
  return paths::Secrets() + "/webapps/pma-" + std::string(account) + ".pass";
}

base::Error webappsDropAccount(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  (void)::unlink(pmaPasswordFile(account).c_str());
  const std::string sql =
      "DROP USER IF EXISTS " + ident(std::string(account) + "_pma") + "@" + ident("localhost") + "; FLUSH PRIVILEGES;";
  return sys::RunQ("mysql", {"--protocol=socket", "-e", sql});
}

}  // namespace kelvra::webapps
