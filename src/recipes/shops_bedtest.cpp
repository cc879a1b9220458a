// The OpenCart and PrestaShop recipes in the recipes' bed, as root, against
// the bed's real account users, PHP 8.2, Apache and unzip. Neither shop is
// packaged for Debian 12 or in a registry this bed reaches: each test builds
// a fixture release in the shop's layout whose installer is the stand-in of
// standin_testing.hpp, so what these tests show is the recipes' calls of the
// installers, the files they write and Apache's answers under those files,
// not the shops' own behaviour. PrestaShop's inner prestashop.zip is written
// with libarchive and unpacked by the engine's unzip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/runner.hpp"
#include "apps/update.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/opencart.hpp"
#include "recipes/prestashop.hpp"
#include "recipes/standin_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "sys/archive_lib.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;

// Keeps the recorded order, which the tests compare exactly. A call without "args" gives an empty
// list.
std::vector<std::string> argsOf(const base::Node& call) {
  std::vector<std::string> out;
  if (const base::Node* args = call.Find("args"))
    for (const base::Node& a : args->items) out.push_back(a.text);
  return out;
}

// An OpenCart upload/ tree on `version`: index.php, catalog/, system/engine/,
// the storage OpenCart keeps in the document root, the stand-in installer
// and the shipped rules with an indented RewriteBase and a lower-case
// FollowSymlinks line.
void placeOpencartTree(const std::string& dir, const std::string& version) {
  // The only file of this tree that carries `version`, so a version detected later comes from
  // here.
  testing::PutFile(dir + "/index.php", "<?php\ndefine('VERSION', '" + version + "');\n");
  testing::PutFile(dir + "/catalog/controller/common/home.php", "<?php");
  testing::PutFile(dir + "/admin/index.php", "<?php // the shop's administration");
  testing::PutFile(dir + "/system/engine/controller.php", "<?php");
  testing::PutFile(dir + "/system/storage/session/index.html", "a session");
  testing::PutFile(dir + "/system/storage/cache/index.html", "");
  testing::PutFile(dir + "/image/catalog/logo.png", "the release's logo");
  testing::PutFile(dir + "/.htaccess.txt",
      "# OpenCart's rules\noptions +followsymlinks\nRewriteEngine On\n# RewriteBase /opencart/\n    RewriteBase /\n"
      "RewriteRule ^sitemap.xml$ index.php?route=extension/feed/google_sitemap [L]\n");
  testing::PlaceStandIn(dir, {std::string(kOpencartInstaller)});
}

class ShopsBed : public testing::RecipeBed {};

TEST_F(ShopsBed, OpencartInstallsBehindItsRulesAndApacheRefusesItsStorage) {
  // Outside the bed the test returns at once and counts as passed.
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("ocshop", "oc-shop.test");
  // The shop sits below the document root, so the rewrite base and the addresses must become
  // /shop/ and not "/".
  const std::string dir = s.Docroot + "/shop";
  placeOpencartTree(dir, "4.0.2.3");
  // The files were placed by root, while the installer runs as the account and has to work in this
  // tree.
  testing::BedShell("chown -R ocshop:ocshop " + s.Docroot);
  apps::AppInstallRequest req = testing::InstallRequestFor(s, dir, "https://oc-shop.test/shop", "shop");
  req.AdminUser = "al";
  // 24 bytes long; the recipe is expected to pass on only the first 20, "a-24-byte-admin-pass".
  req.AdminPassword = "a-24-byte-admin-password";
  testing::ScriptTools(s.Account, {{"install/cli_install.php install", {.out = "SUCCESS! OpenCart is installed\n"}}});
  opreg::Ctx ctx;
  auto out = opencartRecipe().install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->Version, "4.0.2.3");
  EXPECT_EQ(out->AdminURL, "https://oc-shop.test/shop/admin/");
  // Login and password are reported because both differ from the request: "al" was extended and
  // the password was cut.
  EXPECT_EQ(out->AdminUser, "al-admin");
  EXPECT_EQ(out->AdminPassword, "a-24-byte-admin-pass");
  // The site has no certificate, so the https probe got no answer: that
  // counts as refused here, and the check below asks over plain HTTP.
  ASSERT_EQ(out->Warnings.size(), 1u);
  EXPECT_TRUE(out->Warnings[0].starts_with("the store's sessions, logs and uploads are in system/storage"));
  EXPECT_FALSE(fs::exists(dir + "/install"));

  auto calls = testing::ToolCalls(s.Account);
  ASSERT_EQ(calls.size(), 1u);
  // The whole list is compared in order, so an added, dropped or moved option fails the test. It
  // carries the changed login and the cut password, not the requested ones.
  EXPECT_EQ(argsOf(calls[0]),
            (std::vector<std::string>{"install", "--username", "al-admin", "--email", "bob@oc-shop.test", "--password",
                                      "a-24-byte-admin-pass", "--http_server", "https://oc-shop.test/shop/",
                                      "--language", "en-gb", "--db_driver", "mysqli", "--db_hostname", "localhost",
                                      "--db_username", "ocshop_shop", "--db_password", "db-secret-long",
                                      "--db_database", "ocshop_shop", "--db_port", "3306", "--db_prefix", "oc_"}));
  // The lower-case options line gives way to a comment and the indented RewriteBase becomes
  // /shop/. The RewriteBase that is already commented out must stay as shipped.
  EXPECT_EQ(base::ReadFile(dir + "/.htaccess").value_or(""),
            "# OpenCart's rules\n## Kelvra: FollowSymLinks is decided by the server here.\nRewriteEngine On\n"
            "# RewriteBase /opencart/\nRewriteBase /shop/\n"
            "RewriteRule ^sitemap.xml$ index.php?route=extension/feed/google_sitemap [L]\n");
  const uid_t uid = testing::uidOf(s.Account);
  // All four must belong to the account although the recipe runs as root here. The two config.php
  // files are readable by their owner only, the rules files by everyone.
  for (const char* rel : {"/config.php", "/admin/config.php", "/.htaccess", "/system/storage/.htaccess"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, uid) << rel;
    // The mask 07777 drops the file type bits but keeps the set-id and sticky bits, so a stray one
    // of those would fail the test too.
    EXPECT_EQ(st.st_mode & 07777, std::string(rel).ends_with("config.php") ? 0600u : 0644u) << rel;
  }

  // Apache's answers decide the storage check.
  const apps::AppRecord managed = [&] {
    apps::testing::UseRecipes({std::make_shared<opencartRecipe>()});
    auto site = state::LoadDomain(s.Domain);
    auto attached = opencartRecipe().attach(ctx, *site, "shop", "production", "install");
    // EXPECT and not ASSERT, because ASSERT returns nothing and cannot be used in a lambda that
    // returns a record. After a failure the empty record goes back.
    EXPECT_TRUE(attached) << (attached ? "" : FailureText(attached.error()));
    return attached ? attached->rec : apps::AppRecord{};
  }();
  auto opened = managed;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  // Runs the checks anew at each call, so the same lambda can show the answer before Apache, with
  // the rules and without them. Index 1 is the storage check; index 0 is installer-removed.
  auto storage = [&] { return opencartRecipe().checks(ctx, *inst).at(1); };
  apps::AppCheck unreachable = storage();
  // Nothing serves the site yet, and no answer must give "warn", not a "pass" that nobody has
  // verified.
  EXPECT_EQ(unreachable.Status, "warn") << unreachable.Detail;
  EXPECT_TRUE(unreachable.Detail.starts_with("could not check whether system/storage is reachable (")) << unreachable.Detail;

  testing::ServeWithApache(s);
  // An ordinary file answers 200, so the 403 below comes from the storage directory's own rules
  // and not from a site that refuses everything.
  EXPECT_EQ(testing::BedStatus("http://oc-shop.test/shop/catalog/controller/common/home.php"), "200");
  apps::AppCheck refused = storage();
  EXPECT_EQ(refused.Status, "pass");
  EXPECT_EQ(refused.Detail, "system/storage is not served (the website answered 403)");
  const std::vector<apps::AppCheck> both = opencartRecipe().checks(ctx, *inst);
  EXPECT_EQ(both.at(0).Name, "installer-removed");
  EXPECT_EQ(both.at(0).Status, "pass");

  // Taking away this one file turns the answer from "pass" to "fail", which ties the protection to
  // the .htaccess the recipe wrote.
  fs::remove(dir + "/system/storage/.htaccess");
  apps::AppCheck served = storage();
  EXPECT_EQ(served.Status, "fail");
  EXPECT_EQ(served.Detail,
            "the website is serving system/storage, which holds this store's sessions, logs, backups and uploaded files");
  // An empty directory is enough for the installer check to fail.
  fs::create_directories(dir + "/install");
  EXPECT_EQ(opencartRecipe().checks(ctx, *inst).at(0).Status, "fail");
  testing::ForgetApacheSite(s);
}

TEST_F(ShopsBed, OpencartRefusesAnInstallerThatDoesNotReportSuccessWithTheSecretsMasked) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("ocfail", "oc-fail.test");
  placeOpencartTree(s.Docroot, "4.0.2.3");
  testing::BedShell("chown -R ocfail:ocfail " + s.Docroot);
  apps::AppInstallRequest req = testing::InstallRequestFor(s, s.Docroot, "https://oc-fail.test", "shop");
  req.AdminUser = "owner";
  req.AdminPassword = "a-24-byte-admin-password";
  testing::ScriptTools(s.Account,
                       {{"install/cli_install.php install",
                         {.out = "FAILED! db-secret-long and a-24-byte-admin-password and a-24-byte-admin-pass\n"}}});
  opreg::Ctx ctx;
  auto out = opencartRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  EXPECT_EQ(FailureText(out.error()), "app_tool_failed/app: the OpenCart installer did not report success: \n"
                                      "FAILED! … and … and …");
  // A failed run has to clear away its work directories just as a successful one does.
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));

  // Both refusals of the request come before anything is written.
  fs::remove(s.Docroot + "/config.php");
  req.AdminEmail = std::string(85, 'a') + "@oc-fail.test";  // 98 bytes
  out = opencartRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  EXPECT_EQ(FailureText(out.error()),
            "invalid_parameter/admin_email: OpenCart stores an administrator's e-mail address in 96 characters and "
            "this one is 98");
  req.AdminEmail = std::string(83, 'a') + "@oc-fail.test";  // 96 bytes
  out = opencartRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  // The script still makes the installer fail, so its error proves that the address passed the
  // length test.
  EXPECT_TRUE(FailureText(out.error()).starts_with("app_tool_failed/app: the OpenCart installer did not report"))
      << "96 bytes are taken and reach the installer: " << FailureText(out.error());
  // Index 4 is the value after --email: install, --username, the login, --email, the address.
  // back() picks the latest of the runs recorded so far.
  EXPECT_EQ(argsOf(testing::ToolCalls(s.Account).back()).at(4), req.AdminEmail);
  // The 96-byte request got as far as the installer, so its config.php has to go before the next
  // refusal is tested.
  fs::remove(s.Docroot + "/config.php");
  // A blank name, not an empty one, so the recipe must trim it before judging.
  req.AdminUser = " ";
  out = opencartRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  EXPECT_EQ(FailureText(out.error()), "invalid_parameter/admin_user: an OpenCart installation needs an administrator name");
  EXPECT_FALSE(fs::exists(s.Docroot + "/config.php"));
}

TEST_F(ShopsBed, OpencartReportsTheLoginAndThePasswordOnlyWhereItHadToChangeThem) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("oclogin", "oc-login.test");
  // `login` and `cut` are what the installer must receive; the two flags say whether the outcome
  // repeats them.
  struct Case {
    std::string name, password, login, cut;
    bool loginReported, passwordReported;
  } cases[] = {
      {"al", "a-24-byte-admin-password", "al-admin", "a-24-byte-admin-pass", true, true},
      {"abcdefghijklmnopqrstuvwxy", "twenty-byte-password", "abcdefghijklmnopqrst", "twenty-byte-password", true,
       false},
      {"abcdefghijklmnopqrst", "short-password", "abcdefghijklmnopqrst", "short-password", false, false},
  };
  opreg::Ctx ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BedShell("rm -rf " + s.Docroot + "/*");
    placeOpencartTree(s.Docroot, "4.0.2.3");
    testing::BedShell("chown -R oclogin:oclogin " + s.Docroot);
    testing::ScriptTools(s.Account, {{"install/cli_install.php install", {.out = "SUCCESS!\n"}}});
    apps::AppInstallRequest req = testing::InstallRequestFor(s, s.Docroot, "https://oc-login.test", "shop");
    req.AdminUser = c.name;
    req.AdminPassword = c.password;
    auto out = opencartRecipe().install(ctx, req);
    ASSERT_TRUE(out) << FailureText(out.error());
    // Each round expects its own run as the first recorded call, so the script is set again for
    // every case.
    const std::vector<std::string> args = argsOf(testing::ToolCalls(s.Account).at(0));
    EXPECT_EQ(args.at(2), c.login);
    EXPECT_EQ(args.at(6), c.cut);
    // An empty field in the outcome means that the requested value was used as it is.
    EXPECT_EQ(out->AdminUser, c.loginReported ? c.login : "");
    EXPECT_EQ(out->AdminPassword, c.passwordReported ? c.cut : "");
  }
}

TEST_F(ShopsBed, AnOpencartUpdateKeepsTheShopsOwnFilesAndEmptiesTheCache) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("ocupg", "oc-upg.test");
  placeOpencartTree(s.Docroot, "4.0.2.3");
  // An installed shop has no installer. Without it at the start, its absence after the upgrade
  // shows that the release's copy was removed again.
  fs::remove_all(s.Docroot + "/install");
  // These paths must survive the upgrade. The staged release below carries every one of them with
  // different text, so a single overwritten file shows up.
  const std::map<std::string, std::string> own = {
      {"config.php", "<?php // the shop's own"},       {"admin/config.php", "<?php // the admin's own"},
      {".htaccess", "RewriteBase /"},                  {"image/catalog/logo.png", "the shop's logo"},
      {"system/storage/upload/a.bin", "an upload"},    {"system/storage/logs/error.log", "a log"},
      {"system/storage/session/sess_1", "a session"},  {"system/storage/download/x.zip", "a download"},
  };
  for (const auto& [rel, text] : own) testing::PutFile(s.Docroot + "/" + rel, text);
  // A leftover cache entry that the upgrade must clear.
  testing::PutFile(s.Docroot + "/system/storage/cache/cache.product.1", "stale");
  testing::BedShell("chown -R ocupg:ocupg " + s.Docroot);
  const apps::AppRecord rec = testing::ManagedBy<opencartRecipe>(s.Domain);

  const std::string staged = "/var/lib/kelvra/apps/stage/oc-bed/upload";
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/oc-bed");
  placeOpencartTree(staged, "4.0.2.4");
  for (const auto& [rel, text] : own) testing::PutFile(staged + "/" + rel, "the release's " + rel);
  // Exists only in the release, so it shows that new files do arrive, and later that they change
  // owner.
  testing::PutFile(staged + "/system/library/new.php", "<?php // new");

  opreg::Ctx ctx;
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  opencartRecipe r;

  // The card offers a release of the shop's own series and names the
  // wizard's move for one across it, in place of the update.
  testing::ExpectCards(r, rec, "4.0.2.3",
                       {{"an update within the series", {"4.0.2.4!", "4.0.2.3"}, "4.0.2.4", true, {}},
                        {"the newest across a series", {"4.1.0.0", "4.0.2.4!", "4.0.2.3"}, "", false,
                         {opencartCrossSeries("4.0.2.3", "4.1.0.0")}},
                        {"nothing newer", {"4.0.2.3"}, "", false, {}},
                        {"no catalogue", {}, "", false, {std::string(testing::kNoCatalogueLine)}}});
  // An empty string means the release is accepted; any text is the reason for refusing it.
  EXPECT_EQ(r.refuseRelease(*inst, {.Version = "4.0.2.4"}), "");
  EXPECT_TRUE(r.refuseRelease(*inst, {.Version = "4.1.0.0"}).starts_with("moving an OpenCart from 4.0.2.3 to 4.1.0.0"));
  base::Error refused = r.upgrade(ctx, *inst, {.Version = "4.1.0.0"}, staged);
  EXPECT_TRUE(FailureText(refused).starts_with("upgrade_refused/app: moving an OpenCart")) << FailureText(refused);
  EXPECT_EQ(opencartDetect(s.Docroot).first, "4.0.2.3") << "nothing moved";

  base::Error err = r.upgrade(ctx, *inst, {.Version = "4.0.2.4"}, staged);
  ASSERT_FALSE(err) << FailureText(err);
  EXPECT_EQ(opencartDetect(s.Docroot).first, "4.0.2.4");
  for (const auto& [rel, text] : own) EXPECT_EQ(base::ReadFile(s.Docroot + "/" + rel).value_or(""), text) << rel;
  EXPECT_FALSE(fs::exists(s.Docroot + "/install")) << "the release's installer went again";
  std::vector<std::string> cache;
  for (const auto& e : fs::directory_iterator(s.Docroot + "/system/storage/cache")) cache.push_back(e.path().filename());
  // The stale entry is gone and the placeholder remains. With one expected name, the unspecified
  // order of the directory iterator does not matter.
  EXPECT_EQ(cache, std::vector<std::string>{"index.html"});
  struct stat st {};
  ASSERT_EQ(::lstat((s.Docroot + "/system/library/new.php").c_str(), &st), 0);
  // The staged file was created by root, so this owner can only come from the hand-over after the
  // merge.
  EXPECT_EQ(st.st_uid, testing::uidOf(s.Account));
}

// prestashop.zip with these files, written with libarchive.
void writeZip(const std::string& path, const std::map<std::string, std::string>& files) {
  // An ASSERT in this helper ends only the helper and not the calling test, which then fails later
  // for want of the archive.
  auto lib = sys::Archive();
  ASSERT_TRUE(lib) << lib.error().Message();
  const sys::ArchiveLib& a = **lib;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::archive* w = a.write_new();
  // The format has to be chosen before the output is opened.
  ASSERT_EQ(a.write_set_format_zip(w), ARCHIVE_OK);
  ASSERT_EQ(a.write_open_fd(w, fd), ARCHIVE_OK);
  for (const auto& [name, text] : files) {
    ::archive_entry* e = a.entry_new();
    a.entry_set_pathname(e, name.c_str());
    // The size goes into the entry before its header is written, and the data written afterwards
    // must match it exactly.
    a.entry_set_size(e, static_cast<la_int64_t>(text.size()));
    a.entry_set_filetype(e, AE_IFREG);
    a.entry_set_perm(e, 0644);
    ASSERT_EQ(a.write_header(w, e), ARCHIVE_OK);
    ASSERT_EQ(a.write_data(w, text.data(), text.size()), static_cast<la_ssize_t>(text.size()));
    a.entry_free(e);
  }
  // Closing writes the zip's central directory, without which the archive cannot be read. The
  // descriptor was opened here, and libarchive does not close it, so it is closed separately at
  // the end.
  ASSERT_EQ(a.write_close(w), ARCHIVE_OK);
  a.write_free(w);
  ::close(fd);
}

TEST_F(ShopsBed, PrestashopIsUnwrappedInstalledAndFoundUnderItsRenamedBackOffice) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("psshop", "ps-shop.test");
  const std::string unpacked = "/var/lib/kelvra/apps/stage/ps-bed/release";
  // Clears what an earlier run left, so the shop directory found later was made by this test.
  testing::BedShell("rm -rf /var/lib/kelvra/apps/stage/ps-bed; install -d -m 0700 " + unpacked);
  testing::PutFile(unpacked + "/index.php", "<?php // the release's own unpacker");
  // "adminer" begins with "admin" but has no index.php, so it must never be taken for the back
  // office.
  writeZip(unpacked + "/prestashop.zip", {{"src/Core/Version.php", "<?php\nclass Version {\n  const VERSION = '8.1.7';\n}\n"},
                                          {"index.php", "<?php // PrestaShop"},
                                          {"admin4f2x9/index.php", "<?php // the back office"},
                                          {"adminer/readme.txt", "no index here"},
                                          {std::string(kPrestashopInstaller), std::string(testing::kStandInTool)}});
  prestashopRecipe r;
  auto shop = r.unwrapRelease(unpacked);
  ASSERT_TRUE(shop) << FailureText(shop.error());
  EXPECT_EQ(*shop, unpacked + "/shop");
  struct stat st {};
  ASSERT_EQ(::stat(shop->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(prestashopDetect(*shop).first, "8.1.7");
  // The unpacked shop holds no further prestashop.zip, so unwrapping it a second time is refused.
  EXPECT_FALSE(r.unwrapRelease("/var/lib/kelvra/apps/stage/ps-bed/release/shop")) << "no prestashop.zip in there";

  const std::string dir = s.Docroot + "/store";
  // cp -a keeps root as the owner, so the tree is given to the account before its installer runs.
  testing::BedShell("cp -a " + *shop + " " + dir + " && chown -R psshop:psshop " + s.Docroot);
  apps::AppInstallRequest req = testing::InstallRequestFor(s, dir, "https://ps-shop.test/store/", "shop");
  req.AdminUser = "Anna Maria Jansen";
  req.AdminPassword = "ps-admin-password";
  testing::ScriptTools(s.Account, {});
  opreg::Ctx ctx;
  auto out = r.install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->Version, "8.1.7");
  EXPECT_EQ(out->AdminURL, "https://ps-shop.test/store/admin4f2x9/");
  EXPECT_TRUE(out->Warnings.empty());
  // The login and the password reached the installer unchanged, so the outcome has nothing to
  // report about them.
  EXPECT_TRUE(out->AdminUser.empty() && out->AdminPassword.empty());
  EXPECT_FALSE(fs::exists(dir + "/install"));
  auto calls = testing::ToolCalls(s.Account);
  ASSERT_EQ(calls.size(), 1u);
  // The name is split at its last space and the base path comes from the URL. The apostrophe in
  // the shop's name arrives as it is, because the arguments pass through no shell.
  EXPECT_EQ(argsOf(calls[0]),
            (std::vector<std::string>{"--step=all", "--language=en", "--country=nl", "--domain=ps-shop.test",
                                      "--base_uri=/store/", "--db_server=localhost:" + req.DBSocket,
                                      "--db_user=psshop_shop", "--db_password=db-secret-long", "--db_name=psshop_shop",
                                      "--db_create=0", "--prefix=ps_", "--name=Bob's Shop", "--firstname=Anna Maria",
                                      "--lastname=Jansen", "--email=bob@ps-shop.test", "--password=ps-admin-password",
                                      "--newsletter=0", "--send_email=0"}));
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));

  // The installer's exit status decides; its output is not read.
  fs::remove_all(dir + "/admin4f2x9");
  testing::PlaceStandIn(dir, {std::string(kPrestashopInstaller)});
  testing::BedShell("chown -R psshop:psshop " + dir);
  out = r.install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->AdminURL, "");
  EXPECT_EQ(out->Warnings, std::vector<std::string>{"the back office directory could not be found; PrestaShop renames "
                                                    "it at install time and its name is in the shop's own directory "
                                                    "listing"});
  testing::PlaceStandIn(dir, {std::string(kPrestashopInstaller)});
  testing::BedShell("chown -R psshop:psshop " + dir);
  // A non-zero exit fails the install, and the password in the error output is long enough to be
  // masked.
  testing::ScriptTools(s.Account, {{"install/index_cli.php --step=all", {.err = "db-secret-long refused", .exit = 1}}});
  out = r.install(ctx, req);
  ASSERT_FALSE(out);
  EXPECT_TRUE(FailureText(out.error()).starts_with("app_tool_failed/: install/index_cli.php")) << FailureText(out.error());
  EXPECT_EQ(FailureText(out.error()).find("db-secret-long"), std::string::npos) << FailureText(out.error());

  // The check sees the installer left behind.
  apps::testing::UseRecipes({std::make_shared<prestashopRecipe>()});
  auto site = state::LoadDomain(s.Domain);
  auto attached = r.attach(ctx, *site, "store", "production", "install");
  ASSERT_TRUE(attached) << FailureText(attached.error());
  auto opened = attached->rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  // The failed run above returned before the removal step, so install/ is still there for the
  // check to find.
  EXPECT_EQ(r.checks(ctx, *inst).at(0).Status, "fail");
  fs::remove_all(dir + "/install");
  EXPECT_EQ(r.checks(ctx, *inst).at(0).Status, "pass");
  EXPECT_EQ(FailureText(r.upgrade(ctx, *inst, {.Version = "9.0.0"}, *shop)), "not_supported/app: " + r.meta().UpgradeNote);
  // The same refusal reached through the engine, which puts the application's name in front of the
  // recipe's note.
  auto refused = apps::appUpdateRun(ctx, {.Instance = attached->rec.ID});
  EXPECT_TRUE(FailureText(refused.Err).starts_with("not_supported/app: PrestaShop: " + r.meta().UpgradeNote +
                                                   ". Kelvra still takes restore points"))
      << "the engine refuses it before a release is looked for: " << FailureText(refused.Err);

  // The card names the PHP ceiling for a website above PHP 8.1, and the
  // catalogue's newer release although the platform does not move it.
  testing::SaveBedCatalogue("prestashop", {"8.2.0", "8.1.8!", "8.1.7"});
  const std::string ceiling =
      "this shop is served with PHP 8.3 and PrestaShop 8.1.7 supports PHP 8.1 at the newest; it is running outside "
      "what PrestaShop tests";
  // "83" is above the ceiling and "81" equals it. An empty PHP counts as 0, so neither of the last
  // two gives a line.
  const std::pair<std::string, std::vector<std::string>> cards[] = {{"83", {ceiling}}, {"81", {}}, {"", {}}};
  for (const auto& [php, errors] : cards) {
    SCOPED_TRACE(php);
    auto dom = state::LoadDomain(s.Domain);
    ASSERT_TRUE(dom);
    dom->PHP = php;
    // The card opens the installation afresh, so the changed PHP must be saved before the card is
    // asked for.
    ASSERT_TRUE(dom->Save());
    auto card = r.card(ctx, attached->rec);
    ASSERT_TRUE(card) << FailureText(card.error());
    EXPECT_EQ(card->Version, "8.1.7");
    EXPECT_EQ(card->PHP, php);
    EXPECT_EQ(card->Update, "8.2.0");
    EXPECT_TRUE(card->Security) << "8.1.8 between fixes a security problem";
    EXPECT_EQ(card->Errors, errors);
  }
  // The catalogue is a file of the node and not of this test, so it is removed lest a later test
  // find these versions.
  fs::remove(appengine::AppCatalogFile());
}

}  // namespace
}  // namespace kelvra::recipes
