<?php
// The sync worker: run from the command line ("php api.phar worker"), it
// synchronises one folder per cycle for every account, records new-mail
// events and sends the outbox. A web request only gets 403.
declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}

error_reporting(E_ALL);
ini_set('display_errors', '0');
ini_set('log_errors', '0');
require_once __DIR__ . '/error_reporter.php';
PelagoErrorReporter::register('php_worker');

require_once __DIR__ . '/worker/loop.php';

worker_main(WorkerClock::system(), worker_max_cycles());
