#include "state/reserved.hpp"

#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::state {

namespace {

// Names the node makes for itself besides its schemas: database logins (by
// their prefix), the PHP pool of its web applications, its system users.
constexpr std::string_view kNodeOwnNames[] = {
    "kelvra_mail",    "kelvra_dns",    "kelvra_imp_",    "kelvra_rst_",   "kvr_sso_", "kvr_lm_",
    "kelvra-webapps", "kelvra-report", "kelvra-restic",  "kelvra:"};

// The users the daemons and stores the node drives run as on Debian 12 and
// 13 ("www" for www-data, and the name the node publishes below every
// website; valkey is the cache store's user on 13), and the system's own
// users from base-passwd and the packages every node has.
constexpr std::string_view kDaemonUsers[] = {
    "www",      "root",      "nobody",   "mail",     "postfix",  "dovecot", "dovenull", "vmail",   "rspamd",
    "redis",    "valkey",    "clamav",   "opendkim", "opendmarc", "postgres", "pdns",    "named",   "bind",
    "nginx",    "apache",    "proftpd",  "ftp",      "sshd",     "mlmmj",   "memcache", "memcached", "litespeed",
    "lsadm",    "systemd",   "messagebus", "polkitd", "tss",     "uuidd",   "avahi",    "tcpdump", "statd",
    "postsrsd",
    "ntp",      "ntpsec",    "unbound",  "amavis",   "spamd",    "daemon",  "bin",      "sync",    "games",
    "man",      "lp",        "news",     "uucp",     "proxy",    "backup",  "list",     "irc",     "gnats"};

// The shared web applications: each has a name of its own on the node (its
// directories, its PHP pool's service, the database and login Debian's
// packages make for it).
constexpr std::string_view kWebApps[] = {"phpmyadmin", "roundcube", "snappymail"};

// The part of a name before its first character that cannot be in an
// account name: what a prefix rule reads as its account.
std::string_view accountPartOf(std::string_view name) {
  size_t n = 0;
  while (n < name.size() && ((name[n] >= 'a' && name[n] <= 'z') || (name[n] >= '0' && name[n] <= '9'))) n++;
  return name.substr(0, n);
}

}  // namespace

const std::vector<std::string_view>& NodeSchemas() {
  static const std::vector<std::string_view> v = {"kelvra_mail", "kelvra_dns", "kelvra_roundcube"};
  return v;
}

const std::vector<std::string_view>& EngineSchemas() {
  static const std::vector<std::string_view> v = {"information_schema", "performance_schema", "mysql", "sys"};
  return v;
}

const std::vector<std::string_view>& EngineLogins() {
  static const std::vector<std::string_view> v = {"root",           "mariadb.sys",      "mysql.sys", "mysql.session",
                                                  "mysql.infoschema", "debian-sys-maint", "mysql"};
  return v;
}

bool NodeSchema(std::string_view name) {
  for (const auto* list : {&NodeSchemas(), &EngineSchemas()})
    for (std::string_view s : *list)
      if (name == s) return true;
  return false;
}

std::string ReservedAccountName(std::string_view name) {
  if (name.empty()) return "";
  for (const auto* list : {&NodeSchemas(), &EngineSchemas(), &EngineLogins()})
    for (std::string_view s : *list)
      if (accountPartOf(s) == name) return std::string(s);
  for (std::string_view s : kNodeOwnNames)
    if (accountPartOf(s) == name) return std::string(s);
  for (std::string_view s : kWebApps)
    if (s == name) return "a web application and its store";
  for (std::string_view s : kDaemonUsers)
    if (s == name) return name == "www" ? "www-data and www.<domain>" : "the user of a daemon";
  return "";
}

base::Error RefuseReservedAccountName(std::string_view name) {
  std::string own = ReservedAccountName(name);
  if (own.empty()) return nullptr;
  return opreg::Fail("invalid_parameter", "account",
                     base::Sprintf("%q is kept for the node's own names (%s)", name, own));
}

}  // namespace kelvra::state
