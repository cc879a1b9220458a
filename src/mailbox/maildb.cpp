/*
 * Runs SQL for the mail features through a fresh client process per call, choosing PostgreSQL or
 * the customer engine each time by asking mailOnStore. Callers build their text with mailStr or
 * mailUpsert, which ask the same question, so the quoting matches the engine that will read it.
 * Writes end in mailExec and reads in mailQuery, whose text mailRows splits into fields. The
 * address and password helpers stand apart and start no client.
 */
#include "mailbox/maildb.hpp"

#include <crypt.h>
#include <re2/re2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "dbserver/nodestore.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"

namespace kelvra::mailbox {

namespace {

// Counts mysql starts only; mailClientRuns adds the psql starts that dbserver counts itself.
std::atomic<long> g_mysqlRuns{0};

// First line of every customer-engine input: values are quoted for the
// backslash-escaping mode, whatever mode the server was started with.
constexpr std::string_view kSessionMode = "SET SESSION sql_mode=REPLACE(@@SESSION.sql_mode,'NO_BACKSLASH_ESCAPES','');\n";

// Root's client with its options and lock wait (dbserver/socket.hpp) and
// `extra`.
base::Result<std::string> mysqlIn(std::string_view sql, const sys::Args& extra) {
  sys::Args args = dbserver::plainClientArgs();
  args.insert(args.end(), extra.begin(), extra.end());
  // Counted before the run, so a client that fails still counts.
  g_mysqlRuns++;
  std::string input(kSessionMode);
  input += sql;
  return sys::RunInput(input, "mysql", args);
}

// A text of 200 bytes passes whole; one of 201 keeps its first 199 and gains an ellipsis.
std::string clipQuery(std::string_view q) {
  if (q.size() > 200) return std::string(q.substr(0, 199)) + "…";
  return std::string(q);
}

}  // namespace

long mailClientRuns() { return g_mysqlRuns.load() + dbserver::storeClientRuns(); }

bool mailOnStore() { return dbserver::storeBackend() == "postgres"; }

std::string sqlStr(std::string_view value) { return dbserver::sqlStr(value); }

std::string mailStr(std::string_view value) { return mailOnStore() ? dbserver::pgStr(value) : sqlStr(value); }

std::string mailUpsert(std::string_view table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& values, const std::vector<std::string>& keys,
                       const std::vector<std::string>& updates) {
  return dbserver::sqlUpsert(mailOnStore(), table, columns, values, keys, updates);
}

base::Error mailExec(std::string_view sql) {
  if (mailOnStore()) {
    auto r = dbserver::psqlSuperWith("kelvra_mail", sql);
    return r ? base::Error{} : r.error();
  }
  std::string text(sql);
  text += "\n";
  auto r = mysqlIn(text, {"kelvra_mail"});
  return r ? base::Error{} : r.error();
}

base::Error mailExecAll(const std::vector<std::string>& statements) {
  if (statements.empty()) return {};
  std::string text;
  for (const auto& s : statements) {
    text += s;
    // Statements may come with or without their semicolon; without this one, two of them would run
    // together into a single syntax error.
    if (!base::ascii::TrimSpace(s).ends_with(";")) text += ";";
    text += "\n";
  }
  return mailExec(text);
}

base::Error mailEngineRoot(std::string_view sql) {
  std::string text(sql);
  text += "\n";
  auto r = mysqlIn(text, {});
  return r ? base::Error{} : r.error();
}

// The caller leaves off the closing semicolon, which is added here for the customer engine. There
// -N drops the column names and -B gives tab-separated rows with tabs, newlines and backslashes
// inside values escaped, which is what lets mailRows split on the raw characters.
base::Result<std::string> mailQuery(std::string_view query) {
  if (mailOnStore()) return dbserver::psqlRead("kelvra_mail", query);
  std::string text(query);
  text += ";\n";
  auto r = mysqlIn(text, {"kelvra_mail", "-N", "-B"});
  if (!r) return base::Fail(base::Errorf("%w\n  query: %s", r.error(), clipQuery(query)));
  return std::string(base::ascii::TrimSpace(*r));
}

base::Result<MailRows> mailRows(std::string_view query) {
  auto out = mailQuery(query);
  if (!out) return base::Fail(out.error());
  MailRows rows;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string> fields;
    while (true) {
      size_t tab = line.find('\t');
      // Without a tab left, substr takes the rest of the line as the last field. An empty field is
      // kept: "a", tab, nothing gives two fields, the second empty.
      fields.emplace_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line = line.substr(tab + 1);
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

std::string mailDBPasswordPath() { return paths::Secrets() + "/mail-db.pass"; }

base::Result<std::string> mailDBPassword() { return dbserver::storePassword(mailDBPasswordPath()); }

bool validMailDomain(std::string_view domain) { return base::validDomain(domain); }

base::Result<Address> splitAddress(std::string_view address) {
  // One to 64 characters, the first and last a letter or digit; the middle part is optional so
  // that a single character passes.
  static const RE2 local(R"(^[a-z0-9]([a-z0-9._-]{0,62}[a-z0-9])?$)");
  std::string a = base::ascii::ToLower(base::ascii::TrimSpace(address));
  size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size())
    return base::Fail(base::Errorf("invalid e-mail address %q (expected user@domain)", a));
  Address out{a.substr(0, at), a.substr(at + 1)};
  if (!RE2::FullMatch(out.local, local)) return base::Fail(base::Errorf("invalid local part %q", out.local));
  std::string why;
  if (!base::validDomain(out.domain, &why))
    return base::Fail(why.empty() ? base::Errorf("invalid domain %q", out.domain)
                                  : base::Errorf("invalid domain %q: %s", out.domain, why));
  if (a.size() > base::kMaxMailAddress)
    return base::Fail(base::Errorf("invalid e-mail address %q: it is %d octets; mail carries %d", a,
                                   int64_t(a.size()), int64_t{base::kMaxMailAddress}));
  return out;
}

base::Error checkMailPassword(std::string_view password) {
  // The length 3 is needed: built from the bare literal, the view would end at its leading NUL and
  // search for nothing.
  if (password.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return opreg::Fail("invalid_parameter", "password", "a password cannot hold line breaks or NUL bytes");
  return {};
}

base::Result<std::string> hashPassword(std::string_view password) {
  // crypt reads a C string, so a password with a NUL would be hashed only up to it and its shorter
  // form would then log in.
  if (password.find('\0') != std::string_view::npos)
    return base::Fail(base::Errorf("hashing password: %s", "a password cannot hold NUL bytes"));
  // With no random bytes passed in, libcrypt takes them from the system; count 0 means the
  // method's default rounds.
  char* salt = crypt_gensalt_ra("$6$", 0, nullptr, 0);
  if (!salt) return base::Fail(base::Errorf("hashing password: %w", base::Errno(errno)));
  void* data = nullptr;
  int size = 0;
  std::string pw(password);
  const char* h = crypt_ra(pw.c_str(), salt, &data, &size);
  std::free(salt);
  // libcrypt may report failure as a string starting with "*" instead of null. The hash is copied
  // here because h points into data, freed below.
  std::string hash = h && h[0] != '*' ? h : "";
  // Kept before the next free, so that the error reported is the one crypt left.
  int err = errno;
  std::free(data);
  if (hash.empty()) return base::Fail(base::Errorf("hashing password: %w", base::Errno(err ? err : EINVAL)));
  if (!hash.starts_with("$6$")) return base::Fail(base::Errorf("unexpected password hash format from %s", "crypt"));
  return "{SHA512-CRYPT}" + hash;
}

}  // namespace kelvra::mailbox
