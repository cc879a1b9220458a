/*
 * Fetches an account's archive, reads its manifest and looks up each listed item on this node.
 * backupRestoreVerify does the steps that can refuse, in order: root, node state, archive,
 * manifest, matching account. Only then does verifyAgainst run, which never fails: whatever it
 * can't find or can't ask for becomes a check marked missing. Text renders that result for a
 * terminal.
 */
#include "archive/verify.hpp"

#include "archive/extract.hpp"
#include "archive/restore.hpp"
#include "archive/tar.hpp"
#include "archive/writer.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::archive {

std::string accountVerifyDetail(const base::Error& err) { return err ? textfmt::firstLine(err.Message()) : ""; }

namespace {

// The checks against what the manifest lists, in their order.
RestoreVerification verifyAgainst(opreg::Ctx& ctx, const state::NodeState& node, const AccountMeta& m,
                                  const BackupRestoreVerifyParams& p, const std::string& source) {
  RestoreVerification v{.Account = p.Account, .Source = source};
  // Every check goes through here, so Missing stays equal to the number of checks not found; the
  // verdict at the end rests on that.
  auto add = [&](std::string kind, std::string name, bool found, std::string detail = "") {
    if (!found) v.Missing++;
    v.Checks.push_back({.Kind = std::move(kind), .Name = std::move(name), .Found = found, .Detail = std::move(detail)});
  };
  auto account = state::LoadAccount(p.Account);
  add("account", p.Account, account.has_value(), account ? "" : accountVerifyDetail(account.error()));
  for (const AccountMetaDomain& d : m.Domains) add("domain", d.Name, state::LoadDomain(d.Name).has_value());

  const std::string home = paths::At("/home/" + p.Account);
  // The mail tree is left out as it is when a whole home is archived; counted here, mail could
  // make up for lost home files. A home that does not exist counts as zero files, so it passes
  // only if the manifest recorded none.
  auto counted = countTree(home, skipImap);
  if (!counted) {
    add("home", home, false, accountVerifyDetail(counted.error()));
  } else if (counted->Files < m.Contents.HomeFiles) {
    // Only the number of files decides; the bytes are just shown. With 2 files against 3 recorded
    // the home is missing, with 2 against 1 it is present.
    add("home", home, false,
        base::Sprintf("%d of %d file(s), %s of %s", counted->Files, m.Contents.HomeFiles,
                      textfmt::humanBytes(counted->Bytes), textfmt::humanBytes(m.Contents.HomeBytes)));
  } else {
    add("home", home, true,
        base::Sprintf("%d file(s), %s (backup held %d, %s)", counted->Files, textfmt::humanBytes(counted->Bytes),
                      m.Contents.HomeFiles, textfmt::humanBytes(m.Contents.HomeBytes)));
  }

  if (!p.NoMail && node.HasRole("mail"))
    for (const AccountMetaMailbox& mb : m.Mailboxes) {
      auto rows = mailbox::mailRows("SELECT email FROM mailboxes WHERE email=" + mailbox::mailStr(mb.Address) + ";");
      // A query that fails reads as missing too, with no detail to tell it from an absent row.
      add("mailbox", mb.Address, rows && !rows->empty());
    }
  if (!p.NoDB && node.HasRole("db"))
    for (const AccountMetaDatabase& d : m.Databases) {
      auto found = db::mysqlQuery("SELECT schema_name FROM information_schema.schemata WHERE schema_name=" +
                                  dbserver::sqlStr(d.Name) + ";");
      // The answer is text, so no matching schema shows as blank output; a failed query also
      // counts as missing.
      add("database", d.Name, found && !base::ascii::TrimSpace(*found).empty());
    }
  if (!p.NoDNS && node.HasRole("dns"))
    for (const AccountMetaDomain& d : m.Domains) {
      // A name kept in its parent's zone has no zone of its own to ask for, even if it lists a
      // zone file.
      if (d.ZoneFile.empty() || !d.ZoneInParent.empty()) continue;
      add("zone", d.Name, zone::dnsZoneShow(ctx, {.Domain = d.Name}).has_value());
    }
  v.OK = v.Missing == 0;
  return v;
}

}  // namespace

base::Result<RestoreVerification> backupRestoreVerify(opreg::Ctx& ctx, const BackupRestoreVerifyParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto fetched = fetchAccountArchive(ctx, p.Account, p.From, p.File);
  if (!fetched) return base::Fail(fetched.error());
  // The dump goes on every way out from here.
  struct cleanup {
    // Refers to the fetched result, so the guard is declared after it and destroyed before it. The
    // returned value is built before the guard runs.
    const fetchedArchive& f;
    ~cleanup() {
      if (f.Cleanup) f.Cleanup();
    }
  } done{*fetched};
  auto meta = readArchiveMeta(fetched->Path, fetched->Shown);
  if (!meta) return base::Fail(opreg::Fail("invalid_archive", "file", meta.error().Message()));
  // Without this, the state of one account would be measured against the manifest of another, as
  // when a snapshot tagged for bob holds vera's archive.
  if (meta->Account.Username != p.Account)
    return base::Fail(opreg::Fail("account_mismatch", "account",
                                  base::Sprintf("this archive holds account %q, not %q", meta->Account.Username,
                                                p.Account)));
  return verifyAgainst(ctx, *node, *meta, p, fetched->Source);
}

std::string RestoreVerification::Text() const {
  std::string s = base::Sprintf("verify %s against %s", Account, Source);
  if (!OK) s += base::Sprintf(" — %d item(s) missing", Missing);
  s += "\n";
  // Columns are padded to fixed widths, so a check without detail ends in spaces; only the final
  // newline is trimmed below.
  for (const RestoreVerifyItem& c : Checks)
    s += base::Sprintf("  %-9s %-34s %-9s %s\n", c.Kind, c.Name, c.Found ? "present" : "missing", c.Detail);
  while (s.ends_with('\n')) s.pop_back();
  return s;
}

}  // namespace kelvra::archive
