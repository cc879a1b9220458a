// Reading a DirectAdmin user backup ("user.<reseller>.<user>.tar[.gz|.zst]"):
// one pass over its tar members, website, mail and home files written into
// the staging tree, the account's settings collected into a daArchive for the
// DirectAdmin mapping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "foreign/formats.hpp"
#include "foreign/mapping.hpp"
#include "foreign/staging.hpp"
#include "foreign/tar.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// One line of "domain.pointers".
struct daPointer {
  std::string Name;
  bool Redirect = false;
  friend bool operator==(const daPointer&, const daPointer&) = default;
};

// One domain's settings below "backup/<domain>/".
struct daDomain {
  std::string Name;
  StringTable Conf;
  std::vector<std::string> Subdomains;
  std::vector<daPointer> Pointers;
  std::string Zone, Key, Cert, CACert;
  StringTable EmailConf;
  StringTable MailPasswd;
  std::map<std::string, int64_t> MailQuota;
  StringTable Aliases;
  std::map<std::string, StringTable> Autoresponders;
  std::map<std::string, StringTable> Vacations;
  std::map<std::string, std::string> Replies;
  std::map<std::string, StringTable> FTP;
  std::string DKIMPrivate, DKIMPublic;

  // Stores one member (its name below the domain's directory); a member
  // that comes twice replaces the first, but pointers, quotas and replies
  // add up.
  void readMember(std::string_view file, std::string_view content);
};

struct daArchive {
  StringTable User;
  std::string Shadow;
  std::map<std::string, daDomain> Domains;
  std::string Cron;
  std::vector<std::string> DBNames;  // once per dump member, in archive order
  std::vector<std::string> Options;
  int64_t HomeFiles = 0, MailFiles = 0;
  int64_t HomeBytes = 0, MailBytes = 0;

  // Handles one member below "backup/" (the name still carries the prefix).
  base::Error readMeta(const opreg::Ctx* ctx, std::string_view name, const TarHeader& h, ByteReader& body,
                       Stage& stage);
};

// Reads the whole archive; `displayName` names the backup in messages.
base::Result<daArchive> readDATar(const opreg::Ctx* ctx, ByteReader& stream, std::string_view displayName,
                                  Stage& stage);

// The database name of a dump member (its name below "backup/"), and
// whether it is one: no "/" in it and ending ".sql.gz" or ".sql".
std::pair<std::string, bool> daDumpName(std::string_view name);

// The addresses the account used on the old server, sorted, each once.
std::vector<std::string> daOldIPs(const daArchive& a);
// The main domain first (when the backup holds it), then the rest in byte
// order.
std::vector<std::string> daDomainNames(const daArchive& a);
// The domains whose staged .htaccess holds referer-based hotlink rules,
// sorted.
std::vector<std::string> daHotlinkDomains(Stage& stage, const std::vector<std::string>& domains);
void daWarnHotlink(Stage& stage, const std::vector<std::string>& domains, importMapping& m);

}  // namespace kelvra::foreign
