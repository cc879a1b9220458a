// The Laravel recipe's own files and rules in a temporary root: detection,
// the environment file's merge and quoting, the exact rewrite file, the
// placement limit, the refusals and the description. Artisan's runs and the
// framework reading the written .env back are in laravel_bedtest.cpp.
#include "recipes/laravel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "recipes/detect_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The leading slash lets this be appended directly to an application's directory, as in
// "/srv/link" + kApplication below.
constexpr const char* kApplication = "/vendor/laravel/framework/src/Illuminate/Foundation/Application.php";

// Detection answers with a version and a yes or no. The rows show that the answer is yes only when
// both files are there, and that the version is a separate matter.
TEST(LaravelRecipe, DetectWantsArtisanAndTheFrameworkAndReadsItsVersion) {
  kelvra::testing::ScopedRoot root;
  const std::pair<std::string, std::string> artisan{"/artisan", "#!/usr/bin/env php"};
  auto application = [](std::string text) { return std::pair<std::string, std::string>{kApplication, text}; };
  // Both files without a constant still give true with an empty version. A lone Application.php
  // gives an empty version too, although its text declares 11.0.0, so a caller never gets a
  // version together with false.
  testing::ExpectDetected(laravelDetect,
                          {
                              {"both", {artisan, application("class Application {\n    const VERSION = '11.31.0';\n")},
                               {"11.31.0", true}},
                              {"spaced constant", {artisan, application("const  VERSION='8.83.27';")}, {"8.83.27", true}},
                              {"no constant", {artisan, application("<?php class Application {}")}, {"", true}},
                              {"no artisan", {application("const VERSION = '11.0.0';")}, {"", false}},
                              {"no framework", {artisan}, {"", false}},
                          });
  // artisan may be any kind of entry, a dangling link included.
  WriteFile(paths::At(std::string("/srv/link") + kApplication), "const VERSION = '11.1.0';");
  // The target does not exist, so a check that follows links would find no artisan and answer
  // false. The framework file has to be written first, because create_symlink makes no parent
  // directories.
  fs::create_symlink("/nowhere", paths::At("/srv/link/artisan"));
  EXPECT_EQ(laravelDetect("/srv/link"), std::make_pair(std::string("11.1.0"), true));
}

// An empty value becomes a pair of quotes. Letters, the @ and the dot stay bare, while white
// space, either kind of quote, # and $ make the whole value quoted.
TEST(LaravelRecipe, EnvQuoteLeavesPlainValuesBareAndEscapesTheRest) {
  // Inside the quotes a double quote, a backslash and a dollar sign each gain a backslash, and an
  // apostrophe or a tab does not. The value a\$b therefore becomes "a\\\$b": two backslashes for
  // the one it had, then one more before the dollar.
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"Shop", "Shop"},
      {"user@example.com", "user@example.com"},
      {"My Shop", "\"My Shop\""},
      {"tab\there", "\"tab\there\""},
      {"it's", "\"it's\""},
      {"#1", "\"#1\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\$b", "\"a\\\\\\$b\""},
      {"$HOME", "\"\\$HOME\""},
      // A line break is quoted too, or it would end the line.
      {"Shop\nAPP_DEBUG=true", "\"Shop\nAPP_DEBUG=true\""},
      {"cr\rhere", "\"cr\rhere\""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(laravelEnvQuote(value), want) << value;
}

// Keys found in the example are replaced where they stand, and the others go into one block at the
// end. The byte order of that block is also the order of the std::map passed in.
TEST(LaravelRecipe, ApplyEnvReplacesKeyLinesAndAppendsTheRestInByteOrder) {
  // Values are expected exactly as given here: DB_PASSWORD already carries its quotes and comes
  // out with the same ones. Quoting is therefore the caller's job, and doing it again in the merge
  // would double it.
  const std::map<std::string, std::string> values = {
      {"APP_ENV", "production"}, {"DB_HOST", "localhost"},  {"DB_DATABASE", "bob_app"}, {"DB_USERNAME", "bob_app"},
      {"DB_PASSWORD", "\"p w\""}, {"DB_SOCKET", "/run/mysqld/mysqld.sock"},
  };
  // The block is set off by two line feeds whatever the example ends in. After "OTHER=x" they make
  // one empty line; after an example that already ends in a line feed they make two. With nothing
  // to append, neither the line feeds nor the heading are written.
  struct Case {
    std::string name, example, want;
  } cases[] = {
      {"a key replaced whole, its comment and indentation dropped; a commented key appended",
       "APP_ENV=local # the default\n  DB_HOST = 127.0.0.1\n# DB_DATABASE=laravel\nOTHER=x",
       "APP_ENV=production\nDB_HOST=localhost\n# DB_DATABASE=laravel\nOTHER=x\n\n# Added by Kelvra\n"
       "DB_DATABASE=bob_app\nDB_PASSWORD=\"p w\"\nDB_SOCKET=/run/mysqld/mysqld.sock\nDB_USERNAME=bob_app"},
      {"an example ending in a line feed gets two empty lines and the result none at its end",
       "APP_ENV=local\nDB_HOST=x\nDB_DATABASE=a\nDB_USERNAME=b\nDB_PASSWORD=c\n",
       "APP_ENV=production\nDB_HOST=localhost\nDB_DATABASE=bob_app\nDB_USERNAME=bob_app\nDB_PASSWORD=\"p w\"\n\n\n"
       "# Added by Kelvra\nDB_SOCKET=/run/mysqld/mysqld.sock"},
      {"an example with every key keeps its own ending",
       "APP_ENV=\nDB_HOST=\nDB_DATABASE=\nDB_USERNAME=\nDB_PASSWORD=\nDB_SOCKET=\n",
       "APP_ENV=production\nDB_HOST=localhost\nDB_DATABASE=bob_app\nDB_USERNAME=bob_app\nDB_PASSWORD=\"p w\"\n"
       "DB_SOCKET=/run/mysqld/mysqld.sock\n"},
      {"a key that occurs twice is written twice; lines without = stay",
       "APP_ENV=a\njust words\nAPP_ENV=b\nDB_HOST=\nDB_DATABASE=\nDB_USERNAME=\nDB_PASSWORD=\nDB_SOCKET=",
       "APP_ENV=production\njust words\nAPP_ENV=production\nDB_HOST=localhost\nDB_DATABASE=bob_app\n"
       "DB_USERNAME=bob_app\nDB_PASSWORD=\"p w\"\nDB_SOCKET=/run/mysqld/mysqld.sock"},
  };
  for (const Case& c : cases) EXPECT_EQ(laravelApplyEnv(c.example, values), c.want) << c.name;
}

// req_.Dir is the path without the temporary root and site() is the same directory inside it. The
// two must name the same place, or the tests would read a different directory from the one the
// recipe writes to.
class LaravelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first two keys are replaced in place. The commented DB_HOST must stay as it is, and the
    // real DB_HOST is appended. The closing line feed accounts for the two empty lines before the
    // block.
    WriteFile(site() + "/.env.example", "APP_NAME=Laravel\nAPP_URL=http://localhost\n# DB_HOST=127.0.0.1\n");
    req_.Dir = "/home/bob/domains/app.test/public_html";
    req_.URL = "https://app.test/";
    // Unquoted, the text after the line feed would become a setting of its own. The test expects
    // it to stay inside APP_NAME's quotes, with APP_DEBUG=false as the only real setting of that
    // name.
    req_.Title = "Bob's\nAPP_DEBUG=true";
    // The dollar signs, the blank and the backslash together exercise quoting and escaping: pa$$
    // \word is expected as "pa\$\$ \\word".
    req_.DB = {.Database = "bob_app", .User = "bob_app", .Password = "pa$$ \\word"};
    req_.DBSocket = "/run/mysqld/mysqld.sock";
    req_.AdminEmail = "bob@app.test";
  }
  std::string site() const { return paths::At("/home/bob/domains/app.test/public_html"); }
  apps::AppInstallRequest req_;
  kelvra::testing::ScopedRoot root_;
};

TEST_F(LaravelFiles, TheEnvironmentFileIsTheAccountsAndAFaultyExampleWritesNothing) {
  // A base::Error tests true when something failed, so ASSERT_FALSE is the check for success.
  ASSERT_FALSE(laravelWriteEnv(1001, 1001, req_)) << "";
  EXPECT_EQ(ReadFile(site() + "/.env"),
            "APP_NAME=\"Bob's\nAPP_DEBUG=true\"\nAPP_URL=https://app.test\n# DB_HOST=127.0.0.1\n\n\n# Added by Kelvra\n"
            "APP_DEBUG=false\nAPP_ENV=production\nDB_CONNECTION=mysql\nDB_DATABASE=bob_app\nDB_HOST=localhost\n"
            "DB_PASSWORD=\"pa\\$\\$ \\\\word\"\nDB_SOCKET=/run/mysqld/mysqld.sock\nDB_USERNAME=bob_app\n"
            "MAIL_FROM_ADDRESS=bob@app.test\nMAIL_MAILER=sendmail\n"
            "MAIL_SENDMAIL_PATH=\"/usr/bin/kelvctl sendmail -t -i\"");
  struct stat st {};
  ASSERT_EQ(::stat((site() + "/.env").c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the special bits, so a stray setuid or sticky bit
  // fails too. The file holds the database password, hence no access for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1001u);

  // An example that is a link out of the site is not read.
  WriteFile(paths::At("/etc/secret"), "ROOT_ONLY=1\n");
  // Both files must go: the symlink cannot be made over an existing name, and a .env left from the
  // first write would defeat the check that none is written.
  fs::remove(site() + "/.env.example");
  fs::remove(site() + "/.env");
  fs::create_symlink(paths::At("/etc/secret"), site() + "/.env.example");
  base::Error err = laravelWriteEnv(1001, 1001, req_);
  EXPECT_EQ(FailureText(err),
            "invalid_release/app: the Laravel release carries no .env.example, so this platform cannot write the "
            "application's environment file");
  EXPECT_FALSE(fs::exists(site() + "/.env"));
  // A link at .env's place fails the write and is not followed.
  WriteFile(site() + "/.env.real-example", "APP_ENV=local\n");
  // An ordinary example is put back, so the failure expected next can only come from the link at
  // .env.
  fs::remove(site() + "/.env.example");
  fs::rename(site() + "/.env.real-example", site() + "/.env.example");
  fs::create_symlink(paths::At("/etc/secret"), site() + "/.env");
  EXPECT_TRUE(laravelWriteEnv(1001, 1001, req_));
  // Unchanged text shows that the write did not go through the link to its target.
  EXPECT_EQ(ReadFile(paths::At("/etc/secret")), "ROOT_ONLY=1\n");
}

TEST_F(LaravelFiles, TheRewriteFileHoldsTheHeaderAndExactlyTheRules) {
  // The base is brought to a form with a slash at both ends: "blog" and "/blog" both become
  // "/blog/", and "/" stays a single slash. Later turns write over the file of the turn before, so
  // replacing an existing file is covered as well.
  for (const auto& [base, cond] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/"}, {"blog", "/blog/"}, {"/blog", "/blog/"}, {"/a/b/", "/a/b/"}}) {
    ASSERT_FALSE(laravelWriteHTAccess(req_.Dir, base, 1001, 1001));
    const std::string text = ReadFile(site() + "/.htaccess");
    EXPECT_TRUE(text.starts_with("# Written by Kelvra for a Laravel application.\n")) << text;
    const size_t rules = text.find("<FilesMatch");
    ASSERT_NE(rules, std::string::npos);
    // Steps from one line start to the next up to the first rule. An empty line in the header
    // would fail here, since its first character is a line feed.
    for (size_t at = 0; at < rules; at = text.find('\n', at) + 1) EXPECT_EQ(text[at], '#') << text.substr(at, 40);
    // The comparison runs to the end of the file, so nothing may follow the last line. The
    // condition keeps a request already under public/ from being rewritten again: for "blog" it
    // exempts /blog/public/, without which public/x would turn into public/public/x.
    EXPECT_EQ(text.substr(rules),
              "<FilesMatch \"^\\.\">\n"
              "  Require all denied\n"
              "</FilesMatch>\n"
              "\n"
              "<IfModule mod_rewrite.c>\n"
              "  RewriteEngine On\n"
              "  RewriteRule ^(app|bootstrap|config|database|resources|routes|tests)(/|$) - [F,L]\n"
              "  RewriteRule ^(artisan|composer\\.(json|lock)|package\\.json|phpunit\\.xml)$ - [F,L]\n"
              "  RewriteCond %{REQUEST_URI} !^" + cond + "public/\n"
              "  RewriteRule ^(.*)$ public/$1 [L]\n"
              "</IfModule>\n")
        << base;
    struct stat st {};
    ASSERT_EQ(::stat((site() + "/.htaccess").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// An empty path and any run of slashes mean the document root and are accepted with an empty
// reason. Both spellings of a subdirectory get the same refusal.
TEST(LaravelRecipe, PlacementIsTheDocumentRootOnly) {
  laravelRecipe r;
  for (const char* path : {"", "/", "///"}) EXPECT_EQ(r.placementRefusal(path), "") << path;
  for (const char* path : {"shop", "/shop/"})
    EXPECT_EQ(r.placementRefusal(path),
              "a Laravel application decides which of its routes a request is for from the URL path, and it cannot "
              "be told that its own path starts halfway down one — installed under /shop it answers its own \"Not "
              "Found\" page for its own home page")
        << path;
}

TEST(LaravelRecipe, TheDescriptionAndTheRefusedUpgrade) {
  laravelRecipe r;
  apps::AppRecipeMeta m = r.meta();
  EXPECT_EQ(m.Slug, "laravel");
  EXPECT_EQ(m.Upgrade, "owner");
  EXPECT_EQ(m.DBStem, "app");
  EXPECT_EQ(m.MinPHP, "83");
  EXPECT_FALSE(m.Maintenance.Supported);
  EXPECT_EQ(m.Extensions, (std::vector<std::string>{"ctype", "curl", "dom", "fileinfo", "filter", "hash", "mbstring",
                                                    "openssl", "pdo_mysql", "session", "tokenizer", "xml"}));
  // Emptying this copy must not reach the next description, which would happen if the list were
  // shared between calls.
  m.Extensions.clear();
  EXPECT_EQ(r.meta().Extensions.size(), 12u) << "every call builds its own list";
  apps::appInstance inst;
  opreg::Ctx ctx;
  // The refusal is built from the description's own UpgradeNote, so what an owner reads beforehand
  // and what the failed upgrade says cannot drift apart.
  EXPECT_EQ(FailureText(r.upgrade(ctx, inst, {.Version = "12.0.0"}, "/tmp/x")), "not_supported/app: " + m.UpgradeNote);
  EXPECT_EQ(r.entryPoint(), "public/index.php");
  EXPECT_EQ(r.snapshotSpec({}).Excluded, (std::vector<std::string>{"storage/framework/cache", "storage/framework/views",
                                                                    "storage/framework/sessions", "bootstrap/cache"}));
}

}  // namespace
}  // namespace kelvra::recipes
