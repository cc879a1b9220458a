// The Laravel recipe in the recipes' bed, as root, against the bed's real
// account users, PHP 8.2, MariaDB and Apache. Debian 12 ships the framework
// (php-laravel-framework 8.83) but not the application skeleton, so each
// test builds a small skeleton over Debian's framework: artisan,
// bootstrap/app.php, the configuration files, one migration, public/ and an
// .env.example. Its key:generate, migrate and storage:link then run for
// real as the account through the engine's runner, the written .env is read
// back by the framework's own reader (Debian's phpdotenv), and Apache
// answers under the written .htaccess. The recipe's PHP 8.3 requirement is
// the engine's and is not under test here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/update.hpp"
#include "base/json.hpp"
#include "recipes/bed_testing.hpp"
#include "recipes/laravel.hpp"
#include "recipes/standin_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {
namespace {

namespace fs = std::filesystem;
using apps::testing::FailureText;

// The skeleton's files over Debian's framework in /usr/share/php.
void placeSkeleton(const std::string& dir) {
  // The first thing laravelDetect looks for and the program laravelInstall runs. It passes the
  // kernel's status on as its exit code, which is how a failed migration becomes visible to the
  // runner.
  testing::PutFile(dir + "/artisan", R"php(#!/usr/bin/env php
<?php
define('LARAVEL_START', microtime(true));
require __DIR__.'/vendor/autoload.php';
$app = require_once __DIR__.'/bootstrap/app.php';
$kernel = $app->make(Illuminate\Contracts\Console\Kernel::class);
$status = $kernel->handle($input = new Symfony\Component\Console\Input\ArgvInput, new Symfony\Component\Console\Output\ConsoleOutput);
$kernel->terminate($input, $status);
exit($status);
)php");
  testing::PutFile(dir + "/vendor/autoload.php", "<?php\nrequire_once '/usr/share/php/Illuminate/autoload.php';\n");
  // The framework that runs is Debian's (vendor/autoload.php loads it); the
  // file that names its version lies where composer puts it, a file of the
  // installation itself, as root reads no link out of the home.
  const std::string foundation = dir + "/vendor/laravel/framework/src/Illuminate/Foundation";
  // MkdirAll returns an error that is true on failure, hence ASSERT_FALSE. An ASSERT in a helper
  // leaves only the helper; the calling test goes on.
  ASSERT_FALSE(base::MkdirAll(foundation, 0755));
  fs::copy_file("/usr/share/php/Illuminate/Foundation/Application.php", foundation + "/Application.php");
  // Binds the framework's own kernels and exception handler directly, so the skeleton needs no
  // classes of its own below app/.
  testing::PutFile(dir + "/bootstrap/app.php", R"php(<?php
$app = new Illuminate\Foundation\Application(dirname(__DIR__));
$app->singleton(Illuminate\Contracts\Http\Kernel::class, Illuminate\Foundation\Http\Kernel::class);
$app->singleton(Illuminate\Contracts\Console\Kernel::class, Illuminate\Foundation\Console\Kernel::class);
$app->singleton(Illuminate\Contracts\Debug\ExceptionHandler::class, Illuminate\Foundation\Exceptions\Handler::class);
return $app;
)php");
  // Placed for the sake of its directory: the framework writes its package manifest into
  // bootstrap/cache and stops with an error if that is missing.
  testing::PutFile(dir + "/bootstrap/cache/.gitignore", "*\n");
  // Everything the recipe sets is read through env(), so the written .env really takes effect. The
  // key must come from APP_KEY too: key:generate finds the line to replace by the value configured
  // here. ConsoleSupportServiceProvider brings in the migrate commands.
  testing::PutFile(dir + "/config/app.php", R"php(<?php
return [
    'name' => env('APP_NAME', 'Laravel'),
    'env' => env('APP_ENV', 'production'),
    'debug' => (bool) env('APP_DEBUG', false),
    'url' => env('APP_URL', 'http://localhost'),
    'timezone' => 'UTC',
    'locale' => 'en',
    'fallback_locale' => 'en',
    'key' => env('APP_KEY'),
    'cipher' => 'AES-256-CBC',
    'providers' => [
        Illuminate\Auth\AuthServiceProvider::class,
        Illuminate\Bus\BusServiceProvider::class,
        Illuminate\Cache\CacheServiceProvider::class,
        Illuminate\Foundation\Providers\ConsoleSupportServiceProvider::class,
        Illuminate\Cookie\CookieServiceProvider::class,
        Illuminate\Database\DatabaseServiceProvider::class,
        Illuminate\Encryption\EncryptionServiceProvider::class,
        Illuminate\Filesystem\FilesystemServiceProvider::class,
        Illuminate\Foundation\Providers\FoundationServiceProvider::class,
        Illuminate\Hashing\HashServiceProvider::class,
        Illuminate\Pipeline\PipelineServiceProvider::class,
        Illuminate\Queue\QueueServiceProvider::class,
        Illuminate\Session\SessionServiceProvider::class,
        Illuminate\Translation\TranslationServiceProvider::class,
        Illuminate\Validation\ValidationServiceProvider::class,
        Illuminate\View\ViewServiceProvider::class,
    ],
    'aliases' => [],
];
)php");
  // The fallbacks ("forge", an empty socket) match nothing the tests create, so a migration that
  // succeeds proves that the names and the password came from .env.
  testing::PutFile(dir + "/config/database.php", R"php(<?php
return [
    'default' => env('DB_CONNECTION', 'mysql'),
    'connections' => [
        'mysql' => [
            'driver' => 'mysql',
            'host' => env('DB_HOST', '127.0.0.1'),
            'unix_socket' => env('DB_SOCKET', ''),
            'database' => env('DB_DATABASE', 'forge'),
            'username' => env('DB_USERNAME', 'forge'),
            'password' => env('DB_PASSWORD', ''),
            'charset' => 'utf8mb4',
            'collation' => 'utf8mb4_unicode_ci',
            'prefix' => '',
        ],
    ],
    'migrations' => 'migrations',
];
)php");
  // storage:link makes the links listed under 'links'; the install test looks for exactly this
  // one.
  testing::PutFile(dir + "/config/filesystems.php", R"php(<?php
return [
    'default' => 'local',
    'disks' => ['local' => ['driver' => 'local', 'root' => storage_path('app')]],
    'links' => [public_path('storage') => storage_path('app/public')],
];
)php");
  testing::PutFile(dir + "/config/logging.php", R"php(<?php
return [
    'default' => 'single',
    'channels' => ['single' => ['driver' => 'single', 'path' => storage_path('logs/laravel.log'), 'level' => 'debug']],
];
)php");
  // The cache, queue and view settings keep to the file and sync drivers, which need no service
  // besides the disk.
  testing::PutFile(dir + "/config/cache.php",
      "<?php\nreturn ['default' => 'file', 'stores' => ['file' => ['driver' => 'file', 'path' => "
      "storage_path('framework/cache/data')]], 'prefix' => 'app'];\n");
  testing::PutFile(dir + "/config/queue.php", "<?php\nreturn ['default' => 'sync', 'connections' => ['sync' => ['driver' => 'sync']]];\n");
  testing::PutFile(dir + "/config/view.php",
      "<?php\nreturn ['paths' => [resource_path('views')], 'compiled' => storage_path('framework/views')];\n");
  // The file name without ".php" is what the framework records in its migrations table, and the
  // install test compares it. Renaming the file means changing that expectation.
  testing::PutFile(dir + "/database/migrations/2014_10_12_000000_create_notes_table.php", R"php(<?php
use Illuminate\Database\Migrations\Migration;
use Illuminate\Database\Schema\Blueprint;
use Illuminate\Support\Facades\Schema;

return new class extends Migration {
    public function up() { Schema::create('notes', function (Blueprint $t) { $t->id(); $t->string('body'); }); }
    public function down() { Schema::dropIfExists('notes'); }
};
)php");
  testing::PutFile(dir + "/public/index.php", "<?php // the application's front controller");
  // A plain file, so that a 200 for it depends on Apache's rules alone and not on PHP.
  testing::PutFile(dir + "/public/hello.txt", "served from public/\n");
  // The file drivers, the log and the storage link need these directories. They are made as root,
  // so the tests hand the whole tree to the account afterwards.
  for (const char* d : {"/storage/app/public", "/storage/framework/cache/data", "/storage/framework/views",
                        "/storage/framework/sessions", "/storage/logs", "/resources/views", "/routes"})
    ASSERT_FALSE(base::MkdirAll(dir + d, 0755));
  // Covers the cases of laravelApplyEnv: keys with a value to replace, a commented-out DB_HOST
  // that must be appended instead, keys such as DB_SOCKET that are absent altogether, and an empty
  // APP_KEY that is left for key:generate.
  testing::PutFile(dir + "/.env.example",
      "APP_NAME=Laravel\nAPP_ENV=local\nAPP_KEY=\nAPP_DEBUG=true\nAPP_URL=http://localhost\n\n"
      "DB_CONNECTION=mysql\n# DB_HOST=127.0.0.1\nDB_DATABASE=laravel\nDB_USERNAME=root\nDB_PASSWORD=\n");
}

// The .env as the framework's own reader (Debian's phpdotenv) takes it.
base::Node readEnvBack(const std::string& dir) {
  // The PHP code sits between the shell's single quotes and therefore uses double quotes only. The
  // directory arrives as $argv[1] and is not quoted, so it must not contain spaces. An
  // array-backed reader keeps the values out of the process environment.
  const std::string out = testing::BedShell(
      "php -r 'require \"/usr/share/php/Dotenv/autoload.php\"; "
      "echo json_encode(Dotenv\\Dotenv::createArrayBacked($argv[1])->load());' " + dir);
  auto doc = base::ParseJSON(out);
  EXPECT_TRUE(doc) << out;
  // An empty map lets the test go on and report each key as missing instead of reading a document
  // that is not there.
  return doc ? *doc : base::Node::Map();
}

class LaravelBed : public testing::RecipeBed {};

// Follows one installation through to the end, and its order matters: the Apache answers need the
// written .htaccess, the check's "fail" case then removes that file, and its "warn" case stops
// Apache. What comes after, the card and the refused update, must manage without both.
TEST_F(LaravelBed, InstallRunsArtisanAndTheFrameworkReadsTheWrittenEnvironmentBack) {
  // Outside the bed the test returns at once and counts as passed, not as skipped.
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("lvapp", "lv-app.test");
  placeSkeleton(s.Docroot);
  // The skeleton was written by root, but artisan runs as the account and has to write to
  // storage/, bootstrap/cache/, public/ and .env.
  testing::BedShell("chown -R lvapp:lvapp " + s.Docroot);
  const std::string dbPass = "a $ecret\\ key #1";
  // The backslash is escaped twice, once for C++ and once for the SQL string: four in the source
  // are two in the statement and one in the password.
  testing::BedSQL("DROP DATABASE IF EXISTS lvapp_app; DROP USER IF EXISTS 'lvapp_app'@'localhost'; "
                  "CREATE DATABASE lvapp_app; CREATE USER 'lvapp_app'@'localhost' IDENTIFIED BY 'a $ecret\\\\ key #1'; "
                  "GRANT ALL ON lvapp_app.* TO 'lvapp_app'@'localhost'");
  // The address ends in a slash so that the APP_URL expectation below shows it being removed.
  apps::AppInstallRequest req = testing::InstallRequestFor(s, s.Docroot, "https://lv-app.test/", "app");
  req.DB.Password = dbPass;
  // Written bare, the part after the line feed would be a line of its own that turns debugging on.
  // The expectations for APP_NAME and APP_DEBUG below cover both halves of that.
  req.Title = "Bob's \"App\" for $5\nAPP_DEBUG=true";
  opreg::Ctx ctx;
  auto out = laravelRecipe().install(ctx, req);
  ASSERT_TRUE(out) << FailureText(out.error());
  EXPECT_EQ(out->Version, laravelDetect(s.Docroot).first);
  EXPECT_TRUE(out->Version.starts_with("8.83.")) << out->Version;
  EXPECT_EQ(out->Warnings.size(), 2u);
  // The recipe creates no administrator, so these fields of the outcome stay empty.
  EXPECT_TRUE(out->AdminURL.empty() && out->AdminUser.empty() && out->AdminPassword.empty());
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));

  const base::Node env = readEnvBack(s.Docroot);
  // Tells a key that is absent from one whose value is empty.
  auto value = [&](const char* k) { return env.Find(k) ? env.Find(k)->text : std::string("<missing>"); };
  EXPECT_EQ(value("APP_NAME"), req.Title) << "the line feed stayed inside the name";
  EXPECT_EQ(value("APP_DEBUG"), "false");
  EXPECT_EQ(value("APP_ENV"), "production");
  EXPECT_EQ(value("APP_URL"), "https://lv-app.test");
  EXPECT_EQ(value("DB_PASSWORD"), dbPass);
  // The example has this key only as a comment, so the value can only come from the appended
  // block.
  EXPECT_EQ(value("DB_HOST"), "localhost");
  EXPECT_EQ(value("DB_SOCKET"), req.DBSocket);
  EXPECT_EQ(value("MAIL_FROM_ADDRESS"), "bob@lv-app.test");
  EXPECT_EQ(value("MAIL_SENDMAIL_PATH"), "/usr/bin/kelvctl sendmail -t -i") << "the pool's mail leaves through the door";
  EXPECT_TRUE(value("APP_KEY").starts_with("base64:")) << "key:generate wrote its key: " << value("APP_KEY");
  // lstat looks at .env itself, so a link would not pass for the file. The mask 07777 drops the
  // file type and keeps the permission and special bits. Mode and owner are read after
  // key:generate has rewritten the file, so they must have survived that.
  struct stat st {};
  ASSERT_EQ(::lstat((s.Docroot + "/.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::uidOf(s.Account));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(testing::BedSQL("SELECT migration FROM lvapp_app.migrations"), "2014_10_12_000000_create_notes_table\n");
  // A count of 0 needs the table to exist, so it shows that the migration ran and was not merely
  // recorded.
  EXPECT_EQ(testing::BedSQL("SELECT COUNT(*) FROM lvapp_app.notes"), "0\n");
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(s.Docroot + "/public/storage", ec), fs::path(s.Docroot + "/storage/app/public"))
      << "storage:link made its link";

  // Apache under the written .htaccess. The .env is opened to Apache's user
  // here, so that only the rules can refuse it.
  ASSERT_EQ(::chmod((s.Docroot + "/.env").c_str(), 0644), 0);
  testing::ServeWithApache(s);
  EXPECT_EQ(testing::BedStatus("http://lv-app.test/hello.txt"), "200") << "a page below public/ is served";
  // Already below public/, so the rewrite condition leaves it alone; without that condition the
  // path would turn into public/public/hello.txt.
  EXPECT_EQ(testing::BedStatus("http://lv-app.test/public/hello.txt"), "200");
  // The two dot files are refused by the FilesMatch block, /config/app.php by the directory rule,
  // and /artisan and /composer.json by the file rule. The skeleton has no composer.json and no
  // public/.env.example, so a 403 instead of a 404 there shows that the rule answers, not the file
  // system.
  for (const char* denied : {"/.env", "/artisan", "/config/app.php", "/composer.json", "/public/.env.example"})
    EXPECT_EQ(testing::BedStatus(std::string("http://lv-app.test") + denied), "403") << denied;

  const apps::AppRecord rec = testing::ManagedBy<laravelRecipe>(s.Domain);
  auto opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  ASSERT_TRUE(inst) << FailureText(inst.error());
  // Fetches anew on each call, so the same check can be seen under three different states of the
  // server.
  auto check = [&] { return laravelRecipe().checks(ctx, *inst).at(0); };
  apps::AppCheck pass = check();
  EXPECT_EQ(pass.Name, "env-not-served");
  EXPECT_EQ(pass.Status, "pass");
  EXPECT_EQ(pass.Detail, ".env is not served (the document root answered 403)");
  // With the rules gone, and .env made readable to Apache above, the file is really served and the
  // check sees a 200.
  fs::remove(s.Docroot + "/.htaccess");
  apps::AppCheck fail = check();
  EXPECT_EQ(fail.Status, "fail") << fail.Detail;
  testing::ForgetApacheSite(s);
  // With nothing listening, the fetch ends in an error instead of a status, which leads to the
  // "warn" branch.
  testing::BedShell("systemctl stop apache2");
  apps::AppCheck warn = check();
  EXPECT_EQ(warn.Status, "warn") << warn.Detail;
  EXPECT_TRUE(warn.Detail.starts_with("could not check whether .env is reachable (")) << warn.Detail;

  // Apache is stopped by now, so the card has to come about without an answer from the website.
  auto card = laravelRecipe().card(ctx, rec);
  ASSERT_TRUE(card) << FailureText(card.error());
  EXPECT_EQ(card->Version, out->Version);
  EXPECT_EQ(card->Update, "");
  EXPECT_EQ(card->Errors, std::vector<std::string>{"updates for this application are its developer's: its "
                                                   "dependencies are pinned in its own composer.lock. Kelvra still "
                                                   "takes restore points for it and still puts it back."});

  // The engine itself refuses to move it, before a release is looked for.
  auto refused = apps::appUpdateRun(ctx, {.Instance = rec.ID});
  // laravelUpgrade's own refusal is the bare note. The "Laravel: " in front and the sentence about
  // restore points after it show that the engine refused before calling the recipe.
  EXPECT_TRUE(FailureText(refused.Err).starts_with("not_supported/app: Laravel: " + laravelRecipe().meta().UpgradeNote +
                                                   ". Kelvra still takes restore points"))
      << FailureText(refused.Err);
}

// Takes two failing paths through laravelInstall in turn: a login the database refuses, then a
// release without .env.example.
TEST_F(LaravelBed, AFailingMigrationFailsTheInstallWithThePasswordMasked) {
  if (!kelvra::testing::InBed()) return;
  testing::BedSiteInfo s = testing::BedSite("lvbad", "lv-bad.test");
  placeSkeleton(s.Docroot);
  testing::BedShell("chown -R lvbad:lvbad " + s.Docroot);
  // Only the database is created, not a user for it. key:generate needs no database and passes, so
  // migrate is the step that fails.
  testing::BedSQL("DROP DATABASE IF EXISTS lvbad_app; CREATE DATABASE lvbad_app");
  apps::AppInstallRequest req = testing::InstallRequestFor(s, s.Docroot, "https://lv-bad.test", "app");
  req.DB = {.Database = "lvbad_app", .User = "nobody_here", .Password = "wrong-password-123"};
  opreg::Ctx ctx;
  auto out = laravelRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  EXPECT_TRUE(FailureText(out.error()).starts_with("app_tool_failed/: artisan migrate")) << FailureText(out.error());
  EXPECT_EQ(FailureText(out.error()).find("wrong-password-123"), std::string::npos);
  // This install returned before it reached r.close(), and even so no working directory may be
  // left behind.
  EXPECT_FALSE(testing::WorkDirsLeft(s.Account));

  // .env and .htaccess from the first attempt are removed along with the example. Otherwise the
  // last two expectations would find the old files and say nothing about the second attempt.
  for (const char* written : {"/.env.example", "/.env", "/.htaccess"}) fs::remove(s.Docroot + written);
  out = laravelRecipe().install(ctx, req);
  ASSERT_FALSE(out);
  EXPECT_TRUE(FailureText(out.error()).starts_with("invalid_release/app: the Laravel release carries no .env.example"));
  EXPECT_FALSE(fs::exists(s.Docroot + "/.env"));
  EXPECT_FALSE(fs::exists(s.Docroot + "/.htaccess"));
}

}  // namespace
}  // namespace kelvra::recipes
