// The manifest of an account archive (meta.json): what the account holds and
// where its parts lie in the archive's staging tree. The node's own archives
// and the readers of other panels' backups both produce it; the restore acts
// on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"

namespace kelvra::archive {

// The value of the manifest's format key, which tells this kind of archive from other JSON.
inline constexpr std::string_view kMetaFormat = "kelvra-account-backup";
// Goes with kMetaFormat: a manifest carries both, and they should be set together.
inline constexpr int64_t kMetaSchemaVersion = 1;

// The part of an account a partial archive holds.
struct AccountMetaScope {
  // Written even when empty, unlike Domain, which is left out when the scope names none.
  std::string Role;
  std::string Domain;
};
// The tags fix the JSON keys. A member can be renamed freely, but a changed key no longer matches
// the archives already written.
KV_RECORD(AccountMetaScope, KV_FIELD(Role, R"(json:"role")"), KV_FIELD(Domain, R"(json:"domain,omitempty")"));

struct AccountMetaAccount {
  // Checked against the account asked for, without regard to case; an archive of another account
  // is refused.
  std::string Username;
  std::string Type;
  std::string Owner;
  std::string State;
  state::Limits Limits;
  std::vector<std::string> Nameservers;
  std::string CreatedAt;
  // 0 means not recorded: omitempty leaves it out of the JSON, so a missing uid and a uid of 0
  // read alike. The same holds for GID.
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Shell;
  std::string PasswordHash;
};
KV_RECORD(AccountMetaAccount, KV_FIELD(Username, R"(json:"username")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Owner, R"(json:"owner,omitempty")"), KV_FIELD(State, R"(json:"state")"),
          KV_FIELD(Limits, R"(json:"limits")"), KV_FIELD(Nameservers, R"(json:"nameservers,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(UID, R"(json:"uid,omitempty")"),
          KV_FIELD(GID, R"(json:"gid,omitempty")"), KV_FIELD(Shell, R"(json:"shell,omitempty")"),
          KV_FIELD(PasswordHash, R"(json:"password_hash,omitempty")"));

// One domain with its zone and certificate parts. Its paths have two bases: DocRoot starts at the
// home, ZoneFile and SSLDir at the staging directory, so they must not be joined to the same root.
struct AccountMetaDomain {
  std::string Name;
  std::string PHP;
  std::vector<state::DomainAlias> Aliases;
  std::string Parent;
  std::string DocrootStyle;
  // Written even when false, while Wildcard appears only when true.
  bool SSL = false;
  bool Wildcard = false;
  std::string Mail;
  std::string DNS;
  std::vector<std::string> Nameservers;
  std::string DocRoot;    // relative to the account's home
  std::string ZoneFile;   // relative to the staging directory
  std::string ZoneInParent;
  std::string SSLDir;     // relative to the staging directory
  std::string CreatedAt;
};
KV_RECORD(AccountMetaDomain, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(PHP, R"(json:"php")"),
          KV_FIELD(Aliases, R"(json:"aliases,omitempty")"), KV_FIELD(Parent, R"(json:"parent,omitempty")"),
          KV_FIELD(DocrootStyle, R"(json:"docroot_style,omitempty")"), KV_FIELD(SSL, R"(json:"ssl")"),
          KV_FIELD(Wildcard, R"(json:"wildcard,omitempty")"), KV_FIELD(Mail, R"(json:"mail,omitempty")"),
          KV_FIELD(DNS, R"(json:"dns,omitempty")"), KV_FIELD(Nameservers, R"(json:"nameservers,omitempty")"),
          KV_FIELD(DocRoot, R"(json:"docroot,omitempty")"), KV_FIELD(ZoneFile, R"(json:"zone_file,omitempty")"),
          KV_FIELD(ZoneInParent, R"(json:"zone_in_parent,omitempty")"),
          KV_FIELD(SSLDir, R"(json:"ssl_dir,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

// A database user kept as ready SQL, so a restore need not rebuild the account or its rights from
// single fields.
struct AccountMetaDBUser {
  std::string User;
  std::string Host;
  std::string CreateUser;           // one complete account-creation statement
  std::vector<std::string> Grants;  // complete grant statements
};
KV_RECORD(AccountMetaDBUser, KV_FIELD(User, R"(json:"user")"), KV_FIELD(Host, R"(json:"host")"),
          KV_FIELD(CreateUser, R"(json:"create_user,omitempty")"), KV_FIELD(Grants, R"(json:"grants,omitempty")"));

struct AccountMetaDatabase {
  // Keeps its own spelling. A restore of one item finds it without regard to case and then uses
  // this form.
  std::string Name;
  std::string Dump;  // relative to the staging directory
  std::vector<AccountMetaDBUser> Users;
  // Left out of the JSON when false, so a manifest without the key means an ordinary load. A
  // producer whose dump needs the restricted loader has to set it.
  bool Restricted = false;  // loaded through the restricted loader
};
KV_RECORD(AccountMetaDatabase, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Dump, R"(json:"dump")"),
          KV_FIELD(Users, R"(json:"users,omitempty")"), KV_FIELD(Restricted, R"(json:"restricted,omitempty")"));

// A mailbox row and, if there is one, its stored mail. The hash moves as it is, so the password
// keeps working without being known.
struct AccountMetaMailbox {
  std::string Address;
  std::string Domain;
  std::string LocalPart;
  std::string PasswordHash;  // a Dovecot hash with its scheme prefix
  // Written even when 0, as is Active when false, so the manifest states both for every mailbox.
  int64_t QuotaBytes = 0;
  bool Active = false;
  // For example mail/alice.test/ann, inside the archive. Empty means that only the row can be
  // restored, with no messages.
  std::string Maildir;
};
KV_RECORD(AccountMetaMailbox, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(LocalPart, R"(json:"local_part")"), KV_FIELD(PasswordHash, R"(json:"password_hash")"),
          KV_FIELD(QuotaBytes, R"(json:"quota_bytes")"), KV_FIELD(Active, R"(json:"active")"),
          KV_FIELD(Maildir, R"(json:"maildir,omitempty")"));

struct AccountMetaAlias {
  std::string Source;
  std::string Destination;
  std::string Domain;
  std::string Kind;
  bool Active = false;
};
KV_RECORD(AccountMetaAlias, KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Destination, R"(json:"destination")"),
          KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Active, R"(json:"active")"));

struct AccountMetaAutoresponder {
  std::string Address;
  std::string Domain;
  std::string Subject;
  std::string Message;
  std::string Starts;
  std::string Ends;
  // The unit shows in the JSON key, interval_days, but not in the member's name.
  int64_t Interval = 0;  // days
  bool Active = false;
};
KV_RECORD(AccountMetaAutoresponder, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Domain, R"(json:"domain")"),
          KV_FIELD(Subject, R"(json:"subject")"), KV_FIELD(Message, R"(json:"message")"),
          KV_FIELD(Starts, R"(json:"starts,omitempty")"), KV_FIELD(Ends, R"(json:"ends,omitempty")"),
          KV_FIELD(Interval, R"(json:"interval_days,omitempty")"), KV_FIELD(Active, R"(json:"active")"));

// Totals as the producer recorded them. The item listing does not depend on them: the item tests
// leave them all at 0 and still get sizes measured from the archive.
struct AccountMetaContents {
  int64_t HomeFiles = 0;
  int64_t HomeBytes = 0;
  int64_t MailFiles = 0;
  int64_t MailBytes = 0;
  int64_t Databases = 0;
  int64_t DatabaseBytes = 0;
  int64_t Zones = 0;
  int64_t Certs = 0;
};
KV_RECORD(AccountMetaContents, KV_FIELD(HomeFiles, R"(json:"home_files")"), KV_FIELD(HomeBytes, R"(json:"home_bytes")"),
          KV_FIELD(MailFiles, R"(json:"mail_files")"), KV_FIELD(MailBytes, R"(json:"mail_bytes")"),
          KV_FIELD(Databases, R"(json:"databases")"), KV_FIELD(DatabaseBytes, R"(json:"database_bytes,omitempty")"),
          KV_FIELD(Zones, R"(json:"zones")"), KV_FIELD(Certs, R"(json:"certificates")"));

// The root of meta.json. The lists describe parts by path and the data lies beside the manifest in
// the archive, so an entry whose path names nothing there cannot be restored in full.
struct AccountMeta {
  std::string Format;
  int64_t SchemaVersion = 0;
  std::string CreatedAt;  // RFC 3339
  std::string Producer;
  std::string SourceNode;
  std::string SourceIPv4;
  std::string SourceIPv6;
  // Unset for an archive of the whole account; the key is then missing from the JSON.
  std::optional<AccountMetaScope> Scope;
  AccountMetaAccount Account;
  std::vector<AccountMetaDomain> Domains;
  std::vector<AccountMetaDatabase> Databases;
  std::vector<AccountMetaMailbox> Mailboxes;
  std::vector<AccountMetaAlias> Aliases;
  std::vector<AccountMetaAutoresponder> Autoresponders;
  // For example cron/crontab. There is one for the account, which is why the cron item goes by the
  // account's name.
  std::string Cron;  // the crontab file relative to the staging directory
  AccountMetaContents Contents;
};
KV_RECORD(AccountMeta, KV_FIELD(Format, R"(json:"format")"), KV_FIELD(SchemaVersion, R"(json:"schema_version")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Producer, R"(json:"producer")"),
          KV_FIELD(SourceNode, R"(json:"source_node,omitempty")"),
          KV_FIELD(SourceIPv4, R"(json:"source_ipv4,omitempty")"),
          KV_FIELD(SourceIPv6, R"(json:"source_ipv6,omitempty")"), KV_FIELD(Scope, R"(json:"scope,omitempty")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Domains, R"(json:"domains,omitempty")"),
          KV_FIELD(Databases, R"(json:"databases,omitempty")"), KV_FIELD(Mailboxes, R"(json:"mailboxes,omitempty")"),
          KV_FIELD(Aliases, R"(json:"aliases,omitempty")"),
          KV_FIELD(Autoresponders, R"(json:"autoresponders,omitempty")"), KV_FIELD(Cron, R"(json:"cron,omitempty")"),
          KV_FIELD(Contents, R"(json:"contents")"));

// The four keys of a manifest that a restore result reports.
struct AccountMetaHeader {
  std::string Format;
  int64_t SchemaVersion = 0;
  std::string CreatedAt;
  std::string SourceNode;
};
// Here created_at is left out when empty, while the manifest itself writes the key in any case.
KV_RECORD(AccountMetaHeader, KV_FIELD(Format, R"(json:"format")"),
          KV_FIELD(SchemaVersion, R"(json:"schema_version")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"),
          KV_FIELD(SourceNode, R"(json:"source_node,omitempty")"));
// Copies the four values unchanged and checks neither the format nor the version.
AccountMetaHeader headerOf(const AccountMeta& m);

// meta.json's text: the manifest indented by two spaces, <, > and &
// escaped, one line break at the end.
std::string metaJSON(const AccountMeta& m);

// The name of a node account backup written at `at`:
// "<account>-<YYYYMMDD>T<HHMMSS>Z.tar", the time in UTC.
std::string archiveName(const std::string& account, base::Time at);

}  // namespace kelvra::archive
