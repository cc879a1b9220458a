/*
 * Decides which repository URLs, refs and names the git operations accept, and masks logins for
 * display. parseGitRemote trims the text, turns away whole classes of URL, works out the transport
 * and cuts out the host, then hands over to finishGitRemote, where the URL form and the
 * user@host:path form meet. The order of the checks matters, since the later steps expect one
 * short line without blanks. The remaining functions stand alone.
 */
#include "git/remote.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

namespace {

// invalid is for text that is malformed, refused for a remote that is understood but not accepted;
// both name the remote field, so the error code is what separates them.
base::Error invalid(std::string msg) { return opreg::Fail("invalid_remote", "remote", std::move(msg)); }
base::Error refused(std::string msg) { return opreg::Fail("remote_not_allowed", "remote", std::move(msg)); }

base::Error passwordRefused() {
  return refused("a password in the URL would be stored on this machine in plain text; use a deploy key over SSH");
}

bool isIP(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii::EqualFold(s.substr(0, prefix.size()), prefix);
}

struct RefusedPrefix {
  std::string_view prefix, name, reason;
};
// Has to be consulted before the transports are told apart. ext::x has no :// in it and would
// otherwise pass as the user@host:path form with host ext. The entries with :// would be refused
// later anyway, but without their own reason.
constexpr RefusedPrefix kRefused[] = {
    {"ext::", "ext", "the ext transport runs a command of the URL's choosing, which is not what cloning means"},
    {"file://", "file", "cloning from a path on this machine is what the file manager is for"},
    {"git://", "git",
     "the git protocol has no authentication and no integrity check, and what comes back lands on a website"},
    {"ftp://", "ftp", "git over FTP is not a transport this platform speaks"},
    {"ftps://", "ftps", "git over FTP is not a transport this platform speaks"},
};

}  // namespace

base::Result<GitRemote> finishGitRemote(std::string transport, std::string_view hostPart, bool ssh,
                                        std::string_view given) {
  std::string_view host = hostPart;
  // Only the user@host:path form still has its user name here; parseGitRemote has already cut it
  // from a URL.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) {
    if (host.substr(0, at).find(':') != std::string_view::npos) return base::Fail(passwordRefused());
    host = host.substr(at + 1);
  }
  if (host.empty()) return base::Fail(invalid(base::Sprintf("%q names no host", given)));
  const std::string h(host);
  // One to 253 characters, 1 + 251 + 1, with a letter or digit at both ends. That also stops a
  // host that begins with a dash behind a user name, which the dash test in parseGitRemote does
  // not see.
  static const re2::RE2 name("^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$");
  bool ok = false;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') ok = isIP(h.substr(1, h.size() - 2));
  else ok = isIP(h) || re2::RE2::FullMatch(h, name);
  if (!ok) return base::Fail(invalid(base::Sprintf("%q is not a host name", h)));
  return GitRemote{.transport = std::move(transport), .host = h, .ssh = ssh};
}

base::Result<GitRemote> parseGitRemote(std::string_view text) {
  const std::string_view t = base::ascii::TrimSpace(text);
  if (t.empty()) return base::Fail(opreg::Fail("parameter_required", "remote", "name the repository to clone"));
  if (t.size() >= 513)
    return base::Fail(
        invalid(base::Sprintf("that URL is longer than any real one (%d characters)", static_cast<int64_t>(t.size()))));
  // The length is given because the literal starts with a NUL; without it the view would be empty
  // and nothing would match.
  if (t.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return base::Fail(invalid("a repository URL is a single line"));
  for (const RefusedPrefix& p : kRefused)
    if (hasPrefixFold(t, p.prefix)) return base::Fail(refused(base::Sprintf("%s is refused: %s", p.name, p.reason)));
  if (t[0] == '/' || t[0] == '.' || t[0] == '~')
    return base::Fail(refused(base::Sprintf("%q is a path on this machine, not a remote repository", text)));
  // git would take such a word for an option.
  if (t[0] == '-') return base::Fail(invalid("a repository URL does not start with a dash"));
  if (t.find_first_of(" \t") != std::string_view::npos)
    return base::Fail(invalid("a repository URL is a single word with no spaces in it"));

  std::string transport;
  bool ssh = false;
  std::string_view rest;
  if (hasPrefixFold(t, "https://")) {
    transport = "https";
    rest = t.substr(8);
  } else if (hasPrefixFold(t, "http://")) {
    transport = "http";
    rest = t.substr(7);
  } else if (hasPrefixFold(t, "ssh://")) {
    transport = "ssh";
    ssh = true;
    rest = t.substr(6);
  } else if (size_t sep = t.find("://"); sep == std::string_view::npos) {
    size_t colon = t.find(':');
    // For git@host:team/site.git the colon is at 8 and the host part is git@host. A slash before
    // the colon, as in docs/a:b, marks a path, and a colon at the very end names no repository;
    // both fall through to the error.
    if (colon != std::string_view::npos && colon + 1 < t.size() && t.substr(0, colon).find('/') == std::string_view::npos)
      return finishGitRemote("ssh", t.substr(0, colon), true, text);
    return base::Fail(invalid(base::Sprintf(
        "%q is not a repository URL: use https://host/path, ssh://host/path or user@host:path", text)));
  } else {
    return base::Fail(
        refused(base::Sprintf("%s is not a transport this platform speaks; use https or ssh", t.substr(0, sep))));
  }

  std::string_view auth = rest.substr(0, rest.find('/'));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    if (auth.substr(0, at).find(':') != std::string_view::npos) return base::Fail(passwordRefused());
    auth = auth.substr(at + 1);
  }
  size_t colon = std::string_view::npos;
  // An IPv6 address has colons of its own, so the port is looked for after the bracket: in
  // [::1]:8080 the bracket closes at 4 and the port's colon is at 5. With an unclosed bracket no
  // port is cut off, and finishGitRemote rejects the host.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close != std::string_view::npos) colon = auth.find(':', close);
  } else {
    colon = auth.find(':');
  }
  std::string_view host = auth;
  if (colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    if (port.empty()) return base::Fail(invalid(base::Sprintf("%q names no port after the colon", text)));
    for (char c : port)
      if (c < '0' || c > '9') return base::Fail(invalid(base::Sprintf("%q is not a port number", port)));
    host = auth.substr(0, colon);
  }
  return finishGitRemote(std::move(transport), host, ssh, text);
}

std::string redactGitURL(std::string_view text) {
  const std::string_view t = base::ascii::TrimSpace(text);
  std::string_view prefix, rest = t;
  if (size_t sep = t.find("://"); sep != std::string_view::npos) {
    prefix = t.substr(0, sep + 3);
    rest = t.substr(sep + 3);
  }
  size_t at = rest.find('@');
  if (at == std::string_view::npos) return std::string(t);
  size_t slash = rest.find('/');
  // An @ after the first slash belongs to the path, not to a login.
  if (slash != std::string_view::npos && slash < at) return std::string(t);
  // A bare user name, as in git@host, stays visible, while bob:pw@host/x becomes ***@host/x.
  if (rest.substr(0, at).find(':') == std::string_view::npos) return std::string(t);
  return std::string(prefix) + "***@" + std::string(rest.substr(at + 1));
}

base::Error gitCheckRef(std::string_view field, std::string_view ref) {
  // An empty ref passes, so a caller that needs one must check for it first.
  if (ref.empty()) return nullptr;
  static const re2::RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._/+-]{0,254}$");
  // git reads .. as a range and refuses refs ending in .lock; the pattern's first character rules
  // out a leading dash.
  if (!re2::RE2::FullMatch(ref, pattern) || ref.find("..") != std::string_view::npos || ref.ends_with(".lock") ||
      ref.find("@{") != std::string_view::npos)
    return opreg::Fail("invalid_parameter", std::string(field),
                       base::Sprintf("%q is not a branch, tag or commit name", ref));
  return nullptr;
}

base::Error gitCheckName(std::string_view name) {
  // One to 64 characters. Without a slash the name fits one path segment and one half of a
  // registry id; the leading letter or digit excludes . and .. as names.
  static const re2::RE2 pattern("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$");
  if (re2::RE2::FullMatch(name, pattern)) return nullptr;
  return opreg::Fail("invalid_parameter", "name",
                     base::Sprintf("%q is not a repository name: letters, digits, dot, underscore and dash, starting "
                                   "with a letter or a digit",
                                   name));
}

bool hostMatches(std::string_view list, std::string_view host) {
  for (std::string_view rest = list;;) {
    size_t comma = rest.find(',');
    std::string_view e = base::ascii::TrimSpace(rest.substr(0, comma));
    if (e.size() > 1 && e[0] == '[') {
      // An entry may be written [host]:port. In [h]:22 the closing pair is at 2, so substr(1, 1)
      // leaves h and the port plays no part in the comparison.
      size_t close = e.rfind("]:");
      if (close != std::string_view::npos && close >= 1) e = e.substr(1, close - 1);
    }
    if (!e.empty() && base::ascii::EqualFold(e, host)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace kelvra::git
