<?php
// Configuration of every back-end run: the data folder and the paths in it,
// the fixed origins and hosted-service addresses, and the mail-server host
// guard that stands before every connection to an account's server.
declare(strict_types=1);

if (!defined('PELAGO_DEV_HOST')) {
    define('PELAGO_DEV_HOST', 'pelago.localhost');

    (static function (): void {
        $dir = getenv('PELAGO_DATA_DIR');
        if (is_string($dir) && $dir !== '' && $dir !== '0') {
            $dir = rtrim($dir, '/\\');
            if (!is_dir($dir)) {
                @mkdir($dir, 0700, true);
            }
            define('PELAGO_DATA_PATH', $dir);
            define('MASTER_KEY_PATH', $dir . DIRECTORY_SEPARATOR . '.pelago_master.key');
            define('DB_PATH', $dir . DIRECTORY_SEPARATOR . 'mail.sqlite');
            define('MODELS_JSON_PATH', $dir . DIRECTORY_SEPARATOR . 'models.json');
            return;
        }
        // Development layout: the data folder sits three levels above the scripts.
        $archive = Phar::running(false);
        $scriptDir = $archive !== '' ? dirname($archive) : __DIR__;
        $data = dirname($scriptDir, 3);
        if (!is_dir($data)) {
            @mkdir($data, 0700, true);
        }
        define('PELAGO_DATA_PATH', $data);
        define('MASTER_KEY_PATH', $data . '/.pelago_master.key');
        define('DB_PATH', $data . '/mail.sqlite');
        define('MODELS_JSON_PATH', $scriptDir . '/data/models.json');
        $old = $scriptDir . '/data/mail.sqlite';
        if (is_file($old) && !is_file(DB_PATH)) {
            if (!@rename($old, DB_PATH) && @copy($old, DB_PATH)) {
                @unlink($old);
            }
        }
    })();

    define('MAIL_HOST_ALLOWLIST', ['localhost', '127.0.0.1', '::1', PELAGO_DEV_HOST]);
    define('APP_ORIGIN', 'http://' . PELAGO_DEV_HOST);
    define('TESSALY_ACCOUNT_CREATE_URL', pelago_setting('PELAGO_TESSALY_BASE_URL', 'tessaly_base_url', 'https://app.tessaly.example') . '/api/account_create.php');
}

/**
 * Raised when an entry of the data folder is not ours alone: nothing is read
 * from it or written to it. Its message is the whole text; the reason and
 * the command that mends it (none where there is none) are kept apart, so the
 * window can show the command exactly as it is to be typed.
 */
final class DataFolderRefused extends RuntimeException
{
    public readonly string $reason;

    public function __construct(string $reason, public readonly string $command = '')
    {
        $this->reason = $reason;
        parent::__construct($command === '' ? $reason : $reason . ' ' . $command);
    }

    public static function of(EntryRefusal $refusal): self
    {
        return new self($refusal->reason, $refusal->command);
    }
}

/** This process's effective user id. */
function pelago_own_uid(): int
{
    if (function_exists('posix_geteuid')) {
        return posix_geteuid();
    }
    // A file just made is owned by whoever made it.
    $probe = tmpfile();
    $uid = $probe === false ? false : (fstat($probe)['uid'] ?? false);
    if ($probe !== false) {
        fclose($probe);
    }
    if (!is_int($uid)) {
        throw new DataFolderRefused('Pelago Mail cannot tell which user it runs as.');
    }
    return $uid;
}

/*
 * The one rule for what the back end keeps in the data folder, the folder
 * itself included (the shell applies the same one): an entry is used when it
 * is this user's own and private, whichever link of this user's leads to it
 * and however many names it has (a second name gives nobody else a way in
 * while the owner and the mode say none). Another user's entry, a link
 * another user made, or one others could open is refused; so is anything on
 * a file system that cannot keep owners or modes, which is named as the cause.
 */

/**
 * Why the rule refused an entry, and what the user reads about it: the
 * reason, and the command that mends it where there is one; `text` is both.
 */
final class EntryRefusal
{
    public const ANOTHER_USER = 'another-user';
    public const OPEN = 'open';
    public const FOREIGN_LINK = 'foreign-link';
    public const LINK_TO_NOTHING = 'link-to-nothing';
    public const WRONG_KIND = 'wrong-kind';
    public const FILE_SYSTEM = 'file-system';
    public const UNREACHABLE = 'unreachable';

    public readonly string $text;

    public function __construct(public readonly string $why, public readonly string $reason,
        public readonly string $command = '')
    {
        $this->text = $command === '' ? $reason : $reason . ' ' . $command;
    }
}

/** File systems that show every file with the owner and mode of the mount. */
const PELAGO_NO_OWNER_FILE_SYSTEMS = ['vfat', 'msdos', 'exfat', 'ntfs', 'ntfs3', 'fuseblk', 'cifs', 'smb3', 'smbfs'];

/** The file system holding the device, as the mount table names it ('' when unknown). */
function pelago_file_system_type(int $dev): string
{
    foreach (@file('/proc/self/mountinfo', FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        // id parent major:minor root mount-point options [tags] - type source options
        $fields = explode(' ', $line);
        $dash = strpos($line, ' - ');
        if (count($fields) < 3 || $dash === false || !preg_match('/^(\d+):(\d+)$/', $fields[2], $m)) {
            continue;
        }
        [$major, $minor] = [(int) $m[1], (int) $m[2]];
        $number = (($major & 0xfff) << 8) | ($minor & 0xff) | (($minor & ~0xff) << 12) | (($major & ~0xfff) << 32);
        if ($number === $dev) {
            return explode(' ', substr($line, $dash + 3))[0];
        }
    }
    return '';
}

/**
 * The account name of the person $uid is, null where it is no person's: a
 * person's account is one the system knows in the range it gives people
 * (UID_MIN to UID_MAX in /etc/login.defs, 1000 to 60000 where it says
 * nothing); root, system accounts and numbers without an account are not.
 * An entry of another person's is theirs: nothing offers to take it.
 */
function pelago_person_name(int $uid): ?string
{
    $range = ['UID_MIN' => 1000, 'UID_MAX' => 60000];
    foreach (@file('/etc/login.defs', FILE_IGNORE_NEW_LINES) ?: [] as $line) {
        if (preg_match('/^\s*(UID_MIN|UID_MAX)\s+(\d+)/', $line, $m)) {
            $range[$m[1]] = (int) $m[2];
        }
    }
    if ($uid < $range['UID_MIN'] || $uid > $range['UID_MAX'] || !function_exists('posix_getpwuid')) {
        return null;
    }
    $entry = @posix_getpwuid($uid);
    return is_array($entry) && ($entry['name'] ?? '') !== '' ? (string) $entry['name'] : null;
}

/** A user's name, or their number when the system knows no name. */
function pelago_user_name(int $uid): string
{
    $entry = function_exists('posix_getpwuid') ? @posix_getpwuid($uid) : false;
    return is_array($entry) && ($entry['name'] ?? '') !== '' ? (string) $entry['name'] : (string) $uid;
}

/**
 * $path for a command the user pastes into a shell, naming it exactly. A path
 * whose bytes are not UTF-8 cannot be shown as they are (a page draws them as
 * U+FFFD, which names another path), so its bytes are written out escaped:
 * $'...', which bash, zsh and ksh read.
 */
function pelago_shell_quoted(string $path): string
{
    if (mb_check_encoding($path, 'UTF-8')) {
        return "'" . str_replace("'", "'\\''", $path) . "'";
    }
    $out = '';
    foreach (str_split($path) as $c) {
        $byte = ord($c);
        $out .= $c === "'" || $c === '\\' ? '\\' . $c : ($byte >= 0x20 && $byte < 0x7f ? $c : sprintf('\\x%02x', $byte));
    }
    return '$\'' . $out . "'";
}

/**
 * Judges the entry at $path (a folder, else a regular file) by the rule.
 * With $tighten, an entry of ours reached by its own name, and for a file
 * its only name, that others could open is made owner-only first.
 * Null when it may be used or is not there; else why not, with what the
 * user reads: which entry, why, and what to do about it.
 */
function pelago_entry_refusal(string $path, bool $folder, string $subject, bool $tighten = true): ?EntryRefusal
{
    $uid = pelago_own_uid();
    $what = $subject . ' ' . $path;
    $at = $path;
    $throughLink = false;
    for ($hops = 0; ; $hops++) {
        clearstatcache(true, $at);
        $st = @lstat($at);
        if ($st === false) {
            return $throughLink ? new EntryRefusal(EntryRefusal::LINK_TO_NOTHING,
                $what . ' leads to ' . $at . ', which is not there (is its disk mounted?), so Pelago Mail does not use it.') : null;
        }
        if (($st['mode'] & 0170000) !== 0120000) {
            break;
        }
        // The user's own link may lead anywhere; another user's leads nowhere of ours.
        if ($st['uid'] !== $uid) {
            return new EntryRefusal(EntryRefusal::FOREIGN_LINK, $what . ' is a link another user made ('
                . pelago_user_name($st['uid']) . '), so Pelago Mail does not follow it. Move the link away.');
        }
        $next = @readlink($at);
        if ($next === false || $hops === 16) {
            return new EntryRefusal(EntryRefusal::UNREACHABLE,
                $what . ' cannot be opened (Too many levels of symbolic links), so Pelago Mail does not use it.');
        }
        $at = str_starts_with($next, '/') ? $next : dirname($at) . '/' . $next;
        $throughLink = true;
    }
    $keepsModes = static fn (): bool => !in_array(pelago_file_system_type($st['dev']), PELAGO_NO_OWNER_FILE_SYSTEMS, true);
    $cannotKeep = static fn (): EntryRefusal => new EntryRefusal(EntryRefusal::FILE_SYSTEM, $what . ' is on a file system that cannot keep owners or modes'
        . (($type = pelago_file_system_type($st['dev'])) !== '' ? ' (' . $type . ')' : '')
        . ', so Pelago Mail cannot keep your mail private there. Keep the data folder on a Linux file system (ext4, say),'
        . ' or mount this one with the options uid=' . $uid . ',umask=077.');
    if ($st['uid'] !== $uid) {
        if (!$keepsModes()) {
            return $cannotKeep();
        }
        $person = pelago_person_name($st['uid']);
        if ($person !== null) {
            return new EntryRefusal(EntryRefusal::ANOTHER_USER, $what . ' belongs to ' . $person . ', another person who'
                . ' uses this computer, so Pelago Mail does not use it, nor offers to take it from them. Move it away, or ask '
                . $person . ' for what in it is yours.');
        }
        return new EntryRefusal(EntryRefusal::ANOTHER_USER, $what . ' belongs to another user (' . pelago_user_name($st['uid'])
            . '), so Pelago Mail does not use it. If it is not yours, move it away; if it is (copied with sudo, say), make it'
            . ' yours again:', 'sudo chown ' . ($folder ? '-RH ' : '') . pelago_user_name($uid) . ': ' . pelago_shell_quoted($path));
    }
    if (($st['mode'] & 0170000) !== ($folder ? 0040000 : 0100000)) {
        return new EntryRefusal(EntryRefusal::WRONG_KIND,
            $what . ($folder ? ' is not a folder' : ' is not a regular file') . ', so Pelago Mail does not use it. Move it away.');
    }
    if (($st['mode'] & 0077) === 0) {
        return null;
    }
    // Closing it to others is ours to do only where this name is its only
    // way in: through a link or a second name, whoever set it so may mean it.
    $secondName = !$folder && $st['nlink'] > 1;
    if (!$tighten || $throughLink || $secondName) {
        return !$keepsModes() ? $cannotKeep() : new EntryRefusal(EntryRefusal::OPEN, $what . ' is open to other users'
            . ($secondName ? ' and has another name' : '') . ', so Pelago Mail does not use it. Make it yours alone:',
            'chmod ' . ($folder ? '700 ' : '600 ') . pelago_shell_quoted($path));
    }
    @chmod($at, $folder ? 0700 : 0600);
    clearstatcache(true, $at);
    $now = @lstat($at);
    return is_array($now) && ($now['mode'] & 0077) === 0 ? null : $cannotKeep();
}

/** Whether the entry is a folder of ours that no one else can enter, by the rule (nothing is changed). */
function pelago_private_dir(string $dir): bool
{
    clearstatcache(true, $dir);
    return is_dir($dir) && pelago_entry_refusal($dir, true, 'The folder', false) === null;
}

/**
 * The data folder must be a folder of ours by the rule; one of ours that
 * others could enter is made owner-only. Once it is, no one else can add,
 * swap or rename what is in it, so what is checked in it stays as checked.
 */
function pelago_check_data_folder(): void
{
    $data = PELAGO_DATA_PATH;
    $refusal = pelago_entry_refusal($data, true, "Pelago Mail's data folder");
    if ($refusal !== null) {
        throw DataFolderRefused::of($refusal);
    }
    clearstatcache(true, $data);
    if (!is_dir($data)) {
        throw new DataFolderRefused("Pelago Mail's data folder " . $data . ' is not there and cannot be made.');
    }
}

/**
 * Each of these files of the data folder that exists must be a file of
 * ours by the rule (a link of another user, another user's file or one
 * others can read would hand what we write to someone else); one others
 * could read through its only name is made owner-only.
 *
 * @param list<string> $files
 */
function pelago_check_own_files(array $files): void
{
    foreach ($files as $file) {
        $refusal = pelago_entry_refusal($file, false, 'The file');
        if ($refusal !== null) {
            throw DataFolderRefused::of($refusal);
        }
    }
}

/**
 * The store and the files SQLite keeps beside it. A rollback journal found
 * there is rolled into the store when it is opened, whatever made it, so it
 * is checked with the store.
 *
 * @return list<string>
 */
function pelago_store_files(): array
{
    return [DB_PATH, DB_PATH . '-journal', DB_PATH . '-wal', DB_PATH . '-shm'];
}

/**
 * A hosted-service setting: the environment variable wins, then the value the
 * build recorded in the archive, then the default.
 */
function pelago_setting(string $env, string $buildKey, string $default): string
{
    $v = getenv($env);
    if (is_string($v) && $v !== '') {
        return $v;
    }
    static $build = null;
    if ($build === null) {
        $raw = @file_get_contents(__DIR__ . '/data/build.json');
        $build = is_string($raw) ? (json_decode($raw, true) ?: []) : [];
    }
    $b = $build[$buildKey] ?? '';
    return is_string($b) && $b !== '' ? $b : $default;
}

/**
 * DNS look-ups of the back end. Tests replace them with `override`, or, for a
 * server process, with a JSON file named by PELAGO_DNS_OVERRIDE that maps a
 * name to {"a": [...], "aaaa": [...], "mx": [[priority, host], ...]}.
 */
final class DnsResolver
{
    /** @var null|callable(string,string):?array */
    public static $override = null;

    /** @return list<string> the addresses of the A and AAAA records, [] when none or on error */
    public static function addresses(string $host): array
    {
        $fake = self::fake($host);
        if ($fake !== null) {
            return array_values(array_merge($fake['a'] ?? [], $fake['aaaa'] ?? []));
        }
        $records = @dns_get_record($host, DNS_A | DNS_AAAA);
        if (!is_array($records)) {
            return [];
        }
        $out = [];
        foreach ($records as $r) {
            if (isset($r['ip'])) {
                $out[] = (string) $r['ip'];
            } elseif (isset($r['ipv6'])) {
                $out[] = (string) $r['ipv6'];
            } else {
                $out[] = '';
            }
        }
        return $out;
    }

    /** @return list<array{0:int,1:string}> MX records as [priority, host] */
    public static function mx(string $domain): array
    {
        $fake = self::fake($domain);
        if ($fake !== null) {
            return array_map(fn ($r) => [(int) $r[0], (string) $r[1]], $fake['mx'] ?? []);
        }
        $hosts = [];
        $weights = [];
        if (!@getmxrr($domain, $hosts, $weights)) {
            return [];
        }
        $out = [];
        foreach ($hosts as $i => $h) {
            $out[] = [(int) ($weights[$i] ?? 0), (string) $h];
        }
        return $out;
    }

    private static function fake(string $name): ?array
    {
        if (self::$override !== null) {
            $r = (self::$override)($name);
            return is_array($r) ? $r : ['a' => [], 'aaaa' => [], 'mx' => []];
        }
        $file = getenv('PELAGO_DNS_OVERRIDE');
        if (is_string($file) && $file !== '') {
            $map = json_decode((string) @file_get_contents($file), true);
            $r = is_array($map) ? ($map[strtolower($name)] ?? null) : null;
            return is_array($r) ? $r : ['a' => [], 'aaaa' => [], 'mx' => []];
        }
        return null;
    }
}

/** True when an address lies outside every private, reserved, shared and multicast range. */
function pelago_is_public_ip(string $ip): bool
{
    if (filter_var($ip, FILTER_VALIDATE_IP) === false) {
        return false;
    }
    if (filter_var($ip, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) !== false) {
        $n = ip2long($ip);
        // 100.64.0.0/10 (shared address space), 224.0.0.0/4 (multicast),
        // 192.0.0.0/24 (protocol assignments), 198.18.0.0/15 (benchmarking)
        if (($n & 0xFFC00000) === 0x64400000 || ($n & 0xF0000000) === 0xE0000000
            || ($n & 0xFFFFFF00) === 0xC0000000 || ($n & 0xFFFE0000) === 0xC6120000) {
            return false;
        }
        return filter_var($ip, FILTER_VALIDATE_IP, FILTER_FLAG_NO_PRIV_RANGE | FILTER_FLAG_NO_RES_RANGE) !== false;
    }
    $bin = inet_pton($ip);
    if ($bin === false || strlen($bin) !== 16) {
        return false;
    }
    // Translation and tunnel forms whose far end we cannot judge, and the
    // retired site-local range: SIIT ::ffff:0:0/96, local NAT64 64:ff9b:1::/48,
    // Teredo 2001::/32, site-local fec0::/10.
    if (str_starts_with($bin, str_repeat("\0", 8) . "\xff\xff\0\0") || str_starts_with($bin, "\x00\x64\xff\x9b\x00\x01")
        || str_starts_with($bin, "\x20\x01\x00\x00") || (ord($bin[0]) === 0xFE && (ord($bin[1]) & 0xC0) === 0xC0)) {
        return false;
    }
    // IPv6 forms that carry an IPv4 address are judged by that address.
    $embedded = null;
    if (str_starts_with($bin, str_repeat("\0", 10) . "\xff\xff")) {          // ::ffff:a.b.c.d
        $embedded = substr($bin, 12, 4);
    } elseif (str_starts_with($bin, str_repeat("\0", 12)) && substr($bin, 12) !== "\0\0\0\0" && substr($bin, 12) !== "\0\0\0\1") {
        $embedded = substr($bin, 12, 4);                                    // ::a.b.c.d (compatible)
    } elseif (str_starts_with($bin, "\x20\x02")) {                          // 6to4 2002::/16
        $embedded = substr($bin, 2, 4);
    } elseif (str_starts_with($bin, "\x00\x64\xff\x9b" . str_repeat("\0", 8))) { // NAT64 64:ff9b::/96
        $embedded = substr($bin, 12, 4);
    }
    if ($embedded !== null) {
        return pelago_is_public_ip((string) inet_ntop($embedded));
    }
    if (ord($bin[0]) === 0xFF) {                                            // multicast ff00::/8
        return false;
    }
    return filter_var($ip, FILTER_VALIDATE_IP, FILTER_FLAG_NO_PRIV_RANGE | FILTER_FLAG_NO_RES_RANGE) !== false;
}

/** Admits a mail-server host only when it is on the allowlist or all its addresses are public. */
function isAllowedMailHost(string $host): bool
{
    return pelago_mail_host_address($host) !== null;
}

/**
 * Where a connection to an admitted mail host goes: the allowlisted name
 * itself, the literal address, or the first of the addresses the guard
 * judged, so that a second DNS answer cannot move the connection elsewhere.
 * Null when the host is refused.
 */
function pelago_mail_host_address(string $host): ?string
{
    $host = trim(strtolower($host), " \t\n\r\0\x0B");
    if ($host === '') {
        return null;
    }
    if (in_array($host, array_map('strtolower', MAIL_HOST_ALLOWLIST), true)) {
        return $host;
    }
    if (filter_var($host, FILTER_VALIDATE_IP) !== false) {
        return pelago_is_public_ip($host) ? $host : null;
    }
    $approved = null;
    foreach (DnsResolver::addresses($host) as $ip) {
        if ($ip === '') {
            continue;
        }
        if (!pelago_is_public_ip($ip)) {
            return null;
        }
        $approved ??= $ip;
    }
    return $approved;
}
