/*
 * Turns what discovery found on the source into a migration plan, proves that plan with a dry run,
 * and refuses to go on without an approved one. proposePlan maps sites, databases, mailboxes and
 * zones to destinations; runDryRun then sends the entries one by one through the real transfer
 * steps with the dry-run flag set. The probes share one report: each returns its own item, while
 * totals and warnings go straight into the report. The guards are layered: requireApproved asks
 * requirePlan first and looks for the approval stamp second.
 */
#include "livemig/plan.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "livemig/db.hpp"
#include "livemig/dns.hpp"
#include "livemig/files.hpp"
#include "livemig/mail.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

// Every probe of the dry run is bounded by this.
const base::Duration kProbeLimit(240 * base::Duration::Second);
// MySQL allows at most 64 characters in a database name; destForDatabase cuts its result to this.
constexpr size_t kMaxDatabaseName = 64;

// Plain ASCII ranges, so the answer does not depend on the locale as isalnum would. Bytes from
// 0x80 up are never word bytes.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The count when the step reported it.
const int64_t* countOf(const LiveStepResult& r, const char* name) {
  // The pointer aims into r.Counts and is good only while that entry lives. Null means "not
  // reported", which firstCount must tell apart from a reported 0.
  auto it = r.Counts.find(name);
  return it == r.Counts.end() ? nullptr : &it->second;
}
int64_t countIn(const LiveStepResult& r, const char* name) {
  const int64_t* n = countOf(r, name);
  return n ? *n : 0;
}
// A reported 0 beats the fallback: with files_transferred 0 and files_seen 12 the answer is 0.
int64_t firstCount(const LiveStepResult& r, const char* name, const char* fallback) {
  if (const int64_t* n = countOf(r, name)) return *n;
  if (const int64_t* n = countOf(r, fallback)) return *n;
  return 0;
}

// Sets status and detail only; counts already on the item stay as they are.
void fail(LiveDryRunItem& item, const base::Error& e, const liveCredentials& creds) {
  item.Status = "FAIL";
  item.Detail = redactedLine(e.Message(), &creds);
}

// One transfer step in report-only mode. Its error (a step that throws
// too, so the probes after it still run) makes the item FAIL; else `done` fills the item from the step's result, and the step's
// warnings turn an item still OK into WARN and go into the report.
template <class Step, class Done>
void probeItem(LiveDryRunItem& item, const liveCredentials& creds, LiveDryRun& report, Step&& step, Done&& done) {
  // Local to this call, so `done` must copy what it wants to keep. When the step returns an error,
  // the counts and warnings gathered here are dropped.
  LiveStepResult r;
  if (base::Error e = guardedBody([&] { return step(r); })) return fail(item, e, creds);
  // Set before `done` runs, so that `done` can still turn the item into FAIL, as probeMailbox
  // does. Setting it afterwards would hide that failure.
  item.Status = "OK";
  done(r);
  // A FAIL set by `done` leaves here too: it is not softened to WARN, and the step's warnings stay
  // out of the report.
  if (item.Status != "OK" || r.Warnings.empty()) return;
  item.Status = "WARN";
  report.Warnings.insert(report.Warnings.end(), r.Warnings.begin(), r.Warnings.end());
}

// Keeps the first of equal strings in its place and drops empty ones: b, a, b gives b, a.
std::vector<std::string> distinct(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  // These views point into `list`, while `out` holds copies, so a caller may assign the result
  // back over the list it passed in.
  std::set<std::string_view> seen;
  for (const std::string& s : list)
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  return out;
}

LiveDryRunItem probeFiles(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                          const LivePlan& plan, const LivePlanFiles& f, LiveDryRun& report) {
  LiveDryRunItem item{.Service = "files", .Name = f.Source, .Dest = f.Dest};
  // planFilesJob expects a destination that liveDest has accepted. A refused one becomes a FAIL
  // item and syncFiles is never called.
  auto dest = liveDest(account, f.Dest);
  if (!dest) {
    fail(item, dest.error(), creds);
    return item;
  }
  const liveFilesJob job = planFilesJob(plan, f, *dest, "initial", false, kProbeLimit, true);
  probeItem(
      item, creds, report, [&](LiveStepResult& r) { return syncFiles(log, m, account, creds, r, job); },
      [&](const LiveStepResult& r) {
        item.Files = firstCount(r, "files_transferred", "files_seen");
        item.Bytes = firstCount(r, "bytes_transferred", "bytes_total");
        item.Detail = base::Sprintf("%d file(s), %s → ~/%s", item.Files, textfmt::humanBytes(item.Bytes), f.Dest);
      });
  // No status check is needed: after a failed step `done` has not run, so the item still has the
  // counts it started with.
  report.Totals["files"] += item.Files;
  report.Totals["bytes"] += item.Bytes;
  return item;
}

// The local name without the account's prefix, as `db add` takes it.
std::string_view unprefixed(std::string_view local, std::string_view user) {
  // The underscore belongs to the match: for user web1, web1_shop becomes shop, while web10_shop
  // stays whole.
  const std::string prefix = std::string(user) + "_";
  if (local.starts_with(prefix)) local.remove_prefix(prefix.size());
  return local;
}

LiveDryRunItem probeDatabase(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                             const LivePlanDB& d, LiveDryRun& report) {
  LiveDryRunItem item{.Service = "db", .Name = d.Source, .Dest = d.Dest};
  // A true result is the error. Checking here gives the operator the command that creates the
  // database, and syncDatabase is not called for this entry.
  if (requireLocalDatabase(d.Dest)) {
    item.Status = "FAIL";
    item.Detail = base::Sprintf(
        "the destination database %s does not exist yet — create it first (panel: Databases → Add; command line: "
        "kelvctl db add %s %s)",
        d.Dest, account.Username, unprefixed(d.Dest, account.Username));
    return item;
  }
  const liveDBJob job = planDBJob(d, "initial", false, kProbeLimit, true);
  probeItem(
      item, creds, report, [&](LiveStepResult& r) { return syncDatabase(log, m, account, creds, r, job); },
      [&](const LiveStepResult& r) {
        item.Rows = countIn(r, "source_rows");
        item.Detail = base::Sprintf("%d table(s), %d row(s) → %s", countIn(r, "source_tables"), item.Rows, d.Dest);
      });
  report.Totals["rows"] += item.Rows;
  return item;
}

LiveDryRunItem probeMailbox(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                            const LivePlanMail& mail, LiveDryRun& report) {
  LiveDryRunItem item{.Service = "mail", .Name = mail.Dest, .Dest = mail.Dest};
  probeItem(
      item, creds, report,
      [&](LiveStepResult& r) {
        return syncMail(log, m, account, creds, r, mail.Dest, "initial", "auto", "backup", "", kProbeLimit, true);
      },
      [&](const LiveStepResult& r) {
        // One mail step can report several items, so their counts are summed: 120 and 30 source
        // messages give 150. If more than one failed, the detail of the last one stays.
        for (const LiveItem& it : r.Items) {
          if (auto n = it.Counts.find("source_messages"); n != it.Counts.end()) item.Messages += n->second;
          if (auto n = it.Counts.find("source_bytes"); n != it.Counts.end()) item.Bytes += n->second;
          if (it.Status == "FAIL") {
            item.Status = "FAIL";
            item.Detail = it.Detail;
          }
        }
        // Without this test the summary would overwrite the reason copied from the failed item.
        if (item.Status != "FAIL")
          item.Detail =
              base::Sprintf("%d message(s), %s → %s", item.Messages, textfmt::humanBytes(item.Bytes), mail.Dest);
      });
  report.Totals["messages"] += item.Messages;
  return item;
}

LiveDryRunItem probeZone(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                         const LivePlanZone& z, LiveDryRun& report) {
  LiveDryRunItem item{.Service = "dns", .Name = z.Zone, .Dest = z.Zone};
  const liveDNSJob job = planDNSJob(z, "initial", true);
  probeItem(
      item, creds, report, [&](LiveStepResult& r) { return syncDNS(log, m, account, creds, r, job); },
      [&](const LiveStepResult& r) {
        item.Records = countIn(r, "rrsets");
        item.Detail = base::Sprintf("%d record set(s) read from the source", item.Records);
      });
  report.Totals["records"] += item.Records;
  return item;
}

}  // namespace

liveFilesJob planFilesJob(const LivePlan& plan, const LivePlanFiles& tree, std::string dest, std::string_view pass,
                          bool del, base::Duration timeout, bool dryRun) {
  // Bandwidth and concurrency come from the plan as a whole, the other transfer settings from the
  // tree. Deletion is the caller's choice alone; no plan field can switch it on.
  return {.Source = tree.Source,
          .Dest = std::move(dest),
          .Pass = std::string(pass),
          .Transport = "auto",
          .BWLimit = plan.BWLimit,
          .Parallel = plan.Parallel,
          .Hardlinks = tree.Hardlinks,
          .Compress = tree.Compress,
          .Delete = del,
          .Perms = tree.Perms,
          .Excludes = tree.Exclude,
          .Timeout = timeout,
          .DryRun = dryRun};
}

liveDBJob planDBJob(const LivePlanDB& db, std::string_view pass, bool freeze, base::Duration timeout, bool dryRun) {
  return {.Source = db.Source,
          .Dest = db.Dest,
          .Pass = std::string(pass),
          .Transport = "auto",
          .Freeze = freeze,
          .Timeout = timeout,
          .DryRun = dryRun};
}

// The zone is read as the entry says; a dry run writes nothing.
liveDNSJob planDNSJob(const LivePlanZone& zone, std::string_view pass, bool dryRun) {
  // In a dry run Apply is forced to false even when the entry says true, so the job never asks for
  // both.
  return {.Zone = zone.Zone,
          .Server = zone.Server,
          .Pass = std::string(pass),
          .NoAXFR = false,
          .Apply = dryRun ? false : zone.Apply,
          .DryRun = dryRun};
}

const std::vector<std::string>& defaultPlanExcludes() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. proposePlan copies the list into each tree, which can then be changed without touching
  // the others.
  static const std::vector<std::string> list = {".git", "node_modules", "*.log", "wp-content/cache",
                                                ".rsync-partial"};
  return list;
}

// HTTP is left out because host names are not moved: a plan with two hosts and nothing else counts
// 0.
int64_t planItemCount(const LivePlan& p) {
  return static_cast<int64_t>(p.Files.size() + p.DBs.size() + p.Mail.size() + p.Zones.size());
}

std::string destForSite(const LiveSite& site) {
  // A known domain decides the destination by itself; the source path is then ignored.
  if (!site.Domain.empty()) return "domains/" + site.Domain + "/public_html";
  std::string_view path = site.Path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With the trailing slashes gone, "/var/www/" is "/var/www" and gives "www". A path without a
  // slash is taken whole, and "/" has become empty, which ends as "site".
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name that says nothing, or climbs out of migrated/, is "site".
  if (last.empty() || last == "/" || last == "." || last == "..") last = "site";
  return "migrated/" + std::string(last);
}

std::string destForDatabase(const state::Account& account, std::string_view source) {
  // Only the part up to the first underscore counts as a prefix, so old_wp_blog becomes wp_blog.
  // An underscore at the very start or end is no separator: "_wp" and "wp_" stay whole.
  const size_t us = source.find('_');
  if (us != std::string_view::npos && us != 0 && us + 1 != source.size()) source.remove_prefix(us + 1);
  std::string name = account.Username + "_";
  while (!source.empty()) {
    // Decoding whole characters gives one "_" per character, not per byte: the two bytes of an
    // accented letter become a single "_". The lower bound of 1 makes sure that the loop moves on.
    const auto d = base::utf8::DecodeRune(source);
    const size_t n = std::max<size_t>(d.size, 1);
    name += n == 1 && isWordByte(static_cast<unsigned char>(source.front())) ? source.front() : '_';
    source.remove_prefix(n);
  }
  // Cut last, so the account prefix counts towards the limit: "web1_" and 70 letters are 75 bytes,
  // of which the first 64 stay.
  if (name.size() > kMaxDatabaseName) name.resize(kMaxDatabaseName);
  return name;
}

LivePlan proposePlan(const state::Account& account, const LiveDiscovery* discovery, const liveCredentials* creds) {
  // ApprovedAt is not set here, so requireApproved refuses a new proposal until somebody approves
  // it.
  LivePlan plan{.At = liveStamp(base::Time::Now()), .Parallel = 3};
  if (!discovery) return plan;
  for (const LiveSite& s : discovery->Sites) {
    // Perms is switched on for every method other than "ssh". Hardlinks is not set and keeps its
    // default.
    plan.Files.push_back({.Source = s.Path,
                          .Dest = destForSite(s),
                          .Compress = true,
                          .Perms = discovery->Method != "ssh",
                          .Exclude = defaultPlanExcludes()});
    if (!s.Domain.empty()) plan.HTTP.push_back(s.Domain);
  }
  for (const LiveDatabase& d : discovery->Databases)
    plan.DBs.push_back({.Source = d.Name, .Dest = destForDatabase(account, d.Name)});
  for (const LiveMailbox& mb : discovery->Mailboxes)
    if (!mb.Dest.empty()) plan.Mail.push_back({.Dest = mb.Dest});
  // A discovery made before a name changed hands proposes no zone of
  // another account's.
  for (const std::string& z : discovery->Zones)
    if (!zoneOfMigration(z, account.Username, false)) plan.Zones.push_back({.Zone = z, .Apply = true});
  // SSH wins when both logins are stored. The host is copied as it was entered, so SourceIP can
  // hold a name instead of an address.
  if (creds && creds->SSH)
    plan.SourceIP = creds->SSH->Host;
  else if (creds && creds->FTP)
    plan.SourceIP = creds->FTP->Host;
  std::sort(plan.HTTP.begin(), plan.HTTP.end());
  return plan;
}

LiveDryRun runDryRun(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     const LivePlan& plan) {
  // The probes add to this object while they run, so it must exist before the first of them and is
  // passed to each by reference.
  LiveDryRun report{.At = liveStamp(base::Time::Now())};
  if (m.Discovery) {
    report.Warnings = m.Discovery->Warnings;
    report.Unsupported = m.Discovery->Unsupported;
  }
  // The order of these loops fixes the order of the items, and with it the order of the lines from
  // dryRunBlocked.
  for (const LivePlanFiles& f : plan.Files)
    report.Items.push_back(probeFiles(log, m, account, creds, plan, f, report));
  for (const LivePlanDB& d : plan.DBs) report.Items.push_back(probeDatabase(log, m, account, creds, d, report));
  for (const LivePlanMail& mb : plan.Mail) report.Items.push_back(probeMailbox(log, m, account, creds, mb, report));
  for (const LivePlanZone& z : plan.Zones) report.Items.push_back(probeZone(log, m, account, creds, z, report));
  // Done after the last probe, because a step can repeat a warning that discovery or an earlier
  // probe already gave.
  report.Warnings = distinct(report.Warnings);
  report.Unsupported = distinct(report.Unsupported);
  return report;
}

// An empty list also comes back for a null report, so it does not prove that a dry run took place.
// WARN items do not block.
std::vector<std::string> dryRunBlocked(const LiveDryRun* report) {
  std::vector<std::string> out;
  if (!report) return out;
  for (const LiveDryRunItem& it : report->Items)
    if (it.Status == "FAIL") out.push_back(base::Sprintf("%s %s: %s", it.Service, it.Name, it.Detail));
  return out;
}

std::string ttlAdviceFor(const LivePlan* plan) {
  // A plan without host names is treated like no plan, so the sentence never has a gap where the
  // hosts belong.
  const std::string hosts =
      plan && !plan->HTTP.empty() ? textfmt::Join(plan->HTTP, ", ") : std::string("the domains of this account");
  return base::Sprintf(
      "At least 4 hours before the cutover, lower the TTL on %s at the current provider to 300 seconds (SOA minimum "
      "too, where they let you). A record still cached at 86400 keeps sending visitors and mail to the old server for "
      "a day after the switch, and nothing on this side can shorten that. Put the TTL back up after the migration is "
      "done.",
      hosts);
}

// The first lines are fixed and in working order; the conditional ones are appended, so they never
// shift the positions of the fixed ones.
std::vector<std::string> decommissionAdvice(const LiveMigration& m, const LivePlan* plan) {
  std::vector<std::string> out = {
      base::Sprintf("Leave %s running and serving for at least 14 days. Until every resolver has forgotten the old "
                    "addresses, some visitors and some mail are still arriving there.",
                    m.Host.empty() ? std::string("the old server") : m.Host),
      "Watch the old server's mail queue and its access log for a week: anything still arriving is a record that was "
      "missed, and it is cheaper to find it that way than from a customer.",
      "Only when both are quiet: take a final backup of the old account, keep it off that machine, and then cancel "
      "the hosting."};
  if (!m.PublicKey.empty())
    out.push_back(
        "Remove this migration's public key from the source account's ~/.ssh/authorized_keys — that single line is "
        "the whole of our access, and deleting it revokes it.");
  if (plan && !plan->Mail.empty())
    out.push_back(
        "Tell the mailbox owners to remove the old account from their mail clients once they have seen their mail "
        "here, so nothing is downloaded from two servers at once.");
  return out;
}

base::Result<LivePlan> requirePlan(const LiveMigration& m) {
  // Must come before the dereference below, since it also covers a record that has no plan.
  if (Empty(m.Plan))
    return base::Fail(opreg::Fail("no_plan", "",
                                  base::Sprintf("this migration has no plan yet. Run the discovery and build one "
                                                "first: `kelvctl migrate discover %s` then `kelvctl migrate plan %s`",
                                                m.ID, m.ID)));
  // This is a copy: changing the returned plan leaves the record as it was.
  return *m.Plan;
}

base::Result<LivePlan> requireApproved(const LiveMigration& m) {
  // Asked first, so a migration without a plan is told to build one and not to approve a report.
  auto plan = requirePlan(m);
  if (!plan) return plan;
  // Any non-empty stamp counts as approval; its text is not parsed.
  if (plan->ApprovedAt.empty())
    return base::Fail(opreg::Fail("not_approved", "",
                                  base::Sprintf("the dry-run report for %s has not been approved. Read it, then "
                                                "approve it with `kelvctl migrate approve %s`",
                                                m.ID, m.ID)));
  return plan;
}

}  // namespace kelvra::livemig
