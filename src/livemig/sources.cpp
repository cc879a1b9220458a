/*
 * Registers the source server of a live migration with its credentials, and builds the views that
 * the add, list and show operations return. On the command line, standard input is checked for
 * content and placed in the add's parameters; the add then parses and validates it, seals it in
 * the vault and updates the migration's record. The record and the vault are changed together
 * under the migration's lock, and an SSH key pair follows once that lock is free. Listing and
 * showing only read. Secrets stay in the vault: a view takes nothing from the credentials but the
 * names of the destination mailboxes.
 */
#include "livemig/sources.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "livemig/conn.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

// Removes only spaces, which is what column padding leaves behind when the last column is empty.
std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Gives the faults found by validateCredentials one code and one field, so a caller can tell a
// missing part from a malformed document.
base::Error required(std::string message) { return opreg::Fail("parameter_required", "credentials", std::move(message)); }

std::string listText(const std::vector<MigrateSourceRow>& rows) {
  // The heading and the rows share one format, so the columns stay in line. The widths are
  // minimums: a long list of services pushes the last column to the right, while the source is
  // clipped to fit.
  constexpr std::string_view row = "  %-22s %-12s %-24s %-18s %s\n";
  std::string out = base::Sprintf(row, "MIGRATION", "ACCOUNT", "SOURCE", "SERVICES", "CREDENTIALS");
  if (rows.empty()) return out + "  (no live migrations on this node)\n";
  for (const auto& r : rows) {
    // The label given by the user wins over the host name; the dash keeps the column filled when
    // there is neither.
    std::string source = !r.Label.empty() ? r.Label : !r.Host.empty() ? r.Host : "—";
    out += base::Sprintf(row, r.ID, r.Account, textfmt::clip(source, 24), textfmt::Join(r.Services, ","),
                         r.HasCredentials ? "sealed, expires " + shortStamp(r.ExpiresAt) : std::string("wiped"));
  }
  return out;
}

}  // namespace

std::string shortStamp(std::string_view text) {
  if (text.empty()) return "—";
  auto t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  // The layout is a pattern written as a sample time, not a date. In Berlin 2026-12-14T03:05:00Z
  // comes out as 2026-12-14 04:05.
  return t->Local().Format("2006-01-02 15:04");
}

// Stops at the first fault, in the order ssh, ftp, mysql, imap. Passwords are not looked at: an
// entry without one passes here and can fail only when it is used.
base::Error validateCredentials(const liveCredentials& c) {
  if (!c.SSH && !c.FTP && !c.MySQL && c.IMAP.empty())
    return required(R"(the credentials name no service. Give at least one of "ssh", "ftp", "mysql" or "imap")");
  if (c.SSH && (c.SSH->Host.empty() || c.SSH->User.empty())) return required("the SSH credentials need a host and a user");
  if (c.FTP && (c.FTP->Host.empty() || c.FTP->User.empty())) return required("the FTP credentials need a host and a user");
  if (c.MySQL && (c.MySQL->Host.empty() || c.MySQL->User.empty()))
    return required("the MySQL credentials need a host and a user");
  for (size_t i = 0; i < c.IMAP.size(); i++) {
    const auto& e = c.IMAP[i];
    // Entries are counted from 1 for the reader, so a fault at index 1 is reported as entry 2.
    if (e.Host.empty() || e.User.empty() || e.Dest.empty())
      return required(base::Sprintf(R"(IMAP entry %d needs a host, a user and a "dest" mailbox on this node)", i + 1));
  }
  return nullptr;
}

// Whether credentials exist is asked of the vault at this moment and not read from the record, so
// the view follows a wipe at once.
MigrateSourceView liveViewOf(const LiveMigration& m, const liveCredentials* creds, std::vector<liveProbe> probes) {
  MigrateSourceView v{.ID = m.ID,
                      .Account = m.Account,
                      .Label = m.Label,
                      .Host = m.Host,
                      .Services = m.Services,
                      .PublicKey = m.PublicKey,
                      .KeyFingerprint = m.KeyFingerprint,
                      .HasCredentials = hasCredentials(m.ID),
                      .KeepForDelta = m.KeepForDelta,
                      .ExpiresAt = m.ExpiresAt,
                      .WipedAt = m.WipedAt,
                      .CreatedAt = m.CreatedAt,
                      .Steps = m.Steps,
                      .Probes = std::move(probes)};
  if (creds) {
    for (const auto& e : creds->IMAP) v.Mailboxes.push_back(e.Dest);
    // Sorted so that the order shown does not depend on the order in which mailboxes were added.
    std::sort(v.Mailboxes.begin(), v.Mailboxes.end());
  }
  return v;
}

std::string MigrateSourceView::Text() const {
  // An empty list has no id either, so it also lands here and prints the heading with the line for
  // no migrations.
  if (!Sources.empty() || ID.empty()) return listText(Sources);
  std::string out = base::Sprintf("[kelvra] live migration %s → account %s\n", ID, Account);
  if (!Label.empty()) out += base::Sprintf("  label:       %s\n", Label);
  if (!Host.empty()) out += base::Sprintf("  source:      %s\n", Host);
  out += base::Sprintf("  services:    %s\n", textfmt::Join(Services, ", "));
  if (!Mailboxes.empty()) out += base::Sprintf("  mailboxes:   %s\n", textfmt::Join(Mailboxes, ", "));
  if (HasCredentials) {
    out += base::Sprintf("  credentials: sealed on this node, auto-wipe %s", shortStamp(ExpiresAt));
    if (KeepForDelta) out += " (kept for delta passes)";
    out += "\n";
  } else {
    out += base::Sprintf("  credentials: wiped %s\n", shortStamp(WipedAt));
  }
  if (!PublicKey.empty())
    out += base::Sprintf(
        "\n  Install this line on the source, in the account's ~/.ssh/authorized_keys.\n  Removing it again is how "
        "you revoke our access:\n\n    %s\n\n  fingerprint: %s\n",
        PublicKey, KeyFingerprint);
  for (const auto& p : Probes) {
    // Detail may be empty, and the padding of the target would then end the line in spaces.
    out += trimRight(base::Sprintf("  %-4s %-6s %-34s %s", p.Status, p.Kind, textfmt::clip(p.Target, 34), p.Detail)) + "\n";
    if (!p.Found.empty()) {
      std::vector<std::string> names = p.Found;
      if (names.size() > 12) {
        // Taken before the resize, which would lose the count. With 15 names found, 12 are
        // printed, followed by "and 3 more".
        const size_t rest = names.size() - 12;
        names.resize(12);
        names.push_back(base::Sprintf("and %d more", rest));
      }
      out += "         " + textfmt::Join(names, ", ") + "\n";
    }
  }
  if (!Steps.empty()) {
    out += base::Sprintf("\n  %-4s %-8s %-30s %-8s %-8s %s\n", "#", "SERVICE", "NAME", "PASS", "STATE", "WHEN");
    for (const auto& s : Steps)
      out += base::Sprintf("  %-4d %-8s %-30s %-8s %-8s %s\n", s.Seq, s.Service, textfmt::clip(s.Name, 30), s.Pass, s.State,
                           shortStamp(s.StartedAt));
  }
  return out;
}

// Takes the outcome of the read instead of reading itself, so failed, empty and filled input can
// all be tried without a real standard input. Whether the text is JSON is left to
// migrateSourceAdd.
base::Result<MigrateSourceAddParams> migrateSourceInput(MigrateSourceAddParams p, base::Result<std::string> input) {
  if (!input)
    return base::Fail(opreg::Fail("malformed_request", "credentials",
                                  base::Sprintf("cannot read the credentials from stdin: %v", input.error())));
  if (textfmt::TrimSpace(*input).empty())
    return base::Fail(opreg::Fail("parameter_required", "credentials",
                                  "give the credentials as JSON on stdin, for example:\n"
                                  "\n"
                                  "  echo '{\"ssh\":{\"host\":\"old-server.example.com\",\"user\":\"root\",\"password\":\"…\"}}' \\\n"
                                  "    | kelvctl migrate source add web1\n"));
  // The text is passed on untrimmed; the trimming above serves only to detect blank input.
  p.Credentials = std::move(*input);
  return p;
}

base::Result<base::Any> migrateSourceCLIInput(const base::Any& params) {
  const auto* in = params.Get<MigrateSourceAddParams>();
  // The parameters arrive with their type erased, so a value of another type gives null here. The
  // type itself can be null as well, which the message prints as nil.
  if (!in)
    return base::Fail(base::Errorf("migrate source add: unexpected parameters %s",
                                   params.Type() ? params.Type()->name : "nil"));
  // Reads until the input is closed, so at a terminal the command waits for the end of input.
  auto p = migrateSourceInput(*in, base::ReadFile("/dev/stdin"));
  if (!p) return base::Fail(p.error());
  return base::Any::Of(std::move(*p));
}

// The checks that need only the parameters and the account come first, so a refused request
// creates no migration. An add with an id merges into that migration; one without starts a new
// one.
base::Result<MigrateSourceView> migrateSourceAdd(const opreg::Ctx* ctx, const MigrateSourceAddParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto account = state::LoadAccount(p.Account);
  if (!account)
    return base::Fail(opreg::Fail("not_found", "account",
                                  base::Sprintf("account %q does not exist on this node", opreg::Clip(p.Account))));
  liveCredentials given;
  if (auto r = base::UnmarshalJSON(p.Credentials, given); !r)
    return base::Fail(opreg::Fail("malformed_request", "credentials",
                                  base::Sprintf("the credentials are not valid JSON: %v", r.error())));
  if (base::Error e = validateCredentials(given)) return base::Fail(e);
  // A span of days that does not fit in nanoseconds would wrap around.
  if (p.RetainDays > kMaxRetainDays)
    return base::Fail(opreg::Fail("invalid_parameter", "retain_days",
                                  "retain_days is at most 106751 (about 292 years)"));

  std::string id = p.ID;
  if (id.empty()) {
    auto made = CreateLiveMigration(account->Username);
    if (!made) return base::Fail(made.error());
    id = made->ID;
  }
  // The record and the vault change under the migration's lock, loaded
  // afresh there, so a step or a wipe saved meanwhile by another process is
  // kept. The key pair takes that lock itself and is made after it.
  liveCredentials merged;
  auto changed = changeLiveMigration(id, [&](LiveMigration& m) -> base::Result<void> {
    // Must stay ahead of every change below: an id that belongs to another account may alter
    // neither that record nor its vault.
    if (m.Account != account->Username)
      return base::Fail(opreg::Fail("account_mismatch", "account",
                                    base::Sprintf("migration %s targets %s, not %s", m.ID, m.Account,
                                                  account->Username)));
    // An empty label means not given, so a later add keeps the earlier one.
    if (!p.Label.empty()) m.Label = p.Label;
    if (!p.Host.empty()) {
      m.Host = p.Host;
    } else if (m.Host.empty()) {
      // Derived from this request, and only while the record has no host, so a later add for
      // another service does not rename the source. With ftp on f.example and mysql on m.example
      // the host becomes f.example.
      m.Host = given.SSH     ? given.SSH->Host
               : given.FTP   ? given.FTP->Host
               : given.MySQL ? given.MySQL->Host
               : !given.IMAP.empty() ? given.IMAP.front().Host
                                     : std::string();
    }
    if (hasCredentials(m.ID)) {
      // A vault that no longer opens is replaced by what is given now.
      if (auto stored = openCredentials(m.ID, m.Account)) merged = std::move(*stored);
    }
    // What is given now goes over what was stored, and a service missing from the request is kept.
    // An add with only imap leaves the stored SSH login in place.
    merged.merge(given);
    if (auto sealed = sealCredentials(m.ID, merged); !sealed) return base::Fail(sealed.error());
    // Noted from the merged set, so the services listed match what the vault now holds.
    if (merged.SSH) m.NoteService("ssh");
    if (merged.FTP) m.NoteService("ftp");
    if (merged.MySQL) m.NoteService("mysql");
    if (!merged.IMAP.empty()) m.NoteService("imap");
    // Replaced on each add, unlike label and host: an add without the flag turns it off again.
    m.KeepForDelta = p.KeepForDelta;
    // The expiry is set anew on each add and counts from now. The default of 0 days yields the
    // standard 14.
    stampExpiry(m, base::Duration(p.RetainDays * 24 * base::Duration::Hour));
    return base::Ok();
  });
  if (!changed) return base::Fail(changed.error());
  LiveMigration m = std::move(*changed);
  if (merged.SSH) {
    auto keys = liveKeypair(m);
    if (!keys) return base::Fail(keys.error());
    const std::string fingerprint = keyFingerprint(keys->privatePath + ".pub");
    // The same pair comes back on later adds, so the second locked change is needed only when the
    // line or the fingerprint is new.
    if (m.PublicKey != keys->publicLine || m.KeyFingerprint != fingerprint) {
      // Sets just these two fields on the record as loaded under the lock. Saving the local copy
      // instead would undo what another process stored since the first change.
      auto keyed = changeLiveMigration(id, [&](LiveMigration& stored) -> base::Result<void> {
        stored.PublicKey = keys->publicLine;
        stored.KeyFingerprint = fingerprint;
        return base::Ok();
      });
      if (!keyed) return base::Fail(keyed.error());
      m = std::move(*keyed);
    }
  }
  opreg::Logf(ctx, "live migration %s registered for %s (%s)", m.ID, m.Account, textfmt::Join(m.Services, ", "));
  return liveViewOf(m, &merged);
}

base::Result<MigrateSourceView> migrateSourceList(const opreg::Ctx*, const MigrateSourceListParams& p) {
  auto all = ListLiveMigrations();
  if (!all) return base::Fail(all.error());
  MigrateSourceView v;
  for (const auto& m : *all) {
    // The name must match whole: "web" does not select the migrations of web1.
    if (!p.Account.empty() && m.Account != p.Account) continue;
    v.Sources.push_back({.ID = m.ID,
                         .Account = m.Account,
                         .Label = m.Label,
                         .Host = m.Host,
                         .Services = m.Services,
                         .HasCredentials = hasCredentials(m.ID),
                         .ExpiresAt = m.ExpiresAt,
                         .Steps = static_cast<int64_t>(m.Steps.size()),
                         .CreatedAt = m.CreatedAt});
  }
  return v;
}

base::Result<MigrateSourceView> migrateSourceShow(const opreg::Ctx*, const MigrateIDParams& p) {
  auto m = LoadLiveMigration(p.ID);
  if (!m) return base::Fail(m.error());
  if (hasCredentials(m->ID)) {
    // A vault that does not open is no error here. The view then lacks the mailboxes but still
    // reports that credentials are present.
    if (auto creds = openCredentials(m->ID, m->Account)) return liveViewOf(*m, &*creds);
  }
  return liveViewOf(*m, nullptr);
}

}  // namespace kelvra::livemig
