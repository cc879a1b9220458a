/*
 * Holds the fixed tables of the node: package names, secret patterns, drop-in targets with their
 * forbidden settings, and the order of the WAF modes. Each table is built on the first call of its
 * accessor and handed out as a const reference, so callers share one copy for the life of the
 * process. The package tables are sorted when built, because their membership checks use a binary
 * search.
 */
#include "state/tables.hpp"

#include <algorithm>

#include "base/fmt.hpp"

namespace kelvra::state {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Needs a list in plain byte order, as Sorted leaves it; in an unsorted one the search can miss a
// name that is there. lower_bound gives the first entry not less than the name, so equality still
// has to be checked, as does the end. Comparing views avoids building a string for each lookup.
bool Contains(const std::vector<std::string>& sorted, std::string_view name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != sorted.end() && *it == name;
}

std::vector<std::string> BuildComponentPackages() {
  std::vector<std::string> v = {
      "apache2", "apache2-bin", "libapache2-mod-fcgid", "nginx", "nginx-common", "openlitespeed", "lsws",
      "kelvra-modsecurity2", "kelvra-nginx-modsecurity", "kelvra-crs",
      "kelvra-node22", "kelvra-node24", "kelvra-python",
      "postfix", "postsrsd", "dovecot-core", "dovecot-imapd", "dovecot-lmtpd", "dovecot-managesieved",
      "dovecot-pop3d", "dovecot-sieve", "rspamd", "mlmmj", "clamav", "clamav-daemon", "clamav-freshclam",
      "libclamav12",
      "mariadb-client", "mariadb-server", "mariadb-server-core", "mysql-community-client",
      "mysql-community-server", "mysql-server", "postgresql-18", "postgresql-client-18", "pgbackrest",
      "pdns-server", "pdns-backend-mysql", "pdns-backend-pgsql",
      "redis-server", "redis-tools", "valkey-server", "valkey-tools",
      "proftpd-basic", "proftpd-core", "proftpd-mod-crypto",
      "restic", "rest-server",
      "fail2ban", "openssh-client", "openssh-server", "openssl", "libssl3t64", "linux-generic",
      "linux-image-generic"};
  // Each series adds two packages: "83" gives kelvra-php83 and kelvra-lsphp83. They are appended
  // unsorted, so the sort has to come after this loop.
  for (const char* series : {"56", "70", "71", "72", "73", "74", "80", "81", "82", "83", "84", "85"}) {
    v.push_back(std::string("kelvra-php") + series);
    v.push_back(std::string("kelvra-lsphp") + series);
  }
  return Sorted(std::move(v));
}

}  // namespace

const NamePatterns& Patterns() {
  static const NamePatterns p;
  return p;
}

const std::vector<const re2::RE2*>& SecretPatterns() {
  // Built once and never destroyed: the patterns outlive every caller.
  static const std::vector<const re2::RE2*>& list = *[] {
    // The two run patterns at the end of the list take their minimum length from the constant, so
    // they follow when it changes.
    const std::string run = std::to_string(kSecretRunMin);
    // The key block pattern lets the dot match line breaks and stops at the first END line, so two
    // blocks are not joined into one match. The authorization pattern takes up to two words, which
    // covers both scheme and credential. In key=value pairs the value ends at a blank, "&" or a
    // quote: "password=abc&x=1" matches as "password=abc". The last two patterns catch long runs
    // without any label, in the URL-friendly and the standard base64 alphabet.
    return new std::vector<const re2::RE2*>{
        new re2::RE2(R"((?s)-----BEGIN [^-]{0,64}-----.*?-----END [^-]{0,64}-----)"),
        new re2::RE2(R"((?i)\b(proxy-)?authorization\s*[:=]\s*\S+(?:[ \t]+\S+)?)"),
        new re2::RE2(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9+/=_.-]{8,})"),
        new re2::RE2(
            R"((?i)\b(x-)?(api[_-]?key|api[_-]?secret|access[_-]?token|auth[_-]?token|client[_-]?secret|secret[_-]?key|private[_-]?key)\s*:\s*\S+)"),
        new re2::RE2(R"((?i)\b(api[_-]?key|access[_-]?token|auth[_-]?token|token|secret|password|passwd|pwd|key)=[^\s&"']+)"),
        new re2::RE2("[A-Za-z0-9_-]{" + run + ",}"),
        new re2::RE2("[A-Za-z0-9+/]{" + run + ",}={0,2}"),
    };
  }();
  return list;
}

// The numbers rise with strictness, so two modes can be compared. The match is exact: "Block" or
// an empty text gives -1, which sorts below "off", so handle -1 before comparing.
int WAFLevel(std::string_view mode) {
  if (mode == "off") return 0;
  if (mode == "detect") return 1;
  if (mode == "block") return 2;
  return -1;
}

const std::map<std::string, DropinTarget>& DropinTargets() {
  static const std::map<std::string, DropinTarget> table = [] {
    // The entries are filled by position, so a new field in the struct must keep this order. For
    // php and fpm the second text is a phrase and not a path, since they have one file per
    // installed series; do not open it as a file.
    std::vector<DropinTarget> list = {
        {"nginx", "/etc/nginx/conf.d/zz-kelvra-custom.conf", "nginx", true, "nginx -t",
         "nginx -t && systemctl is-active nginx", "", "#", ".conf", "nginx — http-level settings for the whole node"},
        {"apache", "/etc/apache2/conf-available/zz-kelvra-custom.conf", "apache2", true, "apachectl configtest",
         "apachectl configtest && systemctl is-active apache2", "", "#", ".conf",
         "Apache — server-level settings for the whole node"},
        {"php", "one file per installed PHP series", "php-fpm", false,
         "php with PHP_INI_SCAN_DIR pointed at the candidate", "the FPM pools are active after the restart",
         "dropin.php.health", ";", ".ini", "PHP — ini settings for every interpreter on the node"},
        {"fpm", "one file per installed FPM series", "php-fpm", false,
         "the FPM master's own `php-fpm -t` on a candidate pool file", "the FPM pools are active after the restart",
         "dropin.fpm.health", ";", ".conf", "PHP-FPM — pool settings for every account on the node"},
        {"mariadb", "/etc/mysql/conf.d/zz-kelvra-custom.cnf", "mariadb", false, "",
         "the server answers `SELECT 1` after the restart", "dropin.mariadb.health", "#", ".cnf",
         "MariaDB/MySQL — server settings (my.cnf)"},
        {"sysctl", "/etc/sysctl.d/zz-kelvra-custom.conf", "systemd-sysctl", false,
         "every key is read back with `sysctl -n` before the file is placed",
         "every key in the drop-in reads back the value it asked for", "dropin.sysctl.health", "#", ".conf",
         "Kernel — sysctl settings for the whole node"},
        {"valkey", "/etc/valkey/zz-kelvra-custom.conf", "valkey-server", false, "",
         "valkey-cli ping answers PONG after the restart", "dropin.valkey.health", "#", ".conf",
         "Valkey — server settings"},
    };
    std::map<std::string, DropinTarget> m;
    for (auto& t : list) {
      // Built from the name while the entry is still whole, for example "dropin.nginx.summary".
      t.SummaryKey = "dropin." + t.Name + ".summary";
      // The key is copied from t.Name before the entry is moved into the map, because a pair
      // builds its first member before its second.
      m.emplace(t.Name, std::move(t));
    }
    return m;
  }();
  return table;
}

const std::vector<ForbiddenRule>& ForbiddenRules() {
  // Allocated once and not freed, so the rules stay valid even for code that runs while the
  // process exits.
  static const std::vector<ForbiddenRule>* rules = [] {
    auto* v = new std::vector<ForbiddenRule>();
    // Matches the number of rules added below, so the vector allocates once; raise it along with a
    // new rule.
    v->reserve(14);
    // The second argument lists target names as used for the keys of DropinTargets; it is empty
    // for a rule tied to no target. The pattern's end asks for "=" or a blank after the word, so
    // "listen = 9000" matches but "listen.owner = x" does not.
    v->emplace_back("socket", std::vector<std::string>{},
                    R"(^!?\s*(socket|unixsocket|unixsocketperm|mysqlx[-_]socket|listen)\b\s*[= ])");
    v->emplace_back("identity", std::vector<std::string>{}, R"(^!?\s*(user|group|username|runuser)\b\s*[= ])");
    // No "=" is asked for here, since skip-networking can stand alone on its line.
    v->emplace_back("bind-address", std::vector<std::string>{},
                    R"(^!?\s*(bind[-_]address|bind|mysqlx[-_]bind[-_]address|skip[-_]networking)\b)");
    v->emplace_back(
        "datadir", std::vector<std::string>{},
        R"(^!?\s*(datadir|basedir|innodb[-_]data[-_]home[-_]dir|innodb[-_]log[-_]group[-_]home[-_]dir|dir|dbfilename|tmpdir)\b\s*[= ])");
    v->emplace_back("include", std::vector<std::string>{},
                    R"(^\s*(!include|!includedir|include|include_optional|includedir|includeoptional)\b)");
    v->emplace_back(
        "logpath", std::vector<std::string>{},
        R"(^!?\s*(log[-_]error|general[-_]log[-_]file|slow[-_]query[-_]log[-_]file|log[-_]bin|logfile|error[-_]log|access[-_]log|error_log|slowlog|pidfile|pid[-_]file|pid)\b\s*[= ])");
    // The "=" must follow the whole key: "pm = static" matches, "pm.status_path = /s" does not.
    v->emplace_back("account-limit", std::vector<std::string>{"fpm"},
                    R"(^\s*(pm|pm\.max_children|pm\.start_servers|pm\.min_spare_servers|pm\.max_spare_servers)\s*=)");
    // Among the php_admin_value settings only the listed keys match: php_admin_value[open_basedir]
    // does, php_admin_value[memory_limit] does not.
    v->emplace_back(
        "cage", std::vector<std::string>{"fpm"},
        R"(^\s*(chroot|chdir|prefix|security\.limit_extensions|php_admin_value\[(open_basedir|disable_functions|sys_temp_dir|upload_tmp_dir|session\.save_path)\])\s*=)");
    // Covers the dotted keys, such as listen.owner and listen.mode, that the general socket rule
    // lets through.
    v->emplace_back("socket", std::vector<std::string>{"fpm"}, R"(^\s*listen(\.[a-z]+)?\s*=)");
    v->emplace_back("logpath", std::vector<std::string>{"fpm"}, R"(^\s*(php_admin_value|php_value)\[(error_log|slowlog)\]\s*=)");
    // This pattern is anchored at both ends and matches a section header, not a setting. It is the
    // one rule that passes the last argument; the others leave it at its default.
    v->emplace_back("section", std::vector<std::string>{"fpm"}, R"(^\[\s*global\s*\]$)", true);
    // The interface part is free: "net.ipv4.conf.all.forwarding=1" matches, and so does the same
    // key for a single interface.
    v->emplace_back(
        "network-plane", std::vector<std::string>{"sysctl"},
        R"(^\s*net\.(ipv6\.conf\.[^\s=]+\.disable_ipv6|ipv4\.ip_forward|ipv[46]\.conf\.[^\s=]+\.forwarding)\s*=)");
    v->emplace_back(
        "isolation", std::vector<std::string>{"sysctl"},
        R"(^\s*(user\.max_user_namespaces|kernel\.unprivileged_userns_clone|user\.max_mount_namespaces|user\.max_pid_namespaces)\s*=)");
    v->emplace_back("identity", std::vector<std::string>{"sysctl"}, R"(^\s*kernel\.(hostname|domainname)\s*=)");
    return v;
  }();
  return *rules;
}

const std::vector<std::string>& ComponentPackages() {
  static const std::vector<std::string> list = BuildComponentPackages();
  return list;
}

// Matches whole names with their case; "nginx" is found, a longer name that merely starts with it
// is not, unless it is listed itself.
bool IsComponentPackage(std::string_view name) { return Contains(ComponentPackages(), name); }

const std::vector<std::string>& DeliveredComponentPackages() {
  // All four names also stand in the component list, so a package found here passes
  // IsComponentPackage too; keep it so when adding one.
  static const std::vector<std::string> list =
      Sorted({"proftpd-basic", "proftpd-core", "proftpd-mod-crypto", "rspamd"});
  return list;
}

bool IsDeliveredComponentPackage(std::string_view name) { return Contains(DeliveredComponentPackages(), name); }

// Refuses an id that would not stay a single path component, and the backslash as well, which
// CheckName allows. Dots within an id are fine: "a.1" passes, ".." does not.
base::Result<void> validRunID(std::string_view id) {
  if (id.empty()) return base::Fail(base::New("run id must not be empty"));
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
    return base::Fail(base::Errorf("%q is not a valid run id", id));
  return base::Ok();
}

}  // namespace kelvra::state
