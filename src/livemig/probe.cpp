/*
 * Tries the stored ways into the source and reports how each one went. A probe catches its
 * failures itself: it sets Status to FAIL with one line in Detail and returns normally, so a
 * caller can run them in any order and one broken road does not stop the others. On success Found
 * holds what was seen, such as tools, directory entries, databases or folders. The SSH and MySQL
 * answers are read by sshProbeVerdict and userDatabases, which work on text alone and need no
 * connection.
 */
#include "livemig/probe.hpp"

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/fmt.hpp"
#include "livemig/conn.hpp"
#include "livemig/imap.hpp"
#include "livemig/step.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

void sshProbeVerdict(std::string_view output, liveProbe& p) {
  std::vector<std::string_view> pieces;
  // Splits at each "---". The last piece is added even when empty, so `pieces` has at least one
  // element and pieces[0] below is valid on empty output.
  for (size_t from = 0;;) {
    size_t at = output.find("---", from);
    if (at == std::string_view::npos) {
      pieces.push_back(output.substr(from));
      break;
    }
    pieces.push_back(output.substr(from, at - from));
    from = at + 3;
  }
  p.Detail = "logged in as " + std::string(base::ascii::TrimSpace(pieces[0]));
  if (pieces.size() > 1) {
    std::string sys(pieces[1]);
    // Detail has to stay on one line, so line breaks inside the system name become spaces.
    for (char& c : sys)
      if (c == '\n' || c == '\r') c = ' ';
    p.Detail += " on " + std::string(base::ascii::TrimSpace(sys));
  }
  p.Found.clear();
  if (pieces.size() > 2) {
    std::string rest;
    // All pieces from the third on are read as tool names, so "rsync\nmysqldump\n" gives two
    // entries in Found.
    for (size_t i = 2; i < pieces.size(); i++) rest += std::string(pieces[i]) + " ";
    for (std::string_view w : base::ascii::Fields(rest)) p.Found.emplace_back(w);
  }
  p.Status = "OK";
  // The login itself worked, so a missing tool set is a WARN and not a FAIL. One of the two tools
  // is enough for OK.
  if (p.Found.empty()) {
    p.Status = "WARN";
    p.Detail += " — neither rsync nor mysqldump is on the source; the FTP and MySQL-TCP paths are the way in";
  }
}

liveProbe probeSSH(const opreg::Ctx* ctx, const LiveMigration& m, liveCredentials& creds) {
  liveProbe p{.Kind = "ssh"};
  // Without a stored login the target stays unset, and liveSSH below decides what happens.
  if (creds.SSH) p.Target = creds.SSH->User + "@" + creds.SSH->Host;
  auto ssh = liveSSH(m, creds);
  if (!ssh) {
    p.Status = "FAIL";
    p.Detail = redactedLine(ssh.error().Message(), nullptr);
    return p;
  }
  imports::importSSH::Answer a = ssh->Output(kSSHProbeCommand);
  if (a.err) {
    p.Status = "FAIL";
    p.Detail = redactedLine(a.err.Message(), &creds);
    return p;
  }
  sshProbeVerdict(a.out, p);
  opreg::Logf(ctx, "ssh %s: %s", p.Target, p.Detail);
  return p;
}

liveProbe probeFTP(const opreg::Ctx* ctx, const LiveMigration& m, const liveCredentials& creds) {
  liveProbe p{.Kind = "ftp"};
  if (creds.FTP) p.Target = creds.FTP->User + "@" + creds.FTP->Host;
  ToolRun r = runLFTP(ctx, creds, LiveMigrationDir(m.ID), "cls -1 --", base::Duration(90 * base::Duration::Second));
  if (r.err) {
    p.Status = "FAIL";
    p.Detail = textfmt::firstLine(base::ascii::TrimSpace(r.out));
    if (p.Detail.empty()) p.Detail = redactedLine(r.err.Message(), &creds);
    return p;
  }
  p.Found = splitLines(r.out);
  p.Status = "OK";
  p.Detail = base::Sprintf("%d entries in the login directory", static_cast<int64_t>(p.Found.size()));
  return p;
}

bool isSystemDatabase(std::string_view name) {
  // The whole name must match: "MySQL" is a system schema, "mysql_app" is not.
  for (std::string_view s : {"sys", "mysql", "information_schema", "performance_schema"})
    if (base::ascii::EqualFold(name, s)) return true;
  return false;
}

std::vector<std::string> userDatabases(std::string_view output) {
  std::vector<std::string> out;
  // Splits at white space, so line ends and blank lines in the output need no care.
  for (std::string_view w : base::ascii::Fields(output)) {
    if (!isSystemDatabase(w)) out.emplace_back(w);
  }
  return out;
}

liveProbe probeMySQL(const opreg::Ctx* ctx, const liveCredentials& creds) {
  liveProbe p{.Kind = "mysql"};
  if (creds.MySQL) p.Target = creds.MySQL->User + "@" + creds.MySQL->Host;
  auto out = sourceMySQLQuery(creds, "SHOW DATABASES");
  if (!out) {
    p.Status = "FAIL";
    p.Detail = redactedLine(out.error().Message(), &creds);
    return p;
  }
  p.Found = userDatabases(*out);
  p.Status = "OK";
  p.Detail = base::Sprintf("%d database(s) the login can read", static_cast<int64_t>(p.Found.size()));
  opreg::Logf(ctx, "mysql %s: %s", p.Target, p.Detail);
  return p;
}

// Gives one probe per stored login, in their order; without logins the list is empty.
std::vector<liveProbe> probeIMAP(const opreg::Ctx* ctx, const liveCredentials& creds) {
  std::vector<liveProbe> out;
  for (const liveIMAPCredential& c : creds.IMAP) {
    liveProbe p{.Kind = "imap", .Target = c.User + "@" + c.Host};
    auto client = dialIMAP(c, base::Duration(45 * base::Duration::Second));
    if (!client) {
      p.Status = "FAIL";
      p.Detail = redactedLine(client.error().Message(), &creds);
      out.push_back(std::move(p));
      // Goes on with the next login, so one bad mailbox does not hide the state of the others.
      continue;
    }
    auto folders = (*client)->List();
    if (!folders) {
      p.Status = "FAIL";
      p.Detail = redactedLine(folders.error().Message(), &creds);
      (*client)->Close();
      out.push_back(std::move(p));
      continue;
    }
    int64_t total = 0;
    for (const imapMailbox& f : *folders) {
      auto st = (*client)->Status(f.Name);
      // A folder that refuses its status is passed over; the login still counts as working.
      if (!st) continue;
      p.Found.push_back(base::Sprintf("%s (%d)", f.Name, st->Messages));
      total += st->Messages;
    }
    (*client)->Close();
    p.Status = "OK";
    p.Detail = base::Sprintf("%d folder(s), %d message(s) → %s", static_cast<int64_t>(folders->size()), total, c.Dest);
    opreg::Logf(ctx, "imap %s: %s", p.Target, p.Detail);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kelvra::livemig
