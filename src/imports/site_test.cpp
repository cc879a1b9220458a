/*
 * Runs the site check against a loopback server whose answers are switched by a mode string, and
 * compares each verdict and its text exactly. The other tests build homes, links and domain
 * records under a scoped root, to pin which directory counts as served, which files may be read
 * from it and which domains get a row. No DNS is involved, because the fetch connects to the
 * address it is given while the URL and Host header carry the site's name.
 */
#include "imports/site.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "account/account.hpp"
#include "base/paths.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

namespace fs = std::filesystem;

// Extra must consist of whole header lines, each with its own CRLF, because it is pasted in front
// of the Connection line.
std::string reply(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// The Host header of a request.
std::string hostOf(const std::string& req) {
  // The 8 below is the length of the searched text, CRLF included, so the result starts at the
  // host itself.
  const size_t p = req.find("\r\nHost: ");
  if (p == std::string::npos) return "";
  return req.substr(p + 8, req.find("\r\n", p + 8) - p - 8);
}
// Position 4 is just after "GET ": for "GET /x HTTP/1.1" the next space is at 6, which leaves
// "/x".
std::string pathOf(const std::string& req) { return req.substr(4, req.find(' ', 4) - 4); }

TEST(SiteCheck, AnswersJudged) {
  testing::TempDir root;
  testing::WriteFile(root.path() + "/index.html", "<html><title>Welcome</title></html>");
  testing::TempDir php;
  testing::WriteFile(php.path() + "/index.php", "<?php echo 1;");
  testing::TempDir bare;

  // What the server answers, by host and path.
  std::string mode;
  // The handler reads mode by reference, so the loop below changes the server's behaviour without
  // restarting it.
  testing::LoopbackServer server([&](const std::string& req) {
    const std::string host = hostOf(req), path = pathOf(req);
    // Upper case, an attribute and line breaks must all still give the title "Welcome". The body
    // is 15 + 1 + 10 + 1 + 8 = 35 bytes, the size the table expects.
    if (mode == "ok") return reply("200 OK", "<TITLE lang=en>\n  Welcome \n</title>");
    if (mode == "www") {
      if (host.rfind("www.", 0) == 0) return reply("200 OK", "<title>Welcome</title>");
      // The target names no port, so it counts as port 80 and the second request is sent to the
      // loopback server's port too.
      return reply("301 Moved", "", "Location: http://www.a.example/\r\n");
    }
    if (mode == "https") return reply("301 Moved", "", "Location: https://a.example/\r\n");
    if (mode == "other") return reply("302 Found", "", "Location: http://b.example/x\r\n");
    // Each answer adds an x to the path asked. The fifth request asks for /xxxx and is told
    // /xxxxx, which is reported unresolved since it is not followed.
    if (mode == "chain") return reply("302 Found", "", "Location: " + path + "x\r\n");
    if (mode == "untitled") return reply("200 OK", "<p>hi</p>");
    // Paired with the bare root on purpose: with an imported index.html the missing title would
    // fail first, under another message.
    if (mode == "blank") return reply("200 OK", "  \n\n ");
    if (mode == "source") return reply("200 OK", "<?php echo 1; ?> and more");
    // Answers 502 in spite of the mode's name, showing that the whole range from 500 up is treated
    // alike.
    if (mode == "500") return reply("502 Bad Gateway", "x");
    if (mode == "404") return reply("404 Not Found", "x");
    return std::string();
  });
  struct Case {
    std::string mode, root, status, detail;
  };
  const std::string base = "127.0.0.1";
  const Case cases[] = {
      {"ok", root.path(), "OK", "HTTP 200, 35 B, the imported index.html is what is served"},
      {"www", root.path(), "OK", "HTTP 200, 22 B via http://www.a.example/, the imported index.html is what is served"},
      {"https", root.path(), "WARN", "HTTP 301, redirected to https://a.example/"},
      {"other", root.path(), "WARN", "HTTP 302, redirected to http://b.example/x"},
      {"chain", root.path(), "WARN", "HTTP 302, redirected to /xxxxx"},
      {"untitled", root.path(), "FAIL", "HTTP 200 but a different page than the imported index.html is served"},
      {"blank", bare.path(), "FAIL", "HTTP 200 with an empty page"},
      {"source", php.path(), "FAIL", "HTTP 200 but the PHP source is served instead of executed"},
      {"ok", php.path(), "OK", "HTTP 200, 35 B, PHP executed"},
      {"500", root.path(), "FAIL", "HTTP 502 — the website does not run here; check its PHP version and its error log"},
      {"404", root.path(), "FAIL", "HTTP 404 for the home page"},
  };
  for (const Case& c : cases) {
    mode = c.mode;
    ImportCheck row = verifySiteAt("a.example", base, server.port(), false, c.root);
    EXPECT_EQ(row.Resource, "site");
    EXPECT_EQ(row.Name, "a.example");
    EXPECT_EQ(row.Status, c.status) << c.mode << ": " << row.Detail;
    EXPECT_EQ(row.Detail, c.detail) << c.mode;
  }
  // Five requests at the most in a chain.
  mode = "chain";
  // The server still holds the requests of the table above, so only the difference counts.
  const size_t before = server.requests().size();
  (void)fetchPinned("a.example", base, server.port(), false);
  EXPECT_EQ(server.requests().size() - before, 5u);

  // Nothing listens: no answer.
  ImportCheck down = verifySiteAt("a.example", base, 1, false, root.path());
  EXPECT_EQ(down.Status, "FAIL");
  // Only the prefix is compared, as the rest is the text of the connection error.
  EXPECT_EQ(down.Detail.rfind("no answer from this node's webserver: ", 0), 0u) << down.Detail;
}

TEST(SiteCheck, TitlesIndexesAndRoots) {
  // Covers three things at once: case is ignored, white space is joined and trimmed, and the first
  // title wins over the second.
  EXPECT_EQ(htmlTitle("<html><TITLE>\n  Hello\t  World \n</TITLE><title>second</title>"), "Hello World");
  EXPECT_EQ(htmlTitle("<p>none</p>"), "");
  EXPECT_EQ(htmlTitle("<title></title>"), "");

  testing::ScopedRoot root;
  testing::TempDir outside;
  testing::WriteFile(outside.path() + "/secret.html", "<title>secret</title>");
  const std::string home = account::homeOf("bob");
  testing::WriteFile(home + "/domains/a.example/public_html/index.htm", "x");
  fs::create_directories(home + "/domains/a.example/public_html/index.php");  // a directory is no index
  fs::create_symlink(outside.path() + "/secret.html", home + "/domains/a.example/public_html/leak.html");
  const std::string served = servedRoot("bob", "a.example");
  // servedRoot returns the resolved path, so this equality also needs a scoped root whose own path
  // has no links.
  EXPECT_EQ(served, home + "/domains/a.example/public_html");
  EXPECT_EQ(siteIndex(served), "index.htm");
  EXPECT_EQ(readInside(served, "index.htm", 1 << 20), "x");
  // The link lies in the root but resolves outside it, so nothing is read.
  EXPECT_EQ(readInside(served, "leak.html", 1 << 20), "");
  // Gives "" whether or not the target exists: either it fails to resolve or it lies outside the
  // root.
  EXPECT_EQ(readInside(served, "../../../../../etc/passwd", 1 << 20), "");
  EXPECT_EQ(readInside(served, "index.htm", 0), "");

  // A document root linked out of the home is taken as it stands.
  fs::create_directories(home + "/domains/b.example");
  fs::create_directory_symlink(outside.path(), home + "/domains/b.example/public_html");
  EXPECT_EQ(servedRoot("bob", "b.example"), home + "/domains/b.example/public_html");
  // One linked inside the home is followed.
  fs::create_directories(home + "/domains/c.example");
  fs::create_directory_symlink(home + "/domains/a.example/public_html", home + "/domains/c.example/public_html");
  // The result is the link's target, spelled as a.example's directory and not c.example's.
  EXPECT_EQ(servedRoot("bob", "c.example"), home + "/domains/a.example/public_html");

  // The test stores no certificate for the domain, and an unreadable one counts as not valid.
  EXPECT_FALSE(certStillValid("a.example"));
}

}  // namespace
}  // namespace kelvra::imports

namespace kelvra::imports {
namespace {

TEST(SiteCheck, SitesWithARecordAndContentOnly) {
  testing::ScopedRoot root;
  const auto site = [](const std::string& name, bool ssl) {
    testing::WriteFile(paths::At("/etc/kelvra/domains/" + name + ".yaml"),
                       "name: " + name + "\naccount: bob\nphp: \"84\"\nssl: " + (ssl ? "true" : "false") +
                           "\nmail: local\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  };
  // Has ssl on but no certificate stored, which is the one combination that adds the HTTP note.
  site("a.example", true);
  site("b.example", false);
  const std::string home = account::homeOf("bob");
  testing::WriteFile(home + "/domains/a.example/public_html/index.html", "<title>A</title>");
  // The only file here is empty, and the site must still be left out, so countTree may not count
  // it.
  testing::WriteFile(home + "/domains/b.example/public_html/empty", "");
  testing::WriteFile(home + "/domains/c.example/public_html/index.html", "<title>C</title>");
  archive::AccountMeta m;
  m.Account.Username = "bob";
  for (const char* n : {"a.example", "b.example", "c.example"}) {
    archive::AccountMetaDomain d;
    d.Name = n;
    m.Domains.push_back(d);
  }
  state::NodeState node;
  // Nothing in this test serves pages, so the row's status is left unchecked; the name and the
  // note do not depend on it.
  node.IPv4 = "127.0.0.1";
  auto rows = verifySites(node, m);
  // b.example holds nothing of its own, c.example has no record here; a.example
  // has no valid certificate, so it is asked over HTTP.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "a.example");
  EXPECT_TRUE(rows[0].Detail.ends_with(" (asked over HTTP: the certificate is not valid now)")) << rows[0].Detail;
}

}  // namespace
}  // namespace kelvra::imports
