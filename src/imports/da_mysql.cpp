#include "imports/da_mysql.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

// The source's client in utf8mb4, whatever its own default: a name of a
// customer's there goes back into a statement as a literal that no byte of
// a character can end early (gbk and its kin read a backslash or a quote as
// the second byte of one).
constexpr std::string_view kSourceClient = "mysql \"-u$MYSQL_USER\" --default-character-set=utf8mb4";

// One statement through the mysql client. Raw output: a name holding a
// backslash, quote or tab comes back as MySQL wrote it.
std::string query(std::string_view statement) {
  return mysqlPreamble() + std::string(kSourceClient) + " -N -B -r -e " + shellQuote(statement) + " 2>/dev/null\n";
}

std::vector<std::string> trimmedLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = textfmt::TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

base::Error writeAll(int fd, std::string_view data, const std::string& path) {
  if (base::Error e = sys::WriteAll(fd, data)) return base::Errorf("write %s: %v", path, e);
  return nullptr;
}

}  // namespace

std::string mysqlPreamble() {
  const std::string conf = shellQuote(kDAMySQLConf);
  return "LC_ALL=C\n"
         "MYSQL_USER=$(sed -n 's/^user=//p' " + conf + " 2>/dev/null | head -1)\n" +
         "MYSQL_PWD=$(sed -n 's/^passwd=//p' " + conf + " 2>/dev/null | head -1); export MYSQL_PWD\n" +
         "if [ -z \"$MYSQL_USER\" ]; then echo 'no MySQL credentials in /usr/local/directadmin/conf/mysql.conf' >&2; "
         "exit 7; fi\n";
}

std::string sqlLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\'')
      out += "\\'";
    else
      out += c;
  }
  return out + "'";
}

base::Result<std::vector<std::string>> databases(std::string_view user, const importSSH& ssh) {
  auto listed = ssh.Output(mysqlPreamble() + std::string(kSourceClient) + " -N -B -e 'SHOW DATABASES' 2>/dev/null\n");
  if (listed.err) return base::Fail(listed.err);
  const std::string prefix = std::string(user) + "_";
  std::vector<std::string> out;
  for (auto& name : trimmedLines(listed.out))
    if (name.starts_with(prefix) && name.find('/') == std::string::npos) out.push_back(std::move(name));
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> grantsFor(std::string_view db, const importSSH& ssh) {
  auto holders = ssh.Output(query("SELECT CONCAT(User, '@', Host) FROM mysql.db WHERE Db = " + sqlLiteral(db)));
  if (holders.err) return base::Fail(holders.err);
  std::string out;
  for (const std::string& line : trimmedLines(holders.out)) {
    const size_t at = line.rfind('@');
    if (at == std::string::npos) continue;
    const std::string account = sqlLiteral(line.substr(0, at)) + "@" + sqlLiteral(line.substr(at + 1));
    if (auto made = ssh.Output(query("SHOW CREATE USER " + account)); !made.err) {
      std::string create(textfmt::TrimSpace(made.out));
      if (!create.empty()) {
        if (create.starts_with("CREATE USER ") && !create.starts_with("CREATE USER IF NOT EXISTS"))
          create = "CREATE USER IF NOT EXISTS " + create.substr(12);
        out += create + ";\n";
      }
    }
    if (auto grants = ssh.Output(query("SHOW GRANTS FOR " + account)); !grants.err)
      for (const std::string& g : trimmedLines(grants.out)) out += g + ";\n";
  }
  return out;
}

base::Duration dumpDeadline(std::string_view db, const importSSH& ssh) {
  auto sized = ssh.Output(query("SELECT COALESCE(SUM(data_length + index_length), 0) FROM information_schema.tables "
                                "WHERE table_schema = " + sqlLiteral(db)));
  int64_t bytes = 0;
  if (!sized.err) {
    const std::string_view n = textfmt::TrimSpace(sized.out);
    const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), bytes);
    if (ec != std::errc() || end != n.data() + n.size()) bytes = 0;
  }
  // The server's figure is not the dump's own size: never less than the command limit.
  return std::max(ssh.Deadline, ssh.StreamDeadline(bytes));
}

base::Error dumpDatabase(const opreg::Ctx* ctx, std::string_view db, const std::string& path, const importSSH& ssh) {
  if (base::Error e = base::MkdirAll(base::DirOf(path), 0700)) return e;
  std::string users;
  if (auto g = grantsFor(db, ssh))
    users = std::move(*g);
  else
    opreg::Warnf(ctx,
                 "warning: the users of database %s could not be read (%s); it is imported without them, set a "
                 "password with `kelvctl db passwd`",
                 db, textfmt::firstLine(g.error().Message()));
  const base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::PathError("open", path, errno);
  if (base::Error e = writeAll(fd.get(), users, path)) return e;
  opreg::Logf(ctx, "dumping database %s from %s", db, ssh.Target);
  auto stream = ssh.Stream(mysqlPreamble() +
                               "mysqldump \"-u$MYSQL_USER\" --single-transaction --quick --routines --triggers "
                               "--events --databases " +
                               shellQuote(db) + "\n",
                           dumpDeadline(db, ssh));
  if (!stream) return stream.error();
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto got = (*stream)->Read(buf.data(), buf.size());
    if (!got) {
      (void)(*stream)->Close();
      return got.error();
    }
    if (*got == 0) break;
    if (base::Error e = writeAll(fd.get(), std::string_view(buf.data(), *got), path)) {
      (void)(*stream)->Close();
      return e;
    }
  }
  return (*stream)->Close();
}

}  // namespace kelvra::imports
