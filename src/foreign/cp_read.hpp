// Reading a cPanel account archive (pkgacct's "cpmove-<user>.tar.gz" or the
// account's own "backup-<date>_<user>.tar.gz"): one pass over its members,
// home, mail and database dumps written into the staging tree, everything
// else collected into a cpArchive for the cPanel mapping.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "foreign/formats.hpp"
#include "foreign/staging.hpp"
#include "foreign/tar.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// userdata/main.
struct cpUserdataMain {
  std::string MainDomain;
  std::map<std::string, std::string> AddonDomains;  // addon -> the subdomain it is attached to
  std::vector<std::string> ParkedDomains;
  std::vector<std::string> SubDomains;
};
KV_RECORD(cpUserdataMain, KV_FIELD(MainDomain, R"(yaml:"main_domain")"),
          KV_FIELD(AddonDomains, R"(yaml:"addon_domains")"), KV_FIELD(ParkedDomains, R"(yaml:"parked_domains")"),
          KV_FIELD(SubDomains, R"(yaml:"sub_domains")"));

// userdata/<name>: one website.
struct cpVhost {
  std::string ServerName, ServerAlias, DocumentRoot, PHPVersion, IP, IPv6, User, HomeDir;
};
KV_RECORD(cpVhost, KV_FIELD(ServerName, R"(yaml:"servername")"), KV_FIELD(ServerAlias, R"(yaml:"serveralias")"),
          KV_FIELD(DocumentRoot, R"(yaml:"documentroot")"), KV_FIELD(PHPVersion, R"(yaml:"phpversion")"),
          KV_FIELD(IP, R"(yaml:"ip")"), KV_FIELD(IPv6, R"(yaml:"ipv6")"), KV_FIELD(User, R"(yaml:"user")"),
          KV_FIELD(HomeDir, R"(yaml:"homedir")"));

struct cpDomain {
  std::string Name;
  std::string Kind;  // set by the mapping's domain plan
  std::optional<cpVhost> Vhost;
  std::string VhostName;
  std::string On;  // set by the mapping's domain plan
  std::string Zone;
  std::map<std::string, std::string> MailPasswd;
  std::map<std::string, int64_t> MailQuota;
  std::vector<std::string> MailUsers;
  std::map<std::string, std::string> Aliases;
  std::string DomainFwd;
  int64_t Filters = 0;
  std::map<std::string, int64_t> Autoresponders;  // address -> interval
  std::string DKIMPrivate;
  std::string Cert, Key, CACert;
};

struct cpArchive {
  std::string Root;
  std::string Version;
  StringTable User;
  std::string Name;
  std::string Shadow;
  std::string Shell;
  std::string Quota;
  bool Suspended = false;
  std::string SuspendMsg;
  std::optional<cpUserdataMain> Main;
  std::map<std::string, cpDomain> Domains;
  std::string Cron;
  std::vector<std::string> DBNames;  // sorted
  std::map<std::string, std::string> DBCreate;
  std::string DBGrants;
  std::vector<std::string> FTP;          // sorted
  std::vector<std::string> Unsupported;  // distinct, sorted
  bool DefaultMail = false;
  std::map<std::string, std::string> replies;  // .autorespond/<name>
  int64_t HomeFiles = 0, HomeBytes = 0;
  int64_t MailFiles = 0, MailBytes = 0;
  int64_t SkippedFiles = 0;
  int64_t LeftBehindFiles = 0, LeftBehindBytes = 0;

  // The record of a domain, made with empty tables on first mention; a kind
  // is given only when it has none.
  cpDomain& domain(std::string_view name, std::string_view kind = "");
  // Records a line the node cannot import, once.
  void unsupported(std::string line);

  // A top-level member (the name below the root).
  base::Error readMeta(const opreg::Ctx* ctx, std::string_view name, ByteReader& body, Stage& stage);
  // A member below "mysql/".
  base::Error readDBMember(const opreg::Ctx* ctx, std::string_view name, ByteReader& body, Stage& stage);
  // A member of the home directory (its path relative to the home).
  base::Error readHomeMember(std::string_view path, const TarHeader& h, ByteReader& body, Stage& stage);
  // The nested home archive, after the outer archive is read.
  base::Error expandNestedHome(const opreg::Ctx* ctx, NestedArchive& nested, Stage& stage);

  // The small files of mail, forwarders and certificates.
  base::Error readMailConfig(std::string_view path, ByteReader& body, Stage& stage);
  void readValiases(cpDomain& d, std::string_view content);
  base::Error readLegacySSL(std::string_view path, ByteReader& body, Stage& stage);
};

// Reads the whole archive; `label` names it in messages.
base::Result<cpArchive> readCPTar(const opreg::Ctx* ctx, ByteReader& stream, std::string_view label, Stage& stage);

// The directory a first member implies wraps the archive; empty when its
// top element is a name pkgacct writes at the top.
std::string cpRootPrefix(std::string_view name);
// The staged target below "mail/" of a path below the home's "mail/";
// empty when it belongs to no mailbox.
std::string cpMailTarget(std::string_view path);
// A userdata file that is no website record.
bool cpUserdataSidecar(std::string_view name);
std::string cpArchiveVersion(std::string_view data);
// Writes one dump at rel ("db/<name>.sql"): directory 0700, file 0600.
base::Error stageDump(Stage& stage, std::string_view rel, ByteReader& body);

struct cpAutoresponder {
  std::string address;
  int64_t interval = 0;
};
// The autoresponder a forwarder's pipe destination runs, if any.
std::optional<cpAutoresponder> cpAutorespond(std::string_view destination);
// The extra FTP logins of proftpdpasswd, in file order.
std::vector<std::string> cpFTPLogins(std::string_view content, std::string_view account);

struct PEMBundle {
  std::string key, cert, chain;
};
// The private key, the first certificate and the further certificates of a
// PEM bundle; text between blocks is dropped.
PEMBundle splitPEMBundle(std::string_view data);

}  // namespace kelvra::foreign
