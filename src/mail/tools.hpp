// The calls the mail configuration makes of Postfix's, Rspamd's and
// debconf's command-line tools, one function each, so every caller goes
// through one place. Programs are found through PATH.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::mail {

// Whether something is at path (a link counts by what it points to).
inline bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// debconf-set-selections with the Postfix answers on standard input:
// main_mailer_type (`mailerType`: "Internet Site" or "No configuration") and
// the mail name.
base::Error postfixPreseed(std::string_view mailerType, std::string_view hostname);
// postmap <table>: writes <table>.db beside it.
base::Error postmap(const std::string& table);
// How a postmap table is compiled: its values as they stand, or, with
// `files` (postmap -F), each value a comma-separated list of files whose
// contents the .db holds base64-encoded; such a .db is root's alone (0600),
// since the files are keys.
enum class Table { none, plain, files };
base::Error compileTable(const std::string& table, Table how);
// postfix check.
base::Error postfixCheck();
// doveconf -n: Dovecot reads its configuration as a start would.
base::Error doveconfCheck();
// dovecot --version says 2.3.x: the configuration is written in 2.3's form.
// Any other answer, or none (Dovecot not installed yet), means 2.4's.
bool dovecotSpeaks23();
// The installed postsrsd is 1.x (dpkg-query): it reads /etc/default/postsrsd
// and answers tcp tables. Any other answer, or none (not installed yet),
// means postsrsd 2's socketmap and /etc/postsrsd.conf.
bool postsrsdSpeaks1();
// Whether Dovecot's running configuration (doveconf -n) has a master passdb,
// which a "mailbox*master" login needs: the node's 2.3 and 2.4 forms have one
// with webmail sign-on. False when doveconf fails.
bool dovecotHasMasterPassdb();
// The built-in template for Dovecot's file `name` ("kelvra.conf", "sql.conf")
// in the form the installed Dovecot reads.
std::string dovecotTemplate(std::string_view name, bool speaks23);
// rspamadm dkim_keygen -d <domain> -s <selector> -b <bits> -k <key path>:
// the record it prints, trimmed.
base::Result<std::string> rspamadmDKIMKeygen(std::string_view domain, std::string_view selector, int bits,
                                              const std::string& keyPath);
// systemctl <verb> <unit> (reload-or-restart, start, restart, enable).
base::Error mailSystemctl(std::string_view verb, std::string_view unit);

}  // namespace kelvra::mail
