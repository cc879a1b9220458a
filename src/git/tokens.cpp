/*
 * Stores, checks, uses and removes access tokens for git remotes over https. The work is split:
 * the calling side validates input and keeps the registry, while gitWorker methods touch the
 * credential files under the account's home. Adding and removing both run the worker first and
 * update the registry afterwards, checking against a fresh copy because the one read at the start
 * may be out of date. When git later needs a token, the worker passes it the path of the
 * credential file through the environment, and a small helper script prints that file.
 */
#include "git/tokens.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "git/gitworker.hpp"
#include "git/keys.hpp"
#include "homedoor/named.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

// Git runs the script with the operation as its first argument and reads the answer from its
// output. Either early exit prints nothing with status 0, so git simply gets no credential from
// it. The script holds no token itself: one copy serves every label, and KELVRA_GIT_CRED selects
// the file.
const std::string_view kCredHelper =
    "#!/bin/sh\n"
    "# Written by `kelvctl git token add`; rewritten whenever a token is put in force.\n"
    "# Read-only: it answers git's \"get\" and ignores \"store\" and \"erase\", so a\n"
    "# token is never deleted by the failure that rejected it.\n"
    "[ \"$1\" = get ] || exit 0\n"
    "[ -n \"$KELVRA_GIT_CRED\" ] || exit 0\n"
    "exec cat -- \"$KELVRA_GIT_CRED\"\n";

namespace {

// The most a token file may hold: a token is a line of some hundred bytes.
constexpr int64_t kTokenFileCap = 64 << 10;

// Shared by gitTokenAdd and tokenWrite, so a bad label reads the same whichever of them refuses
// it.
base::Error badLabel(std::string_view label) {
  return opreg::Fail("invalid_parameter", "label",
                     base::Sprintf("%q is not a label: letters, digits, underscore and dash, starting with a letter "
                                   "or a digit",
                                   label));
}

// Accepts 1 to 253 characters: one at each end plus up to 251 between, or a single one because the
// group is optional. Colons and brackets are not in the set, so "example.com:8443" and a bracketed
// IPv6 address are refused.
bool hostOK(std::string_view host) {
  static const re2::RE2 rule("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$");
  return re2::RE2::FullMatch(host, rule);
}

// The explicit length of 3 matters: without it the view would end at the leading NUL, hold no
// characters and find nothing. tokenWrite relies on this check to keep each value on its own line
// of the credential file.
bool singleLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos; }

std::string exampleCommand() {
  return base::Sprintf("kelvctl git token add deploy --account shop1 --host %s --username git < token.txt",
                       kExampleForge);
}

}  // namespace

// Turns command-line input into what gitTokenAdd accepts: the token ends up in Secret and
// SecretFile is emptied, because gitTokenAdd refuses a request that still names a file.
base::Result<base::Any> gitTokenCLIInput(const base::Any& params) {
  const auto* in = params.Get<GitTokenParams>();
  if (!in)
    return base::Fail(base::Errorf("git token add: unexpected parameters %s",
                                   params.Type() ? params.Type()->name : "<nil>"));
  GitTokenParams p = *in;
  // A secret already given is passed on without reading stdin or a file. A SecretFile beside it
  // stays set, which gitTokenAdd refuses.
  if (!p.Secret.empty()) return base::Any::Of(p);
  std::string text;
  if (p.SecretFile.empty() || p.SecretFile == "-") {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(0, buf, sizeof buf);
      // A signal can interrupt the read before any data arrives; that is no failure, so it is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return base::Fail(opreg::Fail("malformed_request", "secret",
                                      base::Sprintf("cannot read the token from stdin: %v", base::Errno(errno))));
      // Zero bytes means end of input. Until then a read may return less than the buffer, so the
      // pieces are appended.
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  } else {
    // Read as root may read a file an account can name or plant: a regular
    // file, no link in a home or a directory an account can write, a bound.
    auto f = homedoor::ReadNamed(p.SecretFile, kTokenFileCap);
    if (!f) return base::Fail(opreg::Fail("not_found", "secret_file", f.error().Message()));
    text = std::move(*f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing line ends are gone by now, so "abc\r\n" has become "abc" and input of nothing but
  // newlines is empty and refused here. A line break inside the token is left alone and refused
  // later by tokenWrite.
  if (text.empty())
    return base::Fail(opreg::Fail("parameter_required", "secret", "give the token on stdin or with --file: " + exampleCommand()));
  p.Secret = std::move(text);
  p.SecretFile.clear();
  return base::Any::Of(p);
}

// Gives the form in which hosts are stored: " GitHub.com " becomes "github.com". The error quotes
// the host as it was typed, not the lowered copy.
base::Result<std::string> gitTokenHost(std::string_view host) {
  std::string h = base::ascii::ToLower(base::ascii::TrimSpace(host));
  if (h.empty())
    return base::Fail(opreg::Fail("parameter_required", "host",
                                  base::Sprintf("say which server this token is for, for example %s", kExampleForge)));
  if (!hostOK(h)) return base::Fail(opreg::Fail("invalid_parameter", "host", base::Sprintf("%q is not a host name", host)));
  return h;
}

// Builds what is shown of a token; the secret is not read. Present is worked out at the time of
// the call and needs both a path inside the account's home and a file that exists there, so a
// registry entry whose file is gone shows as not present.
GitTokenView gitTokenViewOf(const GitRegistry& reg, const GitToken& token) {
  return GitTokenView{.Label = token.Label,
                      .Host = token.Host,
                      .Username = token.Username,
                      .CreatedAt = token.CreatedAt,
                      .UsedBy = reg.UsesToken(token.Account, token.Label),
                      .Present = inAccountHome(token.Path, token.Account) && lstatOK(token.Path)};
}

// Checks a label the caller has just named against a remote that is already parsed; a null error
// means the pair may be used. gitTokenFor does the same for a binding already stored with a
// repository.
base::Error gitResolveToken(const GitRegistry& reg, std::string_view account, std::string_view label,
                            const GitRemote& remote) {
  auto fail = [](std::string code, std::string message) { return opreg::Fail(std::move(code), "token", std::move(message)); };
  // No label means no token was asked for, which is not an error.
  if (label.empty()) return nullptr;
  if (!gitLabelOK(label)) return fail("invalid_parameter", base::Sprintf("%q is not an access token label", label));
  // The lookup takes the account as well as the label, so a label that exists only under another
  // account is reported as not found.
  const GitToken* t = reg.Token(account, label);
  if (!t) return fail("not_found", base::Sprintf("%s has no access token called %q", account, label));
  if (remote.ssh)
    return fail("token_wrong_transport", "that remote is reached over SSH, which uses a deploy key rather than an access token");
  // The credential helper would hand the token to an unencrypted remote.
  if (remote.transport == "http")
    return fail("token_wrong_transport",
                "that remote is reached over plain http, which would send the access token unencrypted; use https");
  // parseGitRemote keeps the host as written while the stored one is lowercase, so case has to be
  // ignored: "GitHub.com" matches "github.com". A subdomain does not match its parent.
  if (remote.host.empty() || base::ascii::EqualFold(remote.host, t->Host)) return nullptr;
  return fail("token_host_mismatch",
              base::Sprintf("the access token %q was stored for %s and this remote is %s; a credential is not sent to "
                            "a server it was not minted for",
                            label, t->Host, remote.host));
}

// Repeats the checks from the registry alone, since the token may have been removed or the remote
// changed after the two were bound. The host is compared before the transport here, so a remote
// that fails both is reported as a host mismatch.
base::Error gitTokenFor(const GitRegistry& reg, const GitRepo& repo) {
  if (repo.Token.empty()) return nullptr;
  const GitToken* t = reg.Token(repo.Account, repo.Token);
  if (!t)
    return opreg::Fail("not_found", "token",
                       base::Sprintf("%s authenticates with the access token %q, which is not on this machine any more",
                                     repo.Name, repo.Token));
  // Without a remote there is no server the token could be sent to, so nothing is left to compare.
  if (repo.Remote.empty()) return nullptr;
  auto remote = parseGitRemote(repo.Remote);
  if (!remote) return remote.error();
  if (!base::ascii::EqualFold(remote->host, t->Host))
    return opreg::Fail("token_host_mismatch", "token",
                       base::Sprintf("the access token %q was stored for %s and this repository's remote is %s; a "
                                     "credential is not sent to a server it was not minted for",
                                     repo.Token, t->Host, remote->host));
  if (remote->ssh)
    return opreg::Fail("token_wrong_transport", "token",
                       base::Sprintf("%s reaches its remote over SSH, which uses a deploy key rather than an access token",
                                     repo.Name));
  if (remote->transport == "http")
    return opreg::Fail("token_wrong_transport", "token",
                       base::Sprintf("%s reaches its remote over plain http, which would send the access token "
                                     "unencrypted; use https",
                                     repo.Name));
  return nullptr;
}

// Label and host are checked before gitStart, the worker then writes the credential file, and the
// registry entry comes last. If the worker fails, no entry is made, so the registry does not list
// a token that was never stored.
base::Result<GitTokenCreated> gitTokenAdd(opreg::Ctx& ctx, const GitTokenParams& p) {
  if (!base::ascii::TrimSpace(p.SecretFile).empty())
    return base::Fail(opreg::Fail("invalid_parameter", "secret_file",
                                  "secret_file is a command-line convenience and is not accepted here; send the token "
                                  "in `secret`"));
  if (!gitLabelOK(p.Label)) return base::Fail(badLabel(p.Label));
  auto host = gitTokenHost(p.Host);
  if (!host) return base::Fail(host.error());
  auto t = gitStart(ctx, p.Account, "token-write");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  const std::string user = t->account.Username;
  // Used twice, for the early check and for the one inside the registry update, so both give the
  // same answer.
  auto exists = [&] {
    return opreg::Fail("already_exists", "label",
                       base::Sprintf("there is already an access token called %q; remove it first, or use another name",
                                     p.Label));
  };
  // Has to come before the worker runs, because tokenWrite replaces an existing file of the same
  // label.
  if (reg->Token(user, p.Label)) return base::Fail(exists());
  t->request.Label = p.Label;
  t->request.Secret = p.Secret;
  // Trimmed here so that the registry entry built below and the credential file carry the same
  // user name; tokenWrite trims again for its own check.
  t->request.Username = std::string(base::ascii::TrimSpace(p.Username));
  auto answer = runGitWorker(&ctx, t->account, t->request);
  if (!answer) return base::Fail(answer.error());
  // Records the normalised host from gitTokenHost and the path the worker reported. The secret is
  // left out, so the credential file is where it is kept.
  GitToken token{.Label = p.Label,
                 .Account = user,
                 .Host = *host,
                 .Username = t->request.Username,
                 .CreatedAt = base::Time::Now().UTC().RFC3339(),
                 .Path = answer->Path};
  GitTokenView view;
  if (base::Error err = UpdateGitRegistry([&](GitRegistry& fresh) -> base::Result<bool> {
        // Another add may have registered the label while the worker ran, so the check is made
        // again on the registry about to be changed.
        if (fresh.Token(user, p.Label)) return base::Fail(exists());
        fresh.PutToken(token);
        // Built inside the update, after PutToken, so that UsedBy reflects the same registry state
        // the token was added to.
        view = gitTokenViewOf(fresh, token);
        return true;
      }))
    return base::Fail(err);
  // The worker's message names only the label, so the secret does not reach the log.
  ctx.Logf("%s: %s", user, answer->Message);
  return GitTokenCreated{.Account = user, .Token = std::move(view), .Message = answer->Message};
}

// The file goes first and the registry entry second. If the worker fails, the entry stays and the
// removal can be repeated; if only the registry update fails, a repeat still works because
// tokenRemove accepts a file that is already gone.
base::Result<GitChanged> gitTokenRemove(opreg::Ctx& ctx, const GitTokenRemoveParams& p) {
  auto t = gitStart(ctx, p.Account, "token-remove");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  const std::string user = t->account.Username;
  if (!reg->Token(user, p.Label))
    return base::Fail(
        opreg::Fail("not_found", "label", base::Sprintf("%s has no access token called %q", user, p.Label)));
  // Repositories bound to the token stop the removal unless Force is set, and the refusal lists
  // their names.
  std::vector<std::string> users = reg->UsesToken(user, p.Label);
  if (!users.empty() && !p.Force)
    return base::Fail(opreg::Fail("in_use", "label",
                                  base::Sprintf("%s is what %s authenticates with; removing it stops those fetches — "
                                                "repeat with force to do it anyway",
                                                p.Label, textfmt::Join(users, ", "))));
  t->request.Label = p.Label;
  auto answer = runGitWorker(&ctx, t->account, t->request);
  if (!answer) return base::Fail(answer.error());
  if (base::Error err = UpdateGitRegistry([&](GitRegistry& fresh) -> base::Result<bool> {
        // Every repository bound to it now, which may be more than were seen.
        for (const std::string& name : fresh.UsesToken(user, p.Label))
          if (GitRepo* r = fresh.Repo(user, name)) r->Token.clear();
        // Dropped after the bindings are cleared, so the updated registry has no repository that
        // points at a removed token.
        fresh.DropToken(user, p.Label);
        return true;
      }))
    return base::Fail(err);
  ctx.Logf("%s: %s", user, answer->Message);
  return GitChanged{.Account = user, .Message = answer->Message};
}

// ---- the worker side ----

std::string gitWorker::tokenDir() const { return home + "/.kelvra-git/tokens"; }
// The label goes into the path unchecked, so callers must pass it through gitLabelOK first;
// credEnv, tokenWrite and tokenRemove do.
std::string gitWorker::tokenPath(std::string_view label) const { return tokenDir() + "/" + std::string(label) + ".cred"; }

// Called on each token write and each time a token is put in force, so a changed or deleted script
// is restored before git needs it. Returns the path of the script.
base::Result<std::string> gitWorker::writeCredHelper() const {
  const std::string dir = home + "/.kelvra-git";
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  ::chmod(dir.c_str(), 0700);
  // A git command of another repository may be running the helper: it is
  // replaced by a rename, never rewritten in place.
  const std::string path = dir + "/credential-helper";
  // Mode 0700 because the script must be executable, and only by its owner.
  if (auto r = base::WriteFileAtomic(path, kCredHelper, 0700, {.sync = false}); !r) return base::Fail(r.error());
  return path;
}

// Besides extending the environment it sets the credentialHelper member, so it is not const. With
// no token in the request it returns the environment as it came and leaves the member alone.
base::Result<std::vector<std::string>> gitWorker::credEnv(std::vector<std::string> env) {
  if (req.Token.empty()) return env;
  if (!gitLabelOK(req.Token))
    return base::Fail(
        opreg::Fail("invalid_parameter", "token", base::Sprintf("%q is not an access token label", req.Token)));
  const std::string file = tokenPath(req.Token);
  // Checked before the helper is written, so a missing token is reported by its label instead of
  // showing up later as a failed login.
  if (!lstatOK(file))
    return base::Fail(opreg::Fail("not_found", "token",
                                  base::Sprintf("the access token %q is not on this machine any more", req.Token)));
  auto helper = writeCredHelper();
  if (!helper) return base::Fail(helper.error());
  credentialHelper = *helper;
  // Only the path goes into the environment; the token itself stays in the file.
  env.push_back("KELVRA_GIT_CRED=" + file);
  return env;
}

// Chains sshEnv and credEnv over one environment, moving it from step to step and putting the
// result back into the SSHSetup. The first failure ends the chain and is returned as it is.
base::Result<SSHSetup> gitWorker::remoteEnv(std::vector<std::string> env) {
  auto ssh = sshEnv(std::move(env));
  if (!ssh) return base::Fail(ssh.error());
  auto cred = credEnv(std::move(ssh->env));
  if (!cred) return base::Fail(cred.error());
  ssh->env = std::move(*cred);
  return ssh;
}

// All values are checked before the first write, so a refused request leaves the stored files
// untouched. Returns the path for the registry entry.
gitResponse gitWorker::tokenWrite() {
  if (!gitLabelOK(req.Label)) return gitFailure(badLabel(req.Label));
  const std::string& secret = req.Secret;
  // Trimming serves only this test for a blank value; the secret is stored exactly as given,
  // spaces included.
  if (base::ascii::TrimSpace(secret).empty())
    return gitFailure(opreg::Fail("parameter_required", "secret", "give the token itself"));
  // 4096 bytes pass and 4097 do not. This is the tighter bound: gitTokenCLIInput lets a named file
  // of up to 64 KiB through to here.
  if (secret.size() > 4096)
    return gitFailure(opreg::Fail("invalid_parameter", "secret",
                                  base::Sprintf("that is longer than any access token (%d characters)",
                                                static_cast<int64_t>(secret.size()))));
  // The credential file is read line by line, so a line break in the secret would end the password
  // early and turn the rest into a line of its own.
  if (!singleLine(secret)) return gitFailure(opreg::Fail("invalid_parameter", "secret", "an access token is a single line"));
  const std::string user(base::ascii::TrimSpace(req.Username));
  if (user.empty())
    return gitFailure(opreg::Fail("parameter_required", "username", "say which user name this token travels with"));
  if (!singleLine(user)) return gitFailure(opreg::Fail("invalid_parameter", "username", "a user name is a single line"));
  if (auto helper = writeCredHelper(); !helper) return gitFailure(helper.error());
  if (base::Error err = base::MkdirAll(tokenDir(), 0700)) return gitFailure(err);
  ::chmod(tokenDir().c_str(), 0700);
  const std::string file = tokenPath(req.Label);
  // This is git's credential format, one key=value per line closed by a blank line, so the helper
  // can print the file unchanged. User "git" with secret "abc" gives "username=git",
  // "password=abc" and an empty line.
  if (auto r = base::WriteFileAtomic(file, "username=" + user + "\npassword=" + secret + "\n\n", 0600, {.sync = false}); !r)
    return gitFailure(r.error());
  if (::chmod(file.c_str(), 0600) != 0) return gitFailure(base::PathError("chmod", file, errno));
  gitResponse a;
  a.Path = file;
  a.Message = "stored the access token " + req.Label;
  return a;
}

gitResponse gitWorker::tokenRemove() {
  if (!gitLabelOK(req.Label))
    return gitFailure(opreg::Fail("invalid_parameter", "label", base::Sprintf("%q is not a label", req.Label)));
  const std::string file = tokenPath(req.Label);
  // A file that is already gone counts as removed, so a removal that stopped halfway can be run
  // again.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return gitFailure(opreg::Fail("remove_failed", "label",
                                  base::Sprintf("the access token %q could not be removed: %v", req.Label,
                                                base::Errno(errno))));
  gitResponse a;
  a.Message = "removed the access token " + req.Label;
  return a;
}

}  // namespace kelvra::git
