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
//   db check            mysqlcheck over the site's database
//   eval <code>         runs the PHP code with WordPress loaded
//                       (--skip-wordpress: without)
//   config get <key>    a key of the section "config get" of WP_CLI_CONFIG_PATH,
//                       as WP-CLI reads default arguments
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
$known = ['core version', 'core is-installed', 'core install', 'option get', 'db check', 'config get'];
if (!in_array($cmd, $known, true) && ($args[0] ?? '') !== 'eval')
  fail("'" . implode(' ', $args) . "' is not a registered wp command. See 'wp help' for available commands.");

function wp_installation($path) {
  if (!is_readable("$path/wp-includes/version.php"))
    fail("This does not seem to be a WordPress installation.\nPass --path=`path/to/wordpress` or run `wp core download`.");
}

if ($cmd === 'config get') {
  $yml = @file_get_contents(getenv('WP_CLI_CONFIG_PATH'));
  if ($yml === false) fail("no configuration file");
  if (preg_match('/^config get:\n(?:  .*\n)*?  ' . preg_quote($args[2] ?? '', '/') . ': "([^"]*)"/m', $yml, $m)) {
    echo $m[1], "\n";
    exit(0);
  }
  fail("The '" . ($args[2] ?? '') . "' variable is not defined.");
}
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
];
if (isset($assoc['skip-email'])) { function wp_new_blog_notification() {} }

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

if ($cmd === 'option get') {
  $key = $args[2] ?? fail("Parameter errors:\n missing <key> parameter");
  $value = get_option($key);
  if ($value === false) fail("Could not get '$key' option. Does it exist?");
  if (($assoc['format'] ?? '') === 'json') echo json_encode($value), "\n";
  elseif (is_scalar($value)) echo $value, "\n";
  else echo var_export($value, true), "\n";
  exit(0);
}

if ($cmd === 'db check') {
  // As WP-CLI runs it: mysqlcheck with the site's credentials, the password
  // in the environment, not on the command line.
  $argv2 = ['mysqlcheck', '--no-defaults', '--check', '--user=' . DB_USER];
  $host = DB_HOST;
  if (strpos($host, ':') !== false) {
    [$h, $rest] = explode(':', $host, 2);
    $host = $h;
    $argv2[] = ctype_digit($rest) ? "--port=$rest" : "--socket=$rest";
  }
  $argv2[] = "--host=$host";
  $argv2[] = DB_NAME;
  $env = ['PATH' => getenv('PATH') ?: '/usr/bin:/bin', 'MYSQL_PWD' => DB_PASSWORD];
  $p = proc_open($argv2, [0 => ['file', '/dev/null', 'r'], 1 => STDOUT, 2 => STDERR], $pipes, null, $env);
  if (!is_resource($p)) fail("Failed to run mysqlcheck.");
  $status = proc_close($p);
  if ($status !== 0) exit($status);
  success("Database checked.");
  exit(0);
}

// eval
eval($args[1] ?? '');
exit(0);
