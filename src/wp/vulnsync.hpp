// wp.vuln.sync: fetches the WordPress vulnerability feed from the node's
// update repository (<repo>/vuln/wordpress/feed-1.json), verifies its
// detached minisign signature (the same URL and ".minisig") under the root
// keys the node pins for its updates, and stores the published bytes
// unchanged as the local feed. A failed fetch, signature or parse leaves the
// last good feed in place; the new file goes in with a rename, so readers
// see the old feed or the new one whole. Runs beside the node write lock;
// two syncs at once each write a temporary of their own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "update/minisign.hpp"
#include "wp/feed.hpp"

namespace kelvra::wp {

// The most of a feed and of its signature that is read.
inline constexpr size_t kWPFeedLimit = 64u << 20;
inline constexpr size_t kWPFeedSignatureLimit = 64u << 10;

// The body of a GET (redirects followed, 5 minutes for the whole exchange),
// cut at `limit` bytes without an error. A transport error is returned as it
// is; a final status other than 200 is "<url>: <status line>".
base::Result<std::string> wpHTTPGet(const std::string& url, size_t limit);

// Feed bytes whose signature held, and the pinned key it held under.
struct WPVerifiedFeed {
  std::string Bytes;
  update::PublicKey Key;
};
// Fetches the feed and its signature and verifies them under trustedKeys:
// feed_unavailable, feed_unsigned (no signature, or one that does not
// parse) or feed_signature; the pinned keys' own error as it is.
base::Result<WPVerifiedFeed> wpFetchVerifiedFeed(const std::string& url);

struct WPVulnSyncParams {
  bool Force = false;
};
KV_RECORD(WPVulnSyncParams,
          KV_FIELD(Force, R"~(json:"force" cli:"force" default:"false" doc:"Fetch even when the local copy is already current")~"));

struct WPVulnSyncResult {
  bool Changed = false;
  std::string URL;
  base::Time GeneratedAt;
  int64_t Advisories = 0;
  std::vector<WPFeedSource> Sources;
  std::string SignedBy;
  std::string Digest;  // SHA-256 of the published bytes, lower-case hex
  std::string Text() const;
};
KV_RECORD(WPVulnSyncResult, KV_FIELD(Changed, R"(json:"changed")"), KV_FIELD(URL, R"(json:"url")"),
          KV_FIELD(GeneratedAt, R"(json:"generated_at")"), KV_FIELD(Advisories, R"(json:"advisories")"),
          KV_FIELD(Sources, R"(json:"sources")"), KV_FIELD(SignedBy, R"(json:"signed_by")"),
          KV_FIELD(Digest, R"(json:"digest")"));

// Root only. Unless forced, a local feed with the published digest is left
// alone (its modification time too) and the result says "already current".
base::Result<WPVulnSyncResult> wpVulnSync(opreg::Ctx& ctx, const WPVulnSyncParams& p);

}  // namespace kelvra::wp
