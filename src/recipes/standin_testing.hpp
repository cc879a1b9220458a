// Test-only, inside the recipes' bed: a stand-in for drush and occ.
//
// Drupal (with its drush) and Nextcloud (with its occ) are packaged neither
// in Debian 12 nor in the npm registry, so the bed cannot run them. The
// stand-in is a PHP script placed where the recipe starts the tool; the
// engine's real runner starts it as the account with Debian's php8.2-cli.
// It records every call (arguments, DRUSH_PHP, the user it runs as, the mode
// of sites/default, and whether the database login an installer was handed
// opens the database on the bed's MariaDB) and answers as the test scripted
// it. A test against it shows the recipe's calls, arguments, limits and its
// reading of the answers, never the tools' own behaviour.
//
// Scripted answers live in .standin-answers.json of the installation: a
// table from the command (the first argument) to an answer, or to a list of
// answers taken one per call (the last one repeating). An answer has "out"
// and "err" (printed as they are), "exit" (default 0) and, on success,
// "files" (installation-relative name to {"text", "mode"} written), "links"
// (name to target) and "remove" (names). Without an answer the stand-in
// keeps a maintenance switch of its own: "state:set" and "maintenance:mode"
// change it, "state:get" and "status" report it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/recipe.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "opreg/failure.hpp"
#include "recipes/bed_testing.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes::testing {

// The stand-in's script; LEVELS is how far the script lies below the
// installation directory.
inline std::string StandInScript(int levels) {
  std::string s = R"php(<?php
// Test stand-in for drush and occ (see src/recipes/standin_testing.hpp).
$inst = dirname(__FILE__, LEVELS);
$args = array_slice($argv, 1);
$cmd = $args[0] ?? '';
function standin_db($user, $pass, $name) {
    mysqli_report(MYSQLI_REPORT_OFF);
    $db = @new mysqli('localhost', $user, $pass, $name);
    return $db->connect_errno ? 'refused: ' . $db->connect_error : 'ok';
}
$call = ['argv' => $args, 'user' => posix_getpwuid(posix_geteuid())['name'], 'drush_php' => (string) getenv('DRUSH_PHP')];
if (is_dir($inst . '/sites/default')) {
    $call['sites_default_mode'] = sprintf('%o', fileperms($inst . '/sites/default') & 0777);
}
$opts = [];
foreach ($args as $a) {
    if (preg_match('/^--([^=]+)=(.*)$/s', $a, $m)) $opts[$m[1]] = $m[2];
}
if (isset($opts['db-url'])) {
    $u = parse_url($opts['db-url']);
    $call['db'] = standin_db(urldecode($u['user']), urldecode($u['pass']), ltrim($u['path'], '/'));
}
if ($cmd === 'maintenance:install') {
    $call['db'] = standin_db($opts['database-user'], $opts['database-pass'], $opts['database-name']);
    $d = $opts['data-dir'];
    $call['data_dir'] = is_dir($d) && !is_link($d) ? sprintf('%o %s', fileperms($d) & 0777, posix_getpwuid(fileowner($d))['name']) : 'missing';
}
file_put_contents($inst . '/.standin-calls.jsonl', json_encode($call, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE) . "\n", FILE_APPEND);

$stateFile = $inst . '/.standin-state.json';
$state = json_decode((string) @file_get_contents($stateFile), true) ?: ['calls' => [], 'maintenance' => 0];
$answers = json_decode((string) @file_get_contents($inst . '/.standin-answers.json'), true) ?: [];
$answer = null;
if (array_key_exists($cmd, $answers)) {
    $list = array_is_list($answers[$cmd]) ? $answers[$cmd] : [$answers[$cmd]];
    $n = $state['calls'][$cmd] ?? 0;
    $state['calls'][$cmd] = $n + 1;
    $answer = $list[min($n, count($list) - 1)];
}
$exit = $answer['exit'] ?? 0;
if ($exit === 0) {
    if ($cmd === 'state:set' && ($args[1] ?? '') === 'system.maintenance_mode') $state['maintenance'] = (int) $args[2];
    if ($cmd === 'maintenance:mode') $state['maintenance'] = in_array('--on', $args, true) ? 1 : 0;
    foreach ($answer['files'] ?? [] as $name => $f) {
        file_put_contents($inst . '/' . $name, $f['text']);
        chmod($inst . '/' . $name, octdec($f['mode']));
    }
    foreach ($answer['links'] ?? [] as $name => $target) symlink($target, $inst . '/' . $name);
    foreach ($answer['remove'] ?? [] as $name) @unlink($inst . '/' . $name);
}
file_put_contents($stateFile, json_encode($state));
if ($answer === null) {
    if ($cmd === 'state:get') echo json_encode(['system.maintenance_mode' => $state['maintenance']]), "\n";
    if ($cmd === 'status') {
        echo json_encode(['installed' => true, 'versionstring' => '29.0.4', 'maintenance' => $state['maintenance'] === 1, 'needsDbUpgrade' => false]), "\n";
    }
} else {
    fwrite(STDOUT, $answer['out'] ?? '');
    fwrite(STDERR, $answer['err'] ?? '');
}
exit($exit);
)php";
  s.replace(s.find("LEVELS"), 6, std::to_string(levels));
  return s;
}

// Writes the stand-in at `rel` below the installation `dir`, owned by root
// and readable by all (the account cannot change it).
inline void PlaceStandIn(const std::string& dir, const std::string& rel) {
  int levels = 1;
  for (char c : rel) levels += c == '/';
  BedShell("mkdir -p \"$(dirname '" + dir + "/" + rel + "')\"");
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + rel, StandInScript(levels), 0644));
}

// Scripts the stand-in's answers (a JSON object, see above) and forgets
// its calls and its state.
inline void ScriptAnswers(const std::string& dir, const std::string& json) {
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/.standin-answers.json", json, 0644));
  (void)::unlink((dir + "/.standin-calls.jsonl").c_str());
  (void)::unlink((dir + "/.standin-state.json").c_str());
}

// One recorded call.
struct StandInCall {
  std::vector<std::string> argv;
  std::string user, drushPHP, sitesDefaultMode, db, dataDir;
};

inline std::vector<StandInCall> StandInCallsAt(const std::string& dir) {
  std::vector<StandInCall> out;
  std::istringstream in(base::ReadFile(dir + "/.standin-calls.jsonl").value_or(""));
  for (std::string line; std::getline(in, line);) {
    auto node = base::ParseJSON(line);
    EXPECT_TRUE(node) << line;
    if (!node) continue;
    StandInCall c;
    if (const base::Node* a = node->Find("argv"))
      for (const base::Node& item : a->items) c.argv.push_back(item.text);
    auto text = [&](std::string_view key) {
      const base::Node* n = node->Find(key);
      return n ? n->text : std::string();
    };
    c.user = text("user");
    c.drushPHP = text("drush_php");
    c.sitesDefaultMode = text("sites_default_mode");
    c.db = text("db");
    c.dataDir = text("data_dir");
    out.push_back(std::move(c));
  }
  return out;
}

// The first arguments of the calls, each call's joined with blanks.
inline std::vector<std::string> StandInCommands(const std::string& dir, size_t words = 1) {
  std::vector<std::string> out;
  for (const StandInCall& c : StandInCallsAt(dir)) {
    std::string line;
    for (size_t i = 0; i < c.argv.size() && i < words; i++) line += (i ? " " : "") + c.argv[i];
    out.push_back(line);
  }
  return out;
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

// The installation at `path` of the website, brought under management
// and opened (into `rec`, which the opened installation points at).
inline apps::appInstance OpenManaged(const apps::appRecipe& recipe, const BedSiteInfo& s, const std::string& path,
                                     apps::AppRecord& rec) {
  opreg::Ctx ctx;
  auto dom = state::LoadDomain(s.Domain);
  EXPECT_TRUE(dom);
  if (!dom) return {};
  auto att = recipe.attach(ctx, *dom, path, "production", "scan");
  EXPECT_TRUE(att) << (att ? "" : att.error().Message());
  if (!att) return {};
  rec = att->rec;
  auto inst = apps::appOpenInstance(ctx, rec);
  EXPECT_TRUE(inst) << (inst ? "" : inst.error().Message());
  return inst ? *inst : apps::appInstance{};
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

// The failure's "code: message", else the error's text.
inline std::string Failed(const base::Error& err) {
  auto* f = base::As<opreg::Failure>(err);
  return f ? f->Code + ": " + f->Message : err.Message();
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

// Whether a runner's work directory is left in the account's home.
inline bool RunnerLeftovers(const std::string& account) {
  return !BedShell("ls -a /home/" + account + " | grep '^.kelvra-app-' || true").empty();
}

}  // namespace kelvra::recipes::testing
