/*
 * Decides which names, addresses and mailboxes of a foreign account can be carried over, and
 * builds the archive metadata for them. A refused alias, autoresponder or mailbox does not raise
 * an error: the function records the reason in the caller's importMapping and returns false or
 * nullopt, so the caller can go on with the next item. An unusable account name is different and
 * has its own error builder. The only state kept between calls is the replaceable clock behind
 * importNow.
 */
#include "foreign/mapping.hpp"

#include <ctime>

#include "base/fmt.hpp"
#include "foreign/formats.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"

namespace kelvra::foreign {
namespace {

// Null means the system clock. Access is not synchronised, so set it before starting threads that
// call importNow.
importClock gClock = nullptr;

}  // namespace

int64_t importNow() { return gClock ? gClock() : static_cast<int64_t>(::time(nullptr)); }

void setImportClock(importClock clock) { gClock = clock; }

std::string importStamp(int64_t unixSeconds) { return base::Time::Unix(unixSeconds).RFC3339(); }

bool validAccountName(std::string_view name) {
  const opreg::Validator* v = opreg::LookupValidator("username");
  // If no validator is registered under this name, every account name is refused.
  return v && v->Matches(name);
}

bool validDomainName(std::string_view name) {
  const opreg::Validator* v = opreg::LookupValidator("domain");
  return v && v->Matches(name);
}

bool phpInstalled(const importOptions& opts, std::string_view series) {
  return opts.PHPSeries.contains(std::string(series));
}

bool addressOfDomain(std::string_view address, std::string_view domain, bool catchAll) {
  const size_t at = address.find('@');
  // The part after the first '@' must equal the domain exactly, case included. "@example.com" has
  // at == 0 and passes only with catchAll.
  return at != std::string_view::npos && (catchAll || at > 0) && address.substr(at + 1) == domain;
}

bool aliasOfDomain(std::string_view domain, std::string_view source, std::string_view address, bool catchAll,
                   importMapping& m) {
  if (addressOfDomain(address, domain, catchAll)) return true;
  // Recorded with note, whereas the alias-name and autoresponder checks below use warn.
  m.note(base::Sprintf("%s: the alias %q is not an address of %s and is not imported", domain, source, domain));
  return false;
}

bool aliasNameOf(std::string_view site, std::string_view alias, importMapping& m) {
  if (validDomainName(alias)) return true;
  m.warn(base::Sprintf("%s: the domain alias %q is not a valid domain name and is not imported", site, alias));
  return false;
}

bool autoresponderOfDomain(std::string_view domain, std::string_view address, importMapping& m) {
  // Passing false for catchAll means an autoresponder needs a local part: "@example.com" is
  // refused.
  if (addressOfDomain(address, domain, false)) return true;
  m.warn(base::Sprintf("the autoresponder for %s is not an address of %s and was not imported", address, domain));
  return false;
}

void importMapping::warnMsg(const opreg::Message& msg) {
  Warnings.push_back(msg.Text);
  // Keyed by the text, so the structured message can be found from an entry in Warnings. Repeating
  // a text adds another entry there but only overwrites this one.
  if (!warnMsgs) warnMsgs.emplace();
  (*warnMsgs)[msg.Text] = msg;
}

archive::AccountMeta importMeta(std::string_view producer, std::string_view sourceNode, int64_t homeFiles,
                                int64_t homeBytes, int64_t mailFiles, int64_t mailBytes) {
  archive::AccountMeta meta;
  meta.Format = archive::kMetaFormat;
  meta.SchemaVersion = archive::kMetaSchemaVersion;
  // Goes through importNow, so a clock set with setImportClock also determines this stamp.
  meta.CreatedAt = importStamp(importNow());
  meta.Producer = producer;
  meta.SourceNode = sourceNode;
  meta.Contents.HomeFiles = homeFiles;
  meta.Contents.HomeBytes = homeBytes;
  meta.Contents.MailFiles = mailFiles;
  meta.Contents.MailBytes = mailBytes;
  return meta;
}

base::Error invalidImportAccount(std::string_view source, std::string_view name) {
  return opreg::Fail("invalid_account", "account",
                     base::Sprintf("the %s's account name %q is not a valid Kelvra account name (3-16 chars, a-z0-9, "
                                   "must start with a letter); import it under another name with --account",
                                   source, name));
}

std::optional<archive::AccountMetaMailbox> importMailbox(std::string_view domain, std::string_view local,
                                                         std::string_view hash, int64_t quotaBytes, importMapping& m) {
  // Must come first: `local` is built into both the address and the Maildir path below, where a
  // '/' or '@' would change their structure.
  if (mailLocalPartRefused(local)) {
    m.warn(base::Sprintf("%s: a mailbox with the name %q cannot be created here and is not imported", domain, local));
    return std::nullopt;
  }
  archive::AccountMetaMailbox box;
  box.Address = base::Sprintf("%s@%s", local, domain);
  box.Domain = std::string(domain);
  box.LocalPart = std::string(local);
  if (const DovecotHash h = dovecotHash(hash); h.ok) {
    box.PasswordHash = h.hash;
  } else {
    // No password hashes to "*", so the mailbox exists and can receive mail, but no login succeeds
    // until the password is reset.
    box.PasswordHash = "{CRYPT}*";
    // The warning quotes what hashShape returns, such as "$6$", rather than the hash itself.
    m.warn(base::Sprintf("mailbox %s@%s uses a password form Kelvra cannot carry over (%s); it is created so mail "
                         "keeps being delivered, but the password must be reset with `kelvctl mailbox passwd %s@%s`",
                         local, domain, hashShape(hash), local, domain));
  }
  box.QuotaBytes = quotaBytes;
  box.Active = true;
  box.Maildir = base::Sprintf("mail/%s/%s", domain, local);
  return box;
}

}  // namespace kelvra::foreign
