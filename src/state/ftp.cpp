/*
 * Stores FTP logins as one YAML file each and decides which login names and directories an account
 * may use. The name helpers work on the text alone, while loading, saving, removing and listing
 * touch the disk. Listing loads each file through the single-login path, and the per-account list
 * filters that result, so errors and ordering are the same throughout.
 */
#include "state/ftp.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/errors.hpp"
#include "state/store.hpp"

namespace kelvra::state {

namespace {

std::string ftpPath(std::string_view login) { return paths::At(kFTPDir) + "/" + std::string(login) + ".yaml"; }

std::string_view trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

bool ValidFTPLogin(std::string_view login) {
  // The pattern admits no slash, and the longest login is 63 + 1 + 190 = 254 characters. Being
  // static, it is compiled once.
  static const re2::RE2 re("^[a-zA-Z0-9]([a-zA-Z0-9._-]{0,62}(@[a-zA-Z0-9.-]{1,190})?)$");
  return re2::RE2::FullMatch(login, re);
}

std::string LoginAccountName(std::string_view login) {
  const size_t at = login.find('@');
  const size_t under = login.find('_');
  if (under == std::string_view::npos) return at == std::string_view::npos ? base::ascii::ToLower(login) : "";
  // An underscore after the "@" is part of the domain, so "web@a_b" is tied to no account.
  if (at != std::string_view::npos && at < under) return "";
  return base::ascii::ToLower(login.substr(0, under));
}

std::string LoginDomain(std::string_view login) {
  const size_t at = login.find('@');
  return at == std::string_view::npos ? "" : base::ascii::ToLower(login.substr(at + 1));
}

bool LoginInNameSpace(std::string_view login, std::string_view account) {
  const std::string tied = LoginAccountName(login);
  if (!LoginDomain(login).empty()) return tied.empty() || tied == account;
  // The length test refuses the bare account name: for "bob", the login "bob" is tied to it but no
  // longer than it, while "bob_web" passes.
  return tied == account && login.size() > account.size();
}

std::string FtpAccount::Home() const {
  const std::string home = "/home/" + Account;
  if (Scope.empty()) return home;
  return base::CleanPath(home + "/" + Scope);
}

base::Result<std::string> NormaliseScope(std::string_view scope) {
  std::string_view t = trimSpace(scope);
  // One leading slash stands for the home itself: "/" gives the empty scope and "/www" is treated
  // as "www".
  if (t.starts_with("/")) t.remove_prefix(1);
  if (t.empty() || t == ".") return std::string();
  // The explicit length 4 is needed because the literal starts with a null byte, at which a plain
  // string would end.
  if (t.find_first_of(std::string_view("\0\n\r:", 4)) != std::string_view::npos)
    return base::Fail(base::New("a directory name cannot contain a colon, a newline or a null byte"));
  const std::string clean = base::CleanPath(t);
  for (size_t start = 0; start <= clean.size();) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    // Whole segments are compared, so a directory called "..data" is accepted.
    if (std::string_view(clean).substr(start, slash - start) == "..")
      return base::Fail(base::Errorf("%q leaves the account's home directory", std::string(scope)));
    start = slash + 1;
  }
  if (clean.starts_with("/"))
    return base::Fail(
        base::Errorf("%q is an absolute path; a scope is relative to the account's home", std::string(scope)));
  return clean == "." ? std::string() : clean;
}

base::Result<void> FtpAccount::Save() {
  const std::string dir = paths::At(kFTPDir);
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  UpdatedAt = base::Time::Now().UTC();
  // Filled in once, so later saves keep the creation time; on the first save both times are the
  // same instant.
  if (CreatedAt.IsZero()) CreatedAt = UpdatedAt;
  const std::string path = ftpPath(Login);
  if (auto r = saveYAML(path, *this); !r) return r;
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::PathError("chmod", path, errno));
  return {};
}

base::Result<FtpAccount> LoadFTPAccount(std::string_view login) {
  if (!ValidFTPLogin(login)) return base::Fail(NotFound("ftp account %q does not exist", std::string(login)));
  FtpAccount a;
  if (auto r = loadYAML(ftpPath(login), a); !r) {
    // Only a missing file becomes the not-found error; a file that exists but cannot be read or
    // parsed keeps its own error.
    if (IsMissing(r.error())) return base::Fail(NotFound("ftp account %q does not exist", std::string(login)));
    return base::Fail(r.error());
  }
  return a;
}

base::Result<void> RemoveFTPAccount(std::string_view login) {
  // Loading refuses such a login too, so there is nothing to remove and the call succeeds.
  if (!ValidFTPLogin(login)) return {};
  return removeYAML(ftpPath(login));
}

base::Result<std::vector<FtpAccount>> ListFTPAccounts() {
  const std::string dir = paths::At(kFTPDir);
  auto names = ListYAMLNames(dir);
  if (!names) return base::Fail(names.error());
  std::vector<FtpAccount> out;
  for (const std::string& n : *names) {
    struct stat st{};
    // A directory whose name ends in .yaml is skipped, as it would fail the whole list. If stat
    // itself fails, the load reports the problem.
    if (::stat((dir + "/" + n + ".yaml").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto a = LoadFTPAccount(n);
    if (!a) return base::Fail(a.error());
    out.push_back(std::move(*a));
  }
  std::stable_sort(out.begin(), out.end(), [](const FtpAccount& a, const FtpAccount& b) { return a.Login < b.Login; });
  return out;
}

// One unreadable file fails this call even when it belongs to another account.
base::Result<std::vector<FtpAccount>> FTPAccountsFor(std::string_view account) {
  auto all = ListFTPAccounts();
  if (!all) return all;
  std::vector<FtpAccount> out;
  for (FtpAccount& a : *all)
    if (a.Account == account) out.push_back(std::move(a));
  return out;
}

}  // namespace kelvra::state
