// The remote URL policy, the name checks, password hiding and host lists,
// as tables.
#include "git/remote.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"

namespace kelvra::git {
namespace {

using testing::said;

// Each row pairs a URL with one expected string, so accepted and refused input share a table. An
// accepted URL is written as transport, host and an optional "ssh"; a refused one as code/field:
// message. The first row pins three things at once: outer spaces are dropped, the transport is
// lowered to "https", and the host keeps its capitals as "GitHub.com".
TEST(GitRemote, Policy) {
  const std::string at512 = "https://example.com/" + std::string(512 - 20, 'a');
  // One character over the limit; the expected message quotes the length, 513.
  const std::string at513 = at512 + "a";
  // Ports and a bare user name must vanish from the host, while the brackets of an IPv6 address
  // stay: "[2001:db8::1]:8443" gives "[2001:db8::1]". Refusals compare the whole message, so a
  // change of wording has to be made here too.
  struct { std::string url, want; } cases[] = {
      {"  HTTPS://GitHub.com/acme/site.git ", "https GitHub.com"},
      {"http://10.0.0.5/x.git", "http 10.0.0.5"},
      {"git@github.com:acme/site.git", "ssh github.com ssh"},
      {"github.com:acme/site.git", "ssh github.com ssh"},
      {"ssh://deploy@git.example.com:2222/site.git", "ssh git.example.com ssh"},
      {"https://[2001:db8::1]/r.git", "https [2001:db8::1]"},
      {"https://[2001:db8::1]:8443/r.git", "https [2001:db8::1]"},
      {"https://bot@example.com/r.git", "https example.com"},
      {at512, "https example.com"},
      {"", "parameter_required/remote: name the repository to clone"},
      {at513, "invalid_remote/remote: that URL is longer than any real one (513 characters)"},
      {"https://a.com/x\ny", "invalid_remote/remote: a repository URL is a single line"},
      {"ext::sh -c touch% /tmp/x",
       "remote_not_allowed/remote: ext is refused: the ext transport runs a command of the URL's choosing, which is "
       "not what cloning means"},
      {"FILE:///etc", "remote_not_allowed/remote: file is refused: cloning from a path on this machine is what the "
                      "file manager is for"},
      {"git://example.com/x", "remote_not_allowed/remote: git is refused: the git protocol has no authentication and "
                              "no integrity check, and what comes back lands on a website"},
      {"ftp://example.com/x", "remote_not_allowed/remote: ftp is refused: git over FTP is not a transport this "
                              "platform speaks"},
      {"ftps://example.com/x", "remote_not_allowed/remote: ftps is refused: git over FTP is not a transport this "
                               "platform speaks"},
      {"/srv/repo", R"(remote_not_allowed/remote: "/srv/repo" is a path on this machine, not a remote repository)"},
      {"./repo", R"(remote_not_allowed/remote: "./repo" is a path on this machine, not a remote repository)"},
      {"~/repo", R"(remote_not_allowed/remote: "~/repo" is a path on this machine, not a remote repository)"},
      {"-uhttps://x", "invalid_remote/remote: a repository URL does not start with a dash"},
      {"https://a.com/x y", "invalid_remote/remote: a repository URL is a single word with no spaces in it"},
      {"a/b:c", R"(invalid_remote/remote: "a/b:c" is not a repository URL: use https://host/path, ssh://host/path or user@host:path)"},
      {"host:", R"(invalid_remote/remote: "host:" is not a repository URL: use https://host/path, ssh://host/path or user@host:path)"},
      {"Gopher://x/y", "remote_not_allowed/remote: Gopher is not a transport this platform speaks; use https or ssh"},
      {"https://u:pw@example.com/r.git", "remote_not_allowed/remote: a password in the URL would be stored on this "
                                         "machine in plain text; use a deploy key over SSH"},
      // The short form splits at its first colon, as git does: the host is "u".
      {"u:pw@example.com:r.git", "ssh u ssh"},
      {"a:pw@b@example.com:r.git", "ssh a ssh"},
      {"ssh://example.com:/r", R"(invalid_remote/remote: "ssh://example.com:/r" names no port after the colon)"},
      {"ssh://example.com:22a/r", R"(invalid_remote/remote: "22a" is not a port number)"},
      {"https://exa_mple.com/r", R"(invalid_remote/remote: "exa_mple.com" is not a host name)"},
      {"https://-a.com/r", R"(invalid_remote/remote: "-a.com" is not a host name)"},
      {"https://[nothost]/r", R"(invalid_remote/remote: "[nothost]" is not a host name)"},
      {"https:///r", R"(invalid_remote/remote: "https:///r" names no host)"},
      {"git@:r", R"(invalid_remote/remote: "git@:r" names no host)"},
  };
  // The URL is attached to the expectation, so a failing row names itself.
  for (const auto& c : cases) {
    auto r = parseGitRemote(c.url);
    // The flag is printed apart from the transport, which is why SSH rows read "ssh github.com
    // ssh": the first word is the transport and the last proves the flag. An https row would fail
    // if the flag were set by mistake.
    std::string got = r ? r->transport + " " + r->host + (r->ssh ? " ssh" : "") : said(r.error());
    EXPECT_EQ(got, c.want) << c.url;
  }
}

// Four tables, for refs, repository names, redaction and known-hosts lists; none of them needs a
// repository or a network.
TEST(GitRemote, NamesRedactionAndHostLists) {
  // Length is tested on both sides of the limit: 255 characters pass and 256 do not. The empty ref
  // passes, unlike the empty repository name further down.
  struct { std::string ref; bool ok; } refs[] = {
      {"", true},           {"main", true},       {"release/1.2+b_x-y", true}, {"a1b2c3", true},
      {"a..b", false},      {"main.lock", false}, {"main@{1}", false},         {"-x", false},
      {".hidden", false},   {"a b", false},       {std::string(256, 'a'), false}, {std::string(255, 'a'), true},
  };
  for (const auto& c : refs) {
    // The field name given here has to come back in the error, since gitCheckRef reports on
    // whatever field its caller names.
    base::Error err = gitCheckRef("ref", c.ref);
    // An error converts to true when it is set, so !err means the ref was accepted.
    EXPECT_EQ(!err, c.ok) << c.ref;
    // The refused ref is quoted in full, even the one of 256 characters.
    if (err) { EXPECT_EQ(said(err), "invalid_parameter/ref: \"" + c.ref + "\" is not a branch, tag or commit name"); }
  }
  // A slash is fine in a ref such as "release/1.2+b_x-y" but not in a repository name.
  for (auto [name, ok] : {std::pair{"site", true}, {"my.site_2-x", true}, {"", false}, {".git", false},
                          {"a/b", false}, {"-x", false}})
    EXPECT_EQ(!gitCheckName(name), ok) << name;
  // The loop above checks only acceptance; this pins the code, the field and the wording once.
  EXPECT_EQ(said(gitCheckName("a/b")), "invalid_parameter/name: \"a/b\" is not a repository name: letters, digits, "
                                       "dot, underscore and dash, starting with a letter or a digit");

  struct { const char* in; const char* out; } redact[] = {
      {" https://u:pw@example.com/r.git ", "https://***@example.com/r.git"},
      {"u:pw@example.com:r.git", "***@example.com:r.git"},
      {"https://bot@example.com/r.git", "https://bot@example.com/r.git"},
      {"https://example.com/a@b:c", "https://example.com/a@b:c"},
      {"https://example.com/r.git", "https://example.com/r.git"},
  };
  // A failing row prints its input, not the redacted text.
  for (const auto& c : redact) EXPECT_EQ(redactGitURL(c.in), c.out) << c.in;

  // The list mixes a space after a comma, a bracketed entry with a port and capitals, and a plain
  // address.
  const char* list = "github.com, [GIT.example.com]:2222,192.0.2.7";
  // An entry has to match as a whole, apart from case, brackets and port: "example.com" is only
  // the tail of "GIT.example.com" and "2222" only its port, so neither is named.
  for (auto [host, named] : {std::pair{"github.com", true}, {"git.example.com", true}, {"192.0.2.7", true},
                             {"GitHub.COM", true}, {"example.com", false}, {"2222", false}})
    EXPECT_EQ(hostMatches(list, host), named) << host;
}

}  // namespace
}  // namespace kelvra::git
