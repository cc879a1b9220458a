#include "livemig/conn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "db/client.hpp"
#include "db/import.hpp"
#include "livemig/step.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "state/tables.hpp"
#include "sys/run.hpp"
#include "sys/runas.hpp"
#include "sys/sshtrust.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {
constexpr base::Duration kKeygenLimit(30 * base::Duration::Second);
constexpr base::Duration kSourceQueryLimit(60 * base::Duration::Second);
constexpr base::Duration kPipeGrace(5 * base::Duration::Second);
// The key's installation: the login and one short command.
constexpr std::chrono::seconds kInstallKeyLimit(60);
}  // namespace

// ---- tools --------------------------------------------------------------------------

const liveTool kToolSSHPass{"sshpass", "sshpass", "installing this migration's key with a password"};
const liveTool kToolLFTP{"lftp", "lftp", "the FTP-only fallback"};
const liveTool kToolMySQL{"mysql", "mariadb-client", "the database restore"};
const liveTool kToolRsync{"rsync", "rsync", "the file transfer"};
const liveTool kToolDoveadm{"doveadm", "dovecot-core", "the preferred mail path"};
const liveTool kToolImapsync{"imapsync", "kelvra-imapsync", "the IMAP fallback"};

bool liveTool::have() const { return static_cast<bool>(sys::LookPath(command)); }

base::Error ensureTool(const opreg::Ctx* ctx, const liveTool& tool) {
  if (tool.have()) return nullptr;
  opreg::Logf(ctx, "installing %s (%s), needed for %s", tool.package, tool.command, tool.purpose);
  if (base::Error e = sys::RunV("apt-get", {"install", "-y", "-qq", std::string(tool.package)}))
    return opreg::Fail("tool_missing", "",
                       base::Sprintf("%s is not installed and could not be installed (%s is needed for %s): %v",
                                     tool.command, tool.package, tool.purpose, e));
  if (!tool.have())
    return opreg::Fail("tool_missing", "",
                       base::Sprintf("%s installed but %s is still not on PATH", tool.package, tool.command));
  return nullptr;
}

// ---- the key pair -------------------------------------------------------------------

base::Result<liveKeys> liveKeypair(const LiveMigration& m) {
  if (auto ok = state::validRunID(m.ID); !ok) return base::Fail(ok.error());
  const std::string priv = liveKeyFile(m.ID);
  const std::string pub = priv + ".pub";
  if (base::Error e = base::MkdirAll(LiveMigrationDir(m.ID), 0700))
    return base::Fail(base::Errorf("generating this migration's keypair: %w", e));
  liveKeys keys;
  auto locked = withLiveLock(m.ID, [&]() -> base::Result<void> {
    auto text = base::ReadFile(pub);
    struct stat st;
    if (text && ::stat(priv.c_str(), &st) == 0) {
      keys = {priv, std::string(base::ascii::TrimSpace(*text))};
      return base::Ok();
    }
    ::unlink(priv.c_str());
    ::unlink(pub.c_str());
    if (base::Error e = sys::RunTimeout(kKeygenLimit, "ssh-keygen",
                                        {"-q", "-t", "ed25519", "-N", "", "-C", "kelvra-migration " + m.ID, "-f", priv}))
      return base::Fail(base::Errorf("generating this migration's keypair: %w", e));
    text = base::ReadFile(pub);
    if (!text) return base::Fail(text.error());
    keys = {priv, std::string(base::ascii::TrimSpace(*text))};
    return base::Ok();
  });
  if (!locked) return base::Fail(locked.error());
  return keys;
}

std::string keyFingerprint(const std::string& pubPath) {
  sys::Captured out = sys::Output("ssh-keygen", {"-lf", pubPath});
  if (out.err) return "";
  std::string_view rest = out.text;
  for (int word = 0; word < 2; word++) {
    while (!rest.empty() && base::ascii::IsSpace(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !base::ascii::IsSpace(rest[end])) end++;
    if (word == 1) return end ? std::string(rest.substr(0, end)) : "";
    rest.remove_prefix(end);
  }
  return "";
}

// ---- SSH ----------------------------------------------------------------------------

base::Result<std::string> liveSSHTarget(const liveSSHCredential& ssh) {
  const std::string target = ssh.User.empty() ? ssh.Host : ssh.User + "@" + ssh.Host;
  if (base::Error e = imports::validSSHTarget(target)) {
    const auto* f = base::As<opreg::Failure>(e);
    return base::Fail(opreg::Fail("invalid_parameter", "ssh", f ? f->Message : e.Message()));
  }
  return target;
}

base::Result<imports::importSSH> liveSSH(const LiveMigration& m, liveCredentials& creds) {
  if (!creds.SSH)
    return base::Fail(opreg::Fail(
        "no_credentials", "ssh",
        base::Sprintf("live migration %s has no SSH credentials; add them, or use the FTP-only path", m.ID)));
  auto target = liveSSHTarget(*creds.SSH);
  if (!target) return base::Fail(target.error());
  const std::string key = liveKeyFile(m.ID);
  creds.sshKeyPath = key;
  struct stat st;
  if (::lstat(key.c_str(), &st) != 0) {
    if (creds.SSH->PrivateKey.empty())
      return base::Fail(opreg::Fail(
          "no_credentials", "ssh",
          base::Sprintf("live migration %s has no usable SSH key on this node; run `kelvctl migrate source test %s` "
                        "to generate one and install it on the source",
                        m.ID, m.ID)));
    if (base::Error e = base::MkdirAll(LiveMigrationDir(m.ID), 0700)) return base::Fail(e);
    std::string text = creds.SSH->PrivateKey;
    if (text.back() != '\n') text += "\n";
    if (auto w = base::WriteFileAtomic(key, text, 0600); !w) return base::Fail(w.error());
  }
  return liveSSHFor(creds);
}

std::shared_ptr<imports::sshShare> liveSSHShare() { return imports::sshShare::Make(); }

base::Result<imports::importSSH> liveSSHFor(const liveCredentials& creds) {
  if (!creds.SSH) return base::Fail(opreg::Fail("no_credentials", "ssh", "this migration has no SSH credentials"));
  auto target = liveSSHTarget(*creds.SSH);
  if (!target) return base::Fail(target.error());
  const std::string key = creds.sshKeyPath.empty() ? liveKeyFile(creds.runID) : creds.sshKeyPath;
  return imports::importSSH{.Target = *target,
                            .Port = static_cast<int>(creds.SSH->Port),
                            .Identity = key,
                            .Share = creds.sshShare,
                            .KnownHosts = liveKnownHosts(creds.runID)};
}

std::string sourceRefusedPasswords(std::string_view firstLine, std::string_view publicKey) {
  if (firstLine.find("publickey") == std::string_view::npos || firstLine.find("password") != std::string_view::npos)
    return "";
  return "\n\nThe source offered public-key authentication only, so the password was never tried — that is what "
         "`PasswordAuthentication no` in its sshd_config looks like from here. Install this migration's key on the "
         "source by hand, in the account's ~/.ssh/authorized_keys, and run this again:\n\n  " +
         std::string(publicKey) + "\n";
}

std::string liveKnownHosts(std::string_view id) { return LiveMigrationDir(id) + "/known_hosts"; }

base::Error installSourceKey(const opreg::Ctx* ctx, const LiveMigration& m, const liveCredentials& creds,
                             std::string_view publicKey) {
  if (!creds.SSH || creds.SSH->Password.empty())
    return opreg::Fail("no_credentials", "ssh",
                       base::Sprintf("there is no source password to install this migration's key with. Install it "
                                     "by hand on the source:\n\n  %s\n",
                                     publicKey));
  const liveSSHCredential& ssh = *creds.SSH;
  auto target = liveSSHTarget(ssh);
  if (!target) return target.error();
  if (base::Error e = ensureTool(ctx, kToolSSHPass)) return e;
  const std::string q = imports::shellQuote(publicKey);
  const std::string remote = "umask 077; mkdir -p ~/.ssh; touch ~/.ssh/authorized_keys; grep -qxF " + q +
                             " ~/.ssh/authorized_keys || printf '%s\\n' " + q + " >> ~/.ssh/authorized_keys";
  sys::Command c{.program = "sshpass",
                 .args = {"-e", "ssh", "-F", "/dev/null", "-o", "BatchMode=no"},
                 .env = sys::MergeEnv(sys::Environ(), {"SSHPASS=" + ssh.Password}),
                 .out = sys::Stream::Capture,
                 .err = sys::Stream::Merge};
  for (std::string& o : sys::KnownHostsOptions(liveKnownHosts(m.ID))) c.args.push_back(std::move(o));
  c.args.insert(c.args.end(), {"-o", "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "-o",
                               "PreferredAuthentications=password,keyboard-interactive", "-o",
                               "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=15",
                               "-o", "ServerAliveCountMax=4"});
  if (ssh.Port > 0) c.args.insert(c.args.end(), {"-p", std::to_string(ssh.Port)});
  c.deadline = std::chrono::steady_clock::now() + kInstallKeyLimit;
  c.pipe_grace = kPipeGrace;
  c.args.insert(c.args.end(), {"--", *target, remote});
  if (base::Error e = base::MkdirAll(LiveMigrationDir(m.ID), 0700)) return e;
  sys::Completed done = sys::Execute(c);
  if (!done.err) {
    opreg::Logf(ctx, "this migration's public key is installed on %s@%s", ssh.User, ssh.Host);
    return nullptr;
  }
  if (done.timed_out)
    return opreg::Fail("source_unreachable", "ssh",
                       base::Sprintf("installing this migration's key on %s@%s failed: the source did not answer "
                                     "within %s",
                                     ssh.User, ssh.Host, base::Duration(kInstallKeyLimit).String()));
  const std::string line = textfmt::firstLine(base::ascii::TrimSpace(redactSecrets(done.out, &creds)));
  return opreg::Fail("source_unreachable", "ssh",
                     base::Sprintf("installing this migration's key on %s@%s failed: %v — %s%s", ssh.User, ssh.Host,
                                   done.err, line, sourceRefusedPasswords(line, publicKey)));
}

// ---- lftp ---------------------------------------------------------------------------

namespace {

bool lftpPlain(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '.': case '_': case '-': case '/': case '@': case ':': case '+': case '=': case '%': case '~': case '^':
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Result<std::string> lftpQuote(std::string_view v, std::string_view field) {
  std::string out;
  out.reserve(v.size() + 8);
  for (char ch : v) {
    if (ch == '\r' || ch == '\n' || ch == '\0')
      return base::Fail(opreg::Fail("invalid_parameter", std::string(field),
                                    base::Sprintf("%s holds a line break or NUL; it cannot be handed to lftp", field)));
    if (!lftpPlain(static_cast<unsigned char>(ch))) out += '\\';
    out += ch;
  }
  return out;
}

base::Result<std::string> lftpPath(std::string_view path, std::string_view field) {
  auto q = lftpQuote(path, field);
  if (!q) return q;
  if (!path.empty() && path.front() == '-') return "./" + *q;
  return q;
}

base::Result<std::string> lftpScript(const std::string& dir, const liveFTPCredential& ftp, std::string_view commands) {
  const std::string mode = base::ascii::ToLower(ftp.TLS);
  std::string tls, scheme = "ftp";
  if (mode.empty() || mode == "explicit" || mode == "ftps" || mode == "implicit") {
    tls = "set ftp:ssl-allow yes\nset ftp:ssl-force yes\nset ftp:ssl-protect-data yes\n";
    if (mode == "implicit") scheme = "ftps";
  } else if (mode == "none" || mode == "plain") {
    tls = "set ftp:ssl-allow no\n";
  } else {
    return base::Fail(opreg::Fail("invalid_parameter", "tls",
                                  base::Sprintf("unknown FTP TLS mode %q (none, explicit or implicit)", ftp.TLS)));
  }
  auto user = lftpQuote(ftp.User, "user");
  if (!user) return user;
  auto pass = lftpQuote(ftp.Password, "password");
  if (!pass) return pass;
  auto host = lftpQuote(ftp.Host, "host");
  if (!host) return host;
  std::string text = tls;
  text += ftp.Verify ? "set ssl:verify-certificate yes\n" : "set ssl:verify-certificate no\n";
  text += "set net:max-retries 3\nset net:reconnect-interval-base 5\nset ftp:passive-mode yes\nset xfer:clobber on\n";
  const std::string where = ftp.Port > 0 ? base::Sprintf("%s:%d", *host, ftp.Port) : *host;
  text += base::Sprintf("open -u %s,%s %s://%s\n", *user, *pass, scheme, where);
  text += std::string(commands) + "\nbye\n";

  std::string tmpl = dir + "/lftp-XXXXXX.cmd";
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("create", dir + "/lftp-*.cmd", errno));
  base::Error err;
  if (::fchmod(fd, 0600) != 0) err = base::PathError("chmod", tmpl, errno);
  if (!err) err = sys::WriteAll(fd, text);
  if (::close(fd) != 0 && !err) err = base::PathError("close", tmpl, errno);
  if (err) {
    ::unlink(tmpl.c_str());
    return base::Fail(err);
  }
  return tmpl;
}

ToolRun runLFTP(const opreg::Ctx* ctx, const liveCredentials& creds, const std::string& dir,
                std::string_view commands, base::Duration limit, const lftpRunAs& as) {
  if (base::Error e = ensureTool(ctx, kToolLFTP)) return {"", e};
  if (!creds.FTP)
    return {"", opreg::Fail("no_credentials", "ftp", "this migration has no FTP credentials")};
  auto file = lftpScript(dir, *creds.FTP, commands);
  if (!file) return {"", file.error()};
  // The command file holds the password: lftp reads no rc file of a home
  // and sees no environment but ours, so an account it runs as cannot alias
  // `open` in its ~/.lftprc and take the password with it.
  sys::Command cmd{.program = "lftp", .args = {"--norc", "-f", *file}, .env = sys::ToolEnv()};
  int in = -1;
  if (as.uid >= 0) {
    // The file stays root's; the user's lftp reads it on its standard input.
    in = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
      base::Error e = base::PathError("open", *file, errno);
      ::unlink(file->c_str());
      return {"", e};
    }
    cmd.args = {"--norc"};
    cmd.input_fd = in;
    cmd.uid = as.uid;
    cmd.gid = as.gid;
  }
  ToolRun r = runWithTimeout(std::move(cmd), limit, as.uid >= 0 ? as.user : std::string());
  if (in >= 0) ::close(in);
  ::unlink(file->c_str());
  r.out = redactSecrets(r.out, &creds);
  return r;
}

// ---- bounded runs -------------------------------------------------------------------

Captured2 liveCapture(sys::Command cmd, base::Duration limit, const std::string& asUser) {
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  cmd.new_group = true;
  // At the limit the group is asked to stop (SIGTERM: rsync then keeps what
  // it has of a file for the next run); whatever still runs 5 seconds later
  // is killed, and the pipes are cut off 5 seconds after that.
  const auto limitAt = std::chrono::steady_clock::now() + limit.Chrono();
  cmd.deadline = limitAt + kPipeGrace.Chrono();
  cmd.pipe_grace = kPipeGrace;
  std::mutex mu;
  std::condition_variable cv;
  pid_t group = -1;
  bool done = false, stopped = false;
  sys::RunStop stop;
  std::thread timer([&] {
    std::unique_lock lock(mu);
    if (cv.wait_until(lock, limitAt, [&] { return done; })) return;
    if (!asUser.empty()) {
      stop.Stop();
      stopped = true;
    } else if (group > 0) {
      ::kill(-group, SIGTERM);
      stopped = true;
    }
  });
  auto started = cmd.started;
  cmd.started = [&](pid_t pid) {
    {
      std::lock_guard lock(mu);
      group = pid;
    }
    if (started) started(pid);
  };
  sys::Completed ran = asUser.empty() ? sys::Execute(cmd) : sys::runAsAccountUser(asUser, cmd, &stop);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  timer.join();
  Captured2 c{.out = std::move(ran.out), .errout = std::move(ran.errout)};
  if (!ran.err && !stopped) return c;
  const auto* exit = base::As<sys::ExitError>(ran.err);
  c.exitCode = exit ? exit->ExitCode() : -1;
  if ((stopped || ran.timed_out) && (exit || !ran.err)) {
    c.exitCode = -1;
    c.err = base::Errorf("timed out after %s", limit.String());
  } else {
    c.err = ran.err;
  }
  return c;
}

ToolRun runWithTimeout(sys::Command cmd, base::Duration limit, const std::string& asUser) {
  Captured2 c = liveCapture(std::move(cmd), limit, asUser);
  if (c.errout.empty()) return {std::move(c.out), c.err};
  std::string s = std::move(c.out);
  if (!s.empty() && s.back() != '\n') s += "\n";
  s += c.errout;
  return {std::move(s), c.err};
}

// ---- MySQL --------------------------------------------------------------------------

std::vector<std::string> remoteMySQLArgs(const liveMySQLCredential& c) {
  std::vector<std::string> a{"--host", c.Host, "--protocol", "TCP", "--user", c.User};
  if (c.Port > 0) a.insert(a.end(), {"--port", std::to_string(c.Port)});
  return a;
}

base::Result<std::string> sourceMySQLQuery(const liveCredentials& creds, std::string_view query) {
  if (!creds.MySQL)
    return base::Fail(opreg::Fail("no_credentials", "mysql",
                                  "this migration has no MySQL credentials; add them, or use the SSH path"));
  sys::Command c{.program = "mysql", .args = remoteMySQLArgs(*creds.MySQL), .env = db::mysqlEnv(creds.MySQL->Password)};
  c.args.insert(c.args.end(), {"-N", "-B", "-e", std::string(query)});
  Captured2 r = liveCapture(std::move(c), kSourceQueryLimit);
  if (!r.err) return r.out;
  // The client frames a failing statement with dashed lines before its
  // ERROR line; that line is the one that says what went wrong.
  const std::string line = db::clientErrorLine(redactSecrets(r.errout + " " + r.out, &creds));
  return base::Fail(opreg::Fail("source_unreachable", "mysql",
                                base::Sprintf("%s: %v — %s", creds.MySQL->Host, r.err, line)));
}

}  // namespace kelvra::livemig
