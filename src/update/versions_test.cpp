/*
 * Pins down how package names, versions and catalogues become the versions view, first through the
 * pure helpers (kind, series, sorting, index parser, gzip stream) and then through nodeVersions as
 * a whole. The whole-operation tests share a fixture that writes dpkg, apt and node state,
 * publishes an index on a local HTTPS server and wraps indexCall so that requests carry that
 * server's CA file. State has to be written before Run, since a single call reads it and builds
 * the view. The server's request log then shows whether the index or apt's own lists answered.
 */
#include "update/versions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/deflate_testing.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/version.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"
#include "update/repo.hpp"

namespace kelvra::update {
namespace {

std::string Gzip(std::string_view text) { return base::DeflateForTesting(text, 6); }

// Parses text handed over in pieces of `step` bytes.
versionTable ParseInSteps(std::string_view text, size_t step, base::Error* err = nullptr) {
  packagesIndexParser p;
  base::Error e;
  // The loop ends at the first error and Finish is then skipped, so the error reported is the one
  // that stopped the parse and not a later one caused by it.
  for (size_t at = 0; at < text.size() && !e; at += step) e = p.Feed(text.substr(at, step));
  if (!e) e = p.Finish();
  if (err) *err = e;
  // The table is returned after an error too, which lets a caller compare what was parsed before
  // the failure.
  return p.table();
}

TEST(VersionView, KindsAndSeries) {
  struct Case {
    std::string name, kind;
  } kinds[] = {
      {"kelvra-agent", "agent"},   {"kelvra-lsphp84", "lsphp"},     {"kelvra-php83", "php"},
      {"mariadb-server", "database"}, {"nginx", "component"},      {"kelvra-agent-extra", ""},
      {"bash", ""},
  };
  // Names are matched whole, not by prefix: kelvra-agent is an agent, while kelvra-agent-extra has
  // no kind and, like bash, gets an empty string.
  for (const Case& c : kinds) EXPECT_EQ(catalogueKind(c.name), c.kind) << c.name;
  EXPECT_EQ(seriesOf("kelvra-php83", "8.3.1", {}), "8.3");
  // With no version at hand the digits of the name decide: 74 is split into 7.4.
  EXPECT_EQ(seriesOf("kelvra-lsphp74", "", {}), "7.4");
  // A single digit in the name gives no minor number, so the version decides: 8.2.7-1 becomes 8.2.
  EXPECT_EQ(seriesOf("kelvra-php8", "8.2.7-1", {}), "8.2");
  // The epoch before the colon is no part of the series: 1:11.8.2 gives 11.8, not 1.
  EXPECT_EQ(seriesOf("mariadb-server", "1:11.8.2+maria~ubu2404", {}), "11.8");
  // Nothing installed and no digits in the name: the first offered version, 2.1.0, gives 2.1.
  EXPECT_EQ(seriesOf("kelvra-agent", "", {"2.1.0", "2.0.0"}), "2.1");
  EXPECT_EQ(seriesOf("nginx", "1.22", {}), "1.22");
  // A version without a dot is its own series, and with no source at all the series is empty.
  EXPECT_EQ(seriesOf("x", "7", {}), "7");
  EXPECT_EQ(seriesOf("x", "", {}), "");
}

TEST(VersionView, PackagesIndexParsing) {
  const std::string index =
      "Package: kelvra-agent\nVersion: 1.0.0\nDescription: agent\n continued line\n\n"
      "Package: kelvra-agent\r\nVersion:  1.1.0 \r\n\r\n"
      "Package:kelvra-php83\nVersion: 8.3.1\n\n"      // no space after the colon: not a field
      "Package: kelvra-php84\n\n"                     // no version
      "Version: 9\nPackage: kelvra-php84\n  \n"        // a blank-looking line is not a stanza's end
      "Package: kelvra-\x1b[31mred\nVersion: 1\n\n"   // outside Debian's syntax: never taken
      "Package: kelvra-agent\nVersion: 2\x07\n\n"
      "Package: kelvra-crs\nVersion: 4.0\n";          // the end of the stream ends the stanza
  // Carriage returns and outer blanks are trimmed, so the second stanza yields 1.1.0. The stanzas
  // with a control character in the name or the version leave no trace, and neither does php84,
  // whose version 9 stood in a stanza that the line of blanks did not close.
  const versionTable want = {{"kelvra-agent", {"1.0.0", "1.1.0"}}, {"kelvra-crs", {"4.0"}}};
  // One piece, single bytes and sevens must give the same table: lines, line ends and stanza
  // breaks may fall across two calls of Feed.
  for (size_t step : {index.size(), size_t(1), size_t(7)}) {
    base::Error err;
    EXPECT_EQ(ParseInSteps(index, step, &err), want) << step;
    EXPECT_FALSE(err) << err.Message();
  }
  // Order is newest first by Debian's rules, not by text: epoch 1 puts 1:0.1 ahead of everything,
  // 1.10 beats 1.9~rc1 because 10 is more than 9, and the repeated 1.0 is kept once.
  EXPECT_EQ(sortedVersions({{"p", {"1.0", "1.10", "1.0", "1:0.1", "1.9~rc1"}}}),
            (versionTable{{"p", {"1:0.1", "1.10", "1.9~rc1", "1.0"}}}));

  // A line beyond 4 MiB stops the parse; what came before it is kept.
  std::string longer = "Package: ab\nVersion: 1\n\nPackage: " + std::string(4194304, 'x') + "\n";
  base::Error err;
  // The pieces are 64 KiB, far below the limit, so it has to be applied to the line as it builds
  // up across calls. The 4194304 filler bytes plus the field name take that line just past 4 MiB.
  versionTable partial = ParseInSteps(longer, 65536, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "bufio.Scanner: token too long");
  EXPECT_EQ(partial, (versionTable{{"ab", {"1"}}}));
}

TEST(VersionView, GzipStream) {
  std::string text;
  // The sink gets decompressed text in pieces of no fixed size, so it appends; the empty error it
  // returns lets the stream go on.
  gunzipStream gz([&](std::string_view piece) {
    text.append(piece);
    return base::Error();
  });
  // Two members one after the other, handed over in odd pieces.
  std::string both = Gzip("first member\n") + Gzip(std::string(200000, 'z'));
  for (size_t at = 0; at < both.size(); at += 333) ASSERT_FALSE(gz.Feed(std::string_view(both).substr(at, 333)));
  EXPECT_FALSE(gz.Finish());
  // Both texts must be there: the end of one gzip member is not the end of the stream, and
  // stopping at it would lose the 200000 bytes that follow.
  EXPECT_EQ(text, "first member\n" + std::string(200000, 'z'));

  gunzipStream bad([](std::string_view) { return base::Error(); });
  // Plain text is refused in Feed already, before the sink could take it for an index.
  EXPECT_EQ(bad.Feed("Package: plain text\n").Message(), "gzip: invalid header");
  gunzipStream cut([](std::string_view) { return base::Error(); });
  std::string whole = Gzip("Package: a\nVersion: 1\n");
  // A gzip member ends in eight bytes of checksum and length. Cutting six leaves the compressed
  // data whole but the trailer short, so Feed has nothing to object to and only Finish can tell
  // that the stream broke off.
  ASSERT_FALSE(cut.Feed(std::string_view(whole).substr(0, whole.size() - 6)));
  EXPECT_EQ(cut.Finish().Message(), "unexpected EOF");
}

// The operation against real dpkg-query and apt-cache: a private mount
// namespace with tmpfs over dpkg's and apt's state holding fixtures, and the
// published index served over HTTPS on loopback.
class VersionsNode : public ::testing::Test {
 protected:
  // Runs once for all the tests of the fixture; the outcome is kept in static members because no
  // fixture object exists yet.
  static void SetUpTestSuite() {
    entered = kelvra::testing::EnterPrivateNode(
        {"/var/lib/dpkg", "/var/lib/apt/lists", "/var/cache/apt", "/etc/apt/sources.list.d"}, reason);
  }
  void SetUp() override {
    // A failed assertion leaves SetUp at once, before the writes below could land in the machine's
    // own dpkg and apt directories.
    ASSERT_TRUE(entered) << "the version views need a private node (run as root): " << reason;
    saved_ = indexCall;
    // The wrapper changes only the CA file, on a copy, so address and method reach the server just
    // as the operation chose them. It captures this fixture, which is why TearDown must put the
    // saved function back before the object goes.
    indexCall = [this](const http::Outgoing& req) {
      http::Outgoing r = req;
      r.ca_file = files.caFile();
      return http::Call(r);
    };
    ::mkdir("/var/lib/dpkg/info", 0755);
    ::mkdir("/var/lib/dpkg/updates", 0755);
    kelvra::testing::WriteFile("/var/lib/dpkg/status", Status());
    kelvra::testing::WriteFile("/var/lib/dpkg/available", "");
    WriteNode("stable", "mariadb");
    // A distribution source for the database server's packages.
    kelvra::testing::WriteFile("/etc/apt/sources.list.d/fixture.list",
                               "deb [trusted=yes] http://db.example.test/debian bookworm main\n");
    // apt derives the name of a list file from its source line, with slashes turned into
    // underscores. Host, path, suite and component here must agree with fixture.list above, or
    // apt-cache would not connect the two.
    kelvra::testing::WriteFile("/var/lib/apt/lists/db.example.test_debian_dists_bookworm_main_binary-amd64_Packages",
                               "Package: mariadb-server\nVersion: 1:11.8.3-1\nArchitecture: amd64\n\n"
                               "Package: mariadb-server\nVersion: 1:10.11.9-0+deb12u1\nArchitecture: amd64\n\n");
    std::string index;
    // Twelve versions, oldest first, are enough to show sorting and both cuts: the view keeps ten
    // and its text prints five.
    for (int i = 1; i <= 12; i++) index += "Package: kelvra-agent\nVersion: 2.0." + std::to_string(i) + "\n\n";
    // nginx 9.9 and bash 9 are newer than the installed ones on purpose: neither may turn into an
    // offer.
    index += "Package: kelvra-php84\nVersion: 8.4.2-1\n\nPackage: kelvra-php83\nVersion: 8.3.9-1\n\n"
             "Package: kelvra-lsphp83\nVersion: 8.3.9-1\n\nPackage: nginx\nVersion: 9.9\n\n"
             "Package: kelvra-crs\nVersion: 4.1\n\nPackage: bash\nVersion: 9\n\n";
    files.Put("/repo/dists/stable/main/binary-amd64/Packages.gz", Gzip(index));
  }
  void TearDown() override { indexCall = saved_; }

  static std::string Status() {
    auto stanza = [](const char* name, const char* version, const char* status = "install ok installed") {
      return std::string("Package: ") + name + "\nStatus: " + status +
             "\nPriority: optional\nArchitecture: amd64\nMaintainer: tests\nVersion: " + version +
             "\nDescription: fixture\n\n";
    };
    // Eight stanzas but six packages in the view: kelvra-lsphp74 is removed with only its
    // configuration left, and bash has no kind.
    return stanza("kelvra-agent", "2.0.3") + stanza("kelvra-php83", "8.3.8-1") + stanza("kelvra-php84", "8.4.2-1") +
           stanza("kelvra-php8", "8.2.7-1") + stanza("mariadb-server", "1:11.8.2-1") + stanza("nginx", "1.22.1-9") +
           stanza("kelvra-lsphp74", "7.4.33-1", "deinstall ok config-files") + stanza("bash", "5.2.15-2");
  }
  void WriteNode(const std::string& channel, const std::string& engine, const std::string& series = "11.8") {
    // Replaces the whole node.yaml, so a test can call it again to switch engine, series or
    // channel between two runs. The series is quoted because YAML would otherwise read 11.8 as a
    // number.
    kelvra::testing::WriteFile("/etc/kelvra/node.yaml", "hostname: node1.example.test\nroles: [web, db]\n"
                                                        "webserver: nginx\ndatabase:\n  series: \"" + series +
                                                            "\"\n  engine: " + engine +
                                                            "\nupdates:\n  channel: " + channel +
                                                            "\n  repo:\n    url: " + files.base() + "/repo\n");
  }
  // apt's list of the product repository for a channel, named by its host and port.
  std::string ListFile(const std::string& channel) {
    return "/var/lib/apt/lists/" + repoHost(files.base()) + "_dists_" + channel + "_main_binary-amd64_Packages";
  }
  base::Result<VersionsView> Run(NodeVersionsParams p) {
    opreg::Ctx ctx;
    return nodeVersions(ctx, p);
  }

  static inline bool entered = false;
  static inline std::string reason;
  // Not static, so each test has its own server and Requests() holds the traffic of that test
  // alone.
  kelvra::testing::HttpsFiles files;
  std::function<base::Result<http::Answer>(const http::Outgoing&)> saved_;
};

TEST_F(VersionsNode, InstalledOnly) {
  auto v = Run({});
  ASSERT_TRUE(v) << v.error().Message();
  std::vector<std::string> names;
  for (const PackageVersions& p : v->Packages) {
    names.push_back(p.Name);
    EXPECT_TRUE(p.Available.empty()) << p.Name;
    EXPECT_FALSE(p.Upgradable) << p.Name;
  }
  // The agent, the PHP builds newest series first, the database, the components.
  EXPECT_EQ(names, (std::vector<std::string>{"kelvra-agent", "kelvra-php84", "kelvra-php83", "kelvra-php8",
                                             "mariadb-server", "nginx"}));
  EXPECT_EQ(v->Source, "");
  // The padding after the word ties the search to the header line, which "(upgrade available)"
  // would not match.
  EXPECT_EQ(v->Text().find("available     "), std::string::npos);
  EXPECT_EQ(v->Text().find("(upgrade available)"), std::string::npos);
  EXPECT_EQ(v->Engine, "MariaDB 11.8 LTS (Ubuntu)");
  EXPECT_EQ(v->Series, "11.8");
  EXPECT_EQ(v->Packages[3].Series, "8.2");  // kelvra-php8 takes its series from its version
  // Without Available no catalogue is consulted, so the server must not have been asked for
  // anything.
  EXPECT_TRUE(files.Requests().empty());
}

TEST_F(VersionsNode, AvailableFromThePublishedIndex) {
  // An apt list of the product host for the channel that names none of its packages.
  kelvra::testing::WriteFile(ListFile("stable"), "\n");
  // A list file that exists but holds no product package does not count as an answer; the
  // published index is read instead.
  auto v = Run({.Available = true});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Source, "index");
  // The streamed part is evaluated only when the check fails, so Notes[0] is not touched while
  // Notes is empty.
  EXPECT_TRUE(v->Notes.empty()) << v->Notes[0];
  std::map<std::string, PackageVersions> by;
  for (const PackageVersions& p : v->Packages) by[p.Name] = p;
  EXPECT_EQ(by["kelvra-agent"].Available.size(), 10u);
  EXPECT_EQ(by["kelvra-agent"].AvailableCount, 12);
  EXPECT_EQ(by["kelvra-agent"].Available.front(), "2.0.12");
  EXPECT_TRUE(by["kelvra-agent"].Upgradable);
  EXPECT_EQ(by["kelvra-lsphp83"].Installed, "");
  // An offer alone is no upgrade: that takes an installed version to compare with.
  EXPECT_FALSE(by["kelvra-lsphp83"].Upgradable);
  EXPECT_TRUE(by["nginx"].Available.empty());  // components never show what is offered
  EXPECT_EQ(by["kelvra-crs"].Installed, "");    // offered, not installed: listed without versions
  EXPECT_TRUE(by["kelvra-crs"].Available.empty());
  // Asked with contains because indexing the map would create the entry being looked for.
  EXPECT_FALSE(by.contains("bash"));
  // The database server's versions come from apt-cache madison, not the index.
  EXPECT_EQ(by["mariadb-server"].Available, (std::vector<std::string>{"1:11.8.3-1", "1:10.11.9-0+deb12u1"}));
  std::string json = base::ToJSON(by["kelvra-agent"]);
  // The JSON gives the full count of twelve next to a list of ten, so a reader can tell that the
  // list was cut.
  EXPECT_NE(json.find("\"available_count\":12"), std::string::npos) << json;

  const std::string ver(opreg::Version());
  // The support words are taken from the view, so the text below tests their place in the line and
  // not the state of the support catalogue.
  const std::string php84 = by["kelvra-php84"].SeriesSupport, php83 = by["kelvra-php83"].SeriesSupport,
                    php82 = by["kelvra-php8"].SeriesSupport, lsphp = by["kelvra-lsphp83"].SeriesSupport;
  // The exact text is fixed, padding included. Of the agent's twelve versions five are printed and
  // the other seven counted as older; php84 has its newest version installed and so carries no
  // upgrade mark.
  EXPECT_EQ(v->Text(),
            "node          node1.example.test\n"
            "channel       stable\n"
            "kelvctl       " + ver + "\n"
            "protocol      1.7.0 (the /v1 contract revision this agent speaks)\n"
            "webserver     nginx\n"
            "db engine     MariaDB 11.8 LTS (Ubuntu)\n"
            "db series     11.8 (" + v->SeriesSupport + ", end of life " + v->SeriesEOL + ")\n"
            "available     read from the published index over HTTPS (not verified against this node's keyring)\n"
            "\n"
            "agent\n"
            "  2.0    kelvra-agent           2.0.3                2.0.12, 2.0.11, 2.0.10, 2.0.9, 2.0.8 (+7 older)  (upgrade available)\n"
            "\n"
            "php (fpm)\n"
            "  8.4    kelvra-php84           8.4.2-1              8.4.2-1  [" + php84 + "]\n"
            "  8.3    kelvra-php83           8.3.8-1              8.3.9-1  (upgrade available)  [" + php83 + "]\n"
            "  8.2    kelvra-php8            8.2.7-1              -  [" + php82 + "]\n"
            "\n"
            "php (litespeed)\n"
            "  8.3    kelvra-lsphp83         -                    8.3.9-1  [" + lsphp + "]\n"
            "\n"
            "database\n"
            "  11.8   mariadb-server         1:11.8.2-1           1:11.8.3-1, 1:10.11.9-0+deb12u1  (upgrade available)\n"
            "\n"
            "components (installed; watched by the build server)\n"
            "  1.22   nginx                  1.22.1-9             -\n"
            "  -      kelvra-crs             -                    -");
  // Exactly one request: one index serves all the product packages.
  EXPECT_EQ(files.Requests(), (std::vector<std::string>{"GET /repo/dists/stable/main/binary-amd64/Packages.gz"}));
}

TEST_F(VersionsNode, AvailableFromAptLists) {
  kelvra::testing::WriteFile(ListFile("beta"),
                             "Package: kelvra-agent\nVersion: 2.0.3\n\nPackage: kelvra-agent\nVersion: 2.1.0\n\n");
  auto v = Run({.Available = true, .Channel = "beta"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Channel, "beta");
  EXPECT_EQ(v->Source, "apt");
  EXPECT_NE(v->Text().find("available     read from this node's apt lists\n"), std::string::npos);
  // The file names 2.0.3 first, so the order seen here comes from sorting. The node itself is on
  // stable; the parameter overrides that for this call.
  EXPECT_EQ(v->Packages[0].Available, (std::vector<std::string>{"2.1.0", "2.0.3"}));
  EXPECT_TRUE(files.Requests().empty());
}

TEST_F(VersionsNode, ChannelsAndFailures) {
  // The node's own channel named: the same view.
  auto plain = Run({.Available = true}), named = Run({.Available = true, .Channel = "stable"});
  // Both results are checked before either is dereferenced.
  ASSERT_TRUE(plain && named);
  EXPECT_EQ(base::ToJSON(*plain), base::ToJSON(*named));

  auto bad = Run({.Channel = "nightly\n"});
  ASSERT_FALSE(bad);
  const auto* f = base::As<opreg::Failure>(bad.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "invalid_parameter");
  EXPECT_EQ(f->Field, "channel");
  // The newline in the bad name is quoted and escaped, which keeps the message on one line.
  EXPECT_EQ(bad.error().Message(), "unknown channel \"nightly\\n\" (valid: steady, stable, beta, edge)");

  // No index for the channel: a note, the installed versions all the same.
  auto edge = Run({.Available = true, .Channel = "edge"});
  ASSERT_TRUE(edge) << edge.error().Message();
  ASSERT_EQ(edge->Notes.size(), 1u);
  EXPECT_EQ(edge->Notes[0], "could not read the edge catalogue: " + files.base() +
                                "/repo/dists/edge/main/binary-amd64/Packages.gz returned HTTP 404");
  EXPECT_EQ(edge->Source, "");
  EXPECT_TRUE(edge->Text().ends_with("\n\nnote: " + edge->Notes[0]));
  // The unreadable catalogue costs only the offers: all six installed packages are still listed.
  EXPECT_EQ(edge->Packages.size(), 6u);

  // An index that is not gzip.
  files.Put("/repo/dists/stable/main/binary-amd64/Packages.gz", "Package: kelvra-agent\n");
  auto plainText = Run({.Available = true});
  ASSERT_TRUE(plainText);
  // The decompressor's own message becomes the note, without the "could not read" prefix of a
  // failed download.
  EXPECT_EQ(plainText->Notes, (std::vector<std::string>{"gzip: invalid header"}));

  // A MariaDB series the catalogue lacks: frozen, with no end of life.
  WriteNode("stable", "mariadb", "10.5");
  auto old = Run({});
  ASSERT_TRUE(old) << old.error().Message();
  // The series follows node.yaml: dpkg still reports mariadb-server 11.8.2 here, yet the view says
  // 10.5.
  EXPECT_EQ(old->Series, "10.5");
  EXPECT_EQ(old->SeriesSupport, "frozen");
  EXPECT_EQ(old->SeriesEOL, "");

  // The MySQL engine: its name and no series.
  WriteNode("stable", "mysql");
  auto mysql = Run({});
  ASSERT_TRUE(mysql);
  EXPECT_NE(mysql->Text().find("\ndb engine     Oracle MySQL 8.4 LTS\n"), std::string::npos) << mysql->Text();
  // node.yaml still names series 11.8, WriteNode's default, so the line is left out because of the
  // engine and not for lack of a value.
  EXPECT_EQ(mysql->Text().find("db series"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::update
