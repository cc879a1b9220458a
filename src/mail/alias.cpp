/*
 * Lists, adds and removes mail aliases and forwarders, stored as one row per pair of source and
 * destination. aliasAdd does the most: it checks the source, lets aliasWanted check and normalise
 * the destinations, compares them with the stored rows and writes the difference in one
 * transaction. A pair is an "alias" when its destination is a mailbox in the database and a
 * "forward" otherwise. registerAliases ties the three operations to their HTTP routes and command
 * line words.
 */
#include "mail/alias.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "mail/mailbox.hpp"
#include "mail/maillist.hpp"
#include "mail/register.hpp"
#include "mailbox/mail_role.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "textfmt/text.hpp"

namespace kelvra::mail {

namespace {

using base::ascii::ToLower;
using base::ascii::TrimSpace;
using mailbox::mailStr;

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The hook can be unset, and then no local part is reserved.
bool reservedLocal(std::string_view local) {
  const auto& reserved = mailOpsHooks().reservedLocal;
  return reserved && reserved(local);
}

bool isMailbox(std::string_view address) {
  auto rows = mailbox::mailRows(base::Sprintf("SELECT email FROM mailboxes WHERE email=%s;", mailStr(address)));
  return rows && !rows->empty();
}

}  // namespace

// Prepares user input for an error message. Control characters become spaces, so a line break in
// an address cannot split the problem list, which aliasAdd joins with newlines. Text over 120
// bytes is cut and marked with "…".
std::string echoable(std::string_view text) {
  std::string out(TrimSpace(text));
  // The cast matters where char is signed: bytes of UTF-8 text would be negative there, count as
  // below 32 and be blanked.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  if (out.size() > 120) out = out.substr(0, 120) + "…";
  return out;
}

std::string aliasKind(std::string_view destination) { return isMailbox(destination) ? "alias" : "forward"; }

// Adding b@x and removing c@y with a@x and b@x as the result gives "+b@x -c@y (a@x, b@x)". Without
// a change only the result is listed, marked as unchanged.
std::string aliasDiffText(const std::vector<std::string>& added, const std::vector<std::string>& removed,
                          const std::vector<std::string>& final) {
  if (added.empty() && removed.empty()) return textfmt::Join(final, ", ") + " (unchanged)";
  std::vector<std::string> changes;
  for (const auto& a : added) changes.push_back("+" + a);
  for (const auto& r : removed) changes.push_back("-" + r);
  return textfmt::Join(changes, " ") + " (" + textfmt::Join(final, ", ") + ")";
}

// Joins the single destination and the list into one set of candidates and goes through all of
// them, so the caller can report every problem at once. Expects source in lower case, since it is
// compared directly with the normalised destinations.
WantedDestinations aliasWanted(std::string_view source, std::string_view destination, std::string_view destinations) {
  std::vector<std::string> candidates;
  if (!TrimSpace(destination).empty()) candidates.emplace_back(destination);
  for (auto& d : splitAddresses(destinations)) candidates.push_back(std::move(d));
  // Works for a catch-all as well: "@a.test" gives "a.test".
  const std::string_view sourceDomain = source.substr(source.rfind('@') + 1);
  WantedDestinations out;
  for (const std::string& c : candidates) {
    auto a = mailbox::splitAddress(c);
    if (!a) {
      out.problems.push_back(base::Sprintf("%s: not an e-mail address (expected user@domain)", echoable(c)));
      continue;
    }
    std::string dest = ToLower(a->local) + "@" + a->domain;
    if (dest == source)
      out.problems.push_back(base::Sprintf("%s: a forwarder cannot point at itself", dest));
    else if (reservedLocal(a->local) && ToLower(a->domain) == ToLower(sourceDomain))
      out.problems.push_back(base::Sprintf("%s: reserved — it receives this domain's DMARC and TLS reports", dest));
    else if (!contains(out.wanted, dest))
      out.wanted.push_back(std::move(dest));
  }
  return out;
}

std::string AliasList::Text() const {
  if (Views.empty()) return "no aliases";
  constexpr std::string_view row = "%-36s %-36s %-9s %s\n";
  std::string out = base::Sprintf(row, "SOURCE", "DESTINATION", "KIND", "STATE");
  for (const AliasView& v : Views) out += base::Sprintf(row, v.Source, v.Destination, v.Kind, v.State);
  // Takes off the newline of the last row. There is always one, because an empty list has returned
  // above.
  out.pop_back();
  return out;
}

// Gives one view per stored pair, so a source with three destinations appears three times. Needs
// the mail role, where the two changing operations ask for requireMailRoot.
base::Result<AliasList> aliasList(opreg::Ctx&, const AliasListParams& p) {
  if (auto node = mailbox::requireMailRole(); !node) return base::Fail(node.error());
  std::string where;
  if (!p.Domain.empty()) where = " WHERE domain=" + mailStr(ToLower(p.Domain));
  auto rows = mailbox::mailRows(
      base::Sprintf("SELECT source, destination, kind, active FROM aliases%s ORDER BY domain, source;", where));
  if (!rows) return base::Fail(rows.error());
  AliasList out;
  for (const auto& row : *rows) {
    // The columns are used by position below, so a row of another width is passed over.
    if (row.size() != 4) continue;
    out.Views.push_back(
        {.Source = row[0], .Destination = row[1], .Kind = row[2], .State = row[3] == "1" ? "active" : "inactive"});
  }
  return out;
}

// Everything is checked and the whole change worked out before the first write, so a refused
// request leaves the table as it was. Without Replace the call only adds; with it, the given
// destinations become the full set.
base::Result<AliasView> aliasAdd(opreg::Ctx& ctx, const AliasAddParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  std::string source = ToLower(TrimSpace(p.Source));
  std::string domain;
  // A source such as "@a.test" is a catch-all. It has no local part, so just its domain is
  // checked, and the reserved names do not apply.
  if (source.starts_with("@")) {
    domain = source.substr(1);
    if (!mailbox::validMailDomain(domain))
      return base::Fail(
          opreg::Fail("invalid_parameter", "source", base::Sprintf("invalid catch-all %q (expected @domain)", source)));
  } else {
    auto a = mailbox::splitAddress(source);
    if (!a) return base::Fail(a.error());
    source = a->local + "@" + a->domain;
    domain = a->domain;
    if (reservedLocal(a->local))
      return base::Fail(opreg::Fail(
          "reserved_address", "source",
          base::Sprintf(
              "%s is reserved: it receives this domain's DMARC and TLS reports (kelvctl mail security show %s)", source,
              domain)));
  }
  auto owner = mailDomain(domain);
  if (!owner) return base::Fail(owner.error());
  // Both names refer into owner, so owner has to stay alive as long as they are used.
  const auto& [dom, account] = *owner;
  if (isMailbox(source))
    return base::Fail(
        opreg::Fail("mailbox_exists", "source",
                    base::Sprintf("%s is a mailbox — remove it first, or forward with a Sieve rule", source)));

  WantedDestinations w = aliasWanted(source, p.Destination, p.Destinations);
  if (!w.problems.empty())
    return base::Fail(opreg::Fail("invalid_destinations", "destinations", textfmt::Join(w.problems, "\n")));
  if (w.wanted.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "destination", "name at least one destination"));

  auto rows = mailbox::mailRows(
      base::Sprintf("SELECT destination FROM aliases WHERE source=%s ORDER BY destination;", mailStr(source)));
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> current;
  for (const auto& row : *rows)
    if (!row.empty()) current.push_back(row[0]);

  // With a and b stored and b and c wanted, added is c. With Replace, removed is a and final is b,
  // c; without it nothing is removed and final is a, b, c.
  std::vector<std::string> added, removed, final = w.wanted;
  for (const auto& d : w.wanted)
    if (!contains(current, d)) added.push_back(d);
  for (const auto& d : current) {
    if (contains(w.wanted, d)) continue;
    if (p.Replace)
      removed.push_back(d);
    else
      final.push_back(d);
  }
  // Gives a steady order for the log and the result, whose Destination is the first one. final
  // cannot be empty here, as an empty wanted list was refused above.
  std::sort(final.begin(), final.end());

  // Rows added for an account in any other state are stored as inactive.
  const bool active = account.State == "active";
  // A request that changes nothing skips the database but still logs and returns the current set.
  if (!added.empty() || !removed.empty()) {
    // Additions and removals belong to one transaction, so that mail is not routed by a
    // half-changed set of destinations.
    std::vector<std::string> script = {"START TRANSACTION"};
    for (const auto& d : added)
      script.push_back(mailbox::mailUpsert("aliases", {"source", "destination", "domain", "account", "kind", "active"},
                                           {mailStr(source), mailStr(d), mailStr(dom.Name), mailStr(account.Username),
                                            mailStr(aliasKind(d)), active ? "1" : "0"},
                                           {"source", "destination"}, {"kind", "active"}));
    for (const auto& d : removed)
      script.push_back(
          base::Sprintf("DELETE FROM aliases WHERE source=%s AND destination=%s", mailStr(source), mailStr(d)));
    script.push_back("COMMIT");
    if (base::Error err = mailbox::mailExecAll(script)) return base::Fail(err);
  }

  // One destination outside the mailboxes is enough to report the source as a forward. The stored
  // rows keep a kind of their own for each destination.
  std::string kind = "alias";
  for (const auto& d : final)
    if (aliasKind(d) == "forward") {
      kind = "forward";
      break;
    }
  ctx.Logf("%s %s → %s", kind, source, aliasDiffText(added, removed, final));
  if (kind == "forward") ctx.Logf("forwarded mail is SRS-rewritten so SPF keeps passing at the destination");
  return AliasView{.Source = source,
                   .Destination = final.front(),
                   .Kind = kind,
                   .State = active ? "active" : "inactive",
                   .Destinations = final,
                   .Added = added,
                   .Removed = removed};
}

base::Result<AliasView> aliasRemove(opreg::Ctx& ctx, const AliasRemoveParams& p) {
  auto node = mailbox::requireMailRoot();
  if (!node) return base::Fail(node.error());
  const std::string source = ToLower(TrimSpace(p.Source));
  auto count = mailbox::mailRows(base::Sprintf("SELECT COUNT(*) FROM aliases WHERE source=%s;", mailStr(source)));
  if (!count) return base::Fail(count.error());
  // The count arrives as text, hence the comparison with "0". It covers the source alone, whatever
  // destination was given.
  if (count->empty() || count->front().empty() || count->front()[0] == "0")
    return base::Fail(opreg::Fail("not_found", "source", base::Sprintf("no alias with source %s", source)));
  // Without a destination, every row of the source goes. A given one is put in lower case first,
  // the form in which aliasAdd stores local parts.
  std::string del = "DELETE FROM aliases WHERE source=" + mailStr(source);
  if (!p.Destination.empty()) del += " AND destination=" + mailStr(ToLower(p.Destination));
  if (base::Error err = mailbox::mailExec(del + ";")) return base::Fail(err);
  ctx.Logf("alias %s removed", source);
  return AliasView{.Source = source, .Destination = p.Destination, .State = "removed"};
}

// The list operation reads only and leaves Mutates unset; the other two set it. A new operation
// that writes to the table needs the flag too.
void registerAliases() {
  opreg::Register<AliasListParams, AliasList>({.Name = "alias.list",
                                               .Summary = "List aliases and forwarders",
                                               .Method = "GET",
                                               .Path = "/v1/aliases",
                                               .CLI = "alias list"},
                                              aliasList);
  opreg::Register<AliasAddParams, AliasView>({.Name = "alias.add",
                                              .Summary = "Add an alias or forwarder",
                                              .Method = "POST",
                                              .Path = "/v1/aliases",
                                              .CLI = "alias add",
                                              .Mutates = true},
                                             aliasAdd);
  opreg::Register<AliasRemoveParams, AliasView>({.Name = "alias.remove",
                                                 .Summary = "Remove an alias or forwarder",
                                                 .Method = "DELETE",
                                                 .Path = "/v1/aliases/{source}",
                                                 .CLI = "alias remove",
                                                 .Mutates = true},
                                                aliasRemove);
}

}  // namespace kelvra::mail
