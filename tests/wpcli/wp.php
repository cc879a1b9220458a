<?php
// A stand-in for WP-CLI, for tests only: WP-CLI 2.12.0 is not packaged for
// Debian and cannot be fetched in the test bed. It takes WP-CLI's global
// arguments (--path=, --url=, --no-color), loads the WordPress at --path as
// WP-CLI does (wp-config.php, then wp-settings.php) and answers the
// sub-commands the node calls in WP-CLI's forms: "Error: " lines on standard
// error and exit status 1 on failure, "Warning: " lines on standard error,
// "Success: " lines on standard output.
//   core version        $wp_version of <path>/wp-includes/version.php (no load)
//   core is-installed   exit status 0 when installed, 1 when not, no output
//   core install --url= --title= --admin_user= --admin_email=
//                [--admin_password=] [--skip-email]
//   option get <key>    the option's value (--format=json for any value)
//   db check            mysqlcheck over the site's database (wp-config.php
//                       read without loading WordPress)
//   eval <code>         runs the PHP code with WordPress loaded
//                       (--skip-wordpress: without)
//   config get <key>    a key of the section "config get" of WP_CLI_CONFIG_PATH,
//                       as WP-CLI reads default arguments
//   plugin list, theme list --format=json [--fields=]
//                       the installed plugins and themes; an update is on offer
//                       where the option standin_updates ({slug: version})
//                       names one. "update" is written as a string ("none",
//                       "available") and "auto_update" as a boolean for
//                       plugins and as "on"/"off" for themes, as WP-CLI
//                       versions differ
//   core verify-checksums  against /srv/wpcli/checksums.json ({file: md5}),
//                       WP-CLI's warning lines and error
//   user list, post list --format=json (user list: [--role=] [--fields=])
//   post list --field=url --format=csv [--post_type=] [--post_status=]
//                [--posts_per_page=]   one permalink a line
//   db export - [options]  mariadb-dump with the site's credentials, the
//                       options passed on (--tables=a,b as table names); the arguments are appended to
//                       /tmp/wpcli-export-args, and the export first sleeps
//                       the seconds /srv/wpcli/export-sleep names
//                       (wp-config.php read without loading WordPress)
//   db import -         mariadb with the site's credentials, reading stdin
//                       (wp-config.php read without loading WordPress)
//   config has|get|set|delete <name> [<value>] [--raw] [--type=constant|variable]
//                       wp-config.php edited as WP-CLI edits it, without
//                       loading WordPress: a new define() or variable goes in
//                       before the "That's all, stop editing!" line, --raw
//                       values unquoted; config get falls back to the yml
//                       section above
//   config shuffle-salts  the eight salts redrawn
//   user get <login> --field=<f>   one field of a user
//   db prefix           $wpdb->prefix
//   db query <sql> [--skip-column-names] [--batch]  mariadb with the site's
//                       credentials (wp-config.php read without loading
//                       WordPress)
//   cache flush         wp_cache_flush()
//   maintenance-mode activate|deactivate   .maintenance written or removed
//   option update <key> <value>
//   plugin get <slug> --field=<f>, theme get <slug> --field=<f>
//                       one field (name, title, status, version) of a plugin
//                       (also a must-use plugin or a drop-in) or a theme
//   plugin activate|deactivate <slug>
//   plugin update <slug>, theme update <slug>, core update  [--version=]
//                       the version header (version.php for core) rewritten
//                       to --version, else to the standin_updates entry
//                       (core: "wordpress"), which is then dropped; a plugin
//                       whose /srv/wpcli/plugins/<slug>-<version>.zip exists
//                       is replaced by that zip's directory instead
//   core update <zip> --version= --force   the zip's wordpress/ tree
//                       written over the installation file by file in
//                       place, as WordPress's own updater writes files
//   --exec=<code>       PHP run before WordPress loads
//   cron event list --due-now --format=count, cron event run --due-now
//                       the events due now counted, or run as WP-CLI runs them
//   config path         where wp-config.php is (no load); the same lookup is
//                       WP_CLI\Utils\locate_wp_config() for eval's code
//   search-replace <old> <new> [--all-tables] [--skip-columns=a,b] [--dry-run]
//                       every text column of the site's tables rewritten,
//                       serialized values kept valid; WP-CLI's table of
//                       changed columns, then its "Success: " line
//   config create --dbname= --dbuser= [--dbpass=] [--dbhost=] [--dbcharset=]
//                [--dbcollate=] [--dbprefix=] --skip-check
//                       wp-config.php written with fresh salts (no load)
//   theme install <slug> [--activate], plugin install <slug> [--activate]
//                       the directory /srv/wpcli/themes/<slug> or
//                       /srv/wpcli/plugins/<slug> copied in (WordPress.org is
//                       not reachable), WP-CLI's warning and error without one
//   rewrite structure <permastruct> [--hard]   the permalink structure set and
//                       the rules flushed (--hard: .htaccess written too)
//   redis enable        only while the plugin redis-cache is active: its
//                       includes/object-cache.php copied in as the drop-in
// As WP-CLI does, the section of WP_CLI_CONFIG_PATH named by the command
// ("core install:") gives default values of its --options. A test makes a
// command fail with the file /srv/wpcli/fail/<command, words joined by
// "-"> ("rewrite-structure"), whose text is the error.
// Every call's arguments are appended, one line each, to
// /tmp/wpcli-calls-<USER>.log, and WP_CLI_CONFIG_PATH with that file's mode
// (octal, or "missing") to /tmp/wpcli-config-<USER>.log.
function fail($msg) { fwrite(STDERR, "Error: $msg\n"); exit(1); }
function warn($msg) { fwrite(STDERR, "Warning: $msg\n"); }
function success($msg) { echo "Success: $msg\n"; }

$path = getcwd();
$url = null;
$args = [];
$assoc = [];
foreach (array_slice($argv, 1) as $a) {
  if ($a === '--no-color') continue;
  if (preg_match('/^--([a-z_-]+)(?:=(.*))?$/s', $a, $m)) {
    $value = array_key_exists(2, $m) ? $m[2] : true;
    if ($m[1] === 'path') $path = rtrim($value, '/');
    elseif ($m[1] === 'url') $url = $value;
    else $assoc[$m[1]] = $value;
    continue;
  }
  $args[] = $a;
}
$cmd = implode(' ', array_slice($args, 0, 2));
@file_put_contents('/tmp/wpcli-calls-' . (getenv('USER') ?: 'unknown') . '.log', implode(' ', array_slice($argv, 1)) . "\n",
                   FILE_APPEND);
$yml = getenv('WP_CLI_CONFIG_PATH');
if ($yml)
  @file_put_contents('/tmp/wpcli-config-' . (getenv('USER') ?: 'unknown') . '.log',
                     $yml . ' ' . (is_file($yml) ? sprintf('%o', fileperms($yml) & 0777) : 'missing') . "\n", FILE_APPEND);
// The values of one section of wp-cli.yml ("  key: "value"" lines), as the
// runner writes it.
function standin_yml_section($section) {
  $file = getenv('WP_CLI_CONFIG_PATH');
  $text = $file ? @file_get_contents($file) : false;
  $out = [];
  if ($text === false || !preg_match('/^' . preg_quote($section, '/') . ':\n((?:  .*\n)*)/m', $text, $m)) return $out;
  foreach (explode("\n", $m[1]) as $line)
    if (preg_match('/^  ([^:]+): "([^"]*)"$/', $line, $kv)) $out[$kv[1]] = $kv[2];
  return $out;
}
foreach (standin_yml_section($cmd) as $k => $v)
  if (!array_key_exists($k, $assoc)) $assoc[$k] = $v;
$failure = @file_get_contents('/srv/wpcli/fail/' . str_replace(' ', '-', $cmd));
if ($failure !== false) fail(trim($failure));
$known = ['core version', 'core is-installed', 'core install', 'option get', 'db check', 'config get', 'plugin list',
          'theme list', 'core verify-checksums', 'user list', 'post list', 'db export', 'db import', 'config has',
          'config set', 'config delete', 'config shuffle-salts', 'user get', 'db prefix', 'db query', 'cache flush',
          'maintenance-mode activate', 'maintenance-mode deactivate', 'option update', 'plugin get', 'theme get',
          'plugin activate', 'plugin deactivate', 'plugin update', 'theme update', 'core update', 'cron event',
          'config path', 'search-replace', 'config create', 'theme install', 'plugin install', 'rewrite structure',
          'redis enable'];
if (($args[0] ?? '') === 'search-replace') $cmd = 'search-replace';
if (!in_array($cmd, $known, true) && ($args[0] ?? '') !== 'eval')
  fail("'" . implode(' ', $args) . "' is not a registered wp command. See 'wp help' for available commands.");

function wp_installation($path) {
  if (!is_readable("$path/wp-includes/version.php"))
    fail("This does not seem to be a WordPress installation.\nPass --path=`path/to/wordpress` or run `wp core download`.");
}

// wp-config.php as WP-CLI's config commands read it: without loading WordPress.
function standin_locate_config($path) {
  foreach (["$path/wp-config.php", dirname($path) . '/wp-config.php'] as $f)
    if (is_file($f)) return $f;
  return false;
}
function standin_config_file($path) {
  $f = standin_locate_config($path);
  if ($f === false) fail("'wp-config.php' not found.\nEither create one manually or use `wp config create`.");
  return $f;
}
// WP-CLI's own function for the lookup, which `config path` prints and code
// run by `eval` may call.
eval('namespace WP_CLI\Utils; function locate_wp_config() { return \standin_locate_config($GLOBALS["path"]); }');
function standin_constant_re($name) {
  return '/^[ \t]*define\(\s*([\'"])' . preg_quote($name, '/') . '\1\s*,\s*(.*?)\s*\);[ \t]*\n?/m';
}
function standin_variable_re($name) {
  return '/^[ \t]*\$' . preg_quote($name, '/') . '\s*=\s*(.*?)\s*;[ \t]*\n?/m';
}
function standin_config_find($text, $name, $type) {
  if ($type !== 'variable' && preg_match(standin_constant_re($name), $text, $m)) return ['constant', $m[2]];
  if ($type !== 'constant' && preg_match(standin_variable_re($name), $text, $m)) return ['variable', $m[1]];
  return null;
}
if (in_array($cmd, ['config has', 'config get', 'config set', 'config delete', 'config shuffle-salts'], true)) {
  $type = $assoc['type'] ?? 'all';
  $name = $args[2] ?? '';
  $file = ($cmd === 'config get' && !is_file("$path/wp-config.php")) ? null : standin_config_file($path);
  $text = $file === null ? '' : file_get_contents($file);
  $found = $name === '' ? null : standin_config_find($text, $name, $type);
  if ($cmd === 'config has') exit($found === null ? 1 : 0);
  if ($cmd === 'config get') {
    if ($found !== null) { echo eval("return {$found[1]};"), "\n"; exit(0); }
    $defaults = standin_yml_section('config get');
    if (array_key_exists($name, $defaults)) {
      echo $defaults[$name], "\n";
      exit(0);
    }
    fail("The '$name' variable constant is not defined in the 'wp-config.php' file.");
  }
  if ($cmd === 'config shuffle-salts') {
    foreach (['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT',
              'LOGGED_IN_SALT', 'NONCE_SALT'] as $k) {
      $salt = var_export(bin2hex(random_bytes(32)), true);
      $text = preg_replace_callback(standin_constant_re($k), function ($m) use ($k, $salt) {
        return "define( '$k', $salt );\n";
      }, $text, 1);
    }
    file_put_contents($file, $text);
    success("Shuffled the salt keys.");
    exit(0);
  }
  if ($cmd === 'config delete') {
    if ($found === null) fail("The constant '$name' is not defined in the 'wp-config.php' file.");
    $re = $found[0] === 'constant' ? standin_constant_re($name) : standin_variable_re($name);
    file_put_contents($file, preg_replace($re, '', $text, 1));
    success("Deleted the {$found[0]} '$name' from the 'wp-config.php' file.");
    exit(0);
  }
  // config set
  if (!array_key_exists(3, $args)) fail("Parameter errors:\n missing <value> parameter");
  $value = isset($assoc['raw']) ? $args[3] : var_export($args[3], true);
  $kind = $found !== null ? $found[0] : ($type === 'variable' ? 'variable' : 'constant');
  $line = $kind === 'constant' ? "define( '$name', $value );\n" : "\$$name = $value;\n";
  if ($found !== null) {
    $re = $kind === 'constant' ? standin_constant_re($name) : standin_variable_re($name);
    $text = preg_replace_callback($re, function () use ($line) { return $line; }, $text, 1);
    $verb = 'Updated';
  } else {
    $anchor = strpos($text, "/* That's all, stop editing!");
    if ($anchor === false) fail("Unable to locate placement anchor.");
    $start = strrpos(substr($text, 0, $anchor), "\n");
    $start = $start === false ? 0 : $start + 1;
    $text = substr($text, 0, $start) . $line . "\n" . substr($text, $start);
    $verb = 'Added';
  }
  file_put_contents($file, $text);
  success("$verb the $kind '$name' in the 'wp-config.php' file with the " . (isset($assoc['raw']) ? 'raw ' : '') .
          "value '{$args[3]}'.");
  exit(0);
}
if ($cmd === 'config path') { echo standin_config_file($path), "\n"; exit(0); }
if ($cmd === 'core version') {
  wp_installation($path);
  include "$path/wp-includes/version.php";
  echo $wp_version, "\n";
  exit(0);
}
if (($args[0] ?? '') === 'eval' && isset($assoc['skip-wordpress'])) {
  eval($args[1] ?? '');
  exit(0);
}

if ($cmd === 'core verify-checksums') {
  wp_installation($path);
  $sums = json_decode(@file_get_contents('/srv/wpcli/checksums.json'), true);
  if (!is_array($sums)) fail("Couldn't get checksums from WordPress.org.");
  $bad = false;
  foreach ($sums as $file => $md5) {
    if (!is_file("$path/$file")) { warn("File doesn't exist: $file"); $bad = true; }
    elseif (md5_file("$path/$file") !== $md5) { warn("File doesn't verify against checksum: $file"); $bad = true; }
  }
  foreach (['wp-admin', 'wp-includes'] as $top) {
    $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator("$path/$top", FilesystemIterator::SKIP_DOTS));
    foreach ($it as $f) {
      $rel = substr($f->getPathname(), strlen("$path/"));
      if (!isset($sums[$rel])) { warn("File should not exist: $rel"); $bad = true; }
    }
  }
  if ($bad) fail("WordPress installation doesn't verify against checksums.");
  success("WordPress installation verifies against checksums.");
  exit(0);
}

// The site's database connection as mariadb's options, the password in
// the environment, not on the command line.
function standin_db_args() {
  $a = ['--no-defaults', '--user=' . DB_USER];
  $host = DB_HOST;
  if (strpos($host, ':') !== false) {
    [$h, $rest] = explode(':', $host, 2);
    $host = $h;
    $a[] = ctype_digit($rest) ? "--port=$rest" : "--socket=$rest";
  }
  $a[] = "--host=$host";
  return $a;
}
function standin_run($argv2) {
  $env = ['PATH' => getenv('PATH') ?: '/usr/bin:/bin', 'MYSQL_PWD' => DB_PASSWORD];
  $p = proc_open($argv2, [0 => STDIN, 1 => STDOUT, 2 => STDERR], $pipes, null, $env);
  if (!is_resource($p)) fail("Failed to run {$argv2[0]}.");
  exit(proc_close($p));
}
// As WP-CLI's db commands do, an export, an import, a check and a query read
// wp-config.php's connection without loading WordPress: an import also fills
// an empty database, and a check or a query runs whatever the site's plugins
// do on load. (db prefix asks WordPress's own $wpdb, so it loads it.)
function standin_db_connection($path) {
  $text = file_get_contents(standin_config_file($path));
  foreach (['DB_NAME', 'DB_USER', 'DB_PASSWORD', 'DB_HOST'] as $k) {
    $found = standin_config_find($text, $k, 'constant');
    if ($found === null) fail("The constant '$k' is not defined in the 'wp-config.php' file.");
    define($k, eval("return {$found[1]};"));
  }
}
if ($cmd === 'db import') {
  if (($args[2] ?? '') !== '-') fail("only 'db import -' is supported here");
  standin_db_connection($path);
  standin_run(array_merge(['mariadb'], standin_db_args(), [DB_NAME]));
}
if ($cmd === 'db export') {
  if (($args[2] ?? '') !== '-') fail("only 'db export -' is supported here");
  wp_installation($path);
  standin_db_connection($path);
  $pass = [];
  foreach (array_slice($argv, 1) as $a)
    if (strpos($a, '--') === 0 && !preg_match('/^--(path|url|no-color)(=|$)/', $a)) $pass[] = $a;
  @file_put_contents('/tmp/wpcli-export-args', implode(' ', $pass) . "\n", FILE_APPEND);
  $sleep = @file_get_contents('/srv/wpcli/export-sleep');
  if ($sleep !== false) sleep((int)$sleep);
  // --tables=a,b names the tables, as WP-CLI passes them on.
  $tables = [];
  foreach ($pass as $i => $a)
    if (strpos($a, '--tables=') === 0) { $tables = explode(',', substr($a, 9)); unset($pass[$i]); }
  standin_run(array_merge(['mariadb-dump'], standin_db_args(), array_values($pass), [DB_NAME], $tables));
}
if ($cmd === 'db query') {
  wp_installation($path);
  standin_db_connection($path);
  $sql = $args[2] ?? fail("no SQL given");
  $pass = [];
  foreach (['skip-column-names', 'batch'] as $flag) if (isset($assoc[$flag])) $pass[] = "--$flag";
  standin_run(array_merge(['mariadb'], standin_db_args(), $pass, ["--execute=$sql", DB_NAME]));
}
if ($cmd === 'db check') {
  // mysqlcheck with the site's credentials, the password in the
  // environment, not on the command line.
  wp_installation($path);
  standin_db_connection($path);
  $env = ['PATH' => getenv('PATH') ?: '/usr/bin:/bin', 'MYSQL_PWD' => DB_PASSWORD];
  $p = proc_open(array_merge(['mysqlcheck'], standin_db_args(), ['--check', DB_NAME]),
                 [0 => ['file', '/dev/null', 'r'], 1 => STDOUT, 2 => STDERR], $pipes, null, $env);
  if (!is_resource($p)) fail("Failed to run mysqlcheck.");
  $status = proc_close($p);
  if ($status !== 0) exit($status);
  success("Database checked.");
  exit(0);
}

if ($cmd === 'config create') {
  wp_installation($path);
  if (file_exists("$path/wp-config.php")) fail("The 'wp-config.php' file already exists.");
  foreach (['dbname', 'dbuser'] as $k) if (!isset($assoc[$k])) fail("Parameter errors:\n missing --$k parameter");
  if (!isset($assoc['skip-check'])) fail("only --skip-check is supported here");
  $text = "<?php\n";
  foreach (['DB_NAME' => ['dbname', ''], 'DB_USER' => ['dbuser', ''], 'DB_PASSWORD' => ['dbpass', ''],
            'DB_HOST' => ['dbhost', 'localhost'], 'DB_CHARSET' => ['dbcharset', 'utf8'],
            'DB_COLLATE' => ['dbcollate', '']] as $c => [$k, $d])
    $text .= "define( '$c', " . var_export((string)($assoc[$k] ?? $d), true) . " );\n";
  foreach (['AUTH_KEY', 'SECURE_AUTH_KEY', 'LOGGED_IN_KEY', 'NONCE_KEY', 'AUTH_SALT', 'SECURE_AUTH_SALT',
            'LOGGED_IN_SALT', 'NONCE_SALT'] as $k)
    $text .= "define( '$k', '" . bin2hex(random_bytes(32)) . "' );\n";
  $text .= "\$table_prefix = " . var_export((string)($assoc['dbprefix'] ?? 'wp_'), true) . ";\n";
  $text .= "/* That's all, stop editing! Happy publishing. */\n";
  $text .= "if ( ! defined( 'ABSPATH' ) ) {\n\tdefine( 'ABSPATH', __DIR__ . '/' );\n}\nrequire_once ABSPATH . 'wp-settings.php';\n";
  if (file_put_contents("$path/wp-config.php", $text) === false) fail("Could not create new 'wp-config.php' file.");
  success("Generated 'wp-config.php' file.");
  exit(0);
}

// Everything else loads WordPress.
wp_installation($path);
if (!is_readable("$path/wp-config.php")) fail("'wp-config.php' not found.\nEither create one manually or use `wp config create`.");
if ($cmd === 'core install') {
  foreach (['url', 'title', 'admin_user', 'admin_email'] as $k)
    if (!isset($assoc[$k]) && !($k === 'url' && $url !== null)) fail("Parameter errors:\n missing --$k parameter");
  if ($url === null) $url = $assoc['url'];
}
if ($cmd === 'core install' || $cmd === 'core is-installed') define('WP_INSTALLING', true);
if ($url !== null) {
  $u = parse_url(strpos($url, '://') === false ? "http://$url" : $url);
  $_SERVER['HTTP_HOST'] = $u['host'] . (isset($u['port']) ? ':' . $u['port'] : '');
  $_SERVER['SERVER_NAME'] = $u['host'];
  $_SERVER['REQUEST_URI'] = $u['path'] ?? '/';
  if (($u['scheme'] ?? '') === 'https') $_SERVER['HTTPS'] = 'on';
}
$_SERVER += ['HTTP_HOST' => 'localhost', 'SERVER_NAME' => 'localhost', 'REQUEST_URI' => '/',
             'SERVER_PROTOCOL' => 'HTTP/1.1', 'REQUEST_METHOD' => 'GET', 'HTTP_USER_AGENT' => ''];

// wp_die() in a command is WP-CLI's "Error:" line and status 1, not a page.
function standin_die($message) {
  if (is_object($message) && method_exists($message, 'get_error_message')) $message = $message->get_error_message();
  $text = (string)$message;
  if (preg_match('~<h1>(.*?)</h1>~s', $text, $m)) $text = $m[1];
  $text = trim(html_entity_decode(strip_tags($text)));
  fail(preg_match('/[.!?]$/', $text) ? $text : "$text.");
}
// A site not installed yet redirects to its installer: here an error.
function standin_redirect($location) {
  if (strpos($location, 'wp-admin/install.php') !== false)
    fail("The site you have requested is not installed.\nRun `wp core install` to create database tables.");
  return $location;
}
$wp_filter = [
  'wp_die_handler' => [10 => [['function' => function () { return 'standin_die'; }, 'accepted_args' => 1]]],
  'wp_redirect' => [10 => [['function' => 'standin_redirect', 'accepted_args' => 1]]],
  // As WP-CLI does: commands run while the site is in maintenance.
  'enable_maintenance_mode' => [10 => [['function' => function () { return false; }, 'accepted_args' => 1]]],
];
if (isset($assoc['skip-email'])) { function wp_new_blog_notification() {} }

if (isset($assoc['exec']) && is_string($assoc['exec'])) eval($assoc['exec']);
define('ABSPATH', "$path/");
require "$path/wp-config.php";

if ($cmd === 'core is-installed') exit(is_blog_installed() ? 0 : 1);

if ($cmd === 'core install') {
  if (is_blog_installed()) { echo "WordPress is already installed.\n"; exit(0); }
  if (!is_email($assoc['admin_email'])) fail("The '{$assoc['admin_email']}' email address is invalid.");
  require_once ABSPATH . 'wp-admin/includes/upgrade.php';
  $password = $assoc['admin_password'] ?? null;
  $generated = $password === null;
  if ($generated) $password = wp_generate_password(18);
  $result = wp_install($assoc['title'], $assoc['admin_user'], $assoc['admin_email'], true, '', wp_slash($password));
  if (is_wp_error($result)) fail('Installation failed (' . $result->get_error_message() . ').');
  $home = rtrim(strpos($url, '://') === false ? "http://$url" : $url, '/');
  if (!defined('WP_SITEURL')) update_option('siteurl', $home);
  if (!defined('WP_HOME')) update_option('home', $home);
  if ($generated) echo "Admin password: $password\n";
  success("WordPress installed successfully.");
  exit(0);
}

function standin_copy($from, $to) {
  if (is_dir($from)) {
    if (!is_dir($to) && !mkdir($to, 0755, true)) fail("Could not create directory '$to'.");
    foreach (scandir($from) as $e) if ($e !== '.' && $e !== '..') standin_copy("$from/$e", "$to/$e");
    return;
  }
  if (!copy($from, $to)) fail("Could not copy file '$to'.");
}
if ($cmd === 'theme install' || $cmd === 'plugin install') {
  $kind = $args[0];
  $slug = $args[2] ?? fail("Please specify one or more {$kind}s.");
  $from = "/srv/wpcli/{$kind}s/$slug";
  if (!is_dir($from)) {
    warn("Couldn't find '$slug' in the WordPress.org $kind directory.");
    fail("No {$kind}s installed.");
  }
  echo "Installing $slug\n";
  standin_copy($from, ($kind === 'theme' ? get_theme_root() : WP_PLUGIN_DIR) . "/$slug");
  echo ucfirst($kind) . " installed successfully.\n";
  if (isset($assoc['activate'])) {
    if ($kind === 'theme') {
      switch_theme($slug);
      success("Switched to '" . wp_get_theme($slug)->get('Name') . "' theme.");
    } else {
      $p = standin_plugin($slug) ?? fail("The '$slug' plugin could not be found.");
      $r = activate_plugin($p[0]);
      if (is_wp_error($r)) fail($r->get_error_message());
      echo "Plugin '$slug' activated.\n";
    }
  }
  success("Installed 1 of 1 {$kind}s.");
  exit(0);
}
if ($cmd === 'rewrite structure') {
  $structure = $args[2] ?? fail("Parameter errors:\n missing <permastruct> parameter");
  require_once ABSPATH . 'wp-admin/includes/misc.php';
  require_once ABSPATH . 'wp-admin/includes/file.php';
  // wp-cli.yml's apache_modules: WP-CLI then takes mod_rewrite as loaded.
  add_filter('got_rewrite', '__return_true');
  update_option('permalink_structure', $structure);
  global $wp_rewrite;
  $wp_rewrite->init();
  flush_rewrite_rules(isset($assoc['hard']));
  success("Rewrite structure set.");
  exit(0);
}
if ($cmd === 'redis enable') {
  $p = standin_plugin('redis-cache');
  if ($p === null || $p[1] !== 'active') fail("'redis enable' is not a registered wp command. See 'wp help' for available commands.");
  if (!copy(WP_PLUGIN_DIR . '/redis-cache/includes/object-cache.php', WP_CONTENT_DIR . '/object-cache.php'))
    fail("Object cache could not be enabled.");
  success("Object cache enabled.");
  exit(0);
}

// A value with every occurrence replaced, serialized data unpacked and
// packed again so its lengths stay right.
function standin_replace($value, $from, $to, &$n) {
  if (is_string($value)) {
    $u = @unserialize($value);
    if ($u !== false || $value === 'b:0;') return serialize(standin_replace($u, $from, $to, $n));
    $c = 0;
    $out = str_replace($from, $to, $value, $c);
    $n += $c;
    return $out;
  }
  if (is_array($value)) {
    foreach ($value as $k => $v) $value[$k] = standin_replace($v, $from, $to, $n);
  }
  return $value;
}
if ($cmd === 'search-replace') {
  global $wpdb;
  [$from, $to] = [$args[1] ?? fail("Parameter errors:\n missing <old> parameter"), $args[2] ?? ''];
  $skip = array_filter(explode(',', $assoc['skip-columns'] ?? ''));
  $dry = isset($assoc['dry-run']);
  $rows = [];
  $total = 0;
  foreach ($wpdb->get_col('SHOW TABLES') as $table) {
    $keys = array_column($wpdb->get_results("SHOW KEYS FROM `$table` WHERE Key_name = 'PRIMARY'", ARRAY_A), 'Column_name');
    if (!$keys) continue;
    foreach ($wpdb->get_results("SHOW COLUMNS FROM `$table`", ARRAY_A) as $col) {
      $name = $col['Field'];
      if (in_array($name, $skip, true) || !preg_match('/char|text/i', $col['Type'])) continue;
      $count = 0;
      // As WP-CLI does, only the rows whose column holds the text are read.
      $select = implode(', ', array_map(function ($c) { return "`$c`"; }, array_unique(array_merge($keys, [$name]))));
      $like = $wpdb->prepare('%s', '%' . $wpdb->esc_like($from) . '%');
      foreach ($wpdb->get_results("SELECT $select FROM `$table` WHERE `$name` LIKE BINARY $like", ARRAY_A) as $row) {
        if (!is_string($row[$name]) || strpos($row[$name], $from) === false) continue;
        $n = 0;
        $new = standin_replace($row[$name], $from, $to, $n);
        $count += $n;
        if (!$dry) $wpdb->update($table, [$name => $new], array_intersect_key($row, array_flip($keys)));
      }
      if ($count) $rows[] = [$table, $name, $count];
      $total += $count;
    }
  }
  if ($rows) {
    echo "+-------+--------+--------------+\n| Table | Column | Replacements |\n+-------+--------+--------------+\n";
    foreach ($rows as $r) echo "| {$r[0]} | {$r[1]} | {$r[2]} |\n";
    echo "+-------+--------+--------------+\n";
  }
  success($dry ? "$total replacements to be made." : "Made $total replacements.");
  exit(0);
}
if ($cmd === 'option get') {
  $key = $args[2] ?? fail("Parameter errors:\n missing <key> parameter");
  $value = get_option($key);
  if ($value === false) fail("Could not get '$key' option. Does it exist?");
  if (($assoc['format'] ?? '') === 'json') echo json_encode($value), "\n";
  elseif (is_scalar($value)) echo $value, "\n";
  else echo var_export($value, true), "\n";
  exit(0);
}

if ($cmd === 'maintenance-mode activate') {
  if (file_exists("$path/.maintenance")) fail("Maintenance mode already active.");
  file_put_contents("$path/.maintenance", '<?php $upgrading = ' . time() . '; ?>');
  success("Activated Maintenance mode.");
  exit(0);
}
if ($cmd === 'maintenance-mode deactivate') {
  if (!file_exists("$path/.maintenance")) fail("Maintenance mode already deactivated.");
  unlink("$path/.maintenance");
  success("Deactivated Maintenance mode.");
  exit(0);
}
if ($cmd === 'option update') {
  $key = $args[2] ?? fail("Parameter errors:\n missing <key> parameter");
  if (!array_key_exists(3, $args)) fail("Parameter errors:\n missing <value> parameter");
  if (get_option($key) === $args[3]) { success("Value passed for '$key' option is unchanged."); exit(0); }
  if (!update_option($key, $args[3])) fail("Could not update option '$key'.");
  success("Updated '$key' option.");
  exit(0);
}
if ($cmd === 'db prefix') { echo $GLOBALS['wpdb']->prefix, "\n"; exit(0); }
if ($cmd === 'user get') {
  $who = $args[2] ?? fail("Parameter errors:\n missing <user> parameter");
  $u = ctype_digit($who) ? get_user_by('id', $who) : (get_user_by('login', $who) ?: get_user_by('email', $who));
  if (!$u) fail("Invalid user ID, email or login: '$who'");
  $field = $assoc['field'] ?? 'ID';
  echo $u->$field, "\n";
  exit(0);
}
if ($cmd === 'cache flush') {
  wp_cache_flush();
  success("The cache was flushed.");
  exit(0);
}
// The plugin of a slug: [file, status, header data], or null.
function standin_plugin($slug) {
  require_once ABSPATH . 'wp-admin/includes/plugin.php';
  foreach (get_plugins() as $file => $data) {
    $s = dirname($file) === '.' ? basename($file, '.php') : dirname($file);
    if ($s === $slug) return [$file, is_plugin_active($file) ? 'active' : 'inactive', $data];
  }
  foreach (get_mu_plugins() as $file => $data)
    if (basename($file, '.php') === $slug) return [$file, 'must-use', $data];
  foreach (get_dropins() as $file => $data)
    if (basename($file, '.php') === $slug) return [$file, 'dropin', $data];
  return null;
}
function standin_field($row, $assoc) {
  $field = $assoc['field'] ?? 'name';
  if (!array_key_exists($field, $row)) fail("Invalid field: $field.");
  echo $row[$field], "\n";
  exit(0);
}
// The version a component is updated to, or null when it is current.
function standin_target($slug, $assoc) {
  $updates = get_option('standin_updates') ?: [];
  $to = $assoc['version'] ?? ($updates[$slug] ?? null);
  if (isset($updates[$slug])) { unset($updates[$slug]); update_option('standin_updates', $updates); }
  return $to;
}
function standin_rewrite($file, $re, $to) {
  $text = file_get_contents($file);
  file_put_contents($file, preg_replace($re, '${1}' . $to, $text, 1));
}
$header = '/^([ \t\/*#@]*Version:[ \t]*).*$/mi';
if ($cmd === 'plugin get') {
  $slug = $args[2] ?? fail("Parameter errors:\n missing <plugin> parameter");
  $p = standin_plugin($slug) ?? fail("The '$slug' plugin could not be found.");
  standin_field(['name' => $slug, 'title' => $p[2]['Name'], 'status' => $p[1], 'version' => $p[2]['Version']], $assoc);
}
if ($cmd === 'theme get') {
  $slug = $args[2] ?? fail("Parameter errors:\n missing <theme> parameter");
  $t = wp_get_theme($slug);
  if (!$t->exists()) fail("The '$slug' theme could not be found.");
  standin_field(['name' => $slug, 'title' => $t->get('Name'),
                 'status' => $slug === get_stylesheet() ? 'active' : 'inactive', 'version' => $t->get('Version')], $assoc);
}
if ($cmd === 'plugin activate' || $cmd === 'plugin deactivate') {
  $slug = $args[2] ?? fail("Please specify one or more plugins, or use --all.");
  $p = standin_plugin($slug);
  if ($p === null || $p[1] === 'must-use' || $p[1] === 'dropin') fail("The '$slug' plugin could not be found.");
  if ($cmd === 'plugin activate') {
    if ($p[1] === 'active') { warn("Plugin '$slug' is already active."); success("Plugin already activated."); exit(0); }
    $r = activate_plugin($p[0]);
    if (is_wp_error($r)) fail($r->get_error_message());
    echo "Plugin '$slug' activated.\n";
    success("Activated 1 of 1 plugins.");
  } else {
    if ($p[1] !== 'active') { warn("Plugin '$slug' isn't active."); success("Plugin already deactivated."); exit(0); }
    deactivate_plugins($p[0]);
    echo "Plugin '$slug' deactivated.\n";
    success("Deactivated 1 of 1 plugins.");
  }
  exit(0);
}
if ($cmd === 'plugin update' || $cmd === 'theme update') {
  $slug = $args[2] ?? fail("Please specify one or more {$args[0]}s, or use --all.");
  if ($args[0] === 'plugin') {
    $p = standin_plugin($slug);
    if ($p === null || $p[1] === 'must-use' || $p[1] === 'dropin') fail("The '$slug' plugin could not be found.");
    $file = WP_PLUGIN_DIR . '/' . $p[0];
  } else {
    $t = wp_get_theme($slug);
    if (!$t->exists()) fail("The '$slug' theme could not be found.");
    $file = $t->get_stylesheet_directory() . '/style.css';
  }
  $to = standin_target($slug, $assoc);
  if ($to === null) { success(ucfirst($args[0]) . " already updated."); exit(0); }
  $zip = "/srv/wpcli/plugins/$slug-$to.zip";
  if ($args[0] === 'plugin' && is_file($zip)) {
    standin_unzip($zip, WP_PLUGIN_DIR . "/.standin-$slug");
    standin_remove(WP_PLUGIN_DIR . "/$slug");
    rename(WP_PLUGIN_DIR . "/.standin-$slug/$slug", WP_PLUGIN_DIR . "/$slug");
    standin_remove(WP_PLUGIN_DIR . "/.standin-$slug");
  } else {
    standin_rewrite($file, $header, $to);
  }
  echo "Installing $slug ($to)\n";
  success("Updated 1 of 1 {$args[0]}s.");
  exit(0);
}
function standin_unzip($zip, $dir) {
  $z = new ZipArchive();
  if ($z->open($zip) !== true || !$z->extractTo($dir)) fail("Could not unpack $zip.");
  $z->close();
  // Written now, as WordPress's unzip writes each file: the zip's own times
  // would let PHP's opcache keep serving the old code.
  $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($dir, FilesystemIterator::SKIP_DOTS));
  foreach ($it as $f) touch($f->getPathname());
}
function standin_remove($dir) {
  if (!file_exists($dir) && !is_link($dir)) return;
  if (is_link($dir) || !is_dir($dir)) { unlink($dir); return; }
  foreach (scandir($dir) as $e) if ($e !== '.' && $e !== '..') standin_remove("$dir/$e");
  rmdir($dir);
}
if ($cmd === 'core update' && isset($args[2])) {
  if (!isset($assoc['force'])) fail("--force is needed to update from a file here");
  $tmp = sys_get_temp_dir() . '/standin-core-' . getmypid();
  standin_unzip($args[2], $tmp);
  $from = "$tmp/wordpress";
  $it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($from, FilesystemIterator::SKIP_DOTS),
                                      RecursiveIteratorIterator::SELF_FIRST);
  foreach ($it as $f) {
    $to = "$path/" . substr($f->getPathname(), strlen("$from/"));
    if ($f->isDir()) { if (!is_dir($to)) mkdir($to, 0755); continue; }
    // In place: the old file's inode is written over, as WordPress does.
    file_put_contents($to, file_get_contents($f->getPathname()));
  }
  standin_remove($tmp);
  echo "Updating to version {$assoc['version']}...\n";
  success("WordPress updated successfully.");
  exit(0);
}
if ($cmd === 'core update') {
  $to = standin_target('wordpress', $assoc);
  if ($to === null) { success("WordPress is up to date."); exit(0); }
  standin_rewrite("$path/wp-includes/version.php", '/^(\$wp_version = \').*?(?=\';)/m', $to);
  echo "Updating to version $to...\n";
  success("WordPress updated successfully.");
  exit(0);
}
if ($cmd === 'cron event') {
  if (!isset($assoc['due-now'])) fail("only --due-now is supported here");
  $crons = _get_cron_array();
  if (empty($crons)) fail("You currently have no scheduled cron events.");
  $due = [];
  foreach ($crons as $ts => $hooks)
    if ($ts <= time())
      foreach ($hooks as $hook => $events)
        foreach ($events as $e) $due[] = [$ts, $hook, $e];
  if (($args[2] ?? '') === 'list') {
    if (($assoc['format'] ?? '') !== 'count') fail("only --format=count is supported here");
    echo count($due), "\n";
    exit(0);
  }
  if (($args[2] ?? '') !== 'run') fail("'cron event " . ($args[2] ?? '') . "' is not a registered wp command.");
  foreach ($due as [$ts, $hook, $e]) {
    $start = microtime(true);
    if ($e['schedule']) wp_reschedule_event($ts, $e['schedule'], $hook, $e['args']);
    wp_unschedule_event($ts, $hook, $e['args']);
    do_action_ref_array($hook, $e['args']);
    printf("Executed the cron event '%s' in %.3fs.\n", $hook, microtime(true) - $start);
  }
  success(sprintf(count($due) === 1 ? "Executed a total of %d cron event." : "Executed a total of %d cron events.",
                  count($due)));
  exit(0);
}
if ($cmd === 'plugin list' || $cmd === 'theme list') {
  $updates = get_option('standin_updates') ?: [];
  $rows = [];
  if ($cmd === 'plugin list') {
    require_once ABSPATH . 'wp-admin/includes/plugin.php';
    foreach (get_plugins() as $file => $data) {
      $slug = dirname($file) === '.' ? basename($file, '.php') : dirname($file);
      $up = $updates[$slug] ?? '';
      $rows[] = ['name' => $slug, 'title' => $data['Name'], 'status' => is_plugin_active($file) ? 'active' : 'inactive',
                 'version' => $data['Version'], 'update' => $up === '' ? 'none' : 'available', 'update_version' => $up,
                 'auto_update' => false];
    }
  } else {
    foreach (wp_get_themes() as $slug => $theme) {
      $up = $updates[$slug] ?? '';
      $rows[] = ['name' => $slug, 'title' => $theme->get('Name'),
                 'status' => $slug === get_stylesheet() ? 'active' : 'inactive', 'version' => $theme->get('Version'),
                 'update' => $up === '' ? 'none' : 'available', 'update_version' => $up, 'auto_update' => 'off'];
    }
  }
  echo json_encode($rows), "\n";
  exit(0);
}
if ($cmd === 'user list') {
  $rows = [];
  $query = isset($assoc['role']) ? ['role' => $assoc['role']] : [];
  $fields = isset($assoc['fields']) ? explode(',', $assoc['fields']) : null;
  foreach (get_users($query) as $u) {
    $row = ['ID' => (int)$u->ID, 'user_login' => $u->user_login, 'user_email' => $u->user_email, 'roles' => implode(',', $u->roles)];
    $rows[] = $fields === null ? $row : array_intersect_key($row, array_flip($fields));
  }
  echo json_encode($rows), "\n";
  exit(0);
}
if ($cmd === 'post list' && ($assoc['field'] ?? '') === 'url') {
  // One permalink a line: with --field WP-CLI writes the values alone.
  $posts = get_posts(['numberposts' => (int)($assoc['posts_per_page'] ?? -1),
                      'post_status' => $assoc['post_status'] ?? 'any', 'post_type' => $assoc['post_type'] ?? 'post']);
  foreach ($posts as $p) echo get_permalink($p), "\n";
  exit(0);
}
if ($cmd === 'post list') {
  $rows = [];
  foreach (get_posts(['numberposts' => -1, 'post_status' => 'any', 'post_type' => $assoc['post_type'] ?? 'post']) as $p)
    $rows[] = ['ID' => $p->ID, 'post_title' => $p->post_title, 'post_status' => $p->post_status];
  echo json_encode($rows), "\n";
  exit(0);
}

// eval
eval($args[1] ?? '');
exit(0);
