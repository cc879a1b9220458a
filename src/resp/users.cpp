/*
 * Turns a user's name into a secret file, and that secret into a login for either a direct
 * connection or the command-line client. Both logins go through existingUserSecret, which never
 * creates a file; only userSecret does. An empty string stands for "no secret" throughout and
 * leads to a connection without a login.
 */
#include "resp/users.hpp"

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "sys/process.hpp"
#include "sys/secret.hpp"
#include "sys/sockowner.hpp"

namespace kelvra::resp {

std::string accountCacheSocket(std::string_view account) {
  return base::Sprintf("%s/%s/cache.sock", kAccountCacheRun, account);
}

std::string userSecretPath(std::string_view user) {
  // The name becomes one path component: a slash could lead out of the directory and a NUL would
  // cut the path short. Callers must test for "".
  if (user.empty() || user == "." || user == ".." || user.find('/') != std::string_view::npos ||
      user.find('\0') != std::string_view::npos)
    return "";
  std::string rel(kSecretDir);
  rel.append("/").append(user).append(".pass");
  return paths::At(rel);
}

base::Result<std::string> userSecret(std::string_view user) {
  const std::string path = userSecretPath(user);
  if (path.empty()) return base::Fail(base::Errorf("%q cannot name an object-cache user", std::string(user)));
  return sys::ReadOrCreateSecret(path, sys::RandPassword);
}

std::string existingUserSecret(std::string_view user) {
  const std::string path = userSecretPath(user);
  if (path.empty()) return "";
  auto text = base::ReadFile(path);
  return text ? std::string(base::ascii::TrimSpace(*text)) : "";
}

base::Result<std::unique_ptr<Conn>> DialAs(const std::string& address, std::string_view user, base::Duration timeout) {
  auto conn = Conn::Dial(address, timeout);
  if (!conn) return conn;
  // The owner check comes before AUTH so that a foreign listener never receives the secret; with
  // no secret there is nothing to protect and the check is skipped.
  if (const std::string secret = existingUserSecret(user); !secret.empty()) {
    if (base::Error err = sys::requirePeerOwner((*conn)->fd(), {std::begin(kStoreUsers), std::end(kStoreUsers)},
                                                "the store's password"))
      return base::Fail(err);
    // An unknown user is no failure here: see the header.
    (void)(*conn)->Do({"AUTH", std::string(user), secret});
  }
  return conn;
}

CLILogin cliLogin(std::string_view user) {
  const std::string secret = existingUserSecret(user);
  if (secret.empty()) return {.args = {"-s", kStoreSocket}};
  return {.args = {"-s", kStoreSocket, "--user", std::string(user), "--no-auth-warning"},
          .env = {"REDISCLI_AUTH=" + secret}};
}

base::Result<std::string> RunCLI(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string_view>& input) {
  CLILogin login = cliLogin(kNodeUser);
  sys::Command cmd{.program = program, .args = login.args};
  // The login options go first because the client takes the first word that is not an option as
  // the start of the command.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  if (!login.env.empty()) cmd.env = sys::MergeEnv(sys::Environ(), login.env);
  cmd.input = input;
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  sys::Completed r = sys::Execute(cmd);
  if (r.err) return base::Fail(base::Errorf("%s: %v\n%s", program, r.err, r.errout));
  return std::move(r.out);
}

}  // namespace kelvra::resp
