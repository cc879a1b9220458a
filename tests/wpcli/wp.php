<?php
// A stand-in for WP-CLI, for tests only: WP-CLI 2.12.0 is not packaged for
// Debian and cannot be fetched in the test bed. It takes WP-CLI's global
// arguments (--path=, --no-color) and answers the sub-commands the node
// calls with WP-CLI's forms: "Error: " lines on standard error and exit
// status 1 on failure.
//   core version       the $wp_version of <path>/wp-includes/version.php
//   eval <code>        runs the PHP code
//   config get <key>   the value of a key of the configuration file's section
//                      "config get" (WP_CLI_CONFIG_PATH), as WP-CLI reads
//                      default arguments
function fail($msg) { fwrite(STDERR, "Error: $msg\n"); exit(1); }

$path = null;
$args = [];
foreach (array_slice($argv, 1) as $a) {
  if (strncmp($a, '--path=', 7) === 0) { $path = substr($a, 7); continue; }
  if ($a === '--no-color') continue;
  $args[] = $a;
}
$cmd = implode(' ', array_slice($args, 0, 2));
if ($cmd === 'core version') {
  $file = "$path/wp-includes/version.php";
  if (!is_readable($file)) fail("This does not seem to be a WordPress installation.");
  include $file;
  echo $wp_version, "\n";
  exit(0);
}
if (($args[0] ?? '') === 'eval') {
  eval($args[1] ?? '');
  exit(0);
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
fail("'" . implode(' ', $args) . "' is not a registered wp command.");
