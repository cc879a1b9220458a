/*
 * Fetches the feed and its signature, verifies the bytes, decodes them and only then replaces the
 * local copy. wpVulnSync drives the sequence; wpFetchVerifiedFeed does the network and signature
 * part through wpHTTPGet. Each step returns on failure before anything is written, which is what
 * keeps the last feed in place. The bytes that were verified are the ones hashed, parsed and
 * stored, so the digest of the file on disk can be compared with the published one.
 */
#include "wp/vulnsync.hpp"

#include <chrono>

#include "account/encoding.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "http/client.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "update/chain.hpp"
#include "update/repo.hpp"

namespace kelvra::wp {

base::Result<std::string> wpHTTPGet(const std::string& url, size_t limit) {
  http::Outgoing req;
  req.url = url;
  req.timeout = std::chrono::minutes(5);
  req.follow_redirects = true;
  req.max_body = limit;
  auto answer = http::Call(req);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) return base::Fail(base::Errorf("%s: %s", url, answer->status_line));
  // The cut is silent. A feed over the limit then fails as feed_signature, because the signature
  // covers the whole feed and not its first 64 MiB.
  if (answer->body.size() > limit) answer->body.resize(limit);
  return std::move(answer->body);
}

base::Result<WPVerifiedFeed> wpFetchVerifiedFeed(const std::string& url) {
  // The keys come first, so a node whose keys cannot be read makes no request at all.
  auto keys = update::trustedKeys();
  if (!keys) return base::Fail(keys.error());
  auto feed = wpHTTPGet(url, kWPFeedLimit);
  if (!feed)
    return base::Fail(opreg::Fail("feed_unavailable", "",
                                  base::Sprintf("the vulnerability feed could not be fetched from %s: %v", url,
                                                feed.error())));
  auto sigFile = wpHTTPGet(url + ".minisig", kWPFeedSignatureLimit);
  if (!sigFile)
    return base::Fail(opreg::Fail(
        "feed_unsigned", "",
        base::Sprintf("there is no signature next to %s: %v — an unsigned feed is not read, because a feed an "
                      "attacker can rewrite can hide a vulnerability or switch off a security plugin",
                      url, sigFile.error())));
  auto sig = update::ParseSignature(*sigFile);
  if (!sig)
    return base::Fail(
        opreg::Fail("feed_unsigned", "", base::Sprintf("the feed's signature does not parse: %v", sig.error())));
  // Checked over the raw bytes before anything parses them.
  auto key = update::VerifyAny(*keys, *sig, *feed);
  if (!key)
    return base::Fail(opreg::Fail(
        "feed_signature", "",
        base::Sprintf("the vulnerability feed did not verify under any pinned key: %v; nothing was written",
                      key.error())));
  return WPVerifiedFeed{std::move(*feed), std::move(*key)};
}

std::string WPVulnSyncResult::Text() const {
  std::string out = base::Sprintf("[kelvra] vulnerability feed %s: %d advisories, generated %s\n",
                                  Changed ? "updated" : "already current", Advisories, GeneratedAt.UTC().RFC3339());
  // IDs are padded to 12 and counts to 6 characters; a longer ID is not cut and shifts its row.
  for (const WPFeedSource& s : Sources)
    out += base::Sprintf("  %-12s %6d records   fetched %s\n", s.ID, s.Records,
                         s.FetchedAt.UTC().Format("2006-01-02 15:04"));
  out += base::Sprintf("  signature verified with key %s", SignedBy);
  return out;
}

base::Result<WPVulnSyncResult> wpVulnSync(opreg::Ctx& ctx, const WPVulnSyncParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto base = update::repoURL();
  if (!base) return base::Fail(base.error());
  WPVulnSyncResult out;
  out.URL = *base + "/vuln/wordpress/feed-1.json";
  auto verified = wpFetchVerifiedFeed(out.URL);
  if (!verified) return base::Fail(verified.error());
  out.Digest = account::hexLower(account::sha256(verified->Bytes));
  out.SignedBy = verified->Key.ID;
  // The decoded feed serves only for checks and for the result's figures; it is not what gets
  // stored.
  auto feed = DecodeWPFeed(verified->Bytes);
  if (!feed)
    return base::Fail(opreg::Fail("invalid_feed", "",
                                  base::Sprintf("the published feed verified but did not parse: %v", feed.error())));
  // Refused before the write, because a newer format on disk would leave the node with a feed it
  // cannot read.
  if (feed->Format != kWPFeedFormat)
    return base::Fail(opreg::Fail(
        "invalid_feed", "",
        base::Sprintf("the mirror publishes feed format %d and this node reads format %d — upgrade kelvctl",
                      feed->Format, kWPFeedFormat)));
  out.GeneratedAt = feed->GeneratedAt;
  out.Advisories = static_cast<int64_t>(feed->Advisories.size());
  // Moves the sources out, so feed must not be used for them after this.
  out.Sources = std::move(feed->Sources);

  const std::string path = wpFeedPath();
  // A local file that is missing, unreadable or different falls through to the write; only an
  // equal digest ends the call early, with Changed still false.
  if (!p.Force) {
    auto local = base::ReadFile(path);
    if (local && account::hexLower(account::sha256(*local)) == out.Digest) {
      ctx.Logf("the feed on disk is already the published one");
      return out;
    }
  }
  if (base::Error err = base::MkdirAll(wpFeedDir(), 0750)) return base::Fail(err);
  // A temporary of this sync's own beside the feed, renamed over it.
  if (auto w = base::WriteFileAtomic(path, verified->Bytes, 0600); !w) return base::Fail(w.error());
  // Says that the file was written, not that its content differs: a forced sync of the same feed
  // also sets it.
  out.Changed = true;
  ctx.Logf("wrote %d advisories from %d source(s) to %s", out.Advisories, out.Sources.size(), path);
  return out;
}

}  // namespace kelvra::wp
