// The FTP login operations.
#include "account/ftp_ops.hpp"

#include <sys/stat.h>

#include "account/account.hpp"
#include "account/ftp.hpp"
#include "account/ftp_slices.hpp"
#include "account/homefs.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "sys/secret.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/errors.hpp"
#include "state/names.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"

namespace kelvra::account {

namespace {

// Carries out the FTP login operations against the stored login records, the unix accounts and the
// node's FTPS service. Each handler that adds, changes or removes a login demands root, resolves
// the caller's account scope, changes the stored record and then calls reconcileFTP, so the record
// comes first and the service follows it. Passwords pass through one trim, check and hash path;
// the record takes the hash and the plain text goes back in the reply. Status and list read
// without changing anything. registerFTP binds the handlers to their HTTP routes and command-line
// names.
std::vector<FTPAccountView> viewsOf(const std::vector<state::FtpAccount>& records) {
  std::vector<FTPAccountView> out;
  for (const state::FtpAccount& r : records) out.push_back(ftpViewOf(r));
  return out;
}

// Takes bytes as unsigned char on purpose: with a signed char, the bytes of a letter such as é
// (0xC3 0xA9) would be negative, fall below 0x20 and count as control characters. 0x7f is DEL,
// which lies outside the low range and needs its own test.
bool controlIn(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The login of the caller's account, or forbidden: another account's login
// reads exactly like a missing one.
struct scopedLogin {
  // Kept beside the login because the callers need its Node for reconcileFTP after the record has
  // changed.
  state::AccountScope scope;
  state::FtpAccount login;
};
// Resolves the account first and the login second, so a caller without access to the account fails
// before any login is looked up. The login is trimmed as in ftpAdd, so stray blanks around a typed
// name do not make it miss.
base::Result<scopedLogin> ftpScoped(const opreg::Ctx& ctx, std::string_view account, std::string_view login) {
  auto scope = state::scopeAccount(ctx, account);
  if (!scope) return base::Fail(scope.error());
  auto rec = state::LoadFTPAccount(base::ascii::Trimmed(login));
  // A failed load and an owner mismatch share one branch and one text, which quotes the name as it
  // was typed.
  if (!rec || rec->Account != scope->Account.Username)
    return base::Fail(opreg::Fail("forbidden", "login",
                                  base::Sprintf("%s has no FTP login named %q", scope->Account.Username,
                                                std::string(login))));
  return scopedLogin{std::move(*scope), std::move(*rec)};
}

// Refuses a login that another account could be taken for, or whose name
// reaches into another account: the name of a hosting account, a login in
// the name space "<other>_..." of another account, a name outside the
// account's own (which an account not made yet would meet), or a
// mail-address form at a domain `own` does not hold.
base::Error refuseForeignLogin(const std::string& login, const std::string& own) {
  // The checks run from the most specific reason to the general one, so the caller gets the
  // message that fits best; the domain test comes last because it has to load the list of name
  // holders.
  const std::string tied = state::LoginAccountName(login);
  if (!tied.empty() && state::LoadAccount(tied)) {
    // Tested before ownership, so an account's own bare name is refused here too instead of
    // passing as its own. Letter case is ignored: "Bob" clashes with the account "bob".
    if (base::ascii::EqualFold(tied, login))
      return opreg::Fail("already_exists", "login", base::Sprintf("%q is a hosting account on this node", login));
    // A login tied to the caller's own account falls through to the tests below.
    if (tied != own)
      return opreg::Fail("forbidden", "login",
                         base::Sprintf("%q lies in the name space of another account; logins of %s may begin %s_",
                                       login, own, own));
  }
  // Also reached when the tied name belongs to no account today; without this test such a login
  // could be taken now and collide once that account is made.
  if (!state::LoginInNameSpace(login, own))
    return opreg::Fail("forbidden", "login",
                       base::Sprintf("%q lies outside the name space of %s; its logins begin %s_ or end in @ and "
                                     "one of its domains",
                                     login, own, own));
  const std::string domain = state::LoginDomain(login);
  // A login without a domain part is settled by now, so the holders are not loaded for it.
  if (domain.empty()) return nullptr;
  auto holders = state::ListNameHolders();
  // If the holders cannot be read, the login is refused rather than let through unchecked.
  if (!holders) return holders.error();
  if (!state::HeldBy(domain, own, *holders))
    return opreg::Fail("forbidden", "login", base::Sprintf("%q names %s, which is not a domain of %s", login, domain, own));
  return nullptr;
}

}  // namespace

// Copies what may be shown. The record's Hash is left out, so no reply built from this view
// carries it. Home comes from the record's Home() at the time of the call.
FTPAccountView ftpViewOf(const state::FtpAccount& a) {
  return FTPAccountView{.Login = a.Login, .Account = a.Account, .Scope = a.Scope, .Home = a.Home(),
                        .Disabled = a.Disabled, .CreatedAt = a.CreatedAt, .UpdatedAt = a.UpdatedAt};
}

// ---- texts ------------------------------------------------------------------------------

std::string FTPView::Text() const {
  // Without the role ftpStatus returns a view holding nothing but defaults, so the lines below
  // would print an empty host and port 0.
  if (!Enabled) return "ftp        no ftp role on this node (kelvctl role add ftp)";
  std::string out = base::Sprintf("ftp        FTPS on %s:%d \u2014 explicit TLS required, plain FTP refused\n", Host, Port);
  out += base::Sprintf("daemon     %s\n", Running ? "running" : "NOT running");
  if (!TLS.empty()) {
    out += "tls        " + TLS;
    // The date is left out when the expiry is unset, which ftpStatus does for a certificate whose
    // expiry is zero.
    if (TLSExpiresAt) out += " (until " + TLSExpiresAt->UTC().Format("2006-01-02") + ")";
    out += "\n";
  } else {
    out += "tls        MISSING \u2014 no certificate, so the daemon is deliberately not started\n";
  }
  out += base::Sprintf("passive    %d-%d\n", PassiveLow, PassiveHigh);
  // Each entry begins and ends with a line feed, which puts a blank line before every login; the
  // warnings below follow the same pattern.
  for (const FTPAccountView& a : Accounts)
    out += base::Sprintf("\n%-32s %s%s\n", a.Login, a.Home, a.Disabled ? "  (disabled)" : "");
  for (const std::string& w : Warnings) out += base::Sprintf("\nwarning: %s\n", w);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string FTPAccountList::Text() const {
  if (Accounts.empty()) return "no FTP logins";
  std::string out = base::Sprintf("%-32s %-12s %s\n", "LOGIN", "ACCOUNT", "HOME");
  for (const FTPAccountView& a : Accounts) out += base::Sprintf("%-32s %-12s %s\n", a.Login, a.Account, a.Home);
  // Needs no test for emptiness: the header line has already ended in a line feed, and so has each
  // row.
  out.pop_back();
  return out;
}

// Three lines: message, home directory, password. A generated password can be read from this reply
// but not from the record later, since the record holds its hash.
std::string FTPSecret::Text() const { return base::Sprintf("%s\n%s\npassword: %s", Message, Account.Home, Password); }

// ---- passwords ----------------------------------------------------------------------------

base::Result<std::string> ftpHash(const std::string& password) {
  // The password goes in on standard input, because an argument would be visible in the process
  // list. The option -6 selects SHA-512 crypt, whose hashes begin with "$6$", as tested below.
  auto out = sys::RunInput(password, "openssl", {"passwd", "-6", "-stdin"});
  if (!out) return base::Fail(base::Errorf("hashing the FTP password: %w", out.error()));
  // openssl ends its output with a line feed; it has to go before the test below, which refuses
  // any line feed in the hash.
  std::string hash = base::ascii::Trimmed(*out);
  // One hash on one line: anything else would add lines to the user file.
  if (hash.size() <= 2 || !hash.starts_with("$6$") || hash.find_first_of(":\n\r") != std::string::npos)
    return base::Fail(base::New("unexpected password hash format from openssl"));
  return hash;
}

base::Result<ftpPassword> ftpPasswordAndHash(std::string_view given) {
  // Trimming comes before the empty test, so a password made of blanks counts as left out and one
  // is generated.
  std::string password = base::ascii::Trimmed(given);
  if (password.empty()) {
    auto gen = sys::RandPassword();
    if (!gen) return base::Fail(gen.error());
    // A generated password goes through the same checks and hashing as a given one.
    password = std::move(*gen);
  }
  // openssl reads one password per line: a line feed would store two hashes.
  if (controlIn(password))
    return base::Fail(
        opreg::Fail("invalid_parameter", "password", "an FTP password may not contain control characters"));
  // Counts bytes after trimming: "  abcdefgh1  " is 13 bytes as typed but 9 here, and is refused.
  if (password.size() < 10)
    return base::Fail(opreg::Fail("password_too_short", "password",
                                  "an FTP password must be at least 10 characters; leave it out and one is generated"));
  auto hash = ftpHash(password);
  if (!hash) return base::Fail(hash.error());
  // Returns the trimmed text, the very one that was hashed, so what the user is shown is what will
  // log in.
  return ftpPassword{std::move(password), std::move(*hash)};
}

// ---- the scope directory --------------------------------------------------------------------

base::Error ensureFTPHome(const state::FtpAccount& rec, const state::Account& account) {
  const std::string base = "/home/" + account.Username;
  const std::string target = rec.Home();
  // The slash matters: for the account "bob", a bare prefix test on "/home/bob" would also accept
  // "/home/bobby".
  if (target != base && !target.starts_with(base + "/"))
    return opreg::Fail("invalid_parameter", "scope", base::Sprintf("%q leaves the account's home directory", rec.Scope));
  // The whole home is the scope, so there is no directory below it to make.
  if (target == base) return nullptr;
  auto ids = sys::userIDs(account.Username);
  if (!ids) return ids.error();
  // The path handed on is relative to the home: with base "/home/bob" (9 characters) and target
  // "/home/bob/www/shop", substr(10) gives "www/shop". The prefix test above guarantees that the
  // slash skipped here exists.
  base::Error err = ensureDirBeneath(paths::At(base), target.substr(base.size() + 1), ids->uid, ids->gid, 0750,
                                     ownNewOnly);
  if (!err) return nullptr;
  // A path component that exists but is no directory gets its own error code; other failures carry
  // the underlying error in their text.
  if (base::Is(err, errNotDirectory()))
    return opreg::Fail("not_a_directory", "scope", base::Sprintf("%s is not a directory", rec.Scope));
  return opreg::Fail("invalid_parameter", "scope", base::Sprintf("%s: %v", rec.Scope, err));
}

// ---- the handlers -----------------------------------------------------------------------------

namespace {

base::Result<FTPView> ftpStatus(opreg::Ctx&, const FTPStatusParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  FTPView v;
  // Not an error: the untouched view has Enabled false, which Text turns into a hint on how to add
  // the role.
  if (!node->HasRole("ftp")) return v;
  v.Enabled = true;
  v.Host = node->Hostname;
  v.Port = kFTPPort;
  v.PassiveLow = kFTPPassiveLow;
  v.PassiveHigh = kFTPPassiveHigh;
  // systemctl is-active exits with a non-zero status for a unit that is not active, so the absence
  // of an error is the answer.
  auto active = [](std::string_view unit) {
    return !sys::Execute({.program = "systemctl", .args = {"is-active", "--quiet", std::string(unit)}}).err;
  };
  v.Running = active(kFTPService);
  std::optional<ftpCert> cert = ftpCertificate(*node);
  if (cert) {
    v.TLS = cert->name;
    // A zero expiry stays unset, so no meaningless date reaches the JSON or the text.
    if (!cert->expiry.IsZero()) v.TLSExpiresAt = cert->expiry;
  } else {
    v.Warnings.push_back(base::Sprintf(
        "no certificate for %s, so the FTPS daemon is not started — issue one with `kelvctl ssl issue %s`",
        node->Hostname, node->Hostname));
  }
  // Lists the logins of the whole node without regard to the caller; the registration of
  // ftp.status accordingly names no user role, unlike the other operations.
  auto all = state::ListFTPAccounts();
  if (!all) return base::Fail(all.error());
  v.Accounts = viewsOf(*all);
  // A missing certificate has already been reported as the reason for a stopped daemon, so this
  // warning is given just when a certificate exists. The slice unit matters only while the daemon
  // runs.
  if (!v.Running && cert)
    v.Warnings.push_back("the FTPS daemon is not running — `kelvctl reconcile` renders and starts it");
  else if (v.Running && !active(kFTPSliceUnit))
    v.Warnings.push_back(base::Sprintf("%s is not running, so FTP sessions stay outside their accounts' slices — "
                                       "`kelvctl reconcile` starts it",
                                       std::string(kFTPSliceUnit)));
  return v;
}

base::Result<FTPAccountList> ftpList(opreg::Ctx& ctx, const FTPListParams& p) {
  base::Result<std::vector<state::FtpAccount>> records;
  // The node-wide list needs all three: no account named, no user behind the actor, and an actor
  // that is not of the user kind. Anyone else goes through scopeAccount, so a user who leaves the
  // account out does not receive other accounts' logins.
  if (p.Account.empty() && state::ActorUser(ctx.Actor).empty() && !state::IsUserActor(ctx.Actor)) {
    records = state::ListFTPAccounts();
  } else {
    auto scope = state::scopeAccount(ctx, p.Account);
    if (!scope) return base::Fail(scope.error());
    records = state::FTPAccountsFor(scope->Account.Username);
  }
  if (!records) return base::Fail(records.error());
  return FTPAccountList{viewsOf(*records)};
}

// The role and name checks come before the first change. After them the directory is made or
// found, then the record is saved, and the daemon is reconciled last.
base::Result<FTPSecret> ftpAdd(opreg::Ctx& ctx, const FTPAddParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  if (!scope->Node.HasRole("ftp"))
    return base::Fail(opreg::Fail("role_missing", "", "this node does not have the ftp role (kelvctl role add ftp)"));
  const std::string login = base::ascii::Trimmed(p.Login);
  if (!state::ValidFTPLogin(login))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "login",
        base::Sprintf("%q is not a valid FTP login (letters, digits, . _ - and one optional @domain)", p.Login)));
  // Logins are unique across the node, not per account, so one held by another account is refused
  // as well.
  if (state::LoadFTPAccount(login))
    return base::Fail(opreg::Fail("already_exists", "login",
                                  base::Sprintf("an FTP login named %q already exists on this node", login)));
  if (sys::userIDs(login))
    return base::Fail(opreg::Fail("already_exists", "login",
                                  base::Sprintf("%q is a unix account on this node; SFTP already serves it", login)));
  if (base::Error err = refuseForeignLogin(login, a.Username)) return base::Fail(err);
  // The normalised form is what gets stored, so Home() and the messages work from it and not from
  // the text as typed.
  auto normal = state::NormaliseScope(p.Scope);
  if (!normal) return base::Fail(opreg::Fail("invalid_parameter", "scope", normal.error().Message()));
  state::FtpAccount rec{.Login = login, .Account = a.Username, .Scope = *normal};
  if (p.Create) {
    if (base::Error err = ensureFTPHome(rec, a)) return base::Fail(err);
    ctx.Logf("the directory %s is ready for the ftp login", rec.Home());
  } else {
    struct stat st{};
    // Existence is not enough: a plain file at that path is refused too.
    if (::stat(paths::At(rec.Home()).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::Fail(opreg::Fail("not_found", "scope",
                                    base::Sprintf("%s does not exist in %s's home", rec.Scope, a.Username)));
  }
  auto pw = ftpPasswordAndHash(p.Password);
  if (!pw) return base::Fail(pw.error());
  rec.Hash = pw->hash;
  if (auto saved = rec.Save(); !saved) return base::Fail(saved.error());
  // reconcileFTP is given the node and not the record, so the save has to come before it for the
  // new login to be seen.
  if (base::Error err = reconcileFTP(ctx, scope->Node)) return base::Fail(err);
  ctx.Logf("ftp login %s created for %s (%s)", rec.Login, a.Username, rec.Home());
  return FTPSecret{ftpViewOf(rec), pw->password,
                   base::Sprintf("FTP login %s created. Connect to %s over FTPS with explicit TLS.", rec.Login,
                                 scope->Node.Hostname)};
}

base::Result<FTPSecret> ftpPasswordOp(opreg::Ctx& ctx, const FTPPasswordParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto found = ftpScoped(ctx, p.Account, p.Login);
  if (!found) return base::Fail(found.error());
  auto pw = ftpPasswordAndHash(p.Password);
  if (!pw) return base::Fail(pw.error());
  // A reference into the loaded record: Save writes it back with a new Hash and the rest as it
  // was, so a disabled login stays disabled.
  state::FtpAccount& rec = found->login;
  rec.Hash = pw->hash;
  if (auto saved = rec.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcileFTP(ctx, found->scope.Node)) return base::Fail(err);
  ctx.Logf("ftp login %s has a new password", rec.Login);
  return FTPSecret{ftpViewOf(rec), pw->password, base::Sprintf("FTP login %s has a new password.", rec.Login)};
}

base::Result<FTPAccountList> ftpRemove(opreg::Ctx& ctx, const FTPRemoveParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto found = ftpScoped(ctx, p.Account, p.Login);
  if (!found) return base::Fail(found.error());
  // This copy was loaded before the removal, so its login, home and account can still be used once
  // the stored record is gone.
  const state::FtpAccount& rec = found->login;
  if (auto rm = state::RemoveFTPAccount(rec.Login); !rm) return base::Fail(rm.error());
  if (base::Error err = reconcileFTP(ctx, found->scope.Node)) return base::Fail(err);
  ctx.Logf("ftp login %s removed; %s was left untouched", rec.Login, rec.Home());
  // Read again after the removal, so the reply lists what the account has left.
  auto rest = state::FTPAccountsFor(rec.Account);
  if (!rest) return base::Fail(rest.error());
  return FTPAccountList{viewsOf(*rest)};
}

}  // namespace

void registerFTP() {
  // Shared by the four operations that a hosting account's own user may call; their handlers
  // narrow the caller to an account through scopeAccount.
  const std::vector<std::string> user = {"user"};
  opreg::Register<FTPStatusParams, FTPView>({.Name = "ftp.status",
                                             .Summary = "Show the FTPS service, its certificate and its logins",
                                             .Method = "GET",
                                             .Path = "/v1/ftp",
                                             .CLI = "ftp status"},
                                            ftpStatus);
  opreg::Register<FTPListParams, FTPAccountList>({.Name = "ftp.list",
                                                  .Summary = "List the FTP logins of a hosting account",
                                                  .Method = "GET",
                                                  .Path = "/v1/ftp/accounts",
                                                  .CLI = "ftp list",
                                                  .Roles = user},
                                                 ftpList);
  // ReturnsSecret is set here and on ftp.password because both answer with FTPSecret, which holds
  // the password in plain text.
  opreg::Register<FTPAddParams, FTPSecret>({.Name = "ftp.add",
                                            .Summary = "Create an FTP login inside a hosting account",
                                            .Method = "POST",
                                            .Path = "/v1/ftp/accounts",
                                            .CLI = "ftp add",
                                            .Mutates = true,
                                            .Roles = user,
                                            .Billable = true,
                                            .ReturnsSecret = true},
                                           ftpAdd);
  opreg::Register<FTPPasswordParams, FTPSecret>({.Name = "ftp.password",
                                                 .Summary = "Set a new password for an FTP login",
                                                 .Method = "PUT",
                                                 .Path = "/v1/ftp/accounts/{login}/password",
                                                 .CLI = "ftp passwd",
                                                 .Mutates = true,
                                                 .Roles = user,
                                                 .ReturnsSecret = true},
                                                ftpPasswordOp);
  opreg::Register<FTPRemoveParams, FTPAccountList>({.Name = "ftp.remove",
                                                    .Summary = "Delete an FTP login",
                                                    .Method = "DELETE",
                                                    .Path = "/v1/ftp/accounts/{login}",
                                                    .CLI = "ftp remove",
                                                    .Mutates = true,
                                                    .Roles = user,
                                                    .Destructive = true},
                                                   ftpRemove);
}

}  // namespace kelvra::account
