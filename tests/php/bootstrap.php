<?php
// PHPUnit bootstrap: test support classes (real servers, the built archive under php -S).
declare(strict_types=1);

define('PELAGO_REPO', dirname(__DIR__, 2));
define('PELAGO_PHAR', PELAGO_REPO . '/dist/api.phar');

foreach (glob(__DIR__ . '/Support/*.php') as $file) {
    require_once $file;
}
