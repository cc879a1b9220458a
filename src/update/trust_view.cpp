/*
 * Builds a report of which update sources and keys the node accepts, and renders it as text.
 * nodeUpdateTrust copies the saved node settings and trust state into the view first, then tries
 * to verify the channel's latest statement live. If loading the node, the trust state or the root
 * keys fails, the call fails. A failed live check instead becomes data in the view, so the saved
 * part is still reported. Text() works from the view's fields alone.
 */
#include "update/trust_view.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "opreg/registry.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"
#include "update/chain.hpp"
#include "update/register.hpp"
#include "update/verify.hpp"

namespace kelvra::update {

// A zero time counts as absent, just like an empty optional. The time is converted before
// formatting so that the fixed UTC suffix is true: 23:30 at +02:00 prints as 21:30 UTC.
std::string stamp(const std::optional<base::Time>& t) {
  if (!t || t->IsZero()) return "never";
  return t->UTC().Format("2006-01-02 15:04") + " UTC";
}

base::Result<UpdateTrustView> nodeUpdateTrust(opreg::Ctx&, const NodeUpdateTrustParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto trust = LoadUpdateTrust();
  if (!trust) return base::Fail(trust.error());
  UpdateTrustView v;
  v.Channel = node->Updates.ChannelName();
  v.Repo = node->Updates.RepoURL();
  // The view owns this list. An alarm computed further down is appended here and not to the loaded
  // trust state.
  v.Alarms = trust->OpenAlarms();
  v.HighestVersion = trust->HighestVersion;
  v.Downgrades = trust->Downgrades;
  v.RevocationSerial = trust->RevocationSerial;
  for (const auto& [id, wk] : trust->WorkingKeys) {
    // Sorted in a copy because wk is const. Both the JSON and the text then list purposes in one
    // steady order.
    std::vector<std::string> purposes = wk.Purpose;
    std::sort(purposes.begin(), purposes.end());
    // Copied before newRepoTrust gets a pointer to trust, so keys the live check meets do not
    // appear here.
    v.WorkingKeys.push_back(WorkingKeyView{.ID = id, .Comment = wk.Comment, .Serial = wk.Serial,
                                           .Purpose = std::move(purposes), .NotBefore = wk.NotBefore,
                                           .NotAfter = wk.NotAfter, .IssuedBy = wk.IssuedBy, .Revoked = wk.Revoked});
  }
  // Left unset for a zero time, so the JSON omits the field instead of showing a meaningless date.
  if (!trust->LastVerifiedAt.IsZero()) v.LastVerifiedAt = trust->LastVerifiedAt;
  auto roots = rootKeys(&*node);
  if (!roots) return base::Fail(roots.error());
  for (const PublicKey& k : *roots)
    v.Keys.push_back(TrustedKeyView{.ID = k.ID, .Comment = k.Comment, .BuiltIn = k.ID == builtinRootID()});
  // One reading of the clock serves the staleness tests, the alarm times and the seen time, so
  // they agree within one answer.
  const base::Time now = base::Time::Now().UTC();
  // Stays null when no statement is stored for this channel; the fallback below tests for that.
  const ChannelTrust* stored = nullptr;
  if (auto it = trust->Channels.find(v.Channel); it != trust->Channels.end()) {
    stored = &it->second;
    v.StatementSignedAt = stored->SignedAt;
    v.StatementExpiresAt = stored->ExpiresAt;
    v.StatementSeenAt = stored->SeenAt;
  }
  // Reads v.Alarms when called. It keeps a computed stale_latest alarm from being added beside a
  // stored one.
  auto hasStale = [&] {
    for (const TrustAlarm& a : v.Alarms)
      if (a.Kind == "stale_latest") return true;
    return false;
  };
  // After the branches below, either liveErr is set or st holds a statement. Failing to set up the
  // check and failing to verify are handled alike.
  base::Error liveErr;
  std::optional<latestStatement> st;
  if (auto rt = newRepoTrust(*node, &*trust); !rt) {
    liveErr = rt.error();
  } else if (auto got = verifyLatest(*rt, v.Channel); !got) {
    liveErr = got.error();
  } else {
    st = std::move(*got);
  }
  if (liveErr) {
    v.LiveError = liveErr.Message();
    // A stored statement that has not gone stale covers a failed refresh: the view stays fresh, no
    // alarm is added, and LiveError says how long the cover lasts.
    if (stored && !stored->Stale(now)) {
      v.Fresh = true;
      v.LiveError = base::Sprintf("could not refresh (%v); the last statement is valid for another %s", liveErr,
                                  humanUntil(stored->ExpiresAt, now));
    } else if (!hasStale()) {
      // Dated from now, since a failed check gives no earlier starting point. The expired case
      // further down uses the expiry time.
      v.Alarms.push_back(TrustAlarm{
          .Kind = "stale_latest",
          .Message = base::Sprintf("channel %s: no valid signed 'latest' statement (%v)", v.Channel, liveErr),
          .Since = now, .LastSeen = now, .Count = 1});
    }
    // Must return here, because st is empty on this path and is dereferenced below.
    return v;
  }
  v.StatementSignedAt = st->SignedAt;
  v.StatementExpiresAt = st->ExpiresAt;
  v.StatementSeenAt = now;
  // verifyLatest can hand back an expired statement without an error, so expiry is tested here. A
  // statement that expires exactly now is not fresh.
  v.Fresh = now.Before(st->ExpiresAt);
  if (!v.Fresh && !hasStale())
    v.Alarms.push_back(TrustAlarm{
        .Kind = "stale_latest",
        .Message = base::Sprintf(
            "channel %s: the signed 'latest' statement expired %s \xE2\x80\x94 updates may be being withheld",
            v.Channel, humanSince(st->ExpiresAt, now)),
        .Since = st->ExpiresAt, .LastSeen = now, .Count = 1});
  return v;
}

std::string UpdateTrustView::Text() const {
  std::vector<std::string> lines = {"channel        " + Channel};
  if (!Repo.empty()) lines.push_back("source         " + Repo);
  std::vector<std::string> ids;
  for (const TrustedKeyView& k : Keys) ids.push_back(k.ID + (k.BuiltIn ? " (built in)" : ""));
  lines.push_back("trusted roots  " + textfmt::Join(ids, ", "));
  for (const WorkingKeyView& w : WorkingKeys) {
    // REVOKED replaces the validity range, so a revoked key never reads as valid by its dates.
    std::string state = w.Revoked ? std::string("REVOKED")
                                  : base::Sprintf("valid %s \xE2\x80\x93 %s", w.NotBefore.UTC().Format("2006-01-02"),
                                                  w.NotAfter.UTC().Format("2006-01-02"));
    lines.push_back(base::Sprintf("working key    %s (serial %d, %s, %s; certified by %s)", w.ID, w.Serial,
                                  textfmt::Join(w.Purpose, ","), state, w.IssuedBy));
  }
  if (RevocationSerial > 0) lines.push_back(base::Sprintf("revocations    list serial %d verified", RevocationSerial));
  // Fresh is tested first because LiveError can also be set while a stored statement still holds;
  // in that case the text leaves the error out.
  if (Fresh)
    lines.push_back("latest stmt    fresh, expires " + stamp(StatementExpiresAt));
  else if (!LiveError.empty())
    lines.push_back("latest stmt    UNAVAILABLE \xE2\x80\x94 " + LiveError);
  else
    lines.push_back("latest stmt    STALE, expired " + stamp(StatementExpiresAt));
  if (!HighestVersion.empty()) {
    lines.push_back("rollback floor");
    for (const auto& [pkg, version] : HighestVersion) lines.push_back(base::Sprintf("               %-24s %s", pkg, version));
  }
  if (Alarms.empty()) {
    lines.push_back("alarms         none");
  } else {
    lines.push_back(base::Sprintf("alarms         %d", static_cast<int64_t>(Alarms.size())));
    for (const TrustAlarm& a : Alarms) lines.push_back(base::Sprintf("               [%s] %s", a.Kind, a.Message));
  }
  for (const DowngradeRecord& d : Downgrades)
    lines.push_back(base::Sprintf("downgrade      %s %s -> %s by %s on %s", d.Package, d.From, d.To, d.Actor,
                                  d.At.Format("2006-01-02")));
  // An alarm message or other joined value may end in a newline, so trailing ones are cut.
  std::string text = textfmt::Join(lines, "\n");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void registerUpdateTrust() {
  opreg::Register<NodeUpdateTrustParams, UpdateTrustView>(
      {.Name = "node.update.trust", .Summary = "What this node accepts from the update channel", .Method = "GET",
       .Path = "/v1/node/update/trust", .CLI = "update trust", .AIHidden = true},
      nodeUpdateTrust);
}

}  // namespace kelvra::update
