// The post-change probes against the real nginx of the daemon test bed,
// through the test-bed binary inside the bed: a page, a redirect that is
// not followed, a JSON answer whose body is not kept; then the HTTP and page
// verdicts after the page is cut off, and the settled probe across a
// restart of the server.
#include <gtest/gtest.h>

#include <string>

#include "base/json.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::apps {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// Must match the listen address in the nginx configuration that the suite writes.
constexpr const char* kSite = "http://127.0.0.1:8089";

// Mirrors one probe row of the command's JSON output. The field tags are what ties it to that
// output, so a renamed key has to be changed here too.
struct ProbeRowAnswer {
  std::string URL;
  int64_t Status = 0, Millis = 0, Length = 0;
  std::string Body, Err;
};
KV_RECORD(ProbeRowAnswer, KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Millis, R"(json:"millis")"), KV_FIELD(Length, R"(json:"length")"), KV_FIELD(Body, R"(json:"body")"),
          KV_FIELD(Err, R"(json:"err")"));
struct ProbeAnswer {
  std::vector<ProbeRowAnswer> Probes;
  std::string HTTP, DOM;
};
KV_RECORD(ProbeAnswer, KV_FIELD(Probes, R"(json:"probes")"), KV_FIELD(HTTP, R"(json:"http")"),
          KV_FIELD(DOM, R"(json:"dom")"));

class ProbesBed : public ::testing::Test {
 protected:
  // Runs once for the suite: the configuration and the pages have to be in place before nginx
  // restarts, as the restart is what loads the new server block.
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    b.WriteFile("/etc/nginx/conf.d/probe.conf",
                "server {\n  listen 127.0.0.1:8089;\n  root /srv/probe;\n"
                "  location = /old { return 301 https://shop.test/new; }\n"
                "  location /api/ { default_type application/json; }\n}\n");
    b.WriteFile("/srv/probe/index.html", Page(true));
    b.WriteFile("/srv/probe/api/data.json", "{\"ok\": true}\n");
    // Apache, which another suite may have left serving Debian's own site,
    // holds port 80 that nginx's default site takes too.
    b.Exec({"systemctl", "stop", "apache2.service"});
    BedResult up = b.Exec({"systemctl", "restart", "nginx.service"});
    ASSERT_EQ(up.status, 0) << up.err << b.Diagnose("nginx.service");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Exec({"systemctl", "stop", "nginx.service"});
    b.Exec({"rm", "-f", "/etc/nginx/conf.d/probe.conf"});
  }
  // The whole page is 40 bytes of opening markup, 8000 of filler and 15 of closing tags and
  // newline, 8055 in all. The cut one keeps the first 5000 and so loses its closing tags while
  // most of its bytes remain.
  static std::string Page(bool whole) {
    std::string p = "<!doctype html><html><body><h1>Shop</h1>" + std::string(8000, 'p');
    return whole ? p + "</body></html>\n" : p.substr(0, 5000);
  }
  // Each call is a separate process, so the baseline passes from one to the next only through the
  // file named here. That is why "after" can be called with no URLs.
  static ProbeAnswer Probe(const std::string& action, const std::string& urls) {
    Bed& b = Bed::Shared();
    BedResult r = b.Exec({"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "app-probe", action, "--urls",
                          urls, "--file", "/root/probe-baseline.json", "--markers", "database error", "--json"});
    ProbeAnswer out;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one. After a failure the caller gets an answer
    // with empty fields.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto decoded = base::UnmarshalJSON(r.out, out);
    EXPECT_TRUE(decoded) << r.out << r.err;
    return out;
  }
};

TEST_F(ProbesBed, BaselineThenVerdictsAgainstNginx) {
  const std::string page = std::string(kSite) + "/", old = std::string(kSite) + "/old",
                    api = std::string(kSite) + "/api/data.json";
  ProbeAnswer base = Probe("baseline", page + "," + old + "," + api);
  ASSERT_EQ(base.Probes.size(), 3u);
  EXPECT_EQ(base.Probes[0].Status, 200);
  EXPECT_EQ(base.Probes[0].Length, static_cast<int64_t>(Page(true).size()));
  EXPECT_EQ(base.Probes[0].Body, Page(true));
  EXPECT_EQ(base.Probes[1].Status, 301) << "the redirect is the answer";
  EXPECT_NE(base.Probes[1].Body.find("</html>"), std::string::npos) << "nginx's own redirect page is HTML";
  EXPECT_EQ(base.Probes[2].Status, 200);
  // The JSON file is 12 characters and a newline, so the length is reported even though the body
  // is dropped.
  EXPECT_EQ(base.Probes[2].Length, 13);
  EXPECT_EQ(base.Probes[2].Body, "") << "a JSON body is not kept";
  for (const ProbeRowAnswer& r : base.Probes) EXPECT_EQ(r.Err, "") << r.URL;

  ProbeAnswer same = Probe("after", "");
  EXPECT_EQ(same.HTTP, "pass: 3 probe(s) answer as they did before");
  EXPECT_EQ(same.DOM, "pass: the pages still render as much HTML as they did");

  Bed::Shared().WriteFile("/srv/probe/index.html", Page(false));
  ProbeAnswer cut = Probe("after", "");
  // The cut page still answers 200, so the HTTP verdict passes and only the page verdict can
  // notice the damage.
  EXPECT_EQ(cut.HTTP, "pass: 3 probe(s) answer as they did before");
  EXPECT_EQ(cut.DOM, "fail: " + page + " no longer closes its </html> — the page is cut off mid-render");

  Bed::Shared().WriteFile("/srv/probe/index.html", "<html><body>Database Error</body></html>");
  // The page says "Database Error" and the marker is "database error", so the match has to ignore
  // case. This page closes its tags, which rules out the cut-off verdict.
  EXPECT_EQ(Probe("after", "").DOM, "fail: " + page + " now shows the application's \"database error\" page");

  ASSERT_EQ(Bed::Shared().Exec({"systemctl", "stop", "nginx.service"}).status, 0);
  ProbeAnswer down = Probe("after", "");
  // The verdict names each URL with its status before and what it gives now. With the server down,
  // that second part is a connection error instead of a status.
  EXPECT_TRUE(down.HTTP.starts_with("fail: " + page + ": 200 → GET \"" + page + "\": ")) << down.HTTP;
  EXPECT_NE(down.HTTP.find(old + ": 301 → "), std::string::npos) << down.HTTP;

  // The server comes back while the settled probe waits for it.
  ASSERT_EQ(Bed::Shared().Sh("(sleep 3; systemctl start nginx.service) >/dev/null 2>&1 &").status, 0);
  // The start fires about three seconds after the shell command returned, so the first attempts
  // meet a stopped server. A probe that did not wait would report an error here instead of 200.
  ProbeAnswer settled = Probe("settled", page);
  ASSERT_EQ(settled.Probes.size(), 1u);
  EXPECT_EQ(settled.Probes[0].Status, 200) << settled.Probes[0].Err;
  EXPECT_EQ(settled.Probes[0].Err, "");
}

}  // namespace
}  // namespace kelvra::apps
