// The application catalogue: its queries over a fixture, and the sync
// against a loopback HTTPS mirror whose catalogue a test root key signs,
// pinned in node.yaml, so the document goes through the update trust chain.
#include "appengine/catalog.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"
#include "update/signer_testing.hpp"
#include "update/trust.hpp"

namespace kelvra::appengine {
namespace {

// Gives the failure's code, or "" for an error that carries none; expecting "" therefore asserts a
// plain error.
std::string SyncCode(const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}

// Three kinds of entry: an application whose middle release alone fixes a security problem, a
// vendor package with two releases, and an application with none.
AppCatalog Fixture() {
  AppCatalog c;
  c.Format = 1;
  AppCatalogE phpbb{"phpBB", "", {}};
  // Listed newest first, because the queries take the first release as the newest and compare no
  // version numbers.
  for (auto [v, sec] : std::vector<std::pair<const char*, bool>>{{"3.1.2", false}, {"3.1.1", true}, {"3.1.0", false}}) {
    AppRelease r;
    r.Version = v;
    r.File = base::Sprintf("/apps/phpbb-%s.tar.gz", v);
    r.SHA256 = "ab";
    r.Security = sec;
    phpbb.Versions.push_back(r);
  }
  phpbb.Versions[0].Locales["nl_NL"] = {"/apps/phpbb-nl.zip", "cd", 7};
  phpbb.Versions[0].Locales["de_DE"] = {"/apps/phpbb-de.zip", "ef", 8};
  c.Apps["phpbb"] = phpbb;
  c.Apps["lsws"] = AppCatalogE{"LiteSpeed", "vendor", {AppRelease{.Version = "6.3.7"}, AppRelease{.Version = "6.3.1"}}};
  c.Apps["empty"] = AppCatalogE{"Nothing yet", "", {}};
  return c;
}

// From 3.1.0 the walk passes 3.1.2 and 3.1.1, and the latter sets the flag. From 3.1.1 it passes
// only 3.1.2, which has none. 2.9 is not listed and "" is no version, so both fold every release.
TEST(AppCatalogQueries, UpgradeFoldsTheSecurityFlagsOfNewerReleases) {
  const AppCatalog c = Fixture();
  struct Case {
    const char* installed;
    bool found;
    bool security;
  } cases[] = {
      {"3.1.0", true, true}, {"3.1.1", true, false}, {"3.1.2", false, false}, {" 3.1.2 ", false, false},
      {"2.9", true, true},   {"", true, true},
  };
  for (const Case& tc : cases) {
    AppRelease r;
    // Starts as true, so the cases that expect false also show that Upgrade resets it.
    bool security = true;
    EXPECT_EQ(c.Upgrade(" PHPBB ", tc.installed, r, security), tc.found) << tc.installed;
    EXPECT_EQ(security, tc.security) << tc.installed;
    // The release starts empty and has to stay empty when there is nothing to upgrade to.
    EXPECT_EQ(r.Version, tc.found ? "3.1.2" : "") << tc.installed;
  }
  AppRelease r;
  bool security = false;
  // An application without releases and an unknown one give the same answer: false, not an error.
  EXPECT_FALSE(c.Upgrade("empty", "1", r, security));
  EXPECT_FALSE(c.Upgrade("nope", "1", r, security));
}

TEST(AppCatalogQueries, LookupsAndLocales) {
  const AppCatalog c = Fixture();
  AppCatalogE e;
  // Covers trimming of blanks and a tab together with the lower-casing; the entry keeps its own
  // spelling in Name.
  EXPECT_TRUE(c.Get("  PhpBB\t", e));
  EXPECT_EQ(e.Name, "phpBB");
  AppRelease r;
  EXPECT_FALSE(c.Release("phpbb", "3.1", r)) << "3.1 is not 3.1.0";
  ASSERT_TRUE(c.Release("phpbb", " 3.1.0 ", r));
  EXPECT_EQ(r.Version, "3.1.0");
  ASSERT_TRUE(c.Newest("phpbb", r));
  EXPECT_EQ(r.Version, "3.1.2");
  EXPECT_FALSE(c.Newest("empty", r));
  // The vendor queries see only vendor entries; the others see both kinds.
  EXPECT_FALSE(c.VendorNewest("phpbb", r));
  EXPECT_FALSE(c.VendorRelease("phpbb", "3.1.0", r));
  ASSERT_TRUE(c.VendorRelease("lsws", "6.3.1", r));
  ASSERT_TRUE(c.VendorNewest("LSWS", r));
  EXPECT_EQ(r.Version, "6.3.7");
  EXPECT_TRUE(c.Newest("lsws", r));
  // "lsws" is missing as a vendor entry, while "empty" is listed although it has no release.
  EXPECT_EQ(c.AppNames(), (std::vector<std::string>{"empty", "phpbb"}));
  EXPECT_TRUE(AppCatalog{}.AppNames().empty());

  const AppRelease& newest = c.Apps.at("phpbb").Versions[0];
  struct Case {
    const char* locale;
    bool found;
    const char* file;
  } cases[] = {{"", true, "/apps/phpbb-3.1.2.tar.gz"},
               {"en_US", true, "/apps/phpbb-3.1.2.tar.gz"},
               {" nl_NL ", true, "/apps/phpbb-nl.zip"},
               {"fr_FR", false, ""},
               {"NL_nl", false, ""}};
  for (const Case& tc : cases) {
    AppReleaseFile f;
    EXPECT_EQ(newest.For(tc.locale, f), tc.found) << tc.locale;
    // The file is compared only for a match, since For leaves its output alone otherwise.
    if (tc.found) { EXPECT_EQ(f.File, tc.file) << tc.locale; }
  }
  // "en_US" has no entry in the fixture's Locales, yet it appears, and in sorted place rather than
  // first.
  EXPECT_EQ(newest.LocaleNames(), (std::vector<std::string>{"de_DE", "en_US", "nl_NL"}));
  EXPECT_EQ(c.Apps.at("phpbb").Versions[1].LocaleNames(), (std::vector<std::string>{"en_US"}));
}

// Walks the local file through three states: missing gives a coded failure, undecodable gives a
// plain error naming the path, and a minimal document loads.
TEST(AppCatalogFile, MissingThenUnreadable) {
  kelvra::testing::ScopedRoot root;
  auto c = appCatalog();
  ASSERT_FALSE(c);
  EXPECT_EQ(SyncCode(c.error()), "catalog_missing");
  EXPECT_EQ(c.error().Message(), "this node has no application catalogue yet — run `kelvctl app mirror sync`");
  // The lower function keeps the read error as it is, which is what lets appCatalog recognise a
  // missing file.
  EXPECT_TRUE(base::Is(LoadAppCatalog().error(), base::ErrNotExist()));

  // An Error is true when something failed, so ASSERT_FALSE means the save worked. Saving does not
  // look at the content: the date that cannot be parsed is only noticed on loading.
  ASSERT_FALSE(SaveAppCatalog("{\"format\": 1, \"generated_at\": \"yesterday\"}"));
  struct stat st {};
  ASSERT_EQ(::stat(AppCatalogFile().c_str(), &st), 0);
  // Masked to the permission bits, so the file type in st_mode does not enter the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(paths::At("/var/lib/kelvra/apps").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  c = appCatalog();
  ASSERT_FALSE(c);
  EXPECT_EQ(SyncCode(c.error()), "");
  EXPECT_TRUE(c.error().Message().starts_with(AppCatalogFile() + " is unreadable (")) << c.error().Message();
  EXPECT_TRUE(c.error().Message().ends_with("); `kelvctl app mirror sync` rewrites it")) << c.error().Message();

  ASSERT_FALSE(SaveAppCatalog("{\"format\": 1}"));
  // Fields absent from the document keep their defaults, so a format number alone is a valid,
  // empty catalogue.
  c = appCatalog();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Apps.empty());
}

// A mirror on loopback HTTPS whose catalogues the test's root key signs;
// node.yaml pins that key and names the mirror.
class CatalogSync : public ::testing::Test {
 protected:
  // Has to run before any sync: node.yaml says where the mirror is and which key to accept, and
  // the CA file lets the HTTPS connection to the loopback server succeed.
  void SetUp() override {
    Node("");
    appSetMirrorCAForTesting(files.caFile());
    // Collects the log lines, which the tests use to tell a rewrite from an unchanged catalogue.
    ctx.Log = [this](const std::string& line) { logs.push_back(line); };
  }
  // The CA path is process-wide, so it is cleared here; otherwise later tests would still use this
  // mirror's CA.
  void TearDown() override { appSetMirrorCAForTesting(""); }

  // Writes the whole file anew, so a test can change channel midway; an empty channel leaves the
  // setting out.
  void Node(const std::string& channel) {
    std::string yaml = "roles: [web]\nupdates:\n";
    if (!channel.empty()) yaml += "  channel: " + channel + "\n";
    // The URL is given with a trailing slash while URL() expects none, so each comparison with
    // URL() also checks that the slash is dropped.
    yaml += "  repo:\n    url: " + files.base() + "/\n    trust_roots:\n      - \"" + key.KeyLine() + "\"\n";
    kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), yaml);
  }
  // `extra` is spliced in before "apps", so it has to be empty or a complete member ending in a
  // comma.
  static std::string Doc(const std::string& channel, int format = 1, const std::string& extra = "") {
    return base::Sprintf(
        "{\"format\": %d, \"channel\": \"%s\", \"generated_at\": \"2026-12-01T10:00:00Z\", %s\"apps\": {"
        "\"phpbb\": {\"name\": \"phpBB\", \"versions\": [{\"version\": \"3.3.11\", \"file\": \"/apps/p.tar.gz\", "
        "\"sha256\": \"ab\", \"bytes\": 10, \"released_at\": \"2026-01-02T00:00:00Z\"}]}, "
        "\"lsws\": {\"name\": \"LiteSpeed\", \"kind\": \"vendor\", \"versions\": []}}}\n",
        format, channel, extra);
  }
  // `channel` sets only the address; the channel named inside the body may differ, which the
  // refusal test uses. The signature covers exactly the bytes given.
  void Publish(const std::string& channel, const std::string& body) {
    const std::string path = "/apps/" + channel + "/catalog-1.json";
    files.Put(path, body);
    files.Put(path + ".minisig", key.SignFile(body, "kelvra-manifest app catalogue"));
  }
  std::string URL(const std::string& channel) const { return files.base() + "/apps/" + channel + "/catalog-1.json"; }

  kelvra::testing::ScopedRoot root;
  kelvra::testing::HttpsFiles files;
  update::testing::TestSigner key;
  opreg::Ctx ctx;
  std::vector<std::string> logs;
};

// Tells whether a file was replaced: a rename brings in a new inode, while an untouched file keeps
// its own. 0 stands for a file that cannot be examined.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Syncs the same document three times: the first writes it, the second finds the bytes equal and
// leaves the file, the third is forced and replaces it.
TEST_F(CatalogSync, UpdatedThenAlreadyCurrentThenForced) {
  const std::string body = Doc("stable");
  Publish("stable", body);
  auto got = appSyncCatalog(ctx, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Written);
  EXPECT_EQ(got->URL, URL("stable"));
  EXPECT_EQ(got->Catalog.Apps.size(), 2u);
  EXPECT_EQ(got->Catalog.GeneratedAt.UTC().RFC3339(), "2026-12-01T10:00:00Z");
  // Compares the raw bytes, so a copy written out again from the decoded catalogue would fail
  // here.
  EXPECT_EQ(kelvra::testing::ReadFile(AppCatalogFile()), body) << "stored as published";
  // The count is 2 because the log line counts vendor entries too.
  EXPECT_EQ(logs, (std::vector<std::string>{"wrote 2 application(s) from the stable catalogue to " + AppCatalogFile()}));
  // The trust record is saved after the verification.
  EXPECT_NE(kelvra::testing::ReadFile(update::updateTrustPath()), "");

  const ino_t first = InodeOf(AppCatalogFile());
  // Cleared so that the next comparison sees only the second sync's line.
  logs.clear();
  got = appSyncCatalog(ctx, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->Written);
  EXPECT_EQ(logs, (std::vector<std::string>{"the catalogue on disk is already the published one"}));
  EXPECT_EQ(InodeOf(AppCatalogFile()), first) << "an unchanged catalogue is not rewritten";

  got = appSyncCatalog(ctx, true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->Written);
  // The new file is complete before it takes the old one's name, so both exist for a moment and
  // cannot share an inode.
  EXPECT_NE(InodeOf(AppCatalogFile()), first) << "forced: replaced by rename";
  EXPECT_EQ(kelvra::testing::ReadFile(AppCatalogFile()), body);
  auto entries = base::ReadDir(paths::At("/var/lib/kelvra/apps"));
  ASSERT_TRUE(entries);
  // The directory holds the catalogue alone, so neither of the two writes left its temporary.
  ASSERT_EQ(entries->size(), 1u) << "no temporary is left beside it";

  auto loaded = appCatalog();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Apps.at("phpbb").Versions.at(0).ReleasedAt.UTC().RFC3339(), "2026-01-02T00:00:00Z");
}

// No channel and an unknown one both fall back to stable. The edge case publishes a document with
// an empty channel, which is accepted because it contradicts nothing.
TEST_F(CatalogSync, TheNodesChannelChoosesTheCatalogue) {
  struct Case {
    const char* node;
    const char* published;  // the document's channel field
    const char* fetched;
  } cases[] = {{"", "stable", "stable"}, {"bogus", "stable", "stable"}, {"beta", "beta", "beta"}, {"edge", "", "edge"}};
  for (const Case& tc : cases) {
    Node(tc.node);
    Publish(tc.fetched, Doc(tc.published));
    // Drops the requests of the previous case, so the list below belongs to this sync alone.
    files.ClearRequests();
    auto got = appSyncCatalog(ctx, true);
    ASSERT_TRUE(got) << tc.node << ": " << got.error().Message();
    EXPECT_EQ(got->URL, URL(tc.fetched));
    EXPECT_EQ(got->Catalog.Channel, tc.published);
    // Pins the order and the number of requests: the document, then its signature, and nothing
    // else.
    EXPECT_EQ(files.Requests(), (std::vector<std::string>{"GET /apps/" + std::string(tc.fetched) + "/catalog-1.json",
                                                          "GET /apps/" + std::string(tc.fetched) +
                                                              "/catalog-1.json.minisig"}));
  }
}

// The copy here only moves forward within its channel: a catalogue generated
// before it is refused even when forced, a newer one replaces it, and after
// a change of channel the other channel's catalogue is taken whatever its age.
TEST_F(CatalogSync, AnOlderCatalogueNeverReplacesANewerOne) {
  // Puts another time in place of the fixed one in Doc; the text searched for has to stay the same
  // as the one there.
  auto generated = [](const std::string& channel, const std::string& at) {
    std::string body = Doc(channel);
    const std::string fixed = "2026-12-01T10:00:00Z";
    return body.replace(body.find(fixed), fixed.size(), at);
  };
  // The order matters, as each case meets the copy the earlier ones left. One second older is
  // refused even when forced, while an equal time passes because only a strictly earlier one is
  // refused.
  struct Case {
    const char* name;
    std::string node, channel, at;
    bool force, taken;
  } cases[] = {
      {"first", "", "stable", "2026-12-01T10:00:00Z", false, true},
      {"a day older", "", "stable", "2026-11-30T10:00:00Z", false, false},
      {"older, forced", "", "stable", "2026-12-01T09:59:59Z", true, false},
      {"the same, forced", "", "stable", "2026-12-01T10:00:00Z", true, true},
      {"newer", "", "stable", "2026-12-02T08:00:00Z", false, true},
      {"another channel, older", "beta", "beta", "2026-10-01T00:00:00Z", false, true},
  };
  // The last body that was accepted; after a refusal the file still has to hold exactly this.
  std::string kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node(c.node);
    const std::string body = generated(c.channel, c.at);
    Publish(c.channel, body);
    auto got = appSyncCatalog(ctx, c.force);
    if (c.taken) {
      ASSERT_TRUE(got) << got.error().Message();
      kept = body;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(SyncCode(got.error()), "invalid_catalog");
      // Both refused cases come while the first catalogue's time is the local one, so the second
      // time in the message is fixed.
      EXPECT_EQ(got.error().Message(),
                "the published catalogue was generated at " + c.at + ", before the copy on this node (generated at " +
                    "2026-12-01T10:00:00Z); an older catalogue is how a withdrawn release comes back — nothing was "
                    "written");
    }
    EXPECT_EQ(kelvra::testing::ReadFile(AppCatalogFile()), kept);
  }
}

// Each case breaks one thing in what the mirror serves and expects its own code, with the local
// file unchanged.
TEST_F(CatalogSync, RefusalsLeaveTheLocalCopyAlone) {
  const std::string url = URL("stable");
  // A key that node.yaml does not pin; its signature is well made but must not count.
  update::testing::TestSigner stranger;
  // The case over 4 MiB pads the document with 5 MiB. The fetch cuts it at the limit, so the
  // signature no longer fits and the code is catalog_signature.
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* code;
    std::string message;  // the whole message, or its beginning when `prefix`
    bool prefix;
  } cases[] = {
      {"another channel", [&] { Publish("stable", Doc("beta")); }, "invalid_catalog",
       url + " publishes the beta catalogue and this node is on stable", false},
      {"format 2", [&] { Publish("stable", Doc("stable", 2)); }, "invalid_catalog",
       "the mirror publishes catalogue format 2 and this node reads format 1 — upgrade kelvctl", false},
      {"not JSON", [&] { Publish("stable", "{\"format\": 1,"); }, "invalid_catalog",
       "the published catalogue verified but did not parse: ", true},
      {"over 4 MiB",
       [&] { Publish("stable", Doc("stable", 1, "\"pad\": \"" + std::string(5 << 20, 'x') + "\", ")); },
       "catalog_signature", "the application catalogue did not verify under any pinned key: ", true},
      {"tampered",
       [&] {
         // Publishes a matching pair first and then replaces only the document, so the signature
         // left in place belongs to other bytes.
         Publish("stable", Doc("stable"));
         files.Put("/apps/stable/catalog-1.json", Doc("stable", 1, "\"evil\": 1, "));
       },
       "catalog_signature", "the application catalogue did not verify under any pinned key: ", true},
      {"a stranger's key",
       [&] {
         files.Put("/apps/stable/catalog-1.json", Doc("stable"));
         files.Put("/apps/stable/catalog-1.json.minisig", stranger.SignFile(Doc("stable"), "x"));
       },
       "catalog_signature", "the application catalogue did not verify under any pinned key: ", true},
      {"no signature",
       [&] {
         // Publishes the pair again, because the case before left a stranger's signature, and then
         // takes away just the signature.
         Publish("stable", Doc("stable"));
         files.Remove("/apps/stable/catalog-1.json.minisig");
       },
       "catalog_unsigned",
       "there is no signature next to " + url + ": " + url +
           ".minisig: 404 Not Found — an unsigned catalogue is not read, because a catalogue an attacker can "
           "rewrite chooses what runs on a customer's website",
       false},
      {"no catalogue", [&] { files.Remove("/apps/stable/catalog-1.json"); }, "catalog_unavailable",
       "the application catalogue could not be fetched from " + url + ": " + url + ": 404 Not Found", false},
  };
  // This text is not JSON, so the local copy does not load and the age check is skipped; each
  // refusal comes from the fault the case sets up.
  kelvra::testing::WriteFile(AppCatalogFile(), "the previous copy");
  for (const Case& tc : cases) {
    tc.publish();
    // Forced, so the comparison with the file on disk cannot be what keeps it unchanged.
    auto got = appSyncCatalog(ctx, true);
    ASSERT_FALSE(got) << tc.name;
    EXPECT_EQ(SyncCode(got.error()), tc.code) << tc.name << ": " << got.error().Message();
    // Messages that end in another component's error text are compared only up to that point.
    if (tc.prefix)
      EXPECT_TRUE(got.error().Message().starts_with(tc.message)) << tc.name << ": " << got.error().Message();
    else
      EXPECT_EQ(got.error().Message(), tc.message) << tc.name;
    EXPECT_EQ(kelvra::testing::ReadFile(AppCatalogFile()), "the previous copy") << tc.name;
  }
}

// The mirror serves a correctly signed catalogue, so the broken trust record is the only reason
// left for the refusal.
TEST_F(CatalogSync, TrustThatCannotBeReadAcceptsNothing) {
  kelvra::testing::WriteFile(update::updateTrustPath(), "{");
  Publish("stable", Doc("stable"));
  auto got = appSyncCatalog(ctx, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(SyncCode(got.error()), "catalog_signature");
  EXPECT_TRUE(got.error().Message().starts_with(
      "this server's package trust cannot be read, so no catalogue is accepted: "))
      << got.error().Message();
  // There was no local copy before the sync, and the empty read shows that none was made.
  EXPECT_EQ(kelvra::testing::ReadFile(AppCatalogFile()), "");
}

// Uses no fixture, so it sets the CA path itself and clears it near the end.
TEST(AppHTTPGet, CutsAtTheLimitAndNamesOtherAnswers) {
  kelvra::testing::HttpsFiles files;
  appSetMirrorCAForTesting(files.caFile());
  files.Put("/big", std::string(1000, 'y'));
  files.Put("/gone", kelvra::testing::HttpsFiles::Answer{.body = "no", .status = "410 Gone"});
  // A body over the limit is still a success, cut to 300 bytes; with the limit equal to its size,
  // below, it comes back whole.
  auto got = appHTTPGet(files.base() + "/big", 300);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 300u);
  got = appHTTPGet(files.base() + "/big", 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1000u);
  got = appHTTPGet(files.base() + "/gone", 300);
  ASSERT_FALSE(got);
  // The text is the URL followed by the status; the body "no" is not part of it.
  EXPECT_EQ(got.error().Message(), files.base() + "/gone: 410 Gone");
  // Back to the system's bundle: the same request that worked above now has to fail, which shows
  // that the setting was what made the connection possible.
  appSetMirrorCAForTesting("");
  // The system's bundle does not know the test's CA.
  EXPECT_FALSE(appHTTPGet(files.base() + "/big", 300));
}

}  // namespace
}  // namespace kelvra::appengine
