// The node's local copy of the platform's signed application catalogue: the
// document and its queries, loading and saving the local file byte for byte
// as published, fetching and verifying a published copy through the update
// trust chain, and the downloads of the release files it names.
//
// The local file is loaded per operation; nothing keeps it in memory. It is
// only ever replaced whole by rename, so several syncs may run at once and a
// reader sees the old document or the new one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::appengine {

// The catalogue format this node reads.
inline constexpr int kAppCatalogFormat = 1;

// One translated variant of a release archive.
struct AppReleaseFile {
  std::string File;
  std::string SHA256;
  int64_t Bytes = 0;
};
KV_RECORD(AppReleaseFile, KV_FIELD(File, R"(json:"file")"), KV_FIELD(SHA256, R"(json:"sha256")"),
          KV_FIELD(Bytes, R"(json:"bytes")"));

// One release the mirror carries. Its own file, digest and size are the
// "en_US" variant.
struct AppRelease {
  std::string Version;
  std::string File;    // below the repository URL; a leading "/" is ignored
  std::string SHA256;  // hexadecimal, compared without regard to case
  int64_t Bytes = 0;
  int64_t Files = 0;  // files and directories it unpacks to; 0: unknown
  bool Security = false;
  base::Time ReleasedAt;
  std::map<std::string, AppReleaseFile> Locales;

  // The archive of a locale (trimmed; "" and "en_US" are the release's own);
  // false when the release has no such variant.
  bool For(std::string_view locale, AppReleaseFile& out) const;
  // "en_US" and every variant's name, sorted by bytes.
  std::vector<std::string> LocaleNames() const;
};
KV_RECORD(AppRelease, KV_FIELD(Version, R"(json:"version")"), KV_FIELD(File, R"(json:"file")"),
          KV_FIELD(SHA256, R"(json:"sha256")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Security, R"(json:"security,omitempty")"),
          KV_FIELD(ReleasedAt, R"(json:"released_at")"), KV_FIELD(Locales, R"(json:"locales,omitempty")"));

// One entry: an application, or (kind "vendor") a vendor's package that a
// subsystem of the node upgrades by itself. Releases newest first: the first
// counts as the newest, no versions are compared.
struct AppCatalogE {
  std::string Name;
  std::string Kind;
  std::vector<AppRelease> Versions;
  bool IsVendor() const { return Kind == "vendor"; }
};
KV_RECORD(AppCatalogE, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Kind, R"(json:"kind,omitempty")"),
          KV_FIELD(Versions, R"(json:"versions")"));

// The catalogue. Every lookup trims and lower-cases the name and matches the
// key exactly; "not found" is a false answer, never an error.
struct AppCatalog {
  int64_t Format = 0;
  std::string Channel;  // empty: names none
  base::Time GeneratedAt;
  std::map<std::string, AppCatalogE> Apps;  // by lower-case slug

  bool Get(std::string_view name, AppCatalogE& entry) const;
  bool Newest(std::string_view name, AppRelease& release) const;
  // The first release of exactly that version (trimmed).
  bool Release(std::string_view name, std::string_view version, AppRelease& release) const;
  // The newest release for an installation on `installed`, and whether any
  // release newer than it (every release when it is unlisted or empty) fixes
  // a security problem; false when it is already on the newest.
  bool Upgrade(std::string_view name, std::string_view installed, AppRelease& release, bool& security) const;
  // Release and Newest of "vendor" entries only.
  bool VendorRelease(std::string_view name, std::string_view version, AppRelease& release) const;
  bool VendorNewest(std::string_view name, AppRelease& release) const;
  // The slugs of every entry that is not "vendor", sorted by bytes.
  std::vector<std::string> AppNames() const;
};
KV_RECORD(AppCatalog, KV_FIELD(Format, R"(json:"format")"), KV_FIELD(Channel, R"(json:"channel")"),
          KV_FIELD(GeneratedAt, R"(json:"generated_at")"), KV_FIELD(Apps, R"(json:"apps")"));

// /var/lib/kelvra/apps/catalog-1.json.
std::string AppCatalogFile();
// The local copy decoded; its read error unchanged (a missing file matches
// ErrNotExist), a document that does not decode "<path> is unreadable (...)".
base::Result<AppCatalog> LoadAppCatalog();
// Replaces the local copy with these bytes as they are (mode 0640, through a
// temporary of this writer's own in the directory, made 0750 when missing).
base::Error SaveAppCatalog(std::string_view data);
// LoadAppCatalog; a missing file is catalog_missing. Every reader goes here.
base::Result<AppCatalog> appCatalog();

// The base URL of the mirror: the product repository's, no trailing slash.
base::Result<std::string> appRepoURL();
// The catalogue's URL on the node's channel (updates.channel when it is
// one of the four channels, else "stable"); the channel also with an error.
struct AppCatalogLocation {
  std::string URL, Channel;
  base::Error Err;
};
AppCatalogLocation appCatalogURL();
// GET within 600 seconds: the body of a 200 answer cut at `limit` bytes,
// "<url>: <status>" for another answer, a transport error unchanged.
base::Result<std::string> appHTTPGet(const std::string& url, int64_t limit);
// The document at url, accepted only when its ".minisig" verifies through
// the update trust chain for "manifest"; the trust record is saved whatever
// the verification gave. Failures catalog_signature, catalog_unavailable and
// catalog_unsigned.
base::Result<std::string> appFetchVerified(const std::string& url, int64_t limit);

struct AppSyncResult {
  AppCatalog Catalog;
  bool Written = false;
  std::string URL;
};
// Fetches the signed catalogue of the node's channel and replaces the local
// copy when it differs (or `force`); nothing is written before it verified,
// decoded and matched the format and channel.
base::Result<AppSyncResult> appSyncCatalog(opreg::Ctx& ctx, bool force);

// The most appDownload writes: 512 MiB.
inline constexpr int64_t kAppDownloadLimit = 536870912;

// GET of `url` into a new file at `path` (created exclusively, mode 0600),
// streamed to disk, within 600 seconds. A transport error or an answer other
// than 200 is release_unavailable; a body above `limit` is release_too_large
// (exactly `limit` bytes pass). Every failure leaves no file of its own.
base::Error appDownload(const std::string& url, const std::string& path, int64_t limit = kAppDownloadLimit);

// appDownload into a new file `name` of the directory open at `dirFd`
// (openat, O_EXCL|O_NOFOLLOW), for a directory that is not root's own;
// `shown` names the file in errors.
base::Error appDownloadAt(const std::string& url, int dirFd, const std::string& name, const std::string& shown,
                          int64_t limit = kAppDownloadLimit);
// appSHA256 of the file `name` of the directory open at `dirFd`, opened
// without following a link.
base::Result<std::string> appSHA256At(int dirFd, const std::string& name, const std::string& shown);

// The lower-case hexadecimal SHA-256 of a file, read in pieces; or the open
// or read error.
base::Result<std::string> appSHA256(const std::string& path);
// The lower-case hexadecimal digests of a file by OpenSSL's names
// ("sha256", "sha512"), in one reading, in the order asked.
base::Result<std::vector<std::string>> appFileDigests(const std::string& path,
                                                      const std::vector<std::string_view>& algorithms);

// Test-only: the CA bundle the mirror's server is verified against in place
// of the system's (a loopback HTTPS server of a test); empty: the system's.
void appSetMirrorCAForTesting(std::string caFile);

}  // namespace kelvra::appengine
