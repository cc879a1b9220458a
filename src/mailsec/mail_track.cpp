/*
 * Turns a caller's request into a query on the collector's message tracking store and renders what
 * comes back. Both operations build their query through trackQuery, which fixes the visible
 * domains and the time window before either adds its own filters. That order matters: no store
 * read happens until the scope has been settled, and a scope or time error ends the call. The list
 * operation returns the matches with a truncation flag, while the show operation needs a queue id
 * and returns one message.
 */
#include "mailsec/mail_track.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "mailsec/views.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/scope.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mailsec {

namespace {

// Quoted as the sample in the error for a since or until that does not parse.
constexpr const char* kTrackMomentExample = "2026-08-07T00:00:00Z";
// A name no domain directory bears: an account without domains sees nothing.
constexpr const char* kNoDomain = "-";

std::string recipientsOf(const stats::TrackedMessage& m) {
  if (m.Recipients.empty()) return "-";
  if (m.Recipients.size() == 1) return m.Recipients.front().To;
  return base::Sprintf("%s (+%d)", m.Recipients.front().To, m.Recipients.size() - 1);
}

}  // namespace

base::Result<stats::TrackQuery> trackQuery(const opreg::Ctx& ctx, const std::string& account, const std::string& domain,
                                           const std::string& since, const std::string& until) {
  auto scope = state::statsScope(ctx, account, domain);
  if (!scope) return base::Fail(scope.error());
  stats::TrackQuery q;
  // Three cases: no domain list leaves the query unrestricted, a filled list is copied, and an
  // empty list becomes the placeholder name. Copying the empty list as it is would look like the
  // unrestricted case and show the account everybody's mail.
  if (scope->Domains) q.Domains = scope->Domains->empty() ? std::vector<std::string>{kNoDomain} : *scope->Domains;
  auto from = momentParam("since", since, kTrackMomentExample);
  if (!from) return base::Fail(from.error());
  auto to = momentParam("until", until, kTrackMomentExample);
  if (!to) return base::Fail(to.error());
  q.Since = *from;
  q.Until = *to;
  return q;
}

base::Result<MailTrackView> mailTrack(opreg::Ctx& ctx, const MailTrackParams& p) {
  auto q = trackQuery(ctx, p.Account, p.Domain, p.Since, p.Until);
  if (!q) return base::Fail(q.error());
  // The text is trimmed and lowered here, so "  Near.EXAMPLE " searches for "near.example". Status
  // and Limit go to the store unchanged, a Limit of 0 included.
  q->Address = base::ascii::ToLower(base::ascii::TrimSpace(p.Address));
  q->Status = p.Status;
  q->Limit = p.Limit;
  auto found = stats::Collector{}.TrackedMessages(*q);
  if (!found) return base::Fail(found.error());
  return MailTrackView{.Messages = std::move(found->Messages), .Truncated = found->Truncated,
                       .At = base::Time::Now().UTC()};
}

base::Result<MailTrackDetail> mailTrackShow(opreg::Ctx& ctx, const MailTrackShowParams& p) {
  auto q = trackQuery(ctx, p.Account, p.Domain, "", "");
  if (!q) return base::Fail(q.error());
  q->ID = std::string(base::ascii::TrimSpace(p.ID));
  // An empty id has to stop here: mailTrack leaves the same field empty to list many messages, so
  // the query would no longer single one out and front() below would return an unrelated message.
  if (q->ID.empty()) return base::Fail(opreg::Fail("parameter_required", "id", "name the queue id to show"));
  auto found = stats::Collector{}.TrackedMessages(*q);
  if (!found) return base::Fail(found.error());
  // The query is already limited to the caller's domains, so a message of another account ends
  // here too, with the same answer as an id that does not exist.
  if (found->Messages.empty())
    return base::Fail(opreg::Fail("not_found", "id",
                                  base::Sprintf("no tracked message %s in the last %d days", p.ID,
                                                stats::kTrackRetentionDays)));
  return MailTrackDetail{std::move(found->Messages.front())};
}

std::string MailTrackView::Text() const {
  if (Messages.empty()) return base::Sprintf("no tracked mail (the node keeps %d days)", RetentionDays);
  // The heading and the rows share one format to stay aligned. The width only pads and does not
  // cut, so a long sender is clipped to 30 before it is printed; the recipient comes last and
  // needs no clipping.
  constexpr const char* row = "%-16s %-17s %-9s %-30s %s\n";
  std::string out = base::Sprintf(row, "QUEUE ID", "WHEN", "STATE", "FROM", "TO");
  for (const stats::TrackedMessage& m : Messages)
    out += base::Sprintf(row, m.ID, m.At.Format("2006-01-02 15:04"), m.Status, textfmt::clip(m.From, 30),
                         recipientsOf(m));
  if (Truncated) out += "(truncated — narrow the filter or lower --limit)\n";
  return withoutTrailingNewlines(std::move(out));
}

std::string MailTrackDetail::Text() const {
  const stats::TrackedMessage& m = Message;
  constexpr const char* when = "2006-01-02 15:04:05";
  std::string out = base::Sprintf("message %s\n  domain:    %s (%s)\n  queued:    %s\n  updated:   %s\n", m.ID,
                                  m.Domain, m.Direction == "out" ? "outgoing" : "incoming", m.At.Format(when),
                                  m.UpdatedAt.Format(when));
  // Mail such as delivery notices travels with an empty envelope sender, which is shown as "-".
  out += base::Sprintf("  from:      %s\n  size:      %s\n  state:     %s\n\n", m.From.empty() ? "-" : m.From,
                       textfmt::humanBytes(m.Size), m.Status);
  constexpr const char* row = "%-36s %-9s %-8s %s\n";
  out += base::Sprintf(row, "RECIPIENT", "STATE", "CODE", "WHAT THE OTHER END SAID");
  // A missing code becomes "-" to keep the column filled, while an empty reason stays empty and
  // leaves the line ending in padding.
  for (const stats::TrackedRecipient& r : m.Recipients)
    out += base::Sprintf(row, r.To, r.Status, r.DSN.empty() ? "-" : r.DSN, r.Reason);
  return withoutTrailingNewlines(std::move(out));
}

void registerMailTrack() {
  // Both operations are open to the "user" role, so it is trackQuery that keeps an account to its
  // own domains.
  opreg::Register<MailTrackParams, MailTrackView>(
      {.Name = "mail.track", .Summary = "Track what happened to individual messages (envelope metadata only)",
       .Method = "GET", .Path = "/v1/mail/track", .CLI = "mail track", .Roles = {"user"}},
      mailTrack);
  opreg::Register<MailTrackShowParams, MailTrackDetail>(
      {.Name = "mail.track.show", .Summary = "Show one message's delivery attempts", .Method = "GET",
       .Path = "/v1/mail/track/{id}", .CLI = "mail track show", .Roles = {"user"}},
      mailTrackShow);
}

}  // namespace kelvra::mailsec
