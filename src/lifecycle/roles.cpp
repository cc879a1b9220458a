/*
 * Holds the table of roles and checks comma-separated role lists against it, so that a role added
 * to the table is at once accepted by the parser and named in its error message.
 */
#include "lifecycle/roles.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::vector<std::pair<std::string, std::string>>& knownRoles() {
  static const std::vector<std::pair<std::string, std::string>> roles = {
      {"web", "web server (nginx/apache, PHP-FPM, vhosts, SSL)"},
      {"db", "MariaDB"},
      {"mail", "Postfix + Dovecot + Rspamd + Redis (optional ClamAV)"},
      {"dns", "PowerDNS authoritative with a MariaDB backend"},
      {"backup", "restic backups of the node and of every account (S3 or SFTP)"},
      {"ftp", "ProFTPD serving FTPS (explicit TLS); SFTP works without it"},
  };
  return roles;
}

bool isKnownRole(std::string_view role) {
  const auto& roles = knownRoles();
  return std::any_of(roles.begin(), roles.end(), [&](const auto& r) { return r.first == role; });
}

base::Result<std::vector<std::string>> parseRoleList(std::string_view text) {
  std::vector<std::string> out;
  // The first unknown piece ends the parse, and the refusal lists the valid names in table order.
  for (const std::string& piece : textfmt::splitList(text)) {
    if (!isKnownRole(piece)) {
      std::string valid;
      for (const auto& r : knownRoles()) valid += (valid.empty() ? "" : ", ") + r.first;
      return base::Fail(opreg::Fail("invalid_parameter", "roles",
                                    base::Sprintf("unknown role %q (valid: %s)", piece, valid)));
    }
    // Drops repeats: "web,db,web" gives web and db, which the sort below turns into db, web.
    if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
  }
  if (out.empty())
    return base::Fail(opreg::Fail("parameter_required", "roles", "name at least one role, e.g. --roles web,db"));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvra::lifecycle
