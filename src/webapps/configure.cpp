/*
 * Writes the configuration of the webmail (Roundcube or SnappyMail) and of phpMyAdmin, and
 * prepares what they need: secrets, a database or SQLite store, and writable directories. Each
 * configure function makes secrets and stores first, then hands directories to the applications'
 * user, and renders the templates from those values. Every step is meant to be repeated: secrets
 * are kept in files, schemas are loaded only into an empty store, and SnappyMail's setup script
 * runs only when something changed. What lies in directories of the applications' user is reached
 * by descriptor or as that user, while the application trees are written by path.
 */
#include "webapps/configure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "ca/openssl.hpp"
#include "db/client.hpp"
#include "homedoor/named.hpp"
#include "homedoor/tree.hpp"
#include "dbserver/nodestore.hpp"
#include "mail/webmail_forward.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"
#include "webapps/converge.hpp"
#include "webapps/settings.hpp"
#include "webapps/signon.hpp"
#include "webapps/tree.hpp"

namespace kelvra::webapps {

namespace {

using Values = std::map<std::string, std::string>;

// These paths are put into the PHP configuration as they stand; when this program opens one
// itself, it goes through paths::At first. The two must not be mixed, or a root prefix would end
// up in the rendered files.
constexpr std::string_view kRoundcubeTmp = "/var/lib/kelvra/webapps/tmp/roundcube";
constexpr std::string_view kRoundcubeLog = "/var/log/kelvra/webapps/roundcube";
constexpr std::string_view kSnappyMailCache = "/var/lib/kelvra/webapps/tmp/snappymail";
constexpr std::string_view kSnappyMailPlugin = "/var/lib/kelvra/webapps/tmp/snappymail-clientip.php";
constexpr std::string_view kSnappyMailSetup = "/var/lib/kelvra/webapps/tmp/snappymail-setup.php";
constexpr std::string_view kPMATmp = "/var/lib/kelvra/webapps/tmp/phpmyadmin";
constexpr std::string_view kMySQLSocket = "/run/mysqld/mysqld.sock";
constexpr std::string_view kWebappsHome = "/var/lib/kelvra/webapps";
constexpr std::string_view kWebappsTmp = "/var/lib/kelvra/webapps/tmp";

// The last name of a path.
std::string leaf(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// Used with mode 0640: root may write the file, the applications may read it through their group,
// and others are kept out, which matters for files that hold passwords and keys.
std::string ownerGroup() { return "root:" + std::string(kWebappsUser); }
std::string secret(std::string_view name) { return paths::At(std::string(kWebappsSecrets) + "/" + std::string(name)); }

// A state directory (0700 when made) handed over with everything in it, by
// descriptor: no link in it is followed, and one at its own name is named
// and passed over.
base::Error handOver(const opreg::Ctx& ctx, std::string_view dir) {
  const std::string path = paths::At(dir);
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  auto fd = webappsDir(path, 0700, false);
  base::Error e = fd ? homedoor::ChownAt(fd->get(), ".", path, ids->uid, ids->gid, true) : fd.error();
  return passRefused(&ctx, e);
}

// A tree that does not exist is no error. Other failures end up in ec and are dropped, so callers
// go on regardless.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

sys::ChangeResult render(std::string_view tmpl, const std::string& path, const Values& v, unsigned mode) {
  return sys::RenderToFile(tmpl, path, v, mode);
}

// Carries the wanted length to randomHex, which takes no argument because it is handed over as a
// generator. secretFileN must set it right before each use.
thread_local int hexDigits = 32;
// Two digits come from each byte, so 32 digits need 16 random bytes.
base::Result<std::string> randomHex() {
  auto raw = ca::RandomBytes(static_cast<size_t>(hexDigits / 2));
  if (!raw) return base::Fail(raw.error());
  return ca::HexLower(*raw);
}

}  // namespace

// The SQL goes in on standard input, and the output comes back with its newline, so callers trim
// it. With -bail the shell stops at the first failing statement instead of running the rest of a
// schema on top of the failure.
base::Result<std::string> sqliteRun(const std::string& file, std::string_view sql) {
  // As the applications' user, whose store it is: SQLite opens the file and
  // its -wal and -shm by name, following whatever the user put there.
  return sys::RunInput(sql, "setpriv",
                       {"--reuid=" + std::string(kWebappsUser), "--regid=" + std::string(kWebappsUser),
                        "--clear-groups", "sqlite3", "-bail", file});
}

// Gives the store and its two companion files to the applications' user, working from one
// descriptor of the directory so that all names are resolved in the same place. The path must
// contain a slash, since it is split at the last one. The directory itself comes last and keeps
// its mode.
base::Error roundcubeStoreOwn(const opreg::Ctx& ctx, const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string dir = file.substr(0, slash), name = file.substr(slash + 1);
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  auto fd = homedoor::OpenTreeDir(dir);
  if (!fd) return passRefused(&ctx, fd.error());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    base::Error e = homedoor::GiveAt(fd->get(), name + suffix, file + suffix, 0600, ids->uid, ids->gid);
    // The -wal and -shm files exist only while SQLite needs them, so a missing one is normal.
    if (e && homedoor::Missing(e)) continue;
    if (base::Error left = passRefused(&ctx, e)) return left;
  }
  return homedoor::SetDirAt(fd->get(), dir, homedoor::kKeepMode, ids->uid, ids->gid);
}

// An n below 1 asks for a generated password, otherwise for n hex digits. An odd n is rounded
// down, 33 to 32, because digits come in pairs.
base::Result<std::string> secretFileN(const std::string& path, int n) {
  if (n < 1) return sys::ReadOrCreateSecret(path, sys::RandPassword);
  hexDigits = n - n % 2;
  return sys::ReadOrCreateSecret(path, randomHex);
}

std::string roundcubeDSN(std::string_view password) {
  if (dbserver::storeBackend() == "postgres")
    return "sqlite:////" + std::string(kRoundcubeSQLite.substr(1)) + "?mode=0600";
  return base::Sprintf("mysql://%s:%s@localhost/%s?socket=%s", kRoundcubeDB, password, kRoundcubeDB, kMySQLSocket);
}

base::Error roundcubeStoreEnsure(opreg::Ctx& ctx, const std::string& dir) {
  // "command -v" fails when the shell finds no such program, so the client is installed only when
  // it is missing.
  if (sys::Output("sh", {"-c", "command -v sqlite3"}).err) {
    ctx.Logf("installing sqlite3 for the webmail's store");
    if (base::Error e = sys::AptInstall({"sqlite3"}))
      return base::Errorf("the sqlite3 client is needed for the webmail's store: %w", e);
  }
  // The store's directory is the user's before its sqlite3 makes the store.
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  auto base = webappsDir(paths::At("/var/lib/kelvra/webapps"), 0750, false, &*ids);
  if (!base) return passRefused(&ctx, base.error());
  const std::string file = paths::At(kRoundcubeSQLite);
  struct stat st {};
  // Looks the store up by its last name in the opened directory, so the store must lie directly in
  // it. A link is not followed but counts as present.
  bool need = ::fstatat(base->get(), file.substr(file.rfind('/') + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  if (!need) {
    // A store file can exist without its schema, for instance when an earlier run stopped in
    // between; a count of 0 then loads it. If the query itself fails, need stays false and the
    // schema is not run against a store that could not be read.
    auto count = sqliteRun(file, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='users';\n");
    need = count && base::ascii::TrimSpace(*count) == "0";
  }
  if (need) {
    auto schema = base::ReadFile(dir + "/SQL/sqlite.initial.sql");
    if (!schema) return base::Errorf("roundcube schema: %w", schema.error());
    if (auto applied = sqliteRun(file, *schema); !applied)
      return base::Errorf("applying the roundcube schema: %w", applied.error());
  }
  // SQLite records WAL mode in the file, so setting it again on a later run changes nothing.
  if (auto wal = sqliteRun(file, "PRAGMA journal_mode=WAL;\n"); !wal) return wal.error();
  // Comes after the last sqlite3 run, which may have created the companion files, so that they are
  // covered too.
  return roundcubeStoreOwn(ctx, file);
}

base::Error roundcubeDBEnsureMySQL(const std::string& dir) {
  auto password = secretFileN(secret("roundcube-db.pass"), 0);
  if (!password) return password.error();
  const std::string clause = db::dbIdentified(*password, true);
  const std::string name(kRoundcubeDB);
  // CREATE USER IF NOT EXISTS leaves an existing account as it is, so ALTER USER follows to set
  // the password from the secret file. Without it, an account with another password would not
  // match the one in Roundcube's configuration.
  if (base::Error e = db::mysqlExecInput(base::Sprintf(
          "CREATE DATABASE IF NOT EXISTS `%s` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
          "CREATE USER IF NOT EXISTS '%s'@'localhost' %s;ALTER USER '%s'@'localhost' %s;"
          "GRANT ALL PRIVILEGES ON `%s`.* TO '%s'@'localhost';FLUSH PRIVILEGES;",
          name, name, clause, name, clause, name, name)))
    return e;
  auto tables = db::mysqlQuery(
      base::Sprintf("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='%s';", name));
  if (!tables) return tables.error();
  // Any table at all counts as a loaded schema. The initial script is meant for an empty database,
  // so it is not run over existing data.
  if (base::ascii::TrimSpace(*tables) != "0") return nullptr;
  auto schema = base::ReadFile(dir + "/SQL/mysql.initial.sql");
  if (!schema) return base::Errorf("roundcube schema: %w", schema.error());
  // The script names no database of its own here; the client gets it as an argument, which makes
  // it the default one for every statement.
  if (auto loaded = sys::RunInput(*schema, "mysql", {"--protocol=socket", name}); !loaded) return loaded.error();
  return nullptr;
}

// On a node whose store is PostgreSQL, Roundcube gets an SQLite file instead of a MySQL database.
base::Error roundcubeDBEnsure(opreg::Ctx& ctx, const std::string& dir) {
  if (dbserver::storeBackend() == "postgres") return roundcubeStoreEnsure(ctx, dir);
  return roundcubeDBEnsureMySQL(dir);
}

base::Error configureRoundcube(opreg::Ctx& ctx, const state::NodeState& node, const std::string& dir) {
  if (base::Error e = roundcubeDBEnsure(ctx, dir)) return e;
  const std::string trusted = mail::webmailForwardIP(&ctx, node);
  // Read from the same secret file as in roundcubeDBEnsureMySQL, so the DSN carries the password
  // the database account was given.
  auto password = secretFileN(secret("roundcube-db.pass"), 0);
  if (!password) return password.error();
  auto desKey = secretFileN(secret("roundcube-des.key"), 32);
  if (!desKey) return desKey.error();
  for (std::string_view d : {kRoundcubeTmp, kRoundcubeLog})
    if (base::Error e = handOver(ctx, d)) return e;

  const std::string conf = dir + "/config/config.inc.php";
  // The session length is configured in hours but rendered in minutes: 8 hours become 480.
  // ForwardClientIP is empty when there is no trusted address, which is also when the client IP
  // plugin is removed below.
  Values v{{"DSNPHP", phpQuote(roundcubeDSN(*password))},
           {"ForwardClientIP", trusted.empty() ? "" : "true"},
           {"TitlePHP", phpQuote("Webmail")},
           {"DesKeyPHP", phpQuote(*desKey)},
           {"TempDirPHP", phpQuote(kRoundcubeTmp)},
           {"LogDirPHP", phpQuote(kRoundcubeLog)},
           {"SessionMinutes", std::to_string(webappsSessionHours(node) * 60)}};
  if (base::Error e = render("webapps/roundcube-config.inc.php.tmpl", conf, v, 0640).err) return e;
  // Has to follow each render: the 0640 file is useful to the applications only once its group is
  // theirs.
  if (base::Error e = sys::RunQ("chown", {ownerGroup(), conf})) return e;

  ::unlink((dir + "/public_html/installer.php").c_str());
  // The installer is needed only for a manual set-up; here the configuration is already written,
  // so its page and its directory both go.
  removeTree(dir + "/installer");

  const std::string sso = dir + "/plugins/kelvra_sso";
  if (base::Error e = base::MkdirAll(sso, 0755)) return e;
  if (base::Error e = render("webapps/roundcube-sso-plugin.php.tmpl", sso + "/kelvra_sso.php",
                             {{"HandoffDirPHP", phpQuote(kRoundcubeHandoffs)}}, 0644)
                          .err)
    return e;

  const std::string clientIP = dir + "/plugins/kelvra_clientip";
  // An earlier run may have left the plugin from a time when an address was set, so it is deleted
  // and not merely left unrendered.
  if (trusted.empty()) {
    removeTree(clientIP);
    return nullptr;
  }
  if (base::Error e = base::MkdirAll(clientIP, 0755)) return e;
  return render("webapps/roundcube-clientip-plugin.php.tmpl", clientIP + "/kelvra_clientip.php",
                {{"TrustedIPPHP", phpQuote(trusted)}}, 0644)
      .err;
}

// Tells whether SnappyMail's own settings still list the plugin. The first line that starts with
// enabled_list decides; without such a line the answer is no.
bool snappyMailPluginEnabled() {
  // The user's file: no link followed, no FIFO waited on, a cap on the read.
  auto ini = homedoor::ReadNamed(paths::At(std::string(kSnappyMailData) + "/_data_/_default_/configs/application.ini"),
                                 homedoor::kReadCap);
  // A file that cannot be read counts as enabled, so it does not force a run by itself; the marker
  // and the changed files decide then.
  if (!ini) return true;
  std::string_view rest = *ini;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a further newline nl is npos, and substr then takes the whole rest, so a last line
    // without a newline is read too.
    std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    if (line.starts_with("enabled_list")) return line.find("kelvra-clientip") != std::string_view::npos;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

base::Error configureSnappyMail(opreg::Ctx& ctx, const state::NodeState& node, const std::string& dir) {
  for (std::string_view d : {kSnappyMailData, kSnappyMailCache})
    if (base::Error e = handOver(ctx, d)) return e;
  if (base::Error e = render("webapps/snappymail-include.php.tmpl", dir + "/include.php",
                             {{"DataDirPHP", phpQuote(std::string(kSnappyMailData) + "/")}}, 0644)
                          .err)
    return e;
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  // The plugin source and the setup script lie in the user's tmp, the
  // marker in its directory: each written there by descriptor.
  const std::string tmp = paths::At(kWebappsTmp), home = paths::At(kWebappsHome);
  sys::ChangeResult plugin =
      renderInto("webapps/snappymail-clientip-plugin.php.tmpl", tmp, leaf(kSnappyMailPlugin), {}, 0644);
  // If the refusal is one that passRefused passes over, the set-up ends here without an error and
  // without a marker being written.
  if (plugin.err) return passRefused(&ctx, plugin.err);

  const std::string trusted = mail::webmailForwardIP(&ctx, node);
  Values v{{"IndexPHP", phpQuote(dir + "/index.php")},
           {"TitlePHP", phpQuote("Webmail")},
           {"ForceHTTPSPHP", "false"},
           {"LogDirPHP", phpQuote("/var/log/kelvra/webapps/snappymail")},
           {"CacheDirPHP", phpQuote(kSnappyMailCache)},
           {"IMAPHostPHP", phpQuote(trusted.empty() ? std::string("localhost") : trusted)},
           {"PluginPHP", phpQuote(kSnappyMailPlugin)},
           {"PluginNamePHP", phpQuote("kelvra-clientip")}};
  const std::string setup = paths::At(kSnappyMailSetup);
  // The script is given to the applications' user with mode 0600, because PHP runs under that user
  // below and must be able to read it.
  sys::ChangeResult script = renderInto("webapps/snappymail-setup.php.tmpl", tmp, leaf(kSnappyMailSetup), v, 0600, &*ids);
  if (script.err) return passRefused(&ctx, script.err);
  bool run = script.changed || plugin.changed || !snappyMailPluginEnabled();

  const std::string marker = paths::At(kSnappyMailMarker);
  // Holds the version and the tree's path, so a new version or another directory makes the script
  // run again even if its text is the same.
  const std::string record = std::string(kSnappyMailVersion) + " " + dir;
  auto had = homedoor::ReadNamed(marker, homedoor::kReadCap);
  if (!run && had && base::ascii::TrimSpace(*had) == record) return nullptr;

  const std::string php = webappsPHPBinary(node);
  if (php.empty())
    return base::Errorf("no PHP CLI for series %s; the webapps cannot be configured", webappsSeries(node));
  // Error output is merged into the captured text, so what PHP said shows up in the error as well
  // as in the log line.
  sys::Completed out = sys::Execute({.program = "setpriv",
                                     .args = {"--reuid=" + std::string(kWebappsUser),
                                              "--regid=" + std::string(kWebappsUser), "--clear-groups", php, setup},
                                     .out = sys::Stream::Capture,
                                     .err = sys::Stream::Merge});
  std::string said(base::ascii::TrimSpace(out.out));
  if (out.err) return base::Errorf("configuring snappymail: %w (%s)", out.err, said);
  // Written only after the script succeeded, so a first set-up that failed leaves no marker and is
  // tried again at the next call.
  if (auto w = writeInto(home, leaf(kSnappyMailMarker), record + "\n", 0644); w.err) return passRefused(&ctx, w.err);
  ctx.Logf("snappymail configured (%s)", said);
  return nullptr;
}

// Every name other than "roundcube" is taken for SnappyMail, so the caller must have checked the
// name.
base::Error configureWebmail(opreg::Ctx& ctx, const state::NodeState& node, std::string_view webmail) {
  if (webmail == "roundcube") return configureRoundcube(ctx, node, webmailDir(webmail));
  return configureSnappyMail(ctx, node, webmailDir(webmail));
}

// Unlike the webmail, phpMyAdmin needs no store here, only a lasting key, a temp directory and its
// configuration. The key comes from a secret file so that it stays the same when the configuration
// is rendered again.
base::Error configurePMA(opreg::Ctx& ctx, const state::NodeState&) {
  auto key = secretFileN(secret("pma-blowfish.key"), 32);
  if (!key) return key.error();
  if (base::Error e = handOver(ctx, kPMATmp)) return e;
  const std::string conf = pmaDir() + "/config.inc.php";
  // The session name and directory must be the ones the page at SignonURLPHP uses, or phpMyAdmin
  // would not find the session that page made.
  Values v{{"BlowfishPHP", phpQuote(*key)},
           {"SessionNamePHP", phpQuote("KelvraSignon")},
           {"SignonURLPHP", phpQuote("/kelvra/pma-signon.php")},
           {"LogoutURLPHP", phpQuote("/")},
           {"SessionPathPHP", phpQuote("/var/lib/kelvra/webapps/sessions/phpmyadmin")},
           {"SocketPHP", phpQuote(kMySQLSocket)},
           {"TempDirPHP", phpQuote(kPMATmp)}};
  if (base::Error e = render("webapps/pma-config.inc.php.tmpl", conf, v, 0640).err) return e;
  return sys::RunQ("chown", {ownerGroup(), conf});
}

}  // namespace kelvra::webapps
