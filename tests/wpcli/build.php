<?php
// php -d phar.readonly=0 build.php <out.phar>: packs wp.php into a phar that
// runs it, as WP-CLI's own phar runs.
$out = $argv[1];
@unlink($out);
$p = new Phar($out);
$p->addFile(__DIR__ . '/wp.php', 'wp.php');
$p->setStub("#!/usr/bin/env php\n<?php Phar::mapPhar('wp.phar'); require 'phar://wp.phar/wp.php'; __HALT_COMPILER();");
