<?php
// The relay's process (see Relay.php): control on standard input, verdicts on standard output.
declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}

require_once __DIR__ . '/Relay.php';

ImapRelay::main();
