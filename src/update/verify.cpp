/*
 * Ties apt runs to signed repository documents: a change is planned only after its manifest passes
 * the trust chain, and downloaded files are compared with that manifest before the real install
 * starts. verifiedAptInstall drives plan, download, check and install in that order;
 * checkChannelFreshness runs apart from it and keeps channel records and alarms current. Both work
 * on the trust state inside repoTrust, where HighestVersion is a floor that both raise and
 * planning enforces. Failures travel up as errors, and the refusal kind inside them decides which
 * alarm is raised.
 */
#include "update/verify.hpp"

#include <sys/stat.h>

#include <set>

#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "opreg/ctx.hpp"
#include "sys/run.hpp"
#include "update/origins.hpp"
#include "update/trust.hpp"

namespace kelvra::update {

// Walks the whole Unwrap chain, so a refusal is found under any layers of added context, and one
// of another kind on the way does not end the search. A null error gives false.
bool refusedAs(const base::Error& err, std::string_view kind) {
  for (base::Error e = err; e; e = e.Unwrap())
    if (const auto* r = dynamic_cast<const errUpdateRefused*>(e.get()); r && r->Kind == kind) return true;
  return false;
}

// The signed fields are settled before the JSON body is parsed. Expiry is not judged: a correctly
// signed statement past its expiry is still returned, and checkChannelFreshness tests it with
// Stale. That caller also stores the channel's new record; here the old one is only compared
// against.
base::Result<latestStatement> verifyLatest(repoTrust& rt, const std::string& channel) {
  auto doc = rt.fetchVerified(base::Sprintf("%s/kelvra/%s/latest.json", rt.repo, channel), "latest");
  if (!doc) return base::Fail(doc.error());
  if (std::string kind = doc->sig.TrustedKind(); kind != "kelvra-latest")
    return base::Fail(base::Errorf("this signature is over a %q, not a latest statement", kind));
  const std::map<std::string, std::string> fields = doc->sig.TrustedFields();
  // An absent field reads as an empty string, which ParseInt then rejects, so a missing time is
  // refused like a malformed one.
  auto field = [&](const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("channel") != channel)
    return base::Fail(base::Errorf("this statement is for channel %q, not %q", field("channel"), channel));
  auto expires = base::ParseInt(field("expires"));
  if (!expires) return base::Fail(base::Errorf("the statement's signed expiry is unreadable: %w", expires.error()));
  auto signedAt = base::ParseInt(field("signed"));
  if (!signedAt) return base::Fail(base::Errorf("the statement's signed timestamp is unreadable: %w", signedAt.error()));
  latestStatement st;
  if (auto decoded = base::UnmarshalJSON(doc->body, st); !decoded)
    return base::Fail(base::Errorf("the statement is not valid JSON: %w", decoded.error()));
  if (st.Channel != channel) return base::Fail(base::Errorf("the statement body is for channel %q", st.Channel));
  // The signed fields carry whole seconds, the body its own timestamps. Both must name the same
  // instant: a body expiry one millisecond off is refused.
  if (!st.ExpiresAt.Equal(base::Time::Unix(*expires)) || !st.SignedAt.Equal(base::Time::Unix(*signedAt)))
    return base::Fail(base::New("the statement's signed and unsigned timestamps disagree"));
  // A statement signed before the one already verified for the channel is an
  // old one served again, still within its validity: the newest stays.
  if (auto seen = rt.trust.Channels.find(channel);
      seen != rt.trust.Channels.end() && st.SignedAt.Before(seen->second.SignedAt))
    return base::Fail(base::Errorf("this statement was signed at %s, before the one this server already verified for "
                                   "channel %s (signed at %s); an older statement is how a channel is walked back",
                                   st.SignedAt.UTC().RFC3339(), channel, seen->second.SignedAt.UTC().RFC3339()));
  // signedBy is not among the statement's JSON fields, so it comes from the verifying key and not
  // from the body.
  st.signedBy = doc->key.ID;
  return st;
}

base::Result<releaseManifest> verifyManifest(repoTrust& rt, const std::string& package, const std::string& version) {
  auto doc = rt.fetchVerified(base::Sprintf("%s/kelvra/releases/%s/%s/manifest.json", rt.repo, package, version),
                              "manifest");
  // %w keeps the chain's error reachable under this prefix, which is how verifyPlan can still
  // recognise a key refusal.
  if (!doc) return base::Fail(base::Errorf("%s %s: %w", package, version, doc.error()));
  if (std::string kind = doc->sig.TrustedKind(); kind != "kelvra-manifest")
    return base::Fail(
        base::Errorf("%s %s: this signature is over a %q, not a release manifest", package, version, kind));
  const std::map<std::string, std::string> fields = doc->sig.TrustedFields();
  auto field = [&](const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("package") != package)
    return base::Fail(
        base::Errorf("%s %s: the signature says this manifest is for %q", package, version, field("package")));
  // Compared as text, not by version order: a signature naming 2.0-1 does not do for 1:2.0-1.
  if (field("version") != version)
    return base::Fail(base::Errorf(
        "%s %s: the signature says version %q \xE2\x80\x94 refusing to install a version the signature does not name",
        package, version, field("version")));
  releaseManifest m;
  if (auto decoded = base::UnmarshalJSON(doc->body, m); !decoded)
    return base::Fail(base::Errorf("%s %s: the manifest is not valid JSON: %w", package, version, decoded.error()));
  if (m.Package != package || m.Version != version)
    return base::Fail(base::Errorf(
        "%s %s: the manifest body describes %s %s \xE2\x80\x94 the signed and unsigned copies disagree", package,
        version, m.Package, m.Version));
  // verifyPlan calls Artifacts.front(), which is undefined on an empty vector.
  if (m.Artifacts.empty()) return base::Fail(base::Errorf("%s %s: the manifest names no artifact", package, version));
  for (const manifestArtifact& a : m.Artifacts) {
    // A SHA-512 digest is 64 bytes, thus 128 hex digits; only the length is tested here.
    if (a.SHA512.size() != 128)
      return base::Fail(base::Errorf("%s %s: artifact %q has no usable SHA-512", package, version, a.Name));
    if (a.Length <= 0) return base::Fail(base::Errorf("%s %s: artifact %q has no length", package, version, a.Name));
  }
  // Neither field is read from JSON, so a manifest cannot declare itself root-signed; pinKeys
  // depends on that.
  m.signedBy = doc->key.ID;
  m.signedByRoot = doc->byRoot;
  return m;
}

std::string trustedKeysDir() { return paths::At("/etc/kelvra/trusted-keys.d"); }

// No failure here reaches the caller as an error, so verifyPlan goes on with the update whether or
// not a key could be pinned.
std::vector<std::string> pinKeys(const opreg::Ctx* ctx, const releaseManifest& m) {
  std::vector<std::string> pinned;
  if (m.Keys.empty()) return pinned;
  // Handing on trust is reserved to a root signature. A manifest signed by a working key still
  // serves its update, but none of its keys are written.
  if (!m.signedByRoot) {
    opreg::Logf(ctx, "release %s ships %d key(s) but is signed by a working key, not a root \xE2\x80\x94 not pinned",
                m.Version, static_cast<int64_t>(m.Keys.size()));
    return pinned;
  }
  // Keys already trusted are skipped without a log line. Ids pinned below join the set, so a key
  // listed twice is written once.
  std::set<std::string> known;
  if (auto roots = trustedKeys())
    for (const PublicKey& k : *roots) known.insert(k.ID);
  const std::string dir = trustedKeysDir();
  for (const manifestKey& mk : m.Keys) {
    // From here on the id is the one parsed out of the key itself; the manifest's mk.ID is a
    // label, printed only when parsing fails.
    auto key = ParsePublicKey(mk.PublicKey);
    if (!key) {
      opreg::Logf(ctx, "release %s ships a key that does not parse (%s): %v", m.Version, mk.ID, key.error());
      continue;
    }
    if (known.contains(key->ID)) continue;
    // The comment becomes the key file's first line: a line break in it
    // would put text of the manifest's choosing on a line of its own.
    if (mk.Comment.find_first_of("\r\n") != std::string::npos) {
      opreg::Logf(ctx, "release %s ships key %s with a line break in its comment \xE2\x80\x94 not pinned", m.Version,
                  key->ID);
      continue;
    }
    // Without the directory no later key could be written either, so the loop ends, whereas a key
    // that fails by itself is only skipped.
    if (base::Error err = base::MkdirAll(dir, 0750)) {
      opreg::Logf(ctx, "cannot create %s: %v", dir, err);
      break;
    }
    const std::string path = dir + "/" + key->ID + ".pub";
    const std::string text =
        base::Sprintf("untrusted comment: %s\n%s\n", mk.Comment, base::Base64("Ed" + key->id + key->key));
    if (auto written = base::WriteFileAtomic(path, text, 0644); !written) {
      opreg::Logf(ctx, "cannot pin key %s: %v", key->ID, written.error());
      continue;
    }
    known.insert(key->ID);
    pinned.push_back(key->ID);
    opreg::Logf(ctx, "pinned a new release signing key: %s (%s)", key->ID, mk.Comment);
  }
  return pinned;
}

// Takes the changes in order and gives no plan at all once one is refused. The floor is only read
// here; raising it waits until apt has succeeded.
base::Result<verifiedUpdate> verifyPlan(const opreg::Ctx* ctx, repoTrust& rt, const std::vector<aptChange>& changes,
                                        bool allowDowngrade, const std::string& actor, const std::string& reason) {
  UpdateTrust& trust = rt.trust;
  trust.Normalise();
  const state::NodeState none;
  const state::NodeState& node = rt.node ? *rt.node : none;
  verifiedUpdate plan;
  for (const aptChange& c : changes) {
    auto own = classifyChange(node, c);
    if (!own) return base::Fail(refuse("signature", "refusing the update: %v", own.error()));
    if (!*own) continue;
    auto m = verifyManifest(rt, c.Name, c.To);
    // A broken signing chain is reported as "key"; any other manifest failure, a failed fetch
    // included, as "signature".
    if (!m)
      return base::Fail(refuse(refusedAs(m.error(), "key") ? "key" : "signature", "refusing the update: %v", m.error()));
    opreg::Logf(ctx, "verified the signed manifest for %s %s (key %s)", c.Name, c.To, m->signedBy);
    pinKeys(ctx, *m);
    std::string floor;
    if (auto it = trust.HighestVersion.find(c.Name); it != trust.HighestVersion.end()) floor = it->second;
    // A version equal to the floor passes, and an empty floor blocks nothing. With a floor of 1.5,
    // 1.4.9 is below it even when 1.4 is installed and the change is an upgrade.
    const bool belowFloor = !floor.empty() && CompareVersions(c.To, floor) < 0;
    if (belowFloor && !allowDowngrade)
      return base::Fail(refuse("rollback",
                               "refusing the update: %s %s is older than %s, the highest version this node has "
                               "accepted. A signed but older package is how a fleet is walked back onto a known hole. "
                               "If this is a deliberate rollback, run it with --allow-downgrade; it is recorded.",
                               c.Name, c.To, floor));
    // An empty From means there is no installed version to go back from.
    const bool olderThanInstalled = !c.From.empty() && CompareVersions(c.To, c.From) < 0;
    std::string start = c.From;
    // The record names the highest point the package goes back from. With a floor of 1.5, a change
    // from 1.4 to 1.4.9 starts at 1.5, while one from 1.7 to 1.6 starts at 1.7.
    if (!floor.empty()) start = olderThanInstalled && CompareVersions(c.From, floor) > 0 ? c.From : floor;
    if (allowDowngrade && (belowFloor || olderThanInstalled)) {
      opreg::Logf(ctx, "DOWNGRADE: %s %s -> %s, allowed explicitly by %s: %s", c.Name, start, c.To, actor, reason);
      trust.Downgrades.push_back(DowngradeRecord{.Package = c.Name, .From = start, .To = c.To,
                                                 .At = base::Time::Now().UTC(), .Actor = actor, .Reason = reason});
    }
    const manifestArtifact& first = m->Artifacts.front();
    plan.planned.push_back(plannedDownload{.Package = c.Name, .Version = c.To,
                                           .Filename = cacheFilename(c.Name, c.To, first.Architecture),
                                           .Size = first.Length});
    plan.manifests[c.Name] = std::move(*m);
  }
  return plan;
}

base::Error verifyDownloads(const opreg::Ctx* ctx, const verifiedUpdate& plan) {
  for (const plannedDownload& p : plan.planned) {
    auto m = plan.manifests.find(p.Package);
    if (m == plan.manifests.end() || m->second.Artifacts.empty())
      return refuse("artifact", "refusing the update: %v",
                    base::Errorf("%s %s: no verified manifest in the plan", p.Package, p.Version));
    const manifestArtifact& art = m->second.Artifacts.front();
    auto path = cachedArtifact(p, art);
    if (!path) return refuse("artifact", "refusing the update: %v", path.error());
    if (auto ok = verifyArtifactFile(*path, art); !ok) return refuse("artifact", "refusing the update: %v", ok.error());
    // With no slash in the path, rfind gives npos and npos + 1 wraps to 0, so the whole path is
    // printed.
    opreg::Logf(ctx, "verified %s: %d bytes, SHA-512 matches the signed manifest", path->substr(path->rfind('/') + 1),
                art.Length);
  }
  return nullptr;
}

// The static is built once and handed out by reference, so an assignment to the result holds for
// the whole process until the next one.
std::function<base::Error(const std::vector<std::string>& args)>& aptGetRunner() {
  static std::function<base::Error(const std::vector<std::string>&)> run =
      [](const std::vector<std::string>& args) { return sys::RunV("apt-get", args); };
  return run;
}

// Each stage starts only when the one before succeeded. Refusals from planning and checking are
// recorded as alarms; a failure of apt-get itself is not, since it says nothing about signatures.
base::Error verifiedAptInstall(const opreg::Ctx* ctx, repoTrust& rt, const std::vector<std::string>& args,
                               const std::vector<aptChange>& changes, bool allowDowngrade, const std::string& actor,
                               const std::string& reason) {
  UpdateTrust& trust = rt.trust;
  auto plan = verifyPlan(ctx, rt, changes, allowDowngrade, actor, reason);
  if (!plan) {
    recordRefusal(ctx, trust, plan.error());
    return plan.error();
  }
  std::vector<std::string> download = {"-d"};
  download.insert(download.end(), args.begin(), args.end());
  if (base::Error err = aptGetRunner()(download)) return err;
  if (base::Error err = verifyDownloads(ctx, *plan)) {
    recordRefusal(ctx, trust, err);
    return err;
  }
  if (base::Error err = aptGetRunner()(args)) return err;
  // Raised only after apt succeeded, and never lowered: an allowed downgrade to 1.4.9 leaves a
  // floor of 1.5 in place. An entry that operator[] has just created is empty and is filled at
  // once.
  for (const plannedDownload& p : plan->planned) {
    std::string& floor = trust.HighestVersion[p.Package];
    if (floor.empty() || CompareVersions(floor, p.Version) < 0) floor = p.Version;
  }
  trust.LastVerifiedAt = base::Time::Now().UTC();
  // "stale_latest" stays open: an install shows that manifests verify, not that the channel's
  // statement is current.
  for (const char* kind : {"signature", "artifact", "rollback", "key"}) trust.Clear(kind);
  return nullptr;
}

void checkChannelFreshness(const opreg::Ctx* ctx, repoTrust& rt, const std::string& channel) {
  UpdateTrust& trust = rt.trust;
  const base::Time now = base::Time::Now().UTC();
  auto st = verifyLatest(rt, channel);
  if (!st) {
    const base::Error& err = st.error();
    if (refusedAs(err, "key")) {
      // Raise returns true when it opens the alarm, so a lasting failure is logged as an alarm
      // once and as an ordinary line afterwards. Returning here keeps a broken chain from opening
      // "stale_latest" too.
      if (trust.Raise("key", err.Message(), now))
        opreg::Logf(ctx, "ALARM: %v", err);
      else
        opreg::Logf(ctx, "channel %s: %v", channel, err);
      return;
    }
    const ChannelTrust* last = nullptr;
    if (auto it = trust.Channels.find(channel); it != trust.Channels.end()) last = &it->second;
    // A failed refresh is only logged while the last verified statement is unexpired; the alarm
    // waits until it has run out.
    if (last && !last->Stale(now)) {
      opreg::Logf(ctx, "could not refresh the %s latest statement (%v); the last one is valid for another %s", channel,
                  err, humanUntil(last->ExpiresAt, now));
      return;
    }
    // last is null for a channel that never had a verified statement, and humanSince then gets the
    // zero time.
    const std::string msg = base::Sprintf(
        "channel %s: no valid signed 'latest' statement (%v). The last one expired %s. An update channel that goes "
        "quiet is how a fleet is held on an old version.",
        channel, err, humanSince(last ? last->ExpiresAt : base::Time(), now));
    if (trust.Raise("stale_latest", msg, now)) opreg::Logf(ctx, "ALARM: %s", msg);
    return;
  }
  ChannelTrust rec{.SignedAt = st->SignedAt, .ExpiresAt = st->ExpiresAt, .SeenAt = now, .Packages = st->Packages};
  trust.Channels[channel] = rec;
  // The floor rises before anything is installed: once the statement lists 1.5, verifyPlan refuses
  // 1.4.9 even on a node that never ran 1.5. An expired statement raises it too, as its signature
  // did verify.
  for (const auto& [pkg, version] : st->Packages) {
    if (version.empty()) continue;
    std::string& floor = trust.HighestVersion[pkg];
    if (floor.empty() || CompareVersions(floor, version) < 0) floor = version;
  }
  if (!rec.Stale(now)) {
    if (trust.Clear("stale_latest")) opreg::Logf(ctx, "channel %s: the latest statement is fresh again", channel);
    if (trust.Clear("key")) opreg::Logf(ctx, "channel %s: the signing chain verifies again", channel);
    return;
  }
  const std::string msg = base::Sprintf(
      "channel %s: the signed 'latest' statement expired %s (signed by %s). Either the build server stopped "
      "re-signing it, or something between this node and the repository is holding updates back.",
      channel, humanSince(st->ExpiresAt, now), st->signedBy);
  if (trust.Raise("stale_latest", msg, now)) opreg::Logf(ctx, "ALARM: %s", msg);
}

}  // namespace kelvra::update
