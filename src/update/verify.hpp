// Signed release documents and the installs they vouch for: a channel's
// latest statement and a package version's release manifest, both checked
// through the release trust chain; the verified plan of one apt run with the
// anti-rollback floor and recorded downgrades; and the download, check and
// install sequence that lets apt install only files whose size and SHA-512
// the signed manifest names, from private copies of the checked bytes.
//
// The trust state these functions change is the chain's own (`repoTrust::
// trust`): the caller holds LockUpdateTrust from loading it until its Save,
// and the refusal paths save it themselves through recordRefusal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "update/artifact.hpp"
#include "update/chain.hpp"
#include "update/packages.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

// <repo>/kelvra/<channel>/latest.json.
struct latestStatement {
  int64_t Schema = 0;
  std::string Channel;
  base::Time SignedAt, ExpiresAt;
  std::map<std::string, std::string> Packages;
  std::string signedBy;  // the id of the key whose signature verified it
};
KV_RECORD(latestStatement, KV_FIELD(Schema, R"(json:"schema")"), KV_FIELD(Channel, R"(json:"channel")"),
          KV_FIELD(SignedAt, R"(json:"signed_at")"), KV_FIELD(ExpiresAt, R"(json:"expires_at")"),
          KV_FIELD(Packages, R"(json:"packages")"));

// A root key a release hands on.
struct manifestKey {
  std::string ID, PublicKey, Comment;
};
KV_RECORD(manifestKey, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(PublicKey, R"(json:"public_key")"),
          KV_FIELD(Comment, R"(json:"comment")"));

// <repo>/kelvra/releases/<package>/<version>/manifest.json.
struct releaseManifest {
  int64_t Schema = 0;
  std::string Package, Version, ReleasedAt;
  std::vector<manifestArtifact> Artifacts;
  std::vector<manifestKey> Keys;
  std::string signedBy;
  bool signedByRoot = false;
};
KV_RECORD(releaseManifest, KV_FIELD(Schema, R"(json:"schema")"), KV_FIELD(Package, R"(json:"package")"),
          KV_FIELD(Version, R"(json:"version")"), KV_FIELD(ReleasedAt, R"(json:"released_at")"),
          KV_FIELD(Artifacts, R"(json:"artifacts")"), KV_FIELD(Keys, R"(json:"keys")"));

// The verified plan of one apt run.
struct verifiedUpdate {
  std::map<std::string, releaseManifest> manifests;  // by package name
  std::vector<plannedDownload> planned;               // in the changes' order
  std::string architecture;                           // this machine's, when a manifest was needed
};

// The channel's latest statement, verified; a "key" refusal of the chain
// comes back as it is.
base::Result<latestStatement> verifyLatest(repoTrust& rt, const std::string& channel);
// The release manifest of the package at the version exactly as apt names it.
base::Result<releaseManifest> verifyManifest(repoTrust& rt, const std::string& package, const std::string& version);

// /etc/kelvra/trusted-keys.d (under the paths root).
std::string trustedKeysDir();
// Pins the root keys a root-signed manifest ships as "<id>.pub" files; the
// ids pinned by this call. Failures are logged and skipped.
std::vector<std::string> pinKeys(const opreg::Ctx* ctx, const releaseManifest& m);

// Each change classified, its manifest verified, the floor applied and the
// expected download noted: the manifest's artifact for this machine's
// architecture (artifactFor of dpkgArchitecture); a manifest with none is
// refused. Every error is a refusal (errUpdateRefused).
base::Result<verifiedUpdate> verifyPlan(const opreg::Ctx* ctx, repoTrust& rt, const std::vector<aptChange>& changes,
                                        bool allowDowngrade, const std::string& actor, const std::string& reason);
// Every planned file in apt's cache checked against its planned artifact;
// the first failure a refusal of kind "artifact".
base::Error verifyDownloads(const opreg::Ctx* ctx, const verifiedUpdate& plan);

// /var/lib/kelvra/update-verified (under the paths root): the root-only
// directory the files of one verified install are copied into. Only a holder
// of LockUpdateTrust uses it.
std::string verifiedCopiesDir();

// The planned files of a verified plan, copied out of apt's shared cache
// into verifiedCopiesDir, each checked again as it is copied, so that what
// apt installs is exactly what was verified. The directory is made afresh
// (whatever a cut-off run left is removed first) and removed with everything
// in it when the object goes away.
class verifiedCopies {
 public:
  // A copy that does not match its artifact is a refusal of kind "artifact"
  // with "refusing the update: %v".
  static base::Result<verifiedCopies> make(const verifiedUpdate& plan);
  verifiedCopies(verifiedCopies&& o) noexcept : dir_(std::move(o.dir_)), files_(std::move(o.files_)) { o.dir_.clear(); }
  verifiedCopies& operator=(verifiedCopies&&) = delete;
  ~verifiedCopies();
  // The install's arguments for apt: each name of a planned package (with or
  // without "=version") replaced by the path of its copy, the other words as
  // they are, and apt's archive directory set to the copies' own, so that a
  // planned file apt was not given by name (a dependency) is taken from
  // there too. Unchanged when nothing was planned.
  std::vector<std::string> installArgs(const std::vector<std::string>& args) const;

 private:
  verifiedCopies() = default;
  std::string dir_;
  std::map<std::string, std::string> files_;  // package name -> copy
};

// The apt-get runs, replaceable in tests; by default RunV of "apt-get".
std::function<base::Error(const std::vector<std::string>& args)>& aptGetRunner();

// The download and install of a verified plan: "apt-get -d <args>",
// verifyDownloads, the verified copies, then apt-get with their install
// arguments. Refusals are recorded (recordRefusal) and returned; a failure
// of apt-get is returned as it is.
base::Error installVerifiedPlan(const opreg::Ctx* ctx, UpdateTrust& trust, const verifiedUpdate& plan,
                                const std::vector<std::string>& args);

// Verifies the plan, downloads with "apt-get -d <args>", checks the files,
// installs exactly the checked bytes (installVerifiedPlan), raises the
// floor, notes the time and clears the refusal alarms. `args` is the real
// install's list ("install", options, names with optional "=version");
// `changes` what the caller's simulation of it planned. The caller saves the
// trust state afterwards.
base::Error verifiedAptInstall(const opreg::Ctx* ctx, repoTrust& rt, const std::vector<std::string>& args,
                               const std::vector<aptChange>& changes, bool allowDowngrade, const std::string& actor,
                               const std::string& reason);

// Verifies the channel's latest statement and records what that shows in
// the trust state (the channel's record, the floor, the "stale_latest" and
// "key" alarms) and the log. Never fails the caller.
void checkChannelFreshness(const opreg::Ctx* ctx, repoTrust& rt, const std::string& channel);

// Whether the error is, or wraps, a refusal of the kind.
bool refusedAs(const base::Error& err, std::string_view kind);

}  // namespace kelvra::update
