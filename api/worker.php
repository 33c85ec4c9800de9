<?php
// The sync worker: runs only from the command line ("php api.phar worker").
declare(strict_types=1);

if (PHP_SAPI !== 'cli') {
    http_response_code(403);
    exit;
}
