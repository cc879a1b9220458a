#include "livemig/ops.hpp"

#include <algorithm>
#include <climits>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "livemig/mail.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

std::optional<std::map<std::string, std::string>> splitPairs(std::string_view text) {
  std::map<std::string, std::string> pairs;
  for (const std::string& part : textfmt::splitList(text)) {
    const size_t colon = part.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == part.size()) continue;
    pairs[std::string(base::ascii::TrimSpace(std::string_view(part).substr(0, colon)))] =
        std::string(base::ascii::TrimSpace(std::string_view(part).substr(colon + 1)));
  }
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

std::string tailLines(std::string_view text, int64_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (n <= 0) return std::string(text);
  size_t from = text.size();
  for (int64_t kept = 0; kept < n; kept++) {
    const size_t nl = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
    if (nl == std::string_view::npos) return std::string(text);
    from = nl;
  }
  return std::string(text.substr(from + 1));
}

base::Duration liveTimeout(int64_t seconds, int64_t fallback) {
  if (seconds <= 0) seconds = fallback;
  // A span that does not fit in nanoseconds would wrap into the past.
  constexpr int64_t most = INT64_MAX / base::Duration::Second;
  return base::Duration(std::min(seconds, most) * base::Duration::Second);
}

liveFilesJob filesJobOf(const MigrateFilesParams& p, std::string dest) {
  return {.Source = p.Source,
          .Dest = std::move(dest),
          .Pass = p.Pass,
          .Transport = p.Transport,
          .BWLimit = p.BWLimit,
          .Parallel = p.Parallel,
          .Hardlinks = p.Hardlinks,
          .Compress = p.Compress,
          .Delete = p.Delete,
          .Perms = p.NormalisePerms,
          .Excludes = textfmt::splitList(p.Exclude),
          .Timeout = liveTimeout(p.Timeout, 14400),
          .DryRun = p.DryRun};
}

liveDBJob dbJobOf(const MigrateDBParams& p) {
  return {.Source = p.Source,
          .Dest = p.Dest,
          .Pass = p.Pass,
          .Transport = p.Transport,
          .Freeze = p.Freeze,
          .Timeout = liveTimeout(p.Timeout, 7200),
          .DryRun = p.DryRun};
}

liveDNSJob dnsJobOf(const MigrateDNSParams& p) {
  return {.Zone = p.Zone, .Server = p.Server, .Pass = p.Pass, .NoAXFR = p.NoAXFR, .Apply = p.Apply,
          .DryRun = p.DryRun};
}

liveVerifySpec verifySpecOf(const MigrateVerifyParams& p) {
  return {.HTTP = textfmt::splitList(p.HTTP),
          .SourceIP = p.SourceIP,
          .SourcePort = p.SourcePort,
          .Path = p.Path,
          .HTTPS = p.HTTPS,
          .Files = splitPairs(p.Files).value_or(std::map<std::string, std::string>{}),
          .DBs = splitPairs(p.DB).value_or(std::map<std::string, std::string>{}),
          .Zone = p.Zone,
          .DNSServer = p.DNSServer,
          .Resolver = p.Resolver,
          .Mail = textfmt::splitList(p.Mail),
          .NoMail = p.NoMail,
          .Transport = p.Transport};
}

std::pair<LiveStepResult, base::Error> migrateFiles(const opreg::Ctx* ctx, const MigrateFilesParams& p) {
  return runStep(ctx, p.ID, "files", p.Source, p.Pass, p.Transport,
                 [&](stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& r) -> base::Error {
                   auto dest = liveDest(account, p.Dest);
                   if (!dest) return dest.error();
                   return syncFiles(log, m, account, creds, r, filesJobOf(p, *dest));
                 });
}

std::pair<LiveStepResult, base::Error> migrateDB(const opreg::Ctx* ctx, const MigrateDBParams& p) {
  return runStep(ctx, p.ID, "db", p.Source, p.Pass, "mysqldump",
                 [&](stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& r) { return syncDatabase(log, m, account, creds, r, dbJobOf(p)); });
}

std::pair<LiveStepResult, base::Error> migrateMail(const opreg::Ctx* ctx, const MigrateMailParams& p) {
  const std::string name = p.Mailbox.empty() ? "all mailboxes" : p.Mailbox;
  return runStep(ctx, p.ID, "mail", name, p.Pass, p.Tool,
                 [&](stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& r) {
                   return syncMail(log, m, account, creds, r, p.Mailbox, p.Pass, p.Tool, p.Mode, p.Profile,
                                   liveTimeout(p.Timeout, 14400), p.DryRun);
                 });
}

std::pair<LiveStepResult, base::Error> migrateDNS(const opreg::Ctx* ctx, const MigrateDNSParams& p) {
  return runStep(ctx, p.ID, "dns", p.Zone, p.Pass, "dns",
                 [&](stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& r) { return syncDNS(log, m, account, creds, r, dnsJobOf(p)); });
}

std::pair<LiveVerifyResult, base::Error> migrateVerify(const opreg::Ctx* ctx, const MigrateVerifyParams& p) {
  if (base::Error e = sys::RequireRoot()) return {LiveVerifyResult{}, e};
  auto loaded = loadLive(p.ID);
  if (!loaded) return {LiveVerifyResult{}, loaded.error()};
  auto creds = requireLiveCredentials(ctx, loaded->migration);
  if (!creds) return {LiveVerifyResult{}, creds.error()};
  auto [r, err] = runVerify(ctx, loaded->migration, loaded->account, *creds, verifySpecOf(p));
  if (err) return {std::move(r), err};
  if (r.OK) return {std::move(r), nullptr};
  return {std::move(r), opreg::Fail("verification_failed", "", "the migration is not ready: one or more checks failed")};
}

base::Result<MigrateLogView> migrateLog(const opreg::Ctx*, const MigrateLogParams& p) {
  auto m = LoadLiveMigration(p.ID);
  if (!m) return base::Fail(m.error());
  if (m->Steps.empty())
    return base::Fail(opreg::Fail("not_found", "step", base::Sprintf("live migration %s has run no steps yet", m->ID)));
  const LiveStep* step = &m->Steps.back();
  if (p.Step > 0) {
    step = nullptr;
    for (const LiveStep& s : m->Steps)
      if (s.Seq == p.Step) step = &s;
    if (!step)
      return base::Fail(
          opreg::Fail("not_found", "step", base::Sprintf("live migration %s has no step %d", m->ID, p.Step)));
  }
  auto text = base::ReadFile(LiveMigrationDir(m->ID) + "/" + step->Log);
  if (!text)
    return base::Fail(
        opreg::Fail("not_found", "step", base::Sprintf("step %d of %s has no log on disk", step->Seq, m->ID)));
  return MigrateLogView{.ID = m->ID,
                        .Step = step->Seq,
                        .Service = step->Service,
                        .Pass = step->Pass,
                        .State = step->State,
                        .Lines = tailLines(*text, p.Tail > 0 ? p.Tail : 200)};
}

std::string MigrateLogView::Text() const {
  return base::Sprintf("[kelvra] %s step %d — %s %s (%s)\n%s\n", ID, Step, Service, Pass, State, Lines);
}

}  // namespace kelvra::livemig
