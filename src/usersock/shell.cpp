/*
 * Turns a login into the program the account is allowed to run. RunLoginShell finds the user from
 * the real uid, gets an access word and a shell from sessionPolicyFor, and then refuses the
 * session or replaces the process. The policy comes from the cage marker files when they name this
 * user, and otherwise from the first matching line of the access list. A caged account without a
 * matching marker is refused, so it never gets a shell outside its cage.
 */
#include "usersock/shell.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/oserror.hpp"

namespace kelvra::usersock {

namespace {

// A requested command must equal one of these paths exactly, so a command with further arguments
// does not match.
const char* const kSFTPServers[] = {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                                    "/usr/lib/ssh/sftp-server"};

// False means the file could not be opened; an empty file reads as true with an empty text.
bool readFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  return true;
}

// Replaces the process; returns the failure when it cannot.
base::Error exec(const std::string& program, const std::vector<std::string>& argv) {
  // The pointers refer to the strings in argv, which live until execve has taken them. The closing
  // null marks the end of the list, as execve requires.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  ::execve(program.c_str(), a.data(), environ);
  return base::Errorf("fork/exec %s: %w", program, base::Errno(errno));
}

}  // namespace

base::Result<std::string> currentUser() {
  uid_t uid = ::getuid();
  // sysconf returns -1 when there is no fixed limit; the buffer is then 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? size_t(size) : 16384, '\0');
  passwd pw{}, *out = nullptr;
  // getpwuid_r returns 0 with a null out when the uid has no entry, so both are checked.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out || !pw.pw_name || !*pw.pw_name)
    return base::Fail(base::Errorf("no account for uid %d", int64_t(uid)));
  return std::string(pw.pw_name);
}

std::string readCageFile(const std::string& path, const std::string& fallback) {
  std::string text;
  if (!readFile(path, text)) return fallback;
  text = std::string(base::ascii::TrimSpace(text));
  return text.empty() ? fallback : text;
}

base::Result<SSHAccess> parseSSHAccessLine(const std::string& line) {
  std::string t(base::ascii::TrimSpace(line));
  std::vector<std::string> fields;
  size_t start = 0;
  // Splits at the first three colons only, so the shell may contain one:
  // "alice:shell:no:/opt/odd:shell" gives "/opt/odd:shell". "alice:shell:no" yields three fields
  // and is refused.
  while (fields.size() < 3) {
    size_t colon = t.find(':', start);
    if (colon == std::string::npos) break;
    fields.push_back(t.substr(start, colon - start));
    start = colon + 1;
  }
  fields.push_back(t.substr(start));
  if (fields.size() < 4) return base::Fail(base::Errorf("malformed access line %q", t));
  return SSHAccess{fields[1], fields[2] == "yes", fields[3]};
}

base::Result<SSHAccess> lookupSSHAccess(const std::string& user) {
  std::string text;
  std::string path = paths::At("/etc/kelvra/rendered/ssh/access");
  // A failed stream open need not set errno, so ENOENT stands in for a zero.
  if (!readFile(path, text)) return base::Fail(base::Errorf("open %s: %w", path, base::Errno(errno ? errno : ENOENT)));
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t(base::ascii::TrimSpace(line));
    if (t.empty() || t.starts_with('#')) continue;
    // The colon keeps "al" from matching the line of "alice". The first match decides: if it is
    // malformed, the search ends with that error and later lines are not tried.
    if (t.starts_with(user + ":")) return parseSSHAccessLine(t);
  }
  return base::Fail(base::Errorf("no entry for %s", user));
}

base::Result<std::pair<std::string, std::string>> sessionPolicyFor(const std::string& user) {
  std::string cage = paths::At("/run/kelvra/cage");
  std::string marker;
  // A marker naming another user counts as none, and the access list is asked instead.
  if (readFile(cage + "/user", marker) && base::ascii::TrimSpace(marker) == user)
    return std::make_pair(readCageFile(cage + "/access", "shell"), readCageFile(cage + "/shell", "/bin/bash"));
  auto entry = lookupSSHAccess(user);
  if (!entry)
    return base::Fail(base::Errorf(
        "this account is not set up for SSH on this node — an administrator can repair it with `kelvctl reconcile` "
        "(account %s)",
        user));
  if (entry->Caged)
    return base::Fail(base::Errorf(
        "this account is isolated, but its cage was not set up for this session — an administrator can repair it "
        "with `kelvctl reconcile` (account %s)",
        user));
  return std::make_pair(entry->Access, entry->Shell);
}

std::string sftpSubsystem(const std::vector<std::string>& args) {
  // A command arrives as the shell's name, "-c" and one string, so any other count is a login or a
  // different use.
  if (args.size() != 3 || args[1] != "-c") return "";
  std::string want(base::ascii::TrimSpace(args[2]));
  for (const char* s : kSFTPServers)
    if (want == s) return paths::At(s);
  return "";
}

base::Error RunLoginShell(const std::vector<std::string>& args) {
  auto user = currentUser();
  if (!user) return user.error();
  auto policy = sessionPolicyFor(*user);
  if (!policy) return policy.error();
  auto& [access, shell] = *policy;
  if (access == "off") return base::New("SSH access for this account is switched off");
  if (access == "sftp") {
    std::string server = sftpSubsystem(args);
    if (server.empty())
      return base::New("this account may transfer files (SFTP, and scp on OpenSSH 9 or later) but has no shell access");
    // The program run is the path built from the fixed list; the caller's text is handed over just
    // as an argument.
    return exec(server, {args[1], args[2]});
  }
  struct stat st{};
  // Checked before exec so that the user gets a message naming the missing shell.
  if (::stat(shell.c_str(), &st) != 0)
    return base::Errorf("this account's shell (%s) is not installed on this node", shell);
  size_t slash = shell.rfind('/');
  std::string name = slash == std::string::npos ? shell : shell.substr(slash + 1);
  // A leading dash in the first argument is the convention for a login shell. It is carried over:
  // "-kelvra-shell" with /bin/zsh starts as "-zsh".
  bool login = !args.empty() && args[0].starts_with('-');
  std::vector<std::string> argv{(login ? "-" : "") + name};
  // The first argument was replaced above, so copying starts at the second; an empty list copies
  // nothing.
  argv.insert(argv.end(), args.begin() + (args.empty() ? 0 : 1), args.end());
  return exec(shell, argv);
}

}  // namespace kelvra::usersock
