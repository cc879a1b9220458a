// Checking a package file apt downloaded against the size and SHA-512 of its
// signed release manifest, before apt installs it, and the private copy of
// that file that apt is then given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::update {

// One package file of a release manifest.
struct manifestArtifact {
  std::string Name;          // the file's name as published
  std::string Architecture;  // empty counts as amd64
  std::string SHA512;        // 128 hexadecimal digits, either case
  int64_t Length = 0;        // bytes, above 0
};
KV_RECORD(manifestArtifact, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Architecture, R"(json:"architecture")"),
          KV_FIELD(SHA512, R"(json:"sha512")"), KV_FIELD(Length, R"(json:"length")"));

// One package file a verified plan expects apt to download, and the
// manifest's artifact it is checked against.
struct plannedDownload {
  std::string Package, Version, Filename;
  int64_t Size = 0;
  manifestArtifact Artifact;
};

// The artifact of a manifest for a machine of the Debian architecture
// `arch`: the first whose architecture (empty counting as amd64) is `arch`,
// else the first built for "all"; null when there is neither.
const manifestArtifact* artifactFor(const std::vector<manifestArtifact>& artifacts, std::string_view arch);

// apt's name for a downloaded file: "<package>_<version>_<arch>.deb", each
// ":" of the version written "%3a", the architecture amd64 when empty.
std::string cacheFilename(std::string_view package, std::string_view version, std::string_view architecture);
// /var/cache/apt/archives (under the paths root).
std::string aptArchivesDir();
// The downloaded file in apt's cache: the planned file name first, then
// the artifact's published name (each skipped when empty).
base::Result<std::string> cachedArtifact(const plannedDownload& planned, const manifestArtifact& artifact);
// The file's size must equal the signed length and the SHA-512 of its bytes
// the signed digest (either case). Reads at most `Length` bytes.
base::Result<void> verifyArtifactFile(const std::string& path, const manifestArtifact& artifact);
// Copies the file to `to`, a new file (mode 0600) that must not exist yet,
// checking the bytes it copies as verifyArtifactFile does, with its texts; on
// any failure `to` is removed.
base::Result<void> copyVerifiedArtifact(const std::string& path, const std::string& to,
                                        const manifestArtifact& artifact);

}  // namespace kelvra::update
