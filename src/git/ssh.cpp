// The worker's SSH transport: the SSH command git uses, with the account's
// deploy key and that key's own known-hosts file, and the host key SSH
// accepted, read back for the registry.
#include <re2/re2.h>
#include <sys/stat.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "git/gitworker.hpp"
#include "git/remote.hpp"
#include "opreg/failure.hpp"
#include "sys/sshtrust.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

// Takes the environment by value, adds GIT_SSH_COMMAND and hands it back. Without a key,
// knownHosts stays empty, and hostKeyOf then returns an empty string.
base::Result<SSHSetup> gitWorker::sshEnv(std::vector<std::string> env) const {
  // BatchMode makes ssh fail instead of prompting, which would leave the worker waiting for an
  // answer.
  constexpr std::string_view kTail = "-o BatchMode=yes -o ConnectTimeout=20 -o PasswordAuthentication=no";
  if (req.Key.empty()) {
    env.push_back("GIT_SSH_COMMAND=ssh -F /dev/null " + std::string(kTail));
    return SSHSetup{.env = std::move(env)};
  }
  // The label becomes a file name and part of a command string, so slashes, dots and spaces are
  // excluded; it is 1 to 64 characters long.
  static const re2::RE2 label("^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$");
  if (!re2::RE2::FullMatch(req.Key, label))
    return base::Fail(opreg::Fail("invalid_parameter", "key", base::Sprintf("%q is not a deploy key label", req.Key)));
  const std::string key = home + "/.kelvra-git/keys/" + req.Key;
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0)
    return base::Fail(
        opreg::Fail("not_found", "key", base::Sprintf("deploy key %q is not on this machine any more", req.Key)));
  const std::string known = key + ".known_hosts";
  // Strict needs both a recorded host key and the file that holds it; with either one absent, the
  // options are built for the non-strict case.
  const bool strict = !req.HostKey.empty() && ::stat(known.c_str(), &st) == 0;
  env.push_back("GIT_SSH_COMMAND=ssh -F /dev/null -o IdentitiesOnly=yes -i " + key + " " +
                textfmt::Join(sys::KnownHostsOptions(known, strict), " ") + " " + std::string(kTail));
  return SSHSetup{.env = std::move(env), .knownHosts = known};
}

std::string gitWorker::remoteHost() const {
  if (req.Remote.empty()) return "";
  auto r = parseGitRemote(req.Remote);
  return r ? r->host : "";
}

// Returns the fingerprint for the remote's host, or an empty string when the file, ssh-keygen or a
// matching line fails.
std::string gitWorker::hostKeyOf(const std::string& knownHosts) const {
  struct stat st {};
  if (knownHosts.empty() || ::stat(knownHosts.c_str(), &st) != 0) return "";
  GitRun r = waitCommand("ssh-keygen", {"-l", "-f", knownHosts}, env(), kProbeLimit);
  if (r.err || r.status != 0) return "";
  const std::string host = remoteHost();
  std::string first;
  for (std::string_view rest = base::ascii::TrimSpace(r.out); !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::vector<std::string_view> words;
    // Three words are enough: "256 SHA256:abc github.com (ED25519)" gives the size, the
    // fingerprint and the host list.
    for (size_t i = 0; i < line.size() && words.size() < 3;) {
      while (i < line.size() && base::ascii::IsSpace(line[i])) ++i;
      size_t j = i;
      while (j < line.size() && !base::ascii::IsSpace(line[j])) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() < 3) continue;
    if (first.empty()) first = std::string(words[1]);
    if (!host.empty() && hostMatches(words[2], host)) return std::string(words[1]);
  }
  // With a known host and no match, another host's fingerprint is not offered in its place; the
  // first one serves only when no host is known.
  return host.empty() ? first : "";
}

}  // namespace kelvra::git
