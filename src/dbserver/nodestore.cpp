#include "dbserver/nodestore.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/node.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"
#include "sys/systemd.hpp"

namespace kelvra::dbserver {

namespace {

std::atomic<long> g_runs{0};

// The SQL as an error may show it: trimmed, cut before its first quote or
// line break, at most 160 bytes.
std::string shortSQL(std::string_view sql) {
  std::string s(base::ascii::TrimSpace(sql));
  size_t cut = s.find_first_of("'\n");
  if (cut != std::string::npos) s = s.substr(0, cut) + " …";
  if (s.size() > 160) s = s.substr(0, 159) + "…";
  return s;
}

// psql as the superuser; the bare client error ("psql: <exit>\n<stderr>").
base::Result<std::string> runPsql(std::string_view database, std::string_view sql, const std::vector<std::string>& extra) {
  sys::Command c{.program = "runuser", .args = {"-u", "postgres", "--", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"}};
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  for (const char* a : {"-h", "/var/run/postgresql", "-d"}) c.args.emplace_back(a);
  c.args.emplace_back(database);
  c.input = sql;
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  g_runs++;
  sys::Completed done = sys::Execute(c);
  if (done.err) return base::Fail(base::Errorf("psql: %v\n%s", done.err, base::ascii::TrimSpace(done.errout)));
  return std::move(done.out);
}

// COPY's text form back into the mysql client's batch form: "\N" becomes an
// empty field; \\, \n and \t stay escaped; the other escapes COPY writes
// become their characters.
std::string copyToBatch(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::string res;
  res.reserve(out.size());
  size_t fieldStart = 0;
  for (size_t i = 0; i <= out.size(); i++) {
    if (i < out.size() && out[i] != '\t' && out[i] != '\n') continue;
    std::string_view f = out.substr(fieldStart, i - fieldStart);
    if (f != "\\N") {
      for (size_t j = 0; j < f.size(); j++) {
        if (f[j] != '\\' || j + 1 == f.size()) {
          res += f[j];
          continue;
        }
        char e = f[++j];
        switch (e) {
          case '\\': res += "\\\\"; break;
          case 'n': res += "\\n"; break;
          case 't': res += "\\t"; break;
          case 'r': res += '\r'; break;
          case 'b': res += '\b'; break;
          case 'f': res += '\f'; break;
          case 'v': res += '\v'; break;
          default: res += e;
        }
      }
    }
    if (i < out.size()) res += out[i];
    fieldStart = i + 1;
  }
  return res;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += sep;
    s += v[i];
  }
  return s;
}

base::Error identOK(std::string_view name) {
  if (!usableIdent(name)) return base::Errorf("not a usable SQL identifier: %q", name);
  return {};
}

base::Error superExec(std::string_view database, const std::string& sql) {
  auto r = psqlSuperWith(database, sql);
  return r ? base::Error{} : r.error();
}

}  // namespace

bool usableIdent(std::string_view name) {
  if (name.empty() || name.size() > 63 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

long storeClientRuns() { return g_runs.load(); }

std::string storeBackend() {
  static std::mutex mu;
  static bool cached = false;
  static struct timespec mtime {};
  static off_t size = 0;
  static std::string answer;
  std::string path = paths::At("/etc/kelvra/node.yaml");
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  std::lock_guard<std::mutex> lock(mu);
  if (exists && cached && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
      st.st_mtim.tv_nsec == mtime.tv_nsec)
    return answer;
  auto node = state::LoadNode();
  std::string got = node ? node->NodeStore() : "customer-engine";
  cached = exists;
  if (exists) {
    mtime = st.st_mtim;
    size = st.st_size;
    answer = got;
  }
  return got;
}

std::string pgStr(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\0') continue;
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string sqlUpsert(bool pg, std::string_view table, const std::vector<std::string>& columns,
                      const std::vector<std::string>& values, const std::vector<std::string>& keys,
                      const std::vector<std::string>& updates) {
  std::string s = base::Sprintf("INSERT INTO %s (%s) VALUES (%s)", table, joined(columns, ", "), joined(values, ","));
  std::vector<std::string> sets;
  if (pg) {
    s += " ON CONFLICT (" + joined(keys, ", ") + ") DO ";
    for (const auto& u : updates) sets.push_back(u + "=EXCLUDED." + u);
    s += sets.empty() ? std::string("NOTHING") : "UPDATE SET " + joined(sets, ", ");
  } else {
    s += " ON DUPLICATE KEY UPDATE ";
    for (const auto& u : updates) sets.push_back(u + "=VALUES(" + u + ")");
    if (sets.empty() && !keys.empty()) sets.push_back(keys[0] + "=" + keys[0]);
    s += joined(sets, ", ");
  }
  return s + ";";
}

base::Result<std::string> psqlSuperWith(std::string_view database, std::string_view sql,
                                        const std::vector<std::string>& extra) {
  auto r = runPsql(database, sql, extra);
  if (!r) return base::Fail(base::Errorf("%w\n  sql: %s", r.error(), shortSQL(sql)));
  return r;
}

base::Result<std::string> psqlRead(std::string_view database, std::string_view query) {
  std::string_view q = base::ascii::TrimSpace(query);
  while (!q.empty() && (q.back() == ';' || q.back() == ' ' || q.back() == '\n' || q.back() == '\t'))
    q.remove_suffix(1);
  // COPY writes every field escaped and NULL distinctly, which psql's
  // aligned or unaligned output does not.
  auto r = runPsql(database, "COPY (" + std::string(q) + ") TO STDOUT;\n", {});
  if (!r) return base::Fail(base::Errorf("%w\n  query: %s", r.error(), shortSQL(query)));
  return copyToBatch(*r);
}

base::Result<std::string> storePassword(const std::string& path) {
  return sys::ReadOrCreateSecret(path, sys::RandPassword);
}

base::Result<bool> storeWriteHBA(std::string_view major) {
  std::string dir = paths::At(base::Sprintf("/etc/postgresql/%s/main", major));
  auto hba = sys::WriteFileIfChanged(dir + "/pg_hba.conf",
                                     "# Kelvra — generated by kelvctl; manual changes are overwritten.\n"
                                     "# TYPE  DATABASE     USER         METHOD\n"
                                     "local   all          postgres     peer\n"
                                     "local   kelvra_mail  kelvra_mail  scram-sha-256\n",
                                     0644);
  if (hba.err) return base::Fail(hba.err);
  auto conf = sys::WriteFileIfChanged(dir + "/conf.d/kelvra.conf",
                                      "# Kelvra — generated by kelvctl; manual changes are overwritten.\n"
                                      "listen_addresses = ''\n"
                                      "unix_socket_directories = '/var/run/postgresql'\n"
                                      "password_encryption = scram-sha-256\n",
                                      0644);
  if (conf.err) return base::Fail(conf.err);
  return hba.changed || conf.changed;
}

base::Error storeInstall(const std::function<void(const std::string&)>& progress) {
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  if (base::Error err = sys::RequireRoot()) return err;
  auto node = state::LoadNode();
  std::string major = node ? node->StoreMajor() : state::NodeState{}.StoreMajor();
  struct stat st {};
  if (::stat(paths::At(base::Sprintf("/usr/lib/postgresql/%s/bin/postgres", major)).c_str(), &st) != 0) {
    say("installing the node store (PostgreSQL " + major + ")");
    if (base::Error err = sys::AptInstall({"postgresql-" + major, "postgresql-client-" + major})) return err;
  }
  if (::stat(paths::At(base::Sprintf("/etc/postgresql/%s/main/postgresql.conf", major)).c_str(), &st) != 0) {
    say("creating the node store cluster");
    if (base::Error err = sys::RunQ("pg_createcluster", {major, "main"})) return err;
  }
  auto changed = storeWriteHBA(major);
  if (!changed) return changed.error();
  std::string unit = base::Sprintf("postgresql@%s-main.service", major);
  if (base::Error err = sys::EnableNow({unit})) return err;
  // A cluster that was already running reads changed settings on restart
  // (listen_addresses is read only at start).
  if (*changed)
    if (base::Error err = sys::Systemctl({"restart", unit})) return err;
  auto start = std::chrono::steady_clock::now();
  base::Error last;
  while (true) {
    auto r = runPsql("postgres", "SELECT 1;", {});
    if (r) return {};
    last = r.error();
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(30))
      return base::Errorf("the node store did not become ready within %s: %w", base::Duration(std::chrono::seconds(30)),
                          last);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

base::Error storeEnsureRole(std::string_view role, std::string_view password) {
  if (base::Error err = identOK(role)) return err;
  std::string r(role);
  return superExec("postgres",
                   "DO $kelvra$BEGIN IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = " + pgStr(r) +
                       ") THEN CREATE ROLE " + r + " LOGIN; END IF; END$kelvra$;\n" + "ALTER ROLE " + r +
                       " WITH LOGIN PASSWORD " + pgStr(password) + ";\n");
}

base::Error storeEnsureDatabase(std::string_view database, std::string_view owner) {
  if (base::Error err = identOK(database)) return err;
  if (base::Error err = identOK(owner)) return err;
  std::string db(database), o(owner);
  auto cur = psqlRead("postgres", "SELECT pg_catalog.pg_get_userbyid(datdba) FROM pg_catalog.pg_database WHERE datname = " +
                                      pgStr(db));
  if (!cur) return cur.error();
  if (cur->empty()) {
    if (base::Error err = superExec("postgres", "CREATE DATABASE " + db + " OWNER " + o +
                                                    " ENCODING 'UTF8' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C';\n"))
      return err;
  } else if (*cur != o) {
    if (base::Error err = superExec("postgres", "ALTER DATABASE " + db + " OWNER TO " + o + ";\n")) return err;
  }
  return superExec(db, "CREATE EXTENSION IF NOT EXISTS citext;\n");
}

base::Error storeGrantReadOnly(std::string_view database, std::string_view role) {
  if (base::Error err = identOK(database)) return err;
  if (base::Error err = identOK(role)) return err;
  std::string db(database), r(role);
  return superExec(db, "BEGIN;\n"
                       "REVOKE ALL ON SCHEMA public FROM " + r + ";\n"
                       "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM " + r + ";\n"
                       "REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM " + r + ";\n"
                       "GRANT CONNECT ON DATABASE " + db + " TO " + r + ";\n"
                       "GRANT USAGE ON SCHEMA public TO " + r + ";\n"
                       "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + r + ";\n"
                       "ALTER DEFAULT PRIVILEGES IN SCHEMA public GRANT SELECT ON TABLES TO " + r + ";\n"
                       "COMMIT;\n");
}

}  // namespace kelvra::dbserver
