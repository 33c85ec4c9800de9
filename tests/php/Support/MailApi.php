<?php
// The mail endpoint of the built archive, ready for a test: an ApiServer whose
// master user is set up and whose session is logged in (the session holds the
// master key), a replaceable DNS map, and verbs to call actions, add accounts
// on the Dovecot harness and look into the store.
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class MailApi
{
    public const SETUP_TOKEN = '5e7c0a9d1f2b4c6e8a0b2d4f6a8c0e21';
    public const MASTER_PASSWORD = 'correct horse battery';

    public readonly ApiServer $server;
    /** the master key the session holds */
    public readonly string $masterKey;
    /** the JSON file named by PELAGO_DNS_OVERRIDE; see dns() */
    public readonly string $dnsFile;
    private ?\PDO $pdo = null;

    /**
     * @param array<string,string> $env extra server environment (PELAGO_REPORT_URL ...)
     * @param string|null $docRoot the server's web root (default: dist/)
     * @param array<string,string> $ini extra ini settings of the server
     * @param string|null $phar the archive served (default: the built one)
     */
    public function __construct(array $env = [], ?string $docRoot = null, array $ini = [], ?string $phar = null)
    {
        $this->dnsFile = TempDir::make('dns') . '/dns.json';
        file_put_contents($this->dnsFile, '{}');
        $this->server = new ApiServer($env + [
            'PELAGO_SETUP_TOKEN' => self::SETUP_TOKEN,
            'PELAGO_DNS_OVERRIDE' => $this->dnsFile,
        ], null, $docRoot ?? PELAGO_REPO . '/dist', $ini, $phar ?? PELAGO_PHAR);
        $r = $this->server->postJson('auth.php', ['action' => 'setup'],
            ['password' => self::MASTER_PASSWORD, 'setup_token' => self::SETUP_TOKEN]);
        if ($r['status'] !== 200 || !is_string($r['json']['master_key'] ?? null) || $r['json']['master_key'] === '') {
            throw new \RuntimeException('master set-up failed: ' . $r['body'] . "\n" . $this->server->log());
        }
        $this->masterKey = $r['json']['master_key'];
    }

    /**
     * What the back end's DNS look-ups see from now on; every name not listed has
     * no records. "localhost" needs no entry (it is on the mail-host allowlist).
     * @param array<string,array{a?:list<string>,aaaa?:list<string>,mx?:list<array{0:int,1:string}>}> $map
     */
    public function dns(array $map): void
    {
        // Replaced whole: the server's processes read it at any look-up, and must never meet it half-written.
        file_put_contents($this->dnsFile . '.new', json_encode(array_change_key_case($map), JSON_UNESCAPED_SLASHES));
        rename($this->dnsFile . '.new', $this->dnsFile);
    }

    /**
     * Continues in a new browser session that the remember cookie opens. The
     * server runs without PELAGO_MASTER_KEY, so that session holds no master key.
     */
    public function forgetMasterKey(): void
    {
        // Only with the lock off does the remember cookie open a session.
        $off = $this->server->request('POST', '/api/auth.php?action=toggle_login_requirement', ['Content-Type' => 'application/json'], json_encode(['require_login' => false]));
        if ($off['status'] !== 200) {
            throw new \RuntimeException('the lock did not switch off: ' . $off['body']);
        }
        $remember = '';
        foreach ($this->server->cookies() as $line) {
            $f = explode("\t", $line);
            if (($f[5] ?? '') === 'pelago_remember') {
                $remember = $f[6] ?? '';
            }
        }
        if ($remember === '') {
            throw new \RuntimeException('no remember cookie');
        }
        $this->server->resetCookies();
        $r = $this->server->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => 'pelago_remember=' . $remember]);
        if ($r['status'] !== 200) {
            throw new \RuntimeException('the remember cookie opened no session: ' . $r['body']);
        }
    }

    // ---- calling actions ---------------------------------------------------

    /** GET /api/mail.php?action=...; returns ApiServer::request()'s array (status, headers, body, json). */
    public function get(string $action, array $query = []): array
    {
        return $this->server->get('mail.php', ['action' => $action] + $query);
    }

    /** POST with a JSON body. */
    public function post(string $action, array $body = [], array $query = []): array
    {
        return $this->server->postJson('mail.php', ['action' => $action] + $query, (object) $body);
    }

    /** POST with form fields (application/x-www-form-urlencoded). */
    public function postForm(string $action, array $fields = [], array $query = []): array
    {
        return $this->server->request('POST', '/api/mail.php?' . http_build_query(['action' => $action] + $query),
            ['Content-Type' => 'application/x-www-form-urlencoded'], http_build_query($fields));
    }

    /** The reply's JSON after checking it is a 200 success; a failure shows the reply and the server log. */
    public function ok(array $reply): array
    {
        if ($reply['status'] !== 200 || !is_array($reply['json']) || ($reply['json']['success'] ?? null) !== true) {
            throw new \RuntimeException("expected success, got {$reply['status']}: {$reply['body']}\n" . $this->server->log());
        }
        return $reply['json'];
    }

    // ---- accounts ----------------------------------------------------------

    /**
     * The save_account fields of an account on a Dovecot harness user over
     * implicit TLS with certificate checks on (the test CA is trusted).
     */
    public static function accountFields(Dovecot $dovecot, string $user, string $password = 'secret', array $extra = []): array
    {
        return $extra + [
            'email' => $user . '@example.com',
            'label' => $user,
            'host' => $dovecot->host(),
            'port' => $dovecot->imapsPort(),
            'ssl' => 1,
            'validate_cert' => 1,
            'username' => $user,
            'password' => $password,
            'smtp_host' => 'localhost',
        ];
    }

    /** Adds an account on a Dovecot user through save_account (live login); returns its id. */
    public function addAccount(Dovecot $dovecot, string $user, string $password = 'secret', array $extra = []): int
    {
        $reply = $this->ok($this->post('save_account', self::accountFields($dovecot, $user, $password, $extra)));
        return (int) $reply['data']['id'];
    }

    /**
     * Writes an account row straight into the store, with its password encrypted
     * under the session's key, without a live login (for tests that never connect).
     */
    public function insertAccount(array $fields): int
    {
        $email = $fields['email'] ?? ('user' . bin2hex(random_bytes(3)) . '@example.com');
        $row = $fields + [
            'account_type' => 'imap', 'label' => $email, 'email' => $email, 'host' => 'localhost', 'port' => 993,
            'ssl' => 1, 'validate_cert' => 1, 'username' => $email, 'password' => 'secret', 'is_active' => 0,
        ];
        foreach (['password', 'smtp_password'] as $secret) {
            if (isset($row[$secret])) {
                $row[$secret] = $this->encrypt((string) $row[$secret]);
            }
        }
        $cols = array_keys($row);
        $st = $this->db()->prepare('INSERT INTO mail_accounts (' . implode(', ', $cols) . ') VALUES ('
            . implode(', ', array_fill(0, count($cols), '?')) . ')');
        $st->execute(array_values($row));
        return (int) $this->db()->lastInsertId();
    }

    /** The store's own payload form ("v1:" AES-256-GCM) under the session's key. */
    /**
     * Records, as a sync does, that the account's cached folder was built from
     * the user's server mailbox (full server name); changes to cached messages
     * are refused for a folder without this record.
     */
    public function bindFolder(int $account, string $folder, Dovecot $dovecot, string $user, string $mailbox): void
    {
        $this->db()->prepare('INSERT OR IGNORE INTO folder_bindings (account_id, folder, mailbox, uidvalidity) VALUES (?, ?, ?, ?)')
            ->execute([$account, $folder, $mailbox, $dovecot->uidValidity($user, $mailbox)]);
    }

    public function encrypt(string $plain): string
    {
        $iv = random_bytes(12);
        $tag = '';
        $cipher = openssl_encrypt($plain, 'aes-256-gcm', hex2bin($this->masterKey), OPENSSL_RAW_DATA, $iv, $tag, '', 16);
        return 'v1:' . base64_encode($iv . $tag . $cipher);
    }

    // ---- the worker --------------------------------------------------------

    /**
     * Runs the real worker (php api.phar worker) on this store for a number of
     * cycles, with the master key given or none; returns its log.
     */
    public function runWorker(?string $key, int $cycles = 1, array $extraEnv = []): string
    {
        $env = array_merge(getenv(), [
            'PELAGO_DATA_DIR' => $this->server->dataDir,
            'PELAGO_WORKER_MAX_CYCLES' => (string) $cycles,
        ], $extraEnv);
        unset($env['PELAGO_MASTER_KEY']);
        if ($key !== null) {
            $env['PELAGO_MASTER_KEY'] = $key;
        }
        $p = proc_open([PHP_BINARY, PELAGO_PHAR, 'worker'], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        proc_close($p);
        return $out;
    }

    // ---- the store ---------------------------------------------------------

    public function storePath(): string
    {
        return $this->server->dataDir . '/mail.sqlite';
    }

    /** The test's own connection to the server's store (opened once). */
    public function db(): \PDO
    {
        if ($this->pdo !== null) {
            return $this->pdo;
        }
        $pdo = new \PDO('sqlite:' . $this->storePath(), null, null, [
            \PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION,
            \PDO::ATTR_DEFAULT_FETCH_MODE => \PDO::FETCH_ASSOC,
        ]);
        $pdo->exec('PRAGMA busy_timeout = 10000');
        return $this->pdo = $pdo;
    }

    /** @return list<array<string,mixed>> */
    public function rows(string $sql, array $params = []): array
    {
        $st = $this->db()->prepare($sql);
        $st->execute($params);
        return $st->fetchAll();
    }

    public function stop(): void
    {
        $this->pdo = null;
        $this->server->stop();
    }
}
