// Choosing and staging releases: archives the test builds with tar and zip,
// served by a loopback HTTPS mirror, checked against the digest the
// catalogue records, unpacked and stripped of their wrapper.
#include "appengine/stage.hpp"

#include "archive/safepath.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::appengine {
namespace {

namespace fs = std::filesystem;

// The code of a structured failure, or "" for a plain error, which lets the tests tell the two
// apart.
std::string StageCode(const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code : "";
}
std::string StageField(const base::Error& err) {
  const auto* f = base::As<opreg::Failure>(err);
  return f ? f->Field : "";
}

// An unreadable or missing directory also gives an empty list, so "nothing left" holds whether or
// not the staging root was ever created.
std::vector<std::string> StageEntries(const std::string& dir) {
  std::vector<std::string> out;
  auto list = base::ReadDir(dir);
  if (list)
    for (const base::DirEntry& e : *list) out.push_back(e.name);
  return out;
}

// Points the node at a loopback mirror. Tests call Build first, which packs and serves an archive,
// then Release, which describes it as the catalogue would, and then stage it. The mirror, the
// scoped root and the work directory belong to the fixture object, so each test starts with its
// own.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    // appStageRelease takes the mirror's address from this file through appRepoURL, so it must
    // exist before anything is staged.
    kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                               "roles: [web]\nupdates:\n  repo:\n    url: " + files.base() + "\n");
    // The mirror's certificate comes from the test's own CA; without this setting the downloads
    // would fail verification. It is global, so TearDown empties it again.
    appSetMirrorCAForTesting(files.caFile());
    ctx.Log = [this](const std::string& line) { logs.push_back(line); };
    src = work.path() + "/src";
  }
  void TearDown() override { appSetMirrorCAForTesting(""); }

  // Builds an archive of `files` (relative path -> content) below src with
  // the shell command, and serves it at /apps/<name>.
  std::string Build(const std::string& name, const std::vector<std::pair<std::string, std::string>>& tree,
                    const std::string& pack) {
    // Cases share src, so links and files made by the previous pack command must go, or they would
    // end up in this archive as well.
    fs::remove_all(src);
    for (const auto& [path, content] : tree) kelvra::testing::WriteFile(src + "/" + path, content);
    // An empty tree writes no file and so creates no directory, yet the command below starts with
    // a cd into src.
    fs::create_directories(src);
    const std::string out = work.path() + "/" + name;
    // zip adds to an archive that already exists, so members of an earlier case under the same
    // name would survive.
    fs::remove(out);
    // `pack` is a format with one %s for the archive's path. It runs inside src so that member
    // names begin at the wrapper, and a failing command shows up as a failed expectation.
    const std::string cmd = "cd " + src + " && " + base::Sprintf(pack, out) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string data = kelvra::testing::ReadFile(out);
    files.Put("/apps/" + name, data);
    return data;
  }
  // Hashes the copy that Build left in the work directory, the same bytes the mirror serves, so
  // Build must have run for that name.
  AppRelease Release(const std::string& name) {
    AppRelease r;
    r.Version = "1.0";
    r.File = "/apps/" + name;
    r.SHA256 = *appSHA256(work.path() + "/" + name);
    return r;
  }

  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir work;
  kelvra::testing::HttpsFiles files;
  opreg::Ctx ctx;
  std::vector<std::string> logs;
  std::string src;
};

// Takes every supported ending through the whole staging with one tree, then checks what is on
// disk, what was logged and that close removes it all.
TEST_F(Staging, EachArchiveKindIsUnpackedAndUnwrapped) {
  const std::vector<std::pair<std::string, std::string>> tree = {{"pkg-1.0/index.php", "<?php // pkg"},
                                                                  {"pkg-1.0/lib/a.php", "a"}};
  struct Case {
    const char* name;
    const char* pack;
  } cases[] = {
      {"pkg.tar.gz", "tar -czf %s pkg-1.0"}, {"pkg.tgz", "tar -czf %s pkg-1.0"},
      {"pkg.tar.bz2", "tar -cjf %s pkg-1.0"}, {"pkg.tbz2", "tar -cjf %s pkg-1.0"},
      {"pkg.tar.xz", "tar -cJf %s pkg-1.0"}, {"pkg.zip", "zip -qr %s pkg-1.0"},
  };
  for (const Case& tc : cases) {
    Build(tc.name, tree, tc.pack);
    AppRelease rel = Release(tc.name);
    // Only this case changes the digest's case; the release handed back must still carry it as it
    // was given.
    if (std::string(tc.name) == "pkg.tgz") rel.SHA256 = base::ascii::ToUpper(rel.SHA256);  // capitals match too
    logs.clear();
    auto staged = appStageRelease(ctx, "", nullptr, rel, "");
    ASSERT_TRUE(staged) << tc.name << ": " << staged.error().Message();
    EXPECT_EQ(staged->Release.SHA256, rel.SHA256);
    // Dir is <staging>/tree/pkg-1.0 once the wrapper is stripped, so two DirOf calls below lead
    // back to the staging directory.
    EXPECT_TRUE(staged->Dir.ends_with("/tree/pkg-1.0")) << staged->Dir;
    EXPECT_EQ(kelvra::testing::ReadFile(staged->Dir + "/index.php"), "<?php // pkg") << tc.name;
    // The exact list also fixes the order: the digest line follows the fetch, and nothing else is
    // logged on success.
    EXPECT_EQ(logs, (std::vector<std::string>{"fetching " + files.base() + "/apps/" + tc.name,
                                              "digest matches the signed catalogue"}));
    // Only the tree is left of the staging: the archive is gone.
    const std::string stageDir = base::DirOf(base::DirOf(staged->Dir));
    EXPECT_EQ(StageEntries(stageDir), (std::vector<std::string>{"tree"})) << tc.name;
    EXPECT_TRUE(base::DirOf(stageDir) == appStageRoot() && fs::path(stageDir).filename().string().starts_with("stage-"));
    struct stat st {};
    ASSERT_EQ(::stat(stageDir.c_str(), &st), 0);
    // Releases are unpacked here before they are checked, so no other user may look in.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    staged->close();
    staged->close();  // twice is harmless
    EXPECT_TRUE(StageEntries(appStageRoot()).empty()) << tc.name;
  }
  // Its root is still empty, so close must return before it tries to remove anything.
  appStagedRelease never;
  never.close();
}

// Releases whose archives hold members a release must not: whatever tar or
// unzip made of them, the staging refuses the release and keeps nothing.
// A link that stays inside the tree is the release's own.
TEST_F(Staging, LinksOutDevicesFIFOsAndHardLinksAreRefused) {
  // The rule is process-wide and starts out unset, which would refuse even the inner links below
  // with a different message.
  appSetLinkRule(archive::checkLinkTarget);
  const std::vector<std::pair<std::string, std::string>> tree = {{"pkg-1.0/index.php", "<?php"},
                                                                  {"pkg-1.0/lib/a.php", "a"}};
  // Member names in the messages start below pkg-1.0, because the walk begins at the stripped
  // directory.
  const std::string refused = "invalid_release: release 1.0 was not installed: archive entry ";
  // In the zip case with two links, "lib/up" leads to the release's root and passes, while
  // "lib/out" climbs one level further and is the one named. index.php shares the hard link's
  // count, so that case expects copy.php to be listed first. zip needs -y to store a link as a
  // link, and the mknod case needs the right to create devices.
  struct Case {
    const char* name;
    std::string pack, want;  // want empty: staged
  } cases[] = {
      {"pkg.tar.gz", "ln -s /etc/shadow pkg-1.0/lib/s && tar -czf %s pkg-1.0",
       refused + "\"lib/s\" points outside the archive (/etc/shadow)"},
      {"pkg.tar.gz", "ln -s ../../home/bob/site/wp-config.php pkg-1.0/conf.php && tar -czf %s pkg-1.0",
       refused + "\"conf.php\" points outside the archive (../../home/bob/site/wp-config.php)"},
      {"pkg.tar.xz", "ln pkg-1.0/index.php pkg-1.0/copy.php && tar -cJf %s pkg-1.0",
       refused + "\"copy.php\" is a hard link"},
      {"pkg.tar.bz2", "mkfifo pkg-1.0/pipe && tar -cjf %s pkg-1.0", refused + "\"pipe\" is a FIFO"},
      {"pkg.tgz", "mknod pkg-1.0/null c 1 3 && tar -czf %s pkg-1.0", refused + "\"null\" is a device"},
      {"pkg.zip", "ln -s /etc/shadow pkg-1.0/s && zip -qry %s pkg-1.0",
       refused + "\"s\" points outside the archive (/etc/shadow)"},
      {"pkg.zip", "ln -s .. pkg-1.0/lib/up && ln -s ../.. pkg-1.0/lib/out && zip -qry %s pkg-1.0",
       refused + "\"lib/out\" points outside the archive (../..)"},
      {"pkg.tar.gz", "ln -s lib/a.php pkg-1.0/alias.php && tar -czf %s pkg-1.0", ""},
      {"pkg.zip", "ln -s ../index.php pkg-1.0/lib/front.php && zip -qry %s pkg-1.0", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pack);
    Build(tc.name, tree, tc.pack);
    auto staged = appStageRelease(ctx, "", nullptr, Release(tc.name), "");
    if (tc.want.empty()) {
      ASSERT_TRUE(staged) << staged.error().Message();
      struct stat st {};
      // lstat looks at the link itself; stat would follow it and report the regular file behind
      // it.
      EXPECT_EQ(::lstat((staged->Dir + (tc.name == std::string("pkg.zip") ? "/lib/front.php" : "/alias.php")).c_str(),
                        &st),
                0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      staged->close();
      continue;
    }
    ASSERT_FALSE(staged);
    EXPECT_EQ(StageCode(staged.error()) + ": " + staged.error().Message(), tc.want);
    EXPECT_TRUE(StageEntries(appStageRoot()).empty());
  }

  // Without the archive subsystem's rule no link passes.
  appSetLinkRule(nullptr);
  // The same link was accepted above, so only the missing rule can be the cause of this refusal.
  Build("pkg.tar.gz", tree, "ln -s lib/a.php pkg-1.0/alias.php && tar -czf %s pkg-1.0");
  auto staged = appStageRelease(ctx, "", nullptr, Release("pkg.tar.gz"), "");
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().Message(),
            "release 1.0 was not installed: archive entry \"alias.php\" is a symlink (lib/a.php)");
  // Puts the rule back for whatever runs later in the same process.
  appSetLinkRule(archive::checkLinkTarget);
}

// Calls appStripWrapper directly on directories laid out by hand; no archive or mirror is
// involved.
TEST_F(Staging, WrapperStripping) {
  const std::string d = work.path() + "/strip";
  // "README" beside the wrapper and a second directory both leave d as it is, while
  // pax_global_header does not count. For "app/inner/index.php" the answer stops at "/app",
  // although "app" holds a single directory too.
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below d; a trailing "/" makes a directory
    std::string want;                 // relative to d
  } cases[] = {
      {"wrapper and pax header", {"app/index.php", "pax_global_header"}, "/app"},
      {"a file beside the wrapper", {"app/index.php", "README"}, ""},
      {"two directories", {"app/index.php", "docs/x"}, ""},
      {"nothing", {}, ""},
      {"one level only", {"app/inner/index.php"}, "/app"},
  };
  for (const Case& tc : cases) {
    // Clears the previous case's entries, as one left over would change what counts as a lone
    // directory.
    fs::remove_all(d);
    fs::create_directories(d);
    for (const std::string& f : tc.files) kelvra::testing::WriteFile(d + "/" + f, "x");
    EXPECT_EQ(appStripWrapper(d), d + tc.want) << tc.name;
  }
  // A directory that cannot be read comes back unchanged instead of as an error.
  EXPECT_EQ(appStripWrapper(d + "/missing"), d + "/missing");
}

TEST_F(Staging, EndingsAreMatchedExactlyBeforeAnyProgramRuns) {
  // The archives do not exist: tar or unzip would fail differently.
  for (const char* name : {"pkg.TAR.GZ", "pkg.txz", "pkg.Zip", "pkg.tar", "pkg"}) {
    base::Error err = appExtract(work.path() + "/" + name, work.path());
    EXPECT_EQ(StageCode(err), "invalid_catalog") << name;
    EXPECT_EQ(err.Message(),
              base::Sprintf("%s is not an archive this node unpacks (.tar.gz, .tar.bz2, .tar.xz, .zip)", name));
  }
  // A supported ending gets past the check, so tar runs and fails on the absent file. The error is
  // then a plain one that begins with the command line, not a structured failure.
  base::Error err = appExtract(work.path() + "/absent.tar.gz", work.path());
  EXPECT_EQ(StageCode(err), "");
  EXPECT_TRUE(err.Message().starts_with("tar --no-same-owner -xzf " + work.path() + "/absent.tar.gz -C ")) << err.Message();
}

// Each refusal must carry its exact code, field and message and leave the staging root empty,
// wherever in the sequence it happens.
TEST_F(Staging, RefusalsLeaveNothingStaged) {
  Build("pkg.tar.gz", {{"pkg-1.0/index.php", "x"}}, "tar -czf %s pkg-1.0");
  const std::string url = files.base() + "/apps/pkg.tar.gz";
  AppRelease rel = Release("pkg.tar.gz");
  // A second locale, so that the "no such locale" message has two names to list. The copies below
  // are made after this line and carry it too.
  rel.Locales["nl_NL"] = {"/apps/pkg-nl.tar.gz", "ab", 1};
  AppRelease wrong = rel;
  // Has a digest's full length but is not the archive's, so the download succeeds and the
  // comparison is what fails.
  wrong.SHA256 = std::string(64, '0');
  AppRelease noDigest = rel;
  noDigest.SHA256 = "";
  AppRelease noFile = rel;
  // Two paths without a usable file name: the last element of "/" is "/" itself, and that of
  // "/apps/.." is "..", which would lead out to the staging root.
  noFile.File = "/";
  AppRelease upward = rel;
  upward.File = "/apps/..";
  AppRelease missing = rel;
  missing.File = "/apps/none.tar.gz";
  struct Case {
    const char* name;
    AppRelease release;
    std::string locale, code, field, message;
  } cases[] = {
      {"digest mismatch", wrong, "", "checksum_mismatch", "",
       url + " hashes to " + rel.SHA256 + " and the signed catalogue records " + wrong.SHA256 +
           " — nothing was unpacked"},
      {"no such locale", rel, "de_DE", "not_found", "locale",
       "this platform does not mirror release 1.0 in de_DE; it carries en_US, nl_NL"},
      {"no digest", noDigest, "", "invalid_catalog", "", "the catalogue entry for 1.0 has no digest; it is not installed"},
      {"no file", noFile, "", "invalid_catalog", "", "the catalogue entry for 1.0 names no file"},
      {"the parent", upward, "", "invalid_catalog", "", "the catalogue entry for 1.0 names no file"},
      {"not on the mirror", missing, "", "release_unavailable", "",
       files.base() + "/apps/none.tar.gz: 404 Not Found"},
  };
  for (const Case& tc : cases) {
    // Drops the requests of earlier cases, so the check at the end of the loop sees this case's
    // alone.
    files.ClearRequests();
    auto staged = appStageRelease(ctx, "", nullptr, tc.release, tc.locale);
    ASSERT_FALSE(staged) << tc.name;
    EXPECT_EQ(StageCode(staged.error()), tc.code) << tc.name;
    EXPECT_EQ(StageField(staged.error()), tc.field) << tc.name;
    EXPECT_EQ(staged.error().Message(), tc.message) << tc.name;
    EXPECT_TRUE(StageEntries(appStageRoot()).empty()) << tc.name << ": nothing is left under the staging root";
    // A missing locale or digest is found out before the staging directory is made, so the mirror
    // must not have been asked for anything.
    if (tc.code == "not_found" || tc.message.find("no digest") != std::string::npos) {
      EXPECT_TRUE(files.Requests().empty()) << tc.name << ": nothing was fetched";
    }
  }
}

TEST_F(Staging, TheRecipesUnwrapperStaysInsideTheStagingTree) {
  // Below pkg-1.0 lie two directories, so stripping stops there and it takes the recipe's function
  // to reach "upload".
  Build("pkg.zip", {{"pkg-1.0/upload/index.php", "x"}, {"pkg-1.0/docs/README", "r"}}, "zip -qr %s pkg-1.0");
  const AppRelease rel = Release("pkg.zip");
  std::string seen;
  auto staged = appStageRelease(
      ctx, "opencart",
      [&](const std::string& dir) -> base::Result<std::string> {
        // Records what the function was given, to show that it receives the stripped tree and not
        // the staging directory.
        seen = dir;
        return dir + "/upload";
      },
      rel, "en_US");
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_TRUE(seen.ends_with("/tree/pkg-1.0")) << seen;
  EXPECT_EQ(staged->Dir, seen + "/upload");
  staged->close();

  // With d as <root>/stage-abc/tree/pkg-1.0, three ".." lead to <root>, so the second answer
  // cleans to <root>/stage-x. The third gives <root>/stage-abcx, which shares the text of the
  // staging path but not its directory, and would pass a prefix test made without the slash at the
  // end.
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
  } cases[] = {
      {"the stage root", [](const std::string&) { return appStageRoot(); }},
      {"climbing out", [](const std::string& d) { return d + "/../../../stage-x"; }},
      {"a sibling with the same prefix", [](const std::string& d) { return base::DirOf(base::DirOf(d)) + "x"; }},
      {"elsewhere", [](const std::string&) { return std::string("/etc"); }},
  };
  for (const Case& tc : cases) {
    auto bad = appStageRelease(
        ctx, "opencart", [&](const std::string& d) -> base::Result<std::string> { return tc.answer(d); }, rel, "");
    ASSERT_FALSE(bad) << tc.name;
    EXPECT_EQ(StageCode(bad.error()), "internal") << tc.name;
    // The field is the same for every outside answer, whatever path the recipe gave.
    EXPECT_EQ(StageField(bad.error()), "app") << tc.name;
    EXPECT_EQ(bad.error().Message(), "the opencart recipe returned a release root outside the staging tree");
    EXPECT_TRUE(StageEntries(appStageRoot()).empty()) << tc.name;
  }
  // An error from the recipe's own function is passed on unchanged, with the staging directory
  // removed first.
  auto failed = appStageRelease(
      ctx, "opencart", [](const std::string&) -> base::Result<std::string> { return base::Fail(base::New("no upload/")); },
      rel, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no upload/");
  EXPECT_TRUE(StageEntries(appStageRoot()).empty());
}

// A body of exactly the limit passes and one byte over is refused: the same 1000 bytes are fetched
// with limits of 1000 and 999.
TEST_F(Staging, DownloadLimitAtItsEdge) {
  files.Put("/f", std::string(1000, 'z'));
  const std::string url = files.base() + "/f", path = work.path() + "/f";
  ASSERT_FALSE(appDownload(url, path, 1000));
  EXPECT_EQ(kelvra::testing::ReadFile(path).size(), 1000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The downloaded archive can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The target exists: created exclusively, the error unchanged, the file kept.
  base::Error exists = appDownload(url, path, 1000);
  EXPECT_EQ(StageCode(exists), "");
  EXPECT_NE(exists.Message().find("file exists"), std::string::npos) << exists.Message();
  EXPECT_EQ(kelvra::testing::ReadFile(path).size(), 1000u);

  // Without this the next call would stop at the existing file and never reach its size limit.
  fs::remove(path);
  base::Error big = appDownload(url, path, 999);
  EXPECT_EQ(StageCode(big), "release_too_large");
  EXPECT_EQ(big.Message(), url + " is larger than the 999 B this node will download");
  // A download that is cut off must not leave its partial file; the refused connection below
  // leaves none either.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(textfmt::humanBytes(kAppDownloadLimit), "512.0 MiB");

  // Nothing is expected to listen on this loopback port, so the connection itself fails, and that
  // is reported as a structured failure.
  base::Error refused = appDownload("https://127.0.0.1:1/f", path);
  EXPECT_EQ(StageCode(refused), "release_unavailable");
  EXPECT_TRUE(refused.Message().starts_with("https://127.0.0.1:1/f could not be fetched: ")) << refused.Message();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Staging, SelectingReleases) {
  // Runs before a catalogue is saved: a node without one reports catalog_missing, not that the app
  // is unknown.
  auto none = appSelectRelease("phpbb", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(StageCode(none.error()), "catalog_missing");

  AppCatalog c;
  c.Format = 1;
  // Two releases of one app, so an empty version has a choice to make and must give 3.3.11.
  c.Apps["phpbb"] = AppCatalogE{"phpBB", "", {AppRelease{.Version = "3.3.11"}, AppRelease{.Version = "3.3.10"}}};
  c.Apps["empty"] = AppCatalogE{"Empty", "", {}};
  ASSERT_FALSE(SaveAppCatalog(base::ToJSON(c)));
  // " PhpBB " with blanks and capitals still finds "phpbb", while a failure repeats the slug as
  // the caller wrote it. "3.3" is no prefix match for 3.3.11 or 3.3.10. An app with no releases
  // fails just as an unknown one does, on the field "app".
  struct Case {
    const char* slug;
    const char* version;
    const char* want;  // the version chosen, else the failure's field
    const char* message;
  } cases[] = {
      {"phpbb", "", "3.3.11", ""},
      {" PhpBB ", " 3.3.10 ", "3.3.10", ""},
      {"PhpBB", "3.3", "version",
       "the mirror does not carry PhpBB 3.3 on this node's channel; `kelvctl app mirror list --app PhpBB` shows what "
       "it does carry"},
      {"empty", "", "app", "the mirror carries no release of empty on this node's channel"},
      {"nope", "", "app", "the mirror carries no release of nope on this node's channel"},
  };
  for (const Case& tc : cases) {
    auto got = appSelectRelease(tc.slug, tc.version);
    // An empty message marks a case that succeeds, and `want` is then a version; otherwise it is
    // the field of the failure.
    if (std::string(tc.message).empty()) {
      ASSERT_TRUE(got) << tc.slug << ": " << got.error().Message();
      EXPECT_EQ(got->Version, tc.want);
      continue;
    }
    ASSERT_FALSE(got) << tc.slug;
    EXPECT_EQ(StageCode(got.error()), "not_found");
    EXPECT_EQ(StageField(got.error()), tc.want);
    EXPECT_EQ(got.error().Message(), tc.message);
  }
}

}  // namespace
}  // namespace kelvra::appengine
