// The node's local copy of the platform's signed application catalogue, as
// far as the rest of the node reads it, and the downloads of the release
// files it names: where the mirror is, fetching a file under a size and
// time limit, and the digest the catalogue's entry is checked against.
//
// The catalogue's reader is a slot (`appCatalogLoader`): until it is filled,
// and whenever it answers that there is no local copy, appCatalog fails
// with catalog_missing. Written at start-up (or by a test) only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::appengine {

// One release the mirror carries.
struct AppRelease {
  std::string Version;
  std::string File;    // below the repository URL; a leading "/" is ignored
  std::string SHA256;  // hexadecimal, compared without regard to case
  int64_t Bytes = 0;
};
KV_RECORD(AppRelease, KV_FIELD(Version, R"(json:"version")"), KV_FIELD(File, R"(json:"file")"),
          KV_FIELD(SHA256, R"(json:"sha256")"), KV_FIELD(Bytes, R"(json:"bytes")"));

// One entry: an application, or (kind "vendor") a vendor's package that a
// subsystem of the node upgrades by itself. Releases newest first.
struct AppCatalogE {
  std::string Name;
  std::string Kind;
  std::vector<AppRelease> Versions;
  bool IsVendor() const { return Kind == "vendor"; }
};
KV_RECORD(AppCatalogE, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Kind, R"(json:"kind,omitempty")"),
          KV_FIELD(Versions, R"(json:"versions")"));

struct AppCatalog {
  std::string Channel;
  std::map<std::string, AppCatalogE> Apps;  // by lower-case slug

  // The entry of a name (trimmed and lower-cased); false when there is none.
  bool Get(std::string_view name, AppCatalogE& entry) const;
  // The release of that exact version (trimmed) of a "vendor" entry.
  bool VendorRelease(std::string_view name, std::string_view version, AppRelease& release) const;
};
KV_RECORD(AppCatalog, KV_FIELD(Channel, R"(json:"channel")"), KV_FIELD(Apps, R"(json:"apps")"));

// The reader of the local copy: the catalogue, or an error; `missing` is set
// when the node has no local copy at all.
using AppCatalogLoader = std::function<base::Result<AppCatalog>(bool& missing)>;
// The slot; empty: no local copy.
AppCatalogLoader& appCatalogLoader();

// The node's catalogue; catalog_missing when it has none, other errors of
// the reader unchanged.
base::Result<AppCatalog> appCatalog();

// The base URL of the mirror for release files: the product repository's
// URL from node.yaml, without a trailing slash; an error without one.
base::Result<std::string> appRepoURL();

// The most appDownload writes: 512 MiB.
inline constexpr int64_t kAppDownloadLimit = 536870912;

// GET of `url` into a new file at `path` (created exclusively, mode 0600),
// streamed to disk, within 600 seconds. A transport error or an answer other
// than 200 is release_unavailable; a body above `limit` (declared or
// received) is release_too_large. Every failure leaves no file at `path`.
base::Error appDownload(const std::string& url, const std::string& path, int64_t limit = kAppDownloadLimit);

// The lower-case hexadecimal SHA-256 of a file, read in pieces; or the open
// or read error.
base::Result<std::string> appSHA256(const std::string& path);
// The lower-case hexadecimal digests of a file by OpenSSL's names
// ("sha256", "sha512"), in one reading, in the order asked.
base::Result<std::vector<std::string>> appFileDigests(const std::string& path,
                                                      const std::vector<std::string_view>& algorithms);

}  // namespace kelvra::appengine
