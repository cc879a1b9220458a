// Test-only, inside the recipes' bed: a stand-in for an application's own
// command-line tools (Joomla's installer and console, phpBB's installer and
// console, Nextcloud's occ), for applications that neither Debian nor any
// registry this bed reaches carries. It is a PHP script that the engine's
// real runner starts as the account under the bed's PHP 8.2, so what a test
// against it shows is how a recipe calls the tools and reads their answers,
// never the application's own behaviour.
//
// Every call appends one JSON line to /tmp/standin-<user>.log: the script
// (relative to the installation), its arguments, DRUSH_PHP ("drush_php"),
// the mode of sites/default when the installation has one
// ("sites_default_mode"), and, where the call names them, the database
// credentials tried on the bed's real MariaDB ("db": "ok" or the server's
// refusal; an installer whose credentials fail exits 1), the data directory
// it was handed ("data_dir": its mode and owner, or "missing") and the YAML
// file it was handed, read with Symfony's parser as phpBB reads it ("yaml").
// Settings it is given (`config:set k=v`, `config:set k v`, `site:down`,
// `site:up` as "offline") are kept in /tmp/standin-<user>.state.json;
// `config:get k` answers the kept value. Drupal's and Nextcloud's
// maintenance switches (`state:set k v`, `maintenance:mode --on|--off` as
// "maintenance") are kept there too once the call succeeds, and `state:get
// k` and `status` answer them as drush and occ do.
// A test scripts any call by "<script> <command>" in /tmp/standin-<user>.json:
// {"out": text, "err": text, "exit": status, "files": {name: {"text",
// "mode"}}, "links": {name: target}}, where "{value}" in the text is the
// kept value of the setting the call names, and a successful call writes
// the files and makes the links (names relative to the installation).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/fixture_testing.hpp"
#include "apps/recipe.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/node.hpp"
#include "state/domain.hpp"
#include "opreg/failure.hpp"
#include "recipes/bed_testing.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes::testing {

inline constexpr std::string_view kStandInTool = R"php(<?php
// Test stand-in for an application's own command-line tool (not the
// application): records its call and answers as the test scripted.
$user = getenv('USER');
$base = "/tmp/standin-$user";
$rel = substr($_SERVER['SCRIPT_FILENAME'], strlen(getcwd()) + 1);
$args = array_slice($argv, 1);
$cmd = $args[0] ?? '';
$call = ['script' => $rel, 'args' => $args, 'drush_php' => (string) getenv('DRUSH_PHP')];
if (is_dir('sites/default')) $call['sites_default_mode'] = sprintf('%o', fileperms('sites/default') & 0777);
$opts = [];
foreach ($args as $a) {
    if (preg_match('/^--([^=]+)=(.*)$/s', $a, $m)) $opts[$m[1]] = $m[2];
    if (str_ends_with($a, '.yml') && is_file($a)) {
        require_once '/usr/share/php/Symfony/Component/Yaml/autoload.php';
        $call['yaml'] = Symfony\Component\Yaml\Yaml::parseFile($a);
    }
}
$db = null;
if (isset($opts['db-user'])) $db = [$opts['db-user'], $opts['db-pass'] ?? '', $opts['db-name'] ?? '', null];
if (isset($opts['db-url'])) {
    $u = parse_url($opts['db-url']);
    $db = [urldecode($u['user'] ?? ''), urldecode($u['pass'] ?? ''), ltrim($u['path'] ?? '', '/'), null];
}
if (isset($opts['database-user'])) $db = [$opts['database-user'], $opts['database-pass'] ?? '', $opts['database-name'] ?? '', null];
if (isset($opts['data-dir'])) {
    $d = $opts['data-dir'];
    $call['data_dir'] = is_dir($d) && !is_link($d) ? sprintf('%o %s', fileperms($d) & 0777, posix_getpwuid(fileowner($d))['name']) : 'missing';
}
if (isset($call['yaml']['installer']['database'])) {
    $d = $call['yaml']['installer']['database'];
    $db = [$d['dbuser'], $d['dbpasswd'], $d['dbname'], $d['dbport']];
}
if ($db) {
    mysqli_report(MYSQLI_REPORT_OFF);
    $link = @new mysqli('localhost', $db[0], $db[1], $db[2], 0, $db[3]);
    $call['db'] = $link->connect_error ? $link->connect_error : 'ok';
}
file_put_contents("$base.log", json_encode($call, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE) . "\n", FILE_APPEND);
$state = json_decode(@file_get_contents("$base.state.json") ?: '{}', true);
$key = $args[1] ?? '';
if ($cmd === 'config:set' && count($args) >= 3) $state[$args[1]] = $args[2];
elseif ($cmd === 'config:set') { $kv = explode('=', $args[1] ?? '', 2); $key = $kv[0]; $state[$kv[0]] = $kv[1] ?? ''; }
if ($cmd === 'site:down') $state['offline'] = '1';
if ($cmd === 'site:up') $state['offline'] = '0';
$answers = json_decode(@file_get_contents("$base.json") ?: '{}', true);
$answer = $answers["$rel $cmd"] ?? null;
if (($answer['exit'] ?? 0) === 0) {
    if ($cmd === 'state:set' && count($args) >= 3) $state[$args[1]] = $args[2];
    if ($cmd === 'maintenance:mode') $state['maintenance'] = in_array('--on', $args, true) ? '1' : '0';
    foreach ($answer['files'] ?? [] as $name => $f) {
        file_put_contents($name, $f['text']);
        chmod($name, octdec($f['mode']));
    }
    foreach ($answer['links'] ?? [] as $name => $target) symlink($target, $name);
}
file_put_contents("$base.state.json", json_encode($state));
if ($answer === null) {
    $answer = [];
    if ($cmd === 'config:get') $answer = ['out' => "{value}\n"];
    if ($cmd === 'state:get') $answer = ['out' => json_encode([$key => (int) ($state[$key] ?? 0)]) . "\n"];
    if ($cmd === 'status') {
        $answer = ['out' => json_encode(['installed' => true, 'versionstring' => '29.0.4',
            'maintenance' => ($state['maintenance'] ?? '0') === '1', 'needsDbUpgrade' => false]) . "\n"];
    }
}
$value = (string) ($state[$key] ?? '');
echo str_replace('{value}', $value, $answer['out'] ?? '');
fwrite(STDERR, str_replace('{value}', $value, $answer['err'] ?? ''));
if ($db && $call['db'] !== 'ok' && $cmd === 'install') { fwrite(STDERR, "cannot reach the database: {$call['db']}\n"); exit(1); }
exit($answer['exit'] ?? 0);
)php";

// Writes the stand-in at each of the paths (relative to the tree).
inline void PlaceStandIn(const std::string& tree, const std::vector<std::string>& scripts) {
  for (const std::string& s : scripts) {
    ASSERT_FALSE(base::MkdirAll(base::DirOf(tree + "/" + s), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(tree + "/" + s, kStandInTool, 0644, {.sync = false}));
  }
}

inline uid_t uidOf(const std::string& account) {
  auto ids = sys::userIDs(account);
  EXPECT_TRUE(ids) << account;
  return ids ? static_cast<uid_t>(ids->uid) : static_cast<uid_t>(-1);
}

// A file a successful call writes: its text and octal mode ("444").
struct ToolFile {
  std::string text, mode;
};
struct ToolAnswer {
  std::string out, err;
  int exit = 0;
  std::map<std::string, ToolFile> files;   // by name relative to the installation
  std::map<std::string, std::string> links;  // name to target
};

// Forgets the account's calls, settings and scripted answers, then scripts
// these ("<script> <command>" to its answer) and keeps these settings.
inline void ScriptTools(const std::string& account, const std::map<std::string, ToolAnswer>& answers,
                        const std::map<std::string, std::string>& settings = {}) {
  const std::string base = "/tmp/standin-" + account;
  for (const char* suffix : {".log", ".state.json", ".json"}) ::unlink((base + suffix).c_str());
  base::Node doc = base::Node::Map();
  for (const auto& [key, a] : answers) {
    base::Node& n = doc.Add(key, base::Node::Map());
    n.Add("out", base::Node::String(a.out));
    n.Add("err", base::Node::String(a.err));
    n.Add("exit", base::Node::Number(std::to_string(a.exit)));
    base::Node& files = n.Add("files", base::Node::Map());
    for (const auto& [name, f] : a.files) {
      base::Node& file = files.Add(name, base::Node::Map());
      file.Add("text", base::Node::String(f.text));
      file.Add("mode", base::Node::String(f.mode));
    }
    base::Node& links = n.Add("links", base::Node::Map());
    for (const auto& [name, target] : a.links) links.Add(name, base::Node::String(target));
  }
  ASSERT_TRUE(base::WriteFileAtomic(base + ".json", base::WriteJSON(doc), 0644, {.sync = false}));
  if (settings.empty()) return;
  base::Node kept = base::Node::Map();
  for (const auto& [k, v] : settings) kept.Add(k, base::Node::String(v));
  // The stand-in, as the account, rewrites this file: the account's own.
  ASSERT_TRUE(base::WriteFileAtomic(base + ".state.json", base::WriteJSON(kept), 0644, {.sync = false}));
  ASSERT_EQ(::chown((base + ".state.json").c_str(), uidOf(account), -1), 0);
}

// The account's tool calls in order, each decoded.
inline std::vector<base::Node> ToolCalls(const std::string& account) {
  std::vector<base::Node> out;
  auto text = base::ReadFile("/tmp/standin-" + account + ".log");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto n = base::ParseJSON(line);
    EXPECT_TRUE(n) << line;
    if (n) out.push_back(*n);
  }
  return out;
}

// "<script> <arg> <arg> ..." of a call.
inline std::string CallLine(const base::Node& call) {
  std::string line = call.Find("script") ? call.Find("script")->text : "?";
  if (const base::Node* args = call.Find("args"))
    for (const base::Node& a : args->items) line += " " + a.text;
  return line;
}

// The text at a path of map keys in a decoded call ("" when absent).
inline std::string CallValue(const base::Node& call, const std::vector<std::string>& keys) {
  const base::Node* n = &call;
  for (const std::string& k : keys)
    if (!(n = n->Find(k))) return "";
  return n->text;
}

// Each call of the account's tools as CallLine shows it, from call `from` on.
inline std::vector<std::string> CallLines(const std::string& account, size_t from = 0) {
  std::vector<std::string> lines;
  const std::vector<base::Node> calls = ToolCalls(account);
  for (size_t i = from; i < calls.size(); i++) lines.push_back(CallLine(calls[i]));
  return lines;
}

// Whether a runner's work directory was left in the account's home.
inline bool WorkDirsLeft(const std::string& account) {
  for (const auto& e : std::filesystem::directory_iterator("/home/" + account))
    if (e.path().filename().string().starts_with(".kelvra-app-")) return true;
  return false;
}

// The tool PHP of the bed's websites.
inline wp::wpPHPChoice BedPHP() { return {.bin = "/opt/kelvra/php/82/bin/php", .dot = "8.2", .xy = "82"}; }

// What the installer would hand a recipe for the website's directory `dir`
// at `url`: a database and login made on the bed's MariaDB (dropped first
// when left over) with the password `dbPassword`, the administrator's
// password `adminPassword`.
inline apps::AppInstallRequest BedInstallRequest(const BedSiteInfo& s, const std::string& dir, const std::string& url,
                                                 const std::string& dbPassword, const std::string& adminPassword) {
  apps::AppInstallRequest req;
  auto dom = state::LoadDomain(s.Domain);
  EXPECT_TRUE(dom);
  if (dom) req.Domain = *dom;
  req.Account.Username = s.Account;
  req.Dir = dir;
  req.URL = url;
  req.DB = {.Database = s.Account + "_app", .User = s.Account + "_app", .Password = dbPassword, .Host = "localhost"};
  std::string quoted;
  for (char c : dbPassword) quoted += c == '\\' || c == '\'' ? std::string("\\") + c : std::string(1, c);
  BedSQL("DROP DATABASE IF EXISTS " + req.DB.Database + "; DROP USER IF EXISTS '" + req.DB.User +
         "'@'localhost'; CREATE DATABASE " + req.DB.Database + "; CREATE USER '" + req.DB.User +
         "'@'localhost' IDENTIFIED BY '" + quoted + "'; GRANT ALL ON " + req.DB.Database + ".* TO '" + req.DB.User +
         "'@'localhost'");
  req.DBSocket = wp::wpDBSocket();
  req.Title = "A Site";
  req.AdminUser = "chief";
  req.AdminEmail = "chief@" + s.Domain;
  req.AdminPassword = adminPassword;
  req.Locale = "de_DE";
  req.PHP = BedPHP();
  return req;
}

// The permission bits and owner of a path itself (links not followed).
struct Owned {
  unsigned mode = 0;
  int uid = -1;
};
inline Owned OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, static_cast<int>(st.st_uid)};
}

// A text as expected: `want` whole, or as its start when it ends in ": "
// (an error's own words follow there).
inline void ExpectText(const std::string& got, const std::string& want) {
  if (want.ends_with(": ")) {
    EXPECT_TRUE(got.starts_with(want)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Lines joined for a failure's message.
inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// An own-updater switch's case: the scripted answers, the policy, the
// warning the switch must return and the calls it must make.
struct SwitchCase {
  std::string name;
  std::map<std::string, ToolAnswer> answers;
  std::string policy, warning;
  std::vector<std::string> calls;
};
inline void ExpectSwitchCases(const apps::appUpdaterSync& sync, apps::appInstance& inst,
                              const std::vector<SwitchCase>& cases) {
  opreg::Ctx ctx;
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptTools(inst.acc.Username, c.answers);
    EXPECT_EQ(sync.syncOwnUpdater(ctx, inst, {.Updates = c.policy}), c.warning);
    EXPECT_EQ(CallLines(inst.acc.Username), c.calls);
  }
  EXPECT_FALSE(WorkDirsLeft(inst.acc.Username));
}

// Registers the recipe alone and brings the website's document root under
// its management.
template <class Recipe>
apps::AppRecord ManagedBy(const std::string& domain) {
  auto recipe = std::make_shared<Recipe>();
  apps::testing::UseRecipes({recipe});
  opreg::Ctx ctx;
  auto site = state::LoadDomain(domain);
  EXPECT_TRUE(site);
  if (!site) return {};
  auto attached = recipe->attach(ctx, *site, "", "production", "install");
  EXPECT_TRUE(attached) << (attached ? "" : apps::testing::FailureText(attached.error()));
  return attached ? attached->rec : apps::AppRecord{};
}

}  // namespace kelvra::recipes::testing
