// The mail reconcile: one run that brings a mail node's mail database and
// every file Postfix, Dovecot, Rspamd, postsrsd and the fail2ban filter for
// Rspamd read into line with the node state, checks the Postfix and Dovecot
// configurations, and then starts Valkey, postsrsd, Rspamd, Dovecot and
// Postfix in that order, reloading (or restarting) only those whose files
// changed.
//
// A configuration the check refuses never stays in place: the files this run
// rewrote for that daemon are kept beside as <name>.rejected and the previous
// ones are put back, so no later restart, crash restart or boot loads them.
// A daemon whose files changed is marked pending (sys/reload_pending.hpp)
// until its reload succeeds, so a run that stops after writing still gets the
// daemon reloaded by the next run.
//
// Runs in one thread under the node write lock; the step hooks are set once
// at start (tests replace them) and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mail/mail_conf.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

using AccountMap = std::map<std::string, const state::Account*, std::less<>>;

// The certificate and key every TLS setting of the mail server names: the
// host name's issued pair when both files exist, else the distribution's
// self-signed snakeoil pair (`snakeoil` set).
struct MailCertPaths {
  std::string cert;
  std::string key;
  bool snakeoil = false;
};
MailCertPaths mailCert(const std::string& hostname);

// One certificate served for a name a client asks for.
using sniEntry = DovecotSNI;
// For each domain with SSL whose fullchain.pem exists, in list order: its
// name, its alias names that are not redirects, then "*.<name>" with a
// wildcard; the host name and names taken earlier are skipped.
std::vector<sniEntry> mailSNI(const state::NodeState& node, const std::vector<state::Domain>& domains);
// /etc/postfix/kelvra_sni: "<name> <key>,<cert>" lines after the header, a
// wildcard entry written as Postfix looks it up (".example.com"); compiled
// with postmap -F, so the .db holds the files' contents.
std::string sniTable(const std::vector<sniEntry>& entries);
// Whether a key or chain file the table names is newer than its .db (or the
// .db is missing while the table names any).
bool sniFilesNewer(const std::string& table, const std::vector<sniEntry>& entries);

// A domain delivering here is named exactly as the host.
bool hostnameIsMailDomain(const state::NodeState& node, const std::vector<state::Domain>& domains);
// /etc/postfix/kelvra_system_aliases: root at the host name handed back to
// root@localhost.localdomain when the host name is a mail domain, else the
// header alone.
std::string systemAliasesTable(const std::string& hostname, bool hostIsMailDomain);

// The calls into the other mail Parts, in the order they are made.
struct MailReconcileSteps {
  std::function<base::Error(const opreg::Ctx&)> ensureDB;
  std::function<base::Error(const std::vector<state::Domain>&, const AccountMap&)> sync;
  std::function<base::Error(const opreg::Ctx&)> autoresponders;
  std::function<base::Result<std::string>()> dbPassword;
  std::function<base::Result<bool>(const state::NodeState&)> relayClientMaps;
  std::function<base::Result<bool>(const opreg::Ctx&)> lists;
  std::function<base::Result<bool>(const opreg::Ctx&, const state::NodeState&, const std::vector<state::Domain>&)>
      reports;
  std::function<std::string(const opreg::Ctx*, const state::NodeState&)> webmailIP;
  // The relay door's address while it is in force (nodeRelayIP), else empty.
  std::function<std::string(const opreg::Ctx*, const state::NodeState&)> relayIP;
  std::function<base::Result<bool>(const opreg::Ctx&, const state::NodeState&, const std::vector<std::string>&)>
      filter;
  std::function<base::Result<bool>(const opreg::Ctx&)> learning;
  // The accounts' mail door (send_door.hpp), once Postfix runs, and the
  // mover of Dovecot's sessions (mail_slices.hpp).
  std::function<void(const opreg::Ctx&)> sendDoor;
  std::function<void(const opreg::Ctx&)> sessionSlices;
  // Whether port 25 listens where Postfix's settings say
  // (postfixListensAsConfigured), waiting a little with `wait`.
  std::function<base::Error(bool wait)> postfixListens;
};
// The hooks in use; replace members before any work starts.
MailReconcileSteps& mailReconcileSteps();

// The unit of the key-value store Rspamd uses: valkey-server, or
// redis-server where systemd knows no valkey-server (Debian 12).
std::string keyValueUnit();

// Converges the mail node. Saves nothing to the state store.
base::Error reconcileMail(const opreg::Ctx& ctx, const state::NodeState& node,
                          const std::vector<state::Domain>& domains, const AccountMap& accounts);

}  // namespace kelvra::mail
