// Source discovery of a live migration: the inventory of what the source
// holds before anything is planned — the hosting panel, the document roots
// with their sizes and applications, the databases with engines and rows,
// the mailboxes with their counts and the zones — together with the
// warnings for the operator and the things a live migration never carries.
//
// Discovery only reads. With an SSH login it runs one shell command per ssh
// connection on the source and reads the databases with the source's own
// client; without one (degraded) it has the FTP login's listing, the MySQL
// port and the IMAP logins. Every path or name the source returned is quoted
// (shellQuote, lftpPath) before it goes into another command.
//
// Only the SSH path can fail, and only before the inventory starts; every
// later problem is a warning in the record or a note on its item. Nothing
// is kept between calls and nothing is locked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "imports/ssh.hpp"
#include "livemig/credentials.hpp"
#include "livemig/db.hpp"
#include "livemig/record.hpp"
#include "livemig/step.hpp"

namespace kelvra::livemig {

inline constexpr size_t kMaxDocroots = 60;

// The inventory, as a new record: over SSH when the credentials hold an SSH
// login, else degraded. `home` and `zones` as the operator gave them
// (either may be empty); `deep` sizes trees across file systems.
base::Result<LiveDiscovery> runDiscovery(stepLog& log, LiveMigration& m, liveCredentials& creds,
                                         std::string_view home, const std::vector<std::string>& zones, bool deep);

// Home, panel, sites and databases over SSH; liveSSH's failure,
// source_unreachable when the home cannot be read, invalid_parameter on
// "home" for an empty home or "/".
base::Error discoverOverSSH(stepLog& log, LiveMigration& m, liveCredentials& creds, std::string_view home,
                            bool deep, LiveDiscovery& d);
void discoverSitesOverSSH(std::string_view home, bool deep, const imports::importSSH& ssh, LiveDiscovery& d);
void discoverDatabasesOverSSH(const liveCredentials& creds, LiveDiscovery& d, const imports::importSSH& ssh);
// What the FTP listing and the MySQL port show; never fails.
void discoverDegraded(stepLog& log, const LiveMigration& m, const liveCredentials& creds, std::string_view home,
                      LiveDiscovery& d);
void discoverMailboxes(const liveCredentials& creds, LiveDiscovery& d);
void discoverZones(const std::vector<std::string>& zones, LiveDiscovery& d);
// Leaves out of d.Zones every zone another account holds on this node
// (zoneOfMigration), each with a warning naming whose it is: a folder or a
// nameserver of the source is a claim, not a grant.
void keepAccountZones(std::string_view account, LiveDiscovery& d);

// The remote commands, as they are sent.
std::string panelCommand(std::string_view home);
std::string docrootsCommand(std::string_view home);
std::string sizeCommand(std::string_view path, bool deep);
std::string appCommand(std::string_view path);
std::string configSearchCommand(std::string_view home);

// What a document root holds: its regular files and bytes (apparent size),
// and "wordpress", "laravel", "joomla", "magento" or "". `measured` is set
// only when the root's whole answer came, both counts as numbers.
struct siteFacts {
  int64_t files = 0;
  int64_t bytes = 0;
  std::string app;
  bool measured = false;
};
// One remote script for every root: for each in turn a "#size" line,
// sizeCommand's answer, an "#app" line, appCommand's and an "#end" line.
std::string sitesCommand(const std::vector<std::string>& paths, bool deep);
// That script's answer, one entry per root in order; a root it does not
// reach, or reach whole, reads as 0, 0, "" and not measured.
std::vector<siteFacts> parseSites(std::string_view out, size_t count);
// Every root read in one SSH session: what came of the answer, and the
// first line of the session's error ("" when it ended well).
std::pair<std::vector<siteFacts>, std::string> sitesOverSSH(const std::vector<std::string>& paths, bool deep,
                                                             const imports::importSSH& ssh);
// The roots' sites, each not measured with a note and a warning saying so:
// one warning for all when none was, else one per root.
void addMeasuredSites(const std::vector<std::string>& roots, const std::vector<siteFacts>& facts,
                      std::string_view failure, std::string_view home, LiveDiscovery& d);

// Whether the path lies strictly inside another root of the list: it begins
// with that root and a "/" (so site2 is not inside site; "/" holds every
// other absolute path), or the root is "." and the path is another relative
// one below it.
bool isNestedRoot(std::string_view path, const std::vector<std::string>& roots);
// The first element of the path below the home that has the shape of a
// domain, lower-cased; "" when none has.
std::string domainFromPath(std::string_view path, std::string_view home);
// Two or more labels of ASCII letters, digits and inner hyphens.
bool hasDomainShape(std::string_view name);
// The document roots of an FTP listing, sorted, without nested ones.
std::vector<std::string> ftpDocroots(std::string_view listing);
// The database a line of site configuration names (WordPress, .env, Joomla,
// Magento, tried in that order), trimmed; "" when none.
std::string databaseFromConfig(std::string_view line);
// Engines, Tables and Rows of a database from the two readings; a failed or
// empty reading leaves its fields alone. With `tablesFromRows`, a database
// without an engine count takes the number of counted tables.
void fillDatabase(LiveDatabase& db, const base::Result<countMap>& engines, const base::Result<countMap>& rows,
                  bool tablesFromRows);
// The decimal integer in the trimmed text; 0 when it does not parse.
int64_t atoi64(std::string_view text);

}  // namespace kelvra::livemig
