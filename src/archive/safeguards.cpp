/*
 * Keeps an account's archive from reaching past that account, and loads its dumps through a client
 * with few rights. A manifest is either refused at its first foreign name or has such names taken
 * out; the second way judges websites first, then aliases, then mail rows, as each step relies on
 * the one before. GRANT and CREATE USER texts are cut into tokens and matched against a narrow
 * grammar. A dump goes from its descriptor line by line through one sanitiser into the client, run
 * as a temporary login. Whether or not the load worked, its objects are handed over before that
 * login is dropped.
 */
#include "archive/safeguards.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "archive/fdclose.hpp"
#include "archive/gather.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "db/client.hpp"
#include "db/import.hpp"
#include "db/portable.hpp"
#include "db/stream.hpp"
#include "dbserver/dbload.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/domain.hpp"
#include "state/names.hpp"
#include "sys/process.hpp"
#include "sys/randhex.hpp"

namespace kelvra::archive {

namespace {

// False as well when no validator is registered under "domain", so a missing validator refuses
// names instead of letting them through.
bool validDomain(std::string_view name) {
  const opreg::Validator* v = opreg::LookupValidator("domain");
  return v && v->Matches(name);
}

}  // namespace

// Stops at the first record that does not fit and never changes the manifest. The websites have to
// be checked before the mail records: they join the account's present domains in one set, and a
// mailbox, alias or autoresponder passes when its domain is in that set, whichever side it came
// from.
base::Error guardSelfServiceArchive(const std::string& account, const AccountMeta& m) {
  auto own = domainsOf(account);
  if (!own) return own.error();
  std::set<std::string> domains;
  for (const state::Domain& d : *own) domains.insert(d.Name);
  for (const AccountMetaDomain& d : m.Domains) {
    // The form of the name is settled before it is used to look up a record on this node.
    if (!validDomain(d.Name))
      return opreg::Fail("forbidden", "domain",
                         base::Sprintf("this archive contains %q, which is not a domain name", d.Name));
    auto rec = state::LoadDomain(d.Name);
    // Only a record held by another account refuses the archive; a name without a record here
    // counts as one the restore may bring.
    if (rec && rec->Account != account)
      return opreg::Fail(
          "forbidden", "domain",
          base::Sprintf("this archive contains the domain %s, which belongs to another account on this node", d.Name));
    domains.insert(d.Name);
  }
  // The underscore belongs to the prefix: for the account abc, abc_wp passes and abcd_wp does not.
  const std::string prefix = account + "_";
  for (const AccountMetaDatabase& db : m.Databases) {
    if (!db.Name.starts_with(prefix))
      return opreg::Fail("forbidden", "database",
                         base::Sprintf("this archive contains the database %s, which is not one of %s's (they are "
                                       "named %s…)",
                                       db.Name, account, prefix));
    // The users are checked one by one, because a database with a fitting name can still list a
    // login of another account.
    for (const AccountMetaDBUser& u : db.Users)
      if (!u.User.starts_with(prefix))
        return opreg::Fail("forbidden", "database",
                           base::Sprintf("this archive contains the database user %s, which is not one of %s's (they "
                                         "are named %s…)",
                                         u.User, account, prefix));
  }
  for (const AccountMetaMailbox& mb : m.Mailboxes)
    if (!domains.contains(mb.Domain))
      return opreg::Fail(
          "forbidden", "mailbox",
          base::Sprintf("this archive contains the mailbox %s, whose domain is not on this account", mb.Address));
  for (const AccountMetaAlias& a : m.Aliases)
    if (!domains.contains(a.Domain))
      return opreg::Fail(
          "forbidden", "alias",
          base::Sprintf("this archive contains the address %s, whose domain is not on this account", a.Source));
  for (const AccountMetaAutoresponder& a : m.Autoresponders)
    if (!domains.contains(a.Domain))
      return opreg::Fail(
          "forbidden", "autoresponder",
          base::Sprintf("this archive contains an autoresponder for %s, whose domain is not on this account",
                        a.Address));
  return {};
}

// ---- names -----------------------------------------------------------------------

std::string DroppedName::Warning() const {
  if (Kind == "alias") return base::Sprintf("the alias %s of %s was not restored: %s", Name, Site, Reason);
  if (Kind == "autoresponder") return base::Sprintf("the autoresponder of %s was not restored: %s", Name, Reason);
  if (Kind == "address") return base::Sprintf("the mail address %s was not restored: %s", Name, Reason);
  return base::Sprintf("the %s %s was not restored: %s", Kind, Name, Reason);
}

std::string DroppedName::Skipped() const { return Name + ": " + Reason; }

namespace {

// What decides one name: the holders as they were before the restore, and
// the names this archive has kept so far.
class nameJudge {
 public:
  // The holders are a snapshot taken by value. Names kept during the run go to claimed_ alone, so
  // the two sources stay apart: what the node held before, and what this archive has taken so far.
  nameJudge(std::vector<state::NameHolder> holders, const std::string& account, bool selfService)
      : holders_(std::move(holders)), account_(account), selfService_(selfService) {}

  // Why the website `name` is not the account's to take; empty when it is,
  // and for a website exactly another account's (refused whole elsewhere).
  std::string website(const std::string& name) {
    // Lower case makes B.test and b.test one name. Holder names are compared with it as they
    // stand, so the snapshot has to carry them in lower case.
    const std::string n = base::ascii::ToLower(name);
    // Asked before the holders, so the second of two equal names is refused even when the account
    // holds that name on the node.
    if (auto why = claimedTwice(n); !why.empty()) return why;
    if (selfService_) {
      if (holds(n, "website")) return claim(n, "");
      // The account does not hold the website, but somebody does: it passes here so that the check
      // of the whole archive can refuse it, instead of it being quietly left out.
      for (const state::NameHolder& h : holders_)
        if (h.Name == n && h.Kind == "website") return claim(n, "");
      return base::Sprintf("%s is not one of %s's domains on this node now; an administrator can add it", n,
                           account_);
    }
    auto other = state::ForeignHolder(n, account_, holders_);
    // A foreign holder is a reason to drop the name unless it is a website of exactly this name. A
    // foreign alias, or a holder whose name merely conflicts with this one, drops it.
    if (other && !(other->Name == n && other->Kind == "website")) return state::ForeignReason(n, *other);
    return claim(n, "");
  }

  // Why `alias` of the website `site` is not the account's to take.
  std::string alias(const std::string& alias, const std::string& site, const std::set<std::string>& archived) {
    const std::string n = base::ascii::ToLower(alias);
    if (auto why = claimedTwice(n); !why.empty()) return why;
    if (selfService_) {
      if (holds(n, "alias")) return claim(n, site);
      return base::Sprintf("%s is not one of %s's aliases on this node now; an administrator can add it", n,
                           account_);
    }
    if (auto other = state::ForeignHolder(n, account_, holders_)) return state::ForeignReason(n, *other);
    // Foreign holders are dealt with above, so what is left to find here are conflicts with names
    // that ForeignHolder did not object to.
    for (const state::NameHolder& h : holders_) {
      if (h.Name != n) continue;
      if (h.Kind == "website") return base::Sprintf("%s is a website on this node", n);
      if (h.Kind == "alias" && h.Site != base::ascii::ToLower(site) && !archived.contains(h.Site))
        return base::Sprintf("%s is already an alias of %s", n, h.Site);
    }
    return claim(n, site);
  }

  // Why the mail rows of `domain` do not come back; empty when they do.
  std::string mailDomain(const std::string& domain, const std::map<std::string, std::string>& dropped) const {
    const std::string n = base::ascii::ToLower(domain);
    // The reason names the dropped domain rather than repeating why it was dropped, as that is
    // told once with the website or alias itself. Mail domains are not claimed, so many rows can
    // share one.
    if (auto it = dropped.find(n); it != dropped.end())
      return base::Sprintf("its domain %s was not restored", n);
    if (auto other = state::ForeignHolder(n, account_, holders_)) return state::ForeignReason(n, *other);
    return "";
  }

 private:
  // Name, kind and account must all agree: an alias held by the account does not count as its
  // website of the same name.
  bool holds(const std::string& n, std::string_view kind) const {
    for (const state::NameHolder& h : holders_)
      if (h.Name == n && h.Kind == kind && h.Account == account_) return true;
    return false;
  }
  std::string claimedTwice(const std::string& n) const {
    auto it = claimed_.find(n);
    if (it == claimed_.end()) return "";
    // The stored value tells the two cases apart. With a.test kept as a website, an alias a.test
    // of b.test is answered with "this archive also names a.test as a website".
    return it->second.empty() ? base::Sprintf("this archive also names %s as a website", n)
                              : base::Sprintf("this archive also names %s as an alias of %s", n, it->second);
  }
  std::string claim(const std::string& n, const std::string& site) {
    // Reached only once a name has passed, so a refused name leaves no claim behind. The empty
    // result lets callers return it directly as "no objection".
    claimed_.emplace(n, base::ascii::ToLower(site));
    return "";
  }

  std::vector<state::NameHolder> holders_;
  std::string account_;
  bool selfService_;
  std::map<std::string, std::string> claimed_;  // name → its website ("" for a website)
};

// Drops the rows of `rows` whose domain `why` refuses, each named in `out`.
template <class Row, class Domain, class Name>
void dropMailRows(std::vector<Row>& rows, std::string_view kind, const Domain& domainOf, const Name& nameOf,
                  const std::function<std::string(const std::string&)>& why, std::vector<DroppedName>& out) {
  // The predicate also records the row, which is sound because erase_if calls it exactly once for
  // each element; the name is read before the row is gone.
  std::erase_if(rows, [&](const Row& r) {
    const std::string reason = why(domainOf(r));
    if (reason.empty()) return false;
    out.push_back({.Kind = std::string(kind), .Name = nameOf(r), .Reason = reason});
    return true;
  });
}

}  // namespace

// Works in three passes whose order matters. Websites are settled first, so a website wins over an
// alias of the same name; aliases are judged against the websites that were kept; mail rows come
// last, when the list of dropped names is complete.
base::Result<std::vector<DroppedName>> dropForeignNames(AccountMeta& m, const std::string& account, bool selfService) {
  // Without the list of holders nothing can be judged, so a failure returns here, before the
  // manifest has been changed.
  auto holders = state::ListNameHolders();
  if (!holders) return base::Fail(holders.error());
  nameJudge judge(std::move(*holders), account, selfService);
  std::vector<DroppedName> out;
  std::map<std::string, std::string> dropped;  // lower-cased name → reason
  std::erase_if(m.Domains, [&](const AccountMetaDomain& d) {
    const std::string why = judge.website(d.Name);
    if (why.empty()) return false;
    out.push_back({.Kind = "domain", .Name = d.Name, .Reason = why});
    dropped.emplace(base::ascii::ToLower(d.Name), why);
    // The aliases vanish with their website and get no entry of their own in the result, but they
    // are noted here so that mail rows under them are dropped as well.
    for (const state::DomainAlias& a : d.Aliases) dropped.emplace(base::ascii::ToLower(a.Name), why);
    return true;
  });
  // Built after the first pass, so it holds only websites that really come back. Filled earlier,
  // it would let an alias be taken from a website that is itself being dropped.
  std::set<std::string> archived;
  for (const AccountMetaDomain& d : m.Domains) archived.insert(base::ascii::ToLower(d.Name));
  for (AccountMetaDomain& d : m.Domains)
    std::erase_if(d.Aliases, [&](const state::DomainAlias& a) {
      const std::string why = judge.alias(a.Name, d.Name, archived);
      if (why.empty()) return false;
      out.push_back({.Kind = "alias", .Name = a.Name, .Site = d.Name, .Reason = why});
      dropped.emplace(base::ascii::ToLower(a.Name), why);
      return true;
    });
  // Reads the dropped names by reference, and so must not be used before both passes above are
  // done.
  const std::function<std::string(const std::string&)> why = [&](const std::string& domain) {
    return judge.mailDomain(domain, dropped);
  };
  dropMailRows(
      m.Mailboxes, "mailbox", [](const AccountMetaMailbox& r) { return r.Domain; },
      [](const AccountMetaMailbox& r) { return r.Address; }, why, out);
  dropMailRows(
      m.Aliases, "address", [](const AccountMetaAlias& r) { return r.Domain; },
      [](const AccountMetaAlias& r) { return r.Source; }, why, out);
  dropMailRows(
      m.Autoresponders, "autoresponder", [](const AccountMetaAutoresponder& r) { return r.Domain; },
      [](const AccountMetaAutoresponder& r) { return r.Address; }, why, out);
  return out;
}

// ---- statements ------------------------------------------------------------------

namespace {

struct sqlToken {
  enum Kind { word, quoted, punct } kind;
  std::string text;  // a quoted token without its quotes, doubled quotes undone
};

bool wordChar(unsigned char c) {
  // Bytes from 0x80 up keep UTF-8 names in one piece. The percent sign and the backslash count as
  // word characters, so an unquoted pattern such as abc\_wp stays one token. The argument is
  // unsigned because isalnum is undefined for negative values.
  return std::isalnum(c) || c == '_' || c == '$' || c == '%' || c == '\\' || c >= 0x80;
}

// The tokens of one SQL text, or nothing for a comment (of any form) or an
// unterminated quote: a statement that hides text from a reader is not judged.
std::optional<std::vector<sqlToken>> lexSQL(std::string_view s) {
  std::vector<sqlToken> out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (base::ascii::IsSpace(c)) {
      i++;
    } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '*') ||
               (c == '-' && i + 1 < s.size() && s[i + 1] == '-')) {
      // Two dashes count as a comment even without the space MySQL asks for after them. That
      // refuses a few harmless texts but never reads on past a real comment.
      return std::nullopt;
    } else if (c == '\'' || c == '"' || c == '`') {
      std::string text;
      size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        // A backslash escapes the next character in '...' and "...", but is an ordinary character
        // between backticks. So `abc\_wp` keeps its backslash, which the grant check needs later.
        // The escaped character is taken literally: \n gives the letter n.
        if (s[j] == '\\' && c != '`' && j + 1 < s.size()) {
          text += s[j + 1];
          j += 2;
        } else if (s[j] == c) {
          // A doubled quote is one quote of the text: 'it''s' gives it's. A single one ends the
          // token.
          if (j + 1 < s.size() && s[j + 1] == c) {
            text += c;
            j += 2;
          } else {
            closed = true;
            j++;
            break;
          }
        } else {
          text += s[j++];
        }
      }
      if (!closed) return std::nullopt;
      out.push_back({sqlToken::quoted, std::move(text)});
      i = j;
    } else if (wordChar(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && wordChar(static_cast<unsigned char>(s[j]))) j++;
      out.push_back({sqlToken::word, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      // Punctuation is one character per token, so *.* arrives as three tokens.
      out.push_back({sqlToken::punct, std::string(1, c)});
      i++;
    }
  }
  return out;
}

bool isWord(const std::vector<sqlToken>& t, size_t i, std::string_view w) {
  // A quoted token never matches a keyword, so a database named `ON` is not mistaken for the word
  // that ends the privilege list. An index past the end is simply no match, which lets callers
  // look ahead without checking the length.
  return i < t.size() && t[i].kind == sqlToken::word && base::ascii::EqualFold(t[i].text, w);
}
bool isPunct(const std::vector<sqlToken>& t, size_t i, char c) {
  return i < t.size() && t[i].kind == sqlToken::punct && t[i].text.size() == 1 && t[i].text[0] == c;
}
bool isName(const std::vector<sqlToken>& t, size_t i) {
  return i < t.size() && t[i].kind != sqlToken::punct;
}

// The tokens of exactly one statement: one closing ";" at most.
std::optional<std::vector<sqlToken>> oneStatement(std::string_view s) {
  auto t = lexSQL(s);
  if (!t || t->empty()) return std::nullopt;
  // A lone ";" leaves an empty token list, which the callers turn down at their first keyword. A
  // ";" inside quotes is part of a quoted token and does not split the statement.
  if (isPunct(*t, t->size() - 1, ';')) t->pop_back();
  for (size_t i = 0; i < t->size(); i++)
    if (isPunct(*t, i, ';')) return std::nullopt;
  return t;
}

// A user or host name: a word or quoted token, the user optionally followed
// by "@" and the host ("%" when absent).
bool readAccount(const std::vector<sqlToken>& t, size_t& i, std::string& user, std::string& host) {
  if (!isName(t, i)) return false;
  user = t[i++].text;
  // MySQL takes a missing host as "%", so 'abc_u' and 'abc_u'@'%' read as the same login.
  host = "%";
  if (isPunct(t, i, '@')) {
    if (!isName(t, i + 1)) return false;
    host = t[i + 1].text;
    i += 2;
  }
  return true;
}

std::string unescaped(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '\\') out += c;
  return out;
}

}  // namespace

// Reads from left to right: privileges up to ON, the object, TO, one grantee, then resource
// limits. Anything left over or out of place makes it false. Ownership is judged only after the
// whole statement has been read.
bool grantIsOwnedBy(std::string_view grant, std::string_view account) {
  auto st = oneStatement(grant);
  if (!st) return false;
  const std::vector<sqlToken>& t = *st;
  if (!isWord(t, 0, "GRANT")) return false;
  size_t i = 1;
  int depth = 0;
  std::vector<std::string> privileges;
  for (; i < t.size(); i++) {
    // Depth keeps column lists out of the privileges: in SELECT (on_sale), INSERT only SELECT and
    // INSERT are collected, and an ON inside the brackets would not end the list.
    if (isPunct(t, i, '(')) depth++;
    else if (isPunct(t, i, ')')) depth--;
    else if (depth == 0 && isWord(t, i, "ON")) break;
    else if (depth == 0 && t[i].kind == sqlToken::word) privileges.push_back(base::ascii::ToUpper(t[i].text));
  }
  if (i >= t.size()) return false;
  i++;
  if (isWord(t, i, "TABLE") || isWord(t, i, "FUNCTION") || isWord(t, i, "PROCEDURE")) i++;
  std::string database, raw;
  if (isPunct(t, i, '*')) database = "*";
  else if (isName(t, i)) database = unescaped(raw = t[i].text);
  else return false;
  i++;
  if (!isPunct(t, i, '.')) return false;
  i++;
  const bool anyTable = isPunct(t, i, '*');
  if (!anyTable && !isName(t, i)) return false;
  i++;
  if (!isWord(t, i, "TO")) return false;
  i++;
  std::string user, host;
  if (!readAccount(t, i, user, host)) return false;
  // After the one grantee: only resource limits (WITH MAX_... n); no second
  // grantee, no IDENTIFIED clause, no GRANT OPTION.
  if (i < t.size()) {
    if (!isWord(t, i, "WITH")) return false;
    // Limits come in pairs of name and value, as in MAX_QUERIES_PER_HOUR 10. GRANT OPTION fails at
    // once, because GRANT does not begin with MAX_.
    for (i++; i < t.size(); i += 2) {
      if (t[i].kind != sqlToken::word || !base::ascii::ToUpper(t[i].text).starts_with("MAX_")) return false;
      if (i + 1 >= t.size() || t[i + 1].kind != sqlToken::word) return false;
    }
  }
  const std::string prefix = std::string(account) + "_";
  if (!user.starts_with(prefix)) return false;
  // USAGE grants no rights, so it is the one privilege accepted on *.*; together with any other
  // privilege the list differs and the grant is refused.
  if (database == "*") return anyTable && privileges == std::vector<std::string>{"USAGE"};
  // The database part of a grant is a pattern in which a percent sign matches any run of
  // characters, so the names it reaches cannot be bounded.
  if (database.find('%') != std::string::npos) return false;
  if (database == account) return true;
  if (!database.starts_with(prefix)) return false;
  // A bare "_" matches any one character: left bare after the account's
  // name, with another "_" further on, the pattern also reaches another
  // account's databases (abc_d_e covers abcxd_e, a database of abcxd).
  const bool prefixExact = raw.compare(account.size(), 2, "\\_") == 0;
  // For the account abc, `abc\_d_e` passes by its escaped underscore, and abc_wp passes because no
  // second underscore follows. A bare abc_d_e has one at index 5, past the four characters of the
  // prefix, and is refused.
  return prefixExact || database.find('_', prefix.size()) == std::string::npos;
}

// Walks the optional OR REPLACE and IF NOT EXISTS, then compares the login with the expected one
// letter for letter. A text without a host fits only when the expected host is "%".
bool singleCreateUser(std::string_view text, std::string_view user, std::string_view host) {
  auto st = oneStatement(text);
  if (!st) return false;
  const std::vector<sqlToken>& t = *st;
  size_t i = 0;
  if (!isWord(t, i++, "CREATE")) return false;
  if (isWord(t, i, "OR")) {
    if (!isWord(t, i + 1, "REPLACE")) return false;
    i += 2;
  }
  if (!isWord(t, i++, "USER")) return false;
  if (isWord(t, i, "IF")) {
    if (!isWord(t, i + 1, "NOT") || !isWord(t, i + 2, "EXISTS")) return false;
    i += 3;
  }
  std::string u, h;
  if (!readAccount(t, i, u, h) || u != user || h != host) return false;
  int depth = 0;
  // The clauses after the login are scanned only for a comma that would start another user; commas
  // inside brackets belong to a clause and are let through.
  for (; i < t.size(); i++) {
    if (isPunct(t, i, '(')) depth++;
    else if (isPunct(t, i, ')')) depth--;
    else if (depth == 0 && isPunct(t, i, ',')) return false;  // a second user
  }
  return true;
}

// ---- dumps ------------------------------------------------------------------------

struct dumpSanitiser::state {
  db::portableRewriter rewriter{db::definerRules()};
  std::string scratch;
};

dumpSanitiser::dumpSanitiser() : s_(std::make_unique<state>()) {}
dumpSanitiser::~dumpSanitiser() = default;

// The rewriter must see each line, even a dropped one, because it carries the position within
// statements and literals from line to line. Skipping a line, or mixing two dumps, would make it
// misjudge where the next statement starts.
std::optional<std::string> dumpSanitiser::Line(std::string_view line) {
  static const re2::RE2 createDB(R"((?i)^\s*CREATE\s+DATABASE\b)");
  static const re2::RE2 use(R"((?i)^\s*USE\s)");
  // The lines come without their newline, which ends a -- or # comment.
  const bool starts = s_->rewriter.AtStatementStart();
  // Both patterns count only at the start of a statement. A line beginning with "use " inside a
  // multi-line text value or a routine body is data and goes through.
  if (starts && (re2::RE2::PartialMatch(line, createDB) || re2::RE2::PartialMatch(line, use))) {
    s_->rewriter.Pass(line);
    s_->rewriter.Pass("\n");
    return std::nullopt;
  }
  std::string out(s_->rewriter.Line(line, s_->scratch));
  s_->rewriter.Pass("\n");
  return out;
}

// The fresh sanitiser treats the line as the start of a statement, so the result is right only for
// a line that does not continue an earlier one.
std::optional<std::string> sanitiseDumpLine(std::string_view line) { return dumpSanitiser().Line(line); }

std::string sanitiseDump(std::string_view dump) {
  dumpSanitiser sanitiser;
  std::string out;
  for (;;) {
    const size_t nl = dump.find('\n');
    // The text after the last newline is a line of its own even when empty. On that final turn nl
    // is npos, and substr then takes the whole rest.
    if (auto kept = sanitiser.Line(dump.substr(0, nl))) out += *kept + "\n";
    if (nl == std::string_view::npos) break;
    dump.remove_prefix(nl + 1);
  }
  return out;
}

base::Result<std::vector<std::string>> dumpClientGuard(const std::string& client) {
  return db::strictClientGuardOptions(client);
}

namespace {

// Runs the client `cmd` with the dump read from `fd` on its standard input,
// line by line through one dumpSanitiser; "%v: %s" with the client's error
// line on failure.
base::Error feedDump(sys::Command cmd, int fd) {
  // Owns the descriptor from the first line, so it is closed on every return, a client that does
  // not start included.
  fdCloser closeDump{fd};
  auto child = db::Child::Start(std::move(cmd), false, true);
  if (!child) return child.error();
  dumpSanitiser sanitiser;
  base::Error writeErr;
  {
    sys::PipeSignalGuard noSigpipe;  // a client that stopped early fails the write, it does not end us
    db::BufWriter w((*child)->in());
    // Holds the unfinished line between reads. If one read ends in "INS" and the next begins with
    // "ERT", the sanitiser still gets INSERT whole. A line longer than the buffer grows here until
    // its newline arrives.
    std::string carry;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeErr = base::Errorf("reading the dump: %w", base::Errno(errno));
        break;
      }
      if (n == 0) {
        // The rest without a final newline is the last line of the dump; without this step it
        // would be lost.
        if (auto kept = sanitiser.Line(carry)) writeErr = w.Write(*kept + "\n");
        break;
      }
      carry.append(buf.data(), static_cast<size_t>(n));
      size_t start = 0;
      // The break leaves only this inner loop; the test after it ends the reading.
      for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1)
        if (auto kept = sanitiser.Line(std::string_view(carry).substr(start, nl - start)))
          if ((writeErr = w.Write(*kept + "\n"))) break;
      if (writeErr) break;
      carry.erase(0, start);
    }
    // Flushed on failure too, but the first error is kept. The input is then closed, which is how
    // the client learns that the dump has ended; otherwise the wait below could last forever.
    if (base::Error e = w.Flush(); !writeErr) writeErr = e;
    (*child)->CloseIn();
  }
  sys::Completed done = (*child)->Wait();
  // The client's own error comes first. When it stops at a bad statement, the write fails as well,
  // and a broken pipe would say less than the line the client printed.
  if (done.err) return base::Errorf("%v: %s", done.err, db::clientErrorLine(done.errout));
  if (writeErr) return writeErr;
  return {};
}

// The client of a load, in utf8mb4 (as the node's own dumps and most
// others begin: SET NAMES utf8mb4) with its own commands off, waiting
// seconds at most for a lock a session of hers holds. It hands comments to
// the server as they stand, so a comment in the body of one of her objects
// comes back as she wrote it.
base::Result<sys::Command> clientCommand() {
  std::vector<std::string> args = dbserver::plainClientArgs();
  args.emplace_back("--comments");
  auto client = db::mysqlBinary();
  if (!client) return base::Fail(client.error());
  auto guard = dumpClientGuard(*client);
  if (!guard) return base::Fail(guard.error());
  args.insert(args.end(), guard->begin(), guard->end());
  return sys::Command{.program = *client, .args = std::move(args)};
}

}  // namespace

void loadedDefiners::tell(const opreg::Ctx& ctx, std::vector<std::string>& warnings) const {
  // An empty line means there is nothing to log; the warnings are added after those the caller
  // already has.
  if (std::string line = handed.Line(database); !line.empty()) ctx.Logf("%s", line);
  warnings.insert(warnings.end(), handed.warnings.begin(), handed.warnings.end());
}

std::vector<db::dbLogin> archivedLogins(const AccountMetaDatabase& d) {
  std::vector<db::dbLogin> out;
  for (const AccountMetaDBUser& u : d.Users) out.push_back({u.User, u.Host});
  return out;
}

// Owns fd from the start, like feedDump. A database made here stays when a later step fails; the
// temporary login does not.
base::Error loadDumpRestricted(const std::string& database, int fd, bool create, loadedDefiners* definers) {
  fdCloser closeDump{fd};
  // Prepared before anything is created, so that a client that cannot be used leaves neither a
  // database nor a login behind.
  auto cmd = clientCommand();
  if (!cmd) return cmd.error();
  if (create)
    if (base::Error err = dbserver::engineGuardedExec("CREATE DATABASE IF NOT EXISTS " + dbserver::sqlIdent(database) + ";"))
      return err;
  // The random part keeps two loads running at once from sharing a login, where the first to
  // finish would drop it under the other.
  const std::string user = "kelvra_rst_" + sys::randHex(6);
  auto password = db::randPassword();
  if (!password) return password.error();
  const std::string login = dbserver::sqlStr(user) + "@'localhost'";
  auto drop = [&] { (void)db::mysqlExecInput("DROP USER IF EXISTS " + login + ";"); };
  // A script that fails after CREATE USER leaves the login behind: drop it
  // on that way out too.
  if (base::Error err = db::mysqlExecInput("CREATE USER " + login + " IDENTIFIED BY " + dbserver::sqlStr(*password) +
                                           ";\nGRANT ALL PRIVILEGES ON " + dbserver::sqlGrantDB(database) + ".* TO " +
                                           login + ";\nFLUSH PRIVILEGES;")) {
    drop();
    return err;
  }
  // Inserted after the first argument, which keeps its place at the front. The password goes
  // through the environment instead, as command lines can be seen in the process list.
  cmd->args.insert(cmd->args.begin() + 1, {"--user=" + user, "--database=" + database});
  cmd->env = db::mysqlEnv(*password);
  // feedDump closes the descriptor from here on. Left set, it would be closed a second time,
  // possibly after its number had been reused for another file.
  closeDump.fd = -1;
  base::Error err = feedDump(std::move(*cmd), fd);
  // What the dump defined lives on under her own login, not this one, a
  // dump that stopped part way included; and nothing else in her database
  // is defined by anyone but her logins.
  const db::definerHandover handed =
      db::handObjectsOver(database, user, definers ? definers->owners : std::vector<db::dbLogin>{});
  if (definers) {
    definers->database = database;
    definers->handed = handed;
  }
  drop();
  // The result is that of the load alone; what the hand-over found reaches the caller through
  // definers.
  return err;
}

void registerLimitedLoad() {
  dbserver::limitedLoad() = [](const opreg::Ctx& ctx, const std::string& database, int fd,
                               std::vector<std::string>& warnings) {
    // No owners are given, since this path has no archived logins at hand. The hand-over is told
    // before the error is returned, so a load that failed part way still reports it.
    loadedDefiners definers{.owners = {}};
    base::Error err = loadDumpRestricted(database, fd, true, &definers);
    definers.tell(ctx, warnings);
    return err;
  };
}

base::Error loadDumpAsOwner(const std::string& database, const std::string& account, int fd, bool create,
                            loadedDefiners* definers) {
  // The refusal closes fd itself, because callers give it up on every path. For the account abc,
  // abc_wp is loaded, while abcd_wp is refused before the server is touched.
  if (!database.starts_with(account + "_")) {
    ::close(fd);
    return base::Errorf("refusing to load %s: it is not one of %s's databases", database, account);
  }
  return loadDumpRestricted(database, fd, create, definers);
}

}  // namespace kelvra::archive
