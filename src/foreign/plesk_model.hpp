// The manifest of a Plesk backup ("backup_info_*.xml", root element
// <migration-dump>) decoded into plain records, and the small values the
// Plesk mapping reads from them. Every field holds the text the manifest
// gives, untrimmed; names are compared by their local part, whatever their
// namespace. The manifest is outside input: it is refused outright when it
// declares a DOCTYPE or entities, and parsed strictly (no entity is ever
// expanded, nothing outside the bytes is ever read).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "foreign/formats.hpp"

namespace kelvra::foreign {

struct pleskNamed {
  std::string Name;
};
struct pleskNameValue {
  std::string Name, Value;
};

struct pleskPassword {
  std::string Type;   // "plain", "crypt", "sym", "aes", "encrypted", ...
  std::string Value;  // the password, hash or cipher text
};

// A content archive named by the manifest.
struct pleskCid {
  std::string Type;    // the content kind ("user-data" for the webspace)
  std::string Path;    // the archive's directory, relative to the manifest's
  std::string Offset;
  struct {
    std::string Name;  // text of <content-file>
    std::string Size;
  } File;
  // The archive's path relative to the manifest's directory, or "" when the
  // element names no file.
  std::string key() const;
};
// The first entry of exactly that kind, or null.
const pleskCid* contentOfType(const std::vector<pleskCid>& list, std::string_view kind);

struct pleskIP {
  std::string Address;   // text of the child <ip-address>
  std::string AddrAttr;  // attribute ip-address
  std::string Type;      // text of <ip-type>
};

struct pleskRecord {
  std::string Type, Src, Dst, Opt, Status;
};

struct pleskZone {
  std::string Email, Type, TTL, Serial;
  std::vector<pleskNameValue> Params;
  std::vector<pleskRecord> Records;
  struct {
    std::string Enabled;
  } Status;
};

struct pleskProperties {
  std::vector<pleskIP> IPs;
  std::optional<pleskZone> Zone;
  // The source addresses in document order, duplicates kept.
  std::vector<std::string> oldIPs() const;
};

struct pleskTask {
  std::string XMLName;
};

struct pleskSysuser {
  std::string Name, Quota, Shell;
  pleskPassword Password;
  std::vector<pleskTask> Tasks;
};

struct pleskPdir {
  std::string Name;
  std::vector<pleskNamed> Users;
};

struct pleskSite;

struct pleskPHPElement {
  std::string Version;
};

struct pleskPhosting {
  std::string WWWRoot, CertificateRef, Wapp, HTTPS, SSLRedirect;
  struct {
    std::string PHP, PHPVersion, HandlerID, HandlerType, CGI;
  } Scripting;
  std::string WWWRootEl;
  std::string PHPHandler;
  std::optional<pleskPHPElement> PHPElement;
  std::optional<pleskSysuser> Sysuser;
  std::vector<pleskPdir> Pdirs;
  std::vector<pleskCid> Content;
  std::vector<pleskSite> Sites;
  std::vector<pleskSite> Subdomains;
  // The sites followed by the subdomains, as a new list.
  std::vector<pleskSite> sites() const;
};

struct pleskAutoresponder {
  std::string Status, Subject, ContentType;
  struct {
    std::string Charset, Value;
  } Text;
  std::vector<pleskNameValue> Limits;
};

struct pleskSpam {
  std::string Status;
};

struct pleskMailuser {
  std::string Name, Quota, ForwardingEnabled;
  pleskPassword PasswordProp;    // <properties><password>
  pleskPassword PasswordDirect;  // <password>
  struct {
    struct {
      std::string Enabled, Delivery, Type;
      std::vector<pleskCid> Content;
    } Mailbox;
    std::vector<std::string> Redirects;
    std::vector<std::string> Aliases;
    std::vector<pleskAutoresponder> Autoresponders;     // <autoresponders><autoresponder>
    std::vector<pleskAutoresponder> AutorespondersOld;  // <autoresponder>
    std::optional<pleskSpam> Spamassassin;
  } Prefs;
  // The form that carries the password.
  const pleskPassword& password() const;
  std::vector<pleskAutoresponder> autoresponders() const;
};

struct pleskDomainKeys {
  std::string State, ActiveSelector;
  std::vector<pleskCid> Content;
  struct {
    std::string Selector, PrivateKey, PublicKey;
  } Key;
};

struct pleskMailsystem {
  std::vector<pleskCid> Content;
  std::vector<pleskMailuser> Users;
  struct {
    std::string CatchAll;
    std::optional<pleskDomainKeys> DomainKeys;
  } Prefs;
  struct {
    std::string Enabled;
  } Status;
};

struct pleskDBUser {
  std::string Name, Role;
  pleskPassword Password;
  std::vector<std::string> Hosts;
};

struct pleskDatabase {
  std::string Name, Type, Version, Charset;
  struct {
    std::string Type, Host, Port;
  } Server;
  std::vector<pleskCid> Content;
  std::vector<pleskDBUser> Users;
};

struct pleskCert {
  std::string Name, Certificate, PrivateKey, CACert;
};

struct pleskSite {
  std::string Name, WWW;
  std::optional<pleskPhosting> Phosting;
  std::optional<pleskMailsystem> Mailsystem;
  pleskProperties Properties;
  std::vector<pleskCert> Certificates;
  std::string WWWRootEl;
};

struct pleskDomain {
  std::string Name, WWW, OwnerName, VendorLogin;
  pleskProperties Properties;
  struct {
    std::vector<pleskNamed> DomainAliases;
  } Preferences;
  std::vector<pleskNameValue> Limits;
  std::optional<pleskPhosting> Phosting;
  std::optional<pleskMailsystem> Mailsystem;
  std::vector<pleskDatabase> Databases;
  std::vector<pleskDBUser> LooseDBUsers;
  std::vector<pleskCert> Certificates;
  std::vector<pleskNamed> AliasesEl;
  // The trimmed text of the first limit of exactly that name, or "".
  std::string limit(std::string_view name) const;
  // The alias names of both forms, trimmed, empty ones dropped.
  std::vector<std::string> domainAliases() const;
};

struct pleskDump {
  std::string XMLName;  // the root element's local name
  std::string DumpVersion, DumpFormat, ContentIncluded, EncryptionType, AgentName;
  struct {
    struct {
      std::string Vhosts;
    } Directories;
  } Info;
};

// One subscription: a domain with a hosting system user.
struct pleskDomainEntry {
  std::shared_ptr<pleskDomain> Domain;
  std::string Client;    // the Plesk customer that owns it
  std::string Reseller;  // the reseller above that customer
};

struct pleskManifest {
  pleskDump Dump;
  std::vector<pleskDomainEntry> Domains;  // in document order
};

// "invalid_archive" on "file" when the bytes hold "<!DOCTYPE" or
// "<!ENTITY" anywhere, comments included; `name` is for the message.
base::Error pleskRefuseDoctype(std::string_view name, std::string_view data);

// The dump and its subscriptions. Errors are plain: "the manifest is not
// readable as XML: %w", "the manifest's root element is <%s>, not
// <migration-dump>", "<domain %q>: %w".
base::Result<pleskManifest> parsePleskManifest(std::string_view data);

// The document root, or "" (also for an absent record).
std::string wwwRoot(const pleskPhosting* ph);
// The PHP series ("81"), when the record names one.
PHPSeries phpVersion(const pleskPhosting* ph);
// The two-digit series in a handler id ("plesk-php81-fpm", "plesk-php7.4-fastcgi").
PHPSeries pleskHandlerVersion(std::string_view id);
// PHP is on unless scripting's php says otherwise; false for an absent record.
bool hasPHP(const pleskPhosting* ph);

}  // namespace kelvra::foreign
