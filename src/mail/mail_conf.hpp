// The data the mail server's built-in templates are rendered with: Postfix
// (main.cf, master.cf, the header checks and the SQL lookup tables),
// Dovecot (the whole configuration and its SQL connection file), the Rspamd
// modules, postsrsd and the fail2ban filter for Rspamd's rejects. The fixed
// values are set here; the mail reconcile fills the rest.
#pragma once

#include <string>
#include <vector>

#include "base/record.hpp"
#include "mail/mail_ip.hpp"
#include "mail/mail_relay_clients.hpp"
#include "mail/send_door.hpp"
#include "mail/sender_domains.hpp"
#include "resp/users.hpp"
#include "sys/rspamd.hpp"

namespace kelvra::mail {

KV_RECORD(mailTransport, KV_FIELD(Name, R"(json:"Name")"), KV_FIELD(BindV4, R"(json:"BindV4")"),
          KV_FIELD(BindV6, R"(json:"BindV6")"), KV_FIELD(HELO, R"(json:"HELO")"), KV_FIELD(Senders, R"(json:"Senders")"));
KV_RECORD(relayClientClass, KV_FIELD(Name, R"(json:"Name")"), KV_FIELD(Table, R"(json:"Table")"));

// The database engines' names and sockets as Postfix and Dovecot name them.
inline constexpr const char* kPostfixPgSocket = "unix:/var/run/postgresql";
inline constexpr const char* kPostfixMySocket = "unix:/run/mysqld/mysqld.sock";
inline constexpr const char* kDovecotPgSocket = "/var/run/postgresql";
inline constexpr const char* kDovecotMySocket = "/run/mysqld/mysqld.sock";

// The eight SQL lookup tables under /etc/postfix/sql, in the order they are
// written.
inline constexpr const char* kPostfixSQLTables[] = {"domains",       "mailboxes",      "aliases", "catchall",
                                                    "alias-domains", "alias-forward", "senders", "relay-senders"};

// postfix/sql-<name>.cf.tmpl: the same for all eight.
struct PostfixSQLData {
  std::string DBUser = "kelvra_mail";
  std::string DBPass;
  std::string DBName = "kelvra_mail";
  std::string DBSocket;  // kPostfixPgSocket or kPostfixMySocket
};
KV_RECORD(PostfixSQLData, KV_FIELD(DBUser, R"(json:"DBUser")"), KV_FIELD(DBPass, R"(json:"DBPass")"),
          KV_FIELD(DBName, R"(json:"DBName")"), KV_FIELD(DBSocket, R"(json:"DBSocket")"));

// dovecot/sql.conf.tmpl (Dovecot 2.4) and dovecot/sql.conf.23.tmpl (2.3,
// which also carries the mailbox queries), and 2.3's
// dovecot/sql-master.conf.23.tmpl (the webmail sign-on's master query).
struct DovecotSQLData {
  std::string DBUser = "kelvra_mail";
  std::string DBPass;
  std::string DBName = "kelvra_mail";
  std::string DBSocket;   // kDovecotPgSocket or kDovecotMySocket
  std::string SQLDriver;  // "pgsql" or "mysql"
  std::string UserAlias;  // dovecotUserAlias(SQLDriver); read by the 2.3 form only
};
KV_RECORD(DovecotSQLData, KV_FIELD(DBUser, R"(json:"DBUser")"), KV_FIELD(DBPass, R"(json:"DBPass")"),
          KV_FIELD(DBName, R"(json:"DBName")"), KV_FIELD(DBSocket, R"(json:"DBSocket")"),
          KV_FIELD(SQLDriver, R"(json:"SQLDriver")"), KV_FIELD(UserAlias, R"(json:"UserAlias")"));

// postfix/header-checks.tmpl.
struct HeaderChecksData {
  std::string Mark = "kelvra-script:";
  std::string QueuedBy{kQueuedByHeader};
};
KV_RECORD(HeaderChecksData, KV_FIELD(Mark, R"(json:"Mark")"), KV_FIELD(QueuedBy, R"(json:"QueuedBy")"));

// postfix/main.cf.tmpl.
struct MainCfData {
  std::string Hostname;
  std::string SQLDir = "/etc/postfix/sql";
  std::string SQLType;  // "pgsql" or "mysql"
  std::string SenderTransport = "/etc/postfix/kelvra_sender_transport";
  std::string SenderRelay = "/etc/postfix/kelvra_sender_relay";
  std::string TLSPolicy = "/etc/postfix/kelvra_tls_policy";
  std::string MyNetworks;
  std::string CertFile;
  std::string KeyFile;
  std::string SNIMap = "/etc/postfix/kelvra_sni";
  long long MessageSizeLimit = 52428800;
  std::string Smarthost;
  bool SmarthostAuth = false;
  std::string SASLPasswdFile = "/etc/postfix/kelvra_smarthost";
  std::string SystemAliases = "/etc/postfix/kelvra_system_aliases";
  bool HostnameIsMailDomain = false;
  std::string ListVirtual = "/etc/postfix/kelvra_mlmmj_virtual";
  std::string ListTransport = "/etc/postfix/kelvra_mlmmj_transport";
  std::string ReportVirtual = "/etc/postfix/kelvra_report_virtual";
  std::string ReportTransport = "/etc/postfix/kelvra_report_transport";
  std::string HeaderChecks = "/etc/postfix/kelvra_header_checks";
  std::string RelayClients = "/etc/postfix/kelvra_relay_clients.cidr";
  std::vector<relayClientClass> RelayClasses;
  std::string Milter = "unix:" + std::string(sys::kRspamdMilter);
  std::string LocalSenders = "/etc/postfix/kelvra_local_senders";
  std::string OwnSenders = "/etc/postfix/kelvra_own_senders";
  // Where sendmail and postdrop ask whether their user may queue mail.
  std::string SubmitShare{kSendDoorShareTable};
  // Where the submission service asks whether a login's account may.
  std::string SubmitPolicy = "unix:" + std::string(kSendDoorPolicySocket);
  long long QueueMinfree = 104857600;  // the mail door's floor too (kSpoolMinFree)
  // Postfix's tables of postsrsd's rewrites, forward and reverse: postsrsd
  // 2's socketmap, or 1.x's tcp tables.
  std::string SRSForward = "socketmap:unix:srs:forward";
  std::string SRSReverse = "socketmap:unix:srs:reverse";
};
KV_RECORD(MainCfData, KV_FIELD(Milter, R"(json:"Milter")"), KV_FIELD(LocalSenders, R"(json:"LocalSenders")"),
          KV_FIELD(OwnSenders, R"(json:"OwnSenders")"), KV_FIELD(SubmitShare, R"(json:"SubmitShare")"),
          KV_FIELD(SubmitPolicy, R"(json:"SubmitPolicy")"),
          KV_FIELD(QueueMinfree, R"(json:"QueueMinfree")"),
          KV_FIELD(Hostname, R"(json:"Hostname")"), KV_FIELD(SQLDir, R"(json:"SQLDir")"),
          KV_FIELD(SQLType, R"(json:"SQLType")"), KV_FIELD(SenderTransport, R"(json:"SenderTransport")"),
          KV_FIELD(SenderRelay, R"(json:"SenderRelay")"), KV_FIELD(TLSPolicy, R"(json:"TLSPolicy")"),
          KV_FIELD(MyNetworks, R"(json:"MyNetworks")"), KV_FIELD(CertFile, R"(json:"CertFile")"),
          KV_FIELD(KeyFile, R"(json:"KeyFile")"), KV_FIELD(SNIMap, R"(json:"SNIMap")"),
          KV_FIELD(MessageSizeLimit, R"(json:"MessageSizeLimit")"), KV_FIELD(Smarthost, R"(json:"Smarthost")"),
          KV_FIELD(SmarthostAuth, R"(json:"SmarthostAuth")"), KV_FIELD(SASLPasswdFile, R"(json:"SASLPasswdFile")"),
          KV_FIELD(SystemAliases, R"(json:"SystemAliases")"),
          KV_FIELD(HostnameIsMailDomain, R"(json:"HostnameIsMailDomain")"),
          KV_FIELD(ListVirtual, R"(json:"ListVirtual")"), KV_FIELD(ListTransport, R"(json:"ListTransport")"),
          KV_FIELD(ReportVirtual, R"(json:"ReportVirtual")"), KV_FIELD(ReportTransport, R"(json:"ReportTransport")"),
          KV_FIELD(HeaderChecks, R"(json:"HeaderChecks")"), KV_FIELD(RelayClients, R"(json:"RelayClients")"),
          KV_FIELD(RelayClasses, R"(json:"RelayClasses")"), KV_FIELD(SRSForward, R"(json:"SRSForward")"),
          KV_FIELD(SRSReverse, R"(json:"SRSReverse")"));

// postfix/master.cf.tmpl.
struct MasterCfData {
  std::vector<mailTransport> Transports;
  std::string SendmailTag{kSendmailTag};
  // The relay door's address while it is in force, else empty.
  std::string NodeRelay;
  int64_t NodeRelayPort = 24;
  std::string ListTag{kListDoorTag};
};
KV_RECORD(MasterCfData, KV_FIELD(Transports, R"(json:"Transports")"), KV_FIELD(SendmailTag, R"(json:"SendmailTag")"),
          KV_FIELD(NodeRelay, R"(json:"NodeRelay")"), KV_FIELD(NodeRelayPort, R"(json:"NodeRelayPort")"),
          KV_FIELD(ListTag, R"(json:"ListTag")"));

// One certificate Dovecot serves for a name a client asks for.
struct DovecotSNI {
  std::string Name;
  std::string Cert;
  std::string Key;
};
KV_RECORD(DovecotSNI, KV_FIELD(Name, R"(json:"Name")"), KV_FIELD(Cert, R"(json:"Cert")"), KV_FIELD(Key, R"(json:"Key")"));

// dovecot/kelvra.conf.tmpl (Dovecot 2.4) and dovecot/kelvra.conf.23.tmpl
// (2.3, whose master passdb reads its query from SQLMasterInclude).
struct DovecotConfData {
  std::string SQLDriver;  // "pgsql" or "mysql"
  std::string UserAlias;  // dovecotUserAlias(SQLDriver)
  std::string Hostname;
  std::string SQLInclude = "/etc/kelvra/rendered/dovecot/sql.conf";
  std::string SQLMasterInclude = "/etc/kelvra/rendered/dovecot/sql-master.conf";
  std::string CertFile;
  std::string KeyFile;
  std::vector<DovecotSNI> SNI;
  std::string SieveDir = "/etc/dovecot/sieve";
  std::string SievePipeDir = "/usr/lib/dovecot/sieve-pipe";
  bool SSO = false;
  std::string WebmailTrustedIP;
};
KV_RECORD(DovecotConfData, KV_FIELD(SQLDriver, R"(json:"SQLDriver")"), KV_FIELD(UserAlias, R"(json:"UserAlias")"),
          KV_FIELD(Hostname, R"(json:"Hostname")"), KV_FIELD(SQLInclude, R"(json:"SQLInclude")"),
          KV_FIELD(SQLMasterInclude, R"(json:"SQLMasterInclude")"), KV_FIELD(CertFile, R"(json:"CertFile")"),
          KV_FIELD(KeyFile, R"(json:"KeyFile")"),
          KV_FIELD(SNI, R"(json:"SNI")"), KV_FIELD(SieveDir, R"(json:"SieveDir")"),
          KV_FIELD(SievePipeDir, R"(json:"SievePipeDir")"), KV_FIELD(SSO, R"(json:"SSO")"),
          KV_FIELD(WebmailTrustedIP, R"(json:"WebmailTrustedIP")"));

// The alias of the user name column: "user" is reserved in PostgreSQL and
// must be quoted there; MariaDB takes the bare word.
inline std::string dovecotUserAlias(const std::string& driver) { return driver == "pgsql" ? "\"user\"" : "user"; }

// rspamd/<module>.conf.tmpl: the same for the seven module files.
struct RspamdModulesData {
  std::string DKIMDir = "/etc/kelvra/dkim";
  std::string Selector = "kelvra";
  std::string SpamHeader = "X-Spam";
  std::string SpamHeaderValue = "Yes";
  std::string Gateway;
  bool GatewayAll = false;
  std::vector<std::string> GatewayIPs;
  // The spam filter's secret for the store (resp/users.hpp); empty while the
  // store has no access list of ours.
  std::string CachePassword;
  std::string StoreSocket{resp::kStoreSocket};
  // The workers' sockets (sys/rspamd.hpp), for the worker files.
  std::string SocketDir{sys::kRspamdSocketDir};
  std::string MilterSocket{sys::kRspamdMilter};
  std::string ScanSocket{sys::kRspamdScanner};
};
KV_RECORD(RspamdModulesData, KV_FIELD(DKIMDir, R"(json:"DKIMDir")"), KV_FIELD(Selector, R"(json:"Selector")"),
          KV_FIELD(SpamHeader, R"(json:"SpamHeader")"), KV_FIELD(SpamHeaderValue, R"(json:"SpamHeaderValue")"),
          KV_FIELD(Gateway, R"(json:"Gateway")"), KV_FIELD(GatewayAll, R"(json:"GatewayAll")"),
          KV_FIELD(GatewayIPs, R"(json:"GatewayIPs")"), KV_FIELD(CachePassword, R"(json:"CachePassword")"),
          KV_FIELD(StoreSocket, R"(json:"StoreSocket")"),
          KV_FIELD(SocketDir, R"(json:"SocketDir")"), KV_FIELD(MilterSocket, R"(json:"MilterSocket")"),
          KV_FIELD(ScanSocket, R"(json:"ScanSocket")"));

// The worker files in /etc/rspamd/override.d (Debian's rspamd.conf names each
// worker's address before its local.d file, which would only add to it).
inline constexpr const char* kRspamdWorkers[] = {"worker-proxy", "worker-normal", "worker-fuzzy"};

// The module files in /etc/rspamd/local.d, antivirus.conf (only with ClamAV)
// last.
inline constexpr const char* kRspamdModules[] = {"redis",           "dkim_signing",     "arc",      "greylist",
                                                 "classifier-bayes", "milter_headers", "antivirus"};

// postsrsd.conf.tmpl.
struct PostsrsdData {
  std::string DomainList;  // postsrsdDomainList
  std::string Hostname;
};
KV_RECORD(PostsrsdData, KV_FIELD(DomainList, R"(json:"DomainList")"), KV_FIELD(Hostname, R"(json:"Hostname")"));

// postsrsd.default.tmpl, postsrsd 1.x's /etc/default/postsrsd.
struct PostsrsdDefaultData {
  std::string Hostname;
  std::string Exclude;  // postsrsdExcludeList
  std::string Address;
  int64_t ForwardPort = 0;
  int64_t ReversePort = 0;
};
KV_RECORD(PostsrsdDefaultData, KV_FIELD(Hostname, R"(json:"Hostname")"), KV_FIELD(Exclude, R"(json:"Exclude")"),
          KV_FIELD(Address, R"(json:"Address")"), KV_FIELD(ForwardPort, R"(json:"ForwardPort")"),
          KV_FIELD(ReversePort, R"(json:"ReversePort")"));

// The locally delivered mail domains that postsrsd 1.x leaves alone, joined
// with ",": the host name needs no place there (1.x never rewrites its own
// domain). The file is read by a shell as root, so a name with anything but
// letters, digits, dots and hyphens is left out.
std::string postsrsdExcludeList(const std::vector<std::string>& localDomains, const std::string& hostname);

// Every locally delivered mail domain in the given order, then the host name
// (always last, even when it is a mail domain too), each in double quotes,
// joined with ", ".
std::string postsrsdDomainList(const std::vector<std::string>& localDomains, const std::string& hostname);

}  // namespace kelvra::mail
