<?php
// The IMAP engine, as the archive names it: the engine lives in imap/
// (imap/Service.php: the session; imap/Errors.php: its failures).
declare(strict_types=1);

require_once __DIR__ . '/imap/Service.php';
