<?php
// PHPUnit bootstrap: test support classes (real servers, the built archive under php -S).
declare(strict_types=1);

define('PELAGO_REPO', dirname(__DIR__, 2));
define('PELAGO_PHAR', PELAGO_REPO . '/dist/api.phar');

foreach (glob(__DIR__ . '/Support/*.php') as $file) {
    require_once $file;
}

// Scripts of the back end loaded into this process keep their store in a
// throw-away folder, never in the development layout's folder above the
// checkout, whichever test happens to load the configuration first.
if (getenv('PELAGO_DATA_DIR') === false) {
    putenv('PELAGO_DATA_DIR=' . \Pelago\Tests\Support\TempDir::make('phpunit-data'));
}
