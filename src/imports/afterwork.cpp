/*
 * Turns what a restored foreign backup left behind into working DKIM keys, subdomain document
 * roots and result counts. The DKIM and subdomain passes walk the manifest's websites one at a
 * time; a problem with one website becomes a warning and the loop goes on to the next. Both append
 * to the vectors that afterWorkResult refers to, so what was gathered earlier stays. The restored
 * home and the staged keys must already be in place when these passes run. The counting functions
 * touch no disk themselves: they share one tally of the manifest and add each panel's own figures.
 */
#include "imports/afterwork.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/account.hpp"
#include "account/homefs.hpp"
#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "base/oserror.hpp"
#include "foreign/da_map.hpp"
#include "homedoor/door.hpp"
#include "homedoor/named.hpp"
#include "mail/dkim.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::imports {

namespace {

bool domainName(std::string_view name) { return base::validDomain(name); }

// lstat looks at the name itself, so a dangling symlink counts as present. A failed lstat for
// whatever reason, not just a missing name, reads as absent.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps a warning to one line even when the error text runs over several.
std::string firstLineOf(const base::Error& e) { return textfmt::firstLine(e.Message()); }

// Whether the directory rel below home (reached through the home door)
// holds anything.
bool holdsSomething(const std::string& home, const std::string& rel) {
  // A home that can't be opened, a folder that can't be listed and an empty folder all give false,
  // so the caller reports them with the same warning.
  auto door = homedoor::Door::Open(home);
  if (!door) return false;
  auto names = door->List(rel);
  return names && !names->empty();
}

}  // namespace

// Parses the PEM, encodes the public half as DER, and writes that in base64 as the p= value of a
// zone-file line. Nothing is written unless the key is RSA and yields a public key. daInstallDKIM
// makes the domain's directory before calling this.
base::Error daWriteDKIMRecord(std::string_view domain, std::string_view privateKey) {
  // The memory BIO reads the caller's bytes in place, so privateKey has to outlive it. It is freed
  // as soon as parsing is done; BIO_free accepts null.
  BIO* in = BIO_new_mem_buf(privateKey.data(), static_cast<int>(privateKey.size()));
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  if (!key) return base::New("the private key is not readable as PEM");
  std::string der;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    // With a null output pointer i2d_PUBKEY only returns the encoded length, which sizes the
    // buffer for the second call.
    const int n = i2d_PUBKEY(key, nullptr);
    if (n > 0) {
      der.resize(static_cast<size_t>(n));
      // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so it gets a separate
      // variable and not the string's own pointer. A second length that differs from the first
      // empties der, which is reported further down.
      auto* p = reinterpret_cast<unsigned char*>(der.data());
      if (i2d_PUBKEY(key, &p) != n) der.clear();
    }
  }
  // Taken before the key is freed, because the type can't be asked for afterwards.
  const bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_free(key);
  if (!rsa) return base::New("the private key is not an RSA key");
  const std::string body = base::Base64(der);
  if (der.empty() || body.empty()) return base::New("no public key came out of the private key");
  const std::string sel(mail::kDKIMSelector);
  const std::string text =
      base::Sprintf("%s._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n\t\"p=%s\" ) ; selector=%s\n", sel, body, sel);
  if (auto w = base::WriteFileAtomic(mail::dkimDir(domain) + "/kelvra.txt", text, 0644); !w) return w.error();
  return nullptr;
}

// For each website the order is directory, existing-key check, key file, record, zone, ownership.
// Failing up to and including the key file skips the website; failing at the record or the zone
// only adds a warning, and the key still gets its row.
void daInstallDKIM(const opreg::Ctx* ctx, const state::NodeState& node, const archive::AccountMeta& meta,
                   const std::string& stage, afterWorkResult r) {
  // With no staged keys at all the function returns before names are checked, so an import without
  // DKIM gives no warnings here, not even for a bad domain name.
  auto staged = base::ReadDir(stage + "/dkim");
  if (!staged || staged->empty()) return;
  const auto rspamd = sys::groupID("_rspamd");
  // Stands in when ctx is null, since applyMailZoneRecords is given a context by reference.
  const opreg::Ctx quiet;
  for (const auto& d : meta.Domains) {
    // The name keys a directory of /etc/kelvra.
    if (!domainName(d.Name)) {
      r.Warnings.push_back(base::Sprintf("DKIM for %s: not a valid domain name", d.Name));
      continue;
    }
    const std::string source = stage + "/dkim/" + d.Name + "/kelvra.key";
    // The loop goes by the manifest, not by the stage: a website without a staged key is passed
    // over silently, and a staged key whose domain is not in the manifest is never looked at.
    if (!exists(source)) continue;
    const std::string dir = mail::dkimDir(d.Name), keyPath = dir + "/kelvra.key";
    if (base::Error e = base::MkdirAll(dir, 0750)) {
      r.Warnings.push_back(base::Sprintf("DKIM for %s: %s", d.Name, firstLineOf(e)));
      continue;
    }
    // Mail may already be signed with the node's key and its record published, so replacing it
    // would break verification. A symlink at this path also counts as a key.
    if (exists(keyPath)) {
      r.Warnings.push_back(base::Sprintf(
          "%s already has a DKIM key on this node; the one from the backup was not installed. Remove %s and "
          "re-import if you meant to keep the old key",
          d.Name, keyPath));
      continue;
    }
    auto key = homedoor::ReadNamed(source, homedoor::kReadCap);
    if (!key) {
      r.Warnings.push_back(base::Sprintf("DKIM for %s: %s", d.Name, firstLineOf(key.error())));
      continue;
    }
    if (auto w = base::WriteFileAtomic(keyPath, *key, 0640); !w) {
      r.Warnings.push_back(base::Sprintf("DKIM for %s: %s", d.Name, firstLineOf(w.error())));
      continue;
    }
    // The key file stays even if no record can be derived from it. A staged file holding "not a
    // key" is still installed, with one warning about the record.
    if (base::Error e = daWriteDKIMRecord(d.Name, *key)) {
      r.Warnings.push_back(base::Sprintf(
          "the DKIM record for %s could not be derived from the imported key (%s); `kelvctl mail dkim show %s` will "
          "not print it",
          d.Name, firstLineOf(e), d.Name));
    } else if (auto dom = state::LoadDomain(d.Name); dom && dom->Mail == "local") {
      // Matches only TXT sets under the kelvra selector, ignoring case, so an MX set or a TXT set
      // at the domain itself does not pass.
      const zone::RRSetFilter onlyDKIM = [](const dns::RRSet& s) {
        return s.Type == "TXT" && base::ascii::ToLower(s.Name).starts_with("kelvra._domainkey.");
      };
      if (base::Error e = zone::applyMailZoneRecords(ctx ? *ctx : quiet, node, *dom, onlyDKIM))
        r.Warnings.push_back(base::Sprintf(
            "the DKIM record for %s could not be published in its zone (%s); `kelvctl mail dkim show %s` prints it",
            d.Name, firstLineOf(e), d.Name));
    }
    // Without the _rspamd group ownership is left alone. lchown acts on a link itself, not on its
    // target. kelvra.txt may be absent after a failed record; that call then fails and its result
    // is dropped.
    if (rspamd)
      for (const std::string& p : {dir, keyPath, dir + "/kelvra.txt"}) (void)::lchown(p.c_str(), 0, *rspamd);
    (void)::chmod(keyPath.c_str(), 0640);
    opreg::Logf(ctx, "installed the imported DKIM key for %s under selector %s", d.Name, mail::kDKIMSelector);
    r.Items.push_back({.Kind = "dkim", .Name = d.Name, .Action = "created",
                       .Detail = "key from the backup, selector kelvra"});
  }
}

// A website is linked only if nothing is at its public_html yet and the parent's folder has
// content. All checks come before the first change, so a skipped website leaves no new directory
// behind.
void daLinkSubdomainRoots(const opreg::Ctx* ctx, const archive::AccountMeta& meta, afterWorkResult r) {
  const std::string& user = meta.Account.Username;
  const std::string home = account::homeOf(user);
  for (const auto& d : meta.Domains) {
    if (d.ZoneInParent.empty()) continue;
    const std::string& parent = d.ZoneInParent;
    // Strips the parent to get the folder name: blog.a.example under a.example is 14 - 9 - 1 = 4
    // characters, "blog". A name that does not end in the parent keeps its full length, so
    // shop.other.example looks for a folder of that whole name.
    std::string label = d.Name;
    if (label.size() > parent.size() + 1 && label.ends_with("." + parent))
      label.resize(label.size() - parent.size() - 1);
    // Each becomes one path element below the home.
    if (!domainName(d.Name) || !domainName(parent) || label.find('/') != std::string::npos || label == "." ||
        label == "..") {
      r.Warnings.push_back(base::Sprintf("subdomain %s: not a valid domain name", d.Name));
      continue;
    }
    const std::string linkDir = "domains/" + d.Name;
    const std::string sourceRel = "domains/" + parent + "/public_html/" + label;
    // Anything at the link's place (or a link on the way there) stays.
    if (auto fd = account::openDirStrict(home, linkDir, false, 0)) {
      struct stat st{};
      // Not following the link means that even a dangling public_html counts as taken.
      const bool taken = ::fstatat(*fd, "public_html", &st, AT_SYMLINK_NOFOLLOW) == 0;
      ::close(*fd);
      if (taken) continue;
    } else if (exists(home + "/" + linkDir)) {
      // The strict open failed although something is there, for instance a link leading out of the
      // home. It is left as it is, without a warning.
      continue;
    }
    if (!holdsSomething(home, sourceRel)) {
      r.Warnings.push_back(base::Sprintf(
          "subdomain %s has no document root in the backup (looked for domains/%s/public_html/%s); it is served from "
          "an empty directory",
          d.Name, parent, label));
      continue;
    }
    auto ids = sys::userIDs(user);
    if (!ids) {
      r.Warnings.push_back(base::Sprintf("subdomain %s: %v", d.Name, ids.error()));
      continue;
    }
    if (base::Error e = account::ensureDirBeneath(home, linkDir, ids->uid, ids->gid, 0755, account::ownNewOnly)) {
      r.Warnings.push_back(e.Message());
      continue;
    }
    // The link is made relative to this descriptor, so swapping a directory on the path afterwards
    // can't redirect it.
    auto fd = account::openDirStrict(home, linkDir, false, 0);
    if (!fd) {
      r.Warnings.push_back(base::Sprintf("subdomain %s: %v", d.Name, fd.error()));
      continue;
    }
    const std::string target = home + "/" + sourceRel;
    // symlinkat fails if the name has appeared since the check above, so nothing is overwritten.
    // errno is read for the warning before close can change it.
    if (::symlinkat(target.c_str(), *fd, "public_html") != 0) {
      r.Warnings.push_back(base::Sprintf("subdomain %s: %v", d.Name, base::PathError("symlink", target, errno)));
      ::close(*fd);
      continue;
    }
    (void)::fchownat(*fd, "public_html", ids->uid, ids->gid, AT_SYMLINK_NOFOLLOW);
    ::close(*fd);
    opreg::Logf(ctx, "subdomain %s serves from the DirectAdmin document root", d.Name);
    r.Items.push_back({.Kind = "subdomain", .Name = d.Name, .Action = "created",
                       .Detail = "document root linked to domains/" + parent + "/public_html/" + label});
  }
}

namespace {

// The counts both panels take from the manifest alone; `subdomains` counts
// websites set in their parent's zone apart from the others.
std::map<std::string, int64_t> manifestCounts(const archive::AccountMeta& meta, bool subdomains) {
  // The keys start at zero so that a count of nothing still shows up in the result.
  std::map<std::string, int64_t> c{{"domains", 0},   {"mailboxes", 0},  {"forwarders", 0},  {"aliases", 0},
                                   {"autoresponders", 0}, {"databases", 0}, {"zones", 0}, {"certificates", 0}};
  if (subdomains) c["subdomains"] = 0;
  for (const auto& d : meta.Domains) {
    // With subdomains on, a website in its parent's zone is counted there and not under domains;
    // with it off, each website is a domain.
    ++c[subdomains && !d.ZoneInParent.empty() ? "subdomains" : "domains"];
    if (!d.ZoneFile.empty()) ++c["zones"];
    if (!d.SSLDir.empty()) ++c["certificates"];
  }
  // The match is exact: a kind spelled "Forward" counts as an alias.
  for (const auto& al : meta.Aliases) ++c[al.Kind == "forward" ? "forwarders" : "aliases"];
  c["mailboxes"] = static_cast<int64_t>(meta.Mailboxes.size());
  c["autoresponders"] = static_cast<int64_t>(meta.Autoresponders.size());
  c["databases"] = static_cast<int64_t>(meta.Databases.size());
  return c;
}

}  // namespace

std::map<std::string, int64_t> daCounts(const archive::AccountMeta& meta, const foreign::daArchive& a) {
  auto c = manifestCounts(meta, true);
  c["home_files"] = a.HomeFiles;
  c["mail_files"] = a.MailFiles;
  c["ftp_accounts"] = static_cast<int64_t>(foreign::daFTPAccounts(a).size());
  return c;
}

// Parked names hang off their website as aliases, so they are summed over all websites: one
// website with three and two with none give 3. They do not add to domains.
std::map<std::string, int64_t> cpCounts(const archive::AccountMeta& meta, const foreign::cpArchive& a) {
  auto c = manifestCounts(meta, false);
  int64_t parked = 0;
  for (const auto& d : meta.Domains) parked += static_cast<int64_t>(d.Aliases.size());
  c["parked"] = parked;
  c["home_files"] = a.HomeFiles;
  c["mail_files"] = a.MailFiles;
  c["ftp_accounts"] = static_cast<int64_t>(a.FTP.size());
  c["not_imported"] = static_cast<int64_t>(a.Unsupported.size());
  return c;
}

}  // namespace kelvra::imports
