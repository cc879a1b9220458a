/*
 * Installs the mail packages and prepares what their daemons need on disk, ending at the first
 * error. The name from keyValueServer serves twice, as a package to install and as a unit to
 * enable, so both steps agree on Valkey or Redis. Preseeding and /etc/mailname come before apt
 * because Debian's Postfix package uses them while it configures itself.
 */
#include "mail/mail_role.hpp"

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "mail/tools.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"
#include "sys/systemd.hpp"

namespace kelvra::mail {

std::vector<std::string> mailPackages(const std::string& kv) {
  return {"postfix",        "postfix-mysql", "dovecot-core", "dovecot-imapd", "dovecot-pop3d",
          "dovecot-lmtpd",  "dovecot-mysql", "dovecot-sieve", "dovecot-managesieved", "rspamd",
          kv,               "postsrsd",      "mlmmj"};
}

std::string keyValueServer() {
  // A failed call and an empty answer both select Redis.
  sys::Captured c = sys::Output("apt-cache", {"show", "--no-all-versions", "valkey-server"});
  return !c.err && !c.text.empty() ? "valkey-server" : "redis-server";
}

base::Error installRoleMail(const opreg::Ctx& ctx, state::NodeState& node, bool clamav) {
  if (!node.HasRole("db"))
    return base::Errorf("%s", "the mail role needs a local MariaDB — add the db role first (kelvctl role add db)");
  ctx.Logf("role mail: installing Postfix, Dovecot, Rspamd and Valkey");
  if (base::Error err = postfixPreseed("Internet Site", node.Hostname)) return err;
  if (auto w = sys::WriteFileIfChanged(paths::At("/etc/mailname"), node.Hostname + "\n", 0644); w.err) return w.err;
  std::string kv = keyValueServer();
  if (base::Error err = sys::AptInstall(mailPackages(kv))) return err;
  if (clamav)
    if (base::Error err = sys::AptInstall({"clamav-daemon", "clamav-freshclam"})) return err;
  // Changes the record in memory only; an error further down leaves the new value in it.
  node.Mail.ClamAV = clamav;
  std::string dkim = paths::At("/etc/kelvra/dkim");
  if (base::Error err = base::MkdirAll(dkim, 0750)) return err;
  // The _rspamd group comes with the rspamd package, so this has to follow the installation. With
  // mode 0750 the group can read the directory but not write to it.
  if (base::Error err = sys::RunQ("chown", {"root:_rspamd", dkim})) return err;
  if (base::Error err = base::MkdirAll(paths::Secrets(), 0700)) return err;
  if (auto s = sys::ReadOrCreateSecret(paths::At("/etc/postsrsd.secret"), sys::RandPassword); !s) return s.error();
  if (base::Error err = sys::Enable({kv, "rspamd", "postsrsd", "dovecot", "postfix"})) return err;
  if (clamav)
    if (base::Error err = sys::Enable({"clamav-freshclam", "clamav-daemon"})) return err;
  return {};
}

}  // namespace kelvra::mail
