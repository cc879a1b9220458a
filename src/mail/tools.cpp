/*
 * Runs the mail system's command-line tools and turns their results into errors, text or yes-or-no
 * answers. The version questions choose between configuration forms, and a tool that fails there
 * reads as "no" instead of an error. The answer of dovecotSpeaks23 is meant to be passed on to
 * dovecotTemplate.
 */
#include "mail/tools.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/systemd.hpp"

namespace kelvra::mail {

base::Error postfixPreseed(std::string_view mailerType, std::string_view hostname) {
  // The value is the last field of a debconf line, so "Internet Site" needs no quotes despite its
  // space.
  std::string answers = base::Sprintf("postfix postfix/main_mailer_type select %s\npostfix postfix/mailname string %s\n",
                                      mailerType, hostname);
  auto r = sys::RunInput(answers, "debconf-set-selections");
  return r ? base::Error{} : r.error();
}

base::Error postmap(const std::string& table) { return sys::RunQ("postmap", {table}); }

base::Error compileTable(const std::string& table, Table how) {
  if (how == Table::none) return {};
  if (how == Table::plain) return postmap(table);
  // Naming the hash type makes postmap write <table>.db, the file the chmod below expects,
  // whatever Postfix's default table type is.
  if (base::Error err = sys::RunQ("postmap", {"-F", "hash:" + table})) return err;
  const std::string db = table + ".db";
  if (::chmod(db.c_str(), 0600) != 0) return base::PathError("chmod", db, errno);
  return {};
}

base::Error postfixCheck() { return sys::RunQ("postfix", {"check"}); }

base::Error doveconfCheck() { return sys::RunQ("doveconf", {"-n"}); }

bool dovecotSpeaks23() {
  sys::Captured out = sys::Output("dovecot", {"--version"});
  // The closing dot matters: "2.3.21" matches, "2.30.1" does not.
  return !out.err && out.text.starts_with("2.3.");
}

bool postsrsdSpeaks1() {
  sys::Captured out = sys::Output("dpkg-query", {"-W", "-f", "${Version}", "postsrsd"});
  return !out.err && out.text.starts_with("1.");
}

bool dovecotHasMasterPassdb() {
  sys::Captured out = sys::Output("doveconf", {"-n"});
  if (out.err) return false;
  std::string_view rest = out.text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    // The whole trimmed line must match, so indentation inside a passdb block does not matter,
    // while a longer setting name that ends in the same words does not count.
    if (line == "master = yes") return true;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return false;
}

std::string dovecotTemplate(std::string_view name, bool speaks23) {
  // With speaks23, "sql.conf" gives "dovecot/sql.conf.23.tmpl", otherwise "dovecot/sql.conf.tmpl".
  return base::Sprintf("dovecot/%s%s.tmpl", name, speaks23 ? ".23" : "");
}

base::Result<std::string> rspamadmDKIMKeygen(std::string_view domain, std::string_view selector, int bits,
                                              const std::string& keyPath) {
  sys::Captured out = sys::Output("rspamadm", {"dkim_keygen", "-d", std::string(domain), "-s", std::string(selector),
                                               "-b", std::to_string(bits), "-k", keyPath});
  if (out.err) return base::Fail(out.err);
  return out.text;
}

base::Error mailSystemctl(std::string_view verb, std::string_view unit) {
  return sys::Systemctl({std::string(verb), std::string(unit)});
}

}  // namespace kelvra::mail
