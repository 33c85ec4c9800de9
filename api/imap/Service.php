<?php
// The IMAP engine: one object per account and logical folder, built from an
// IMAP config record. This file holds the session itself (configuration,
// connect with its time budgets and fallbacks, folder selection, close), the
// mapping of logical folder names to the server's mailbox names, and the two
// header-decoding helpers. The operations live in traits under imap/:
// HeaderSync (header cache and server search), Bodies (bodies, MIME walk,
// sanitising through html/), Pieces (a message or part read piece by piece)
// and Operations (flags, moves, deletes, appends).
//
// The client library is PHP's IMAP extension (c-client). Facts of it that
// shape this file:
// - it reads its socket itself, waiting as long as a server sends anything
//   at all, and keeps whatever a server announces in memory; its STARTTLS
//   speaks TLS 1.0 only and its TLS reads have no time budget. So it never
//   talks to a server: it speaks plain IMAP over loopback to this process's
//   relay (imap/Relay.php), which holds the server's link (TLS with the
//   certificate checked against the account's host name, or STARTTLS) and
//   bounds every call by what the server delivers;
// - a SELECT that fails inside imap_open or imap_reopen still hands back a
//   live, "half-open" connection with no mailbox selected, so success is
//   judged by the selected mailbox, not by the return value;
// - its errors pile up in one list per process until collected;
// - it hides the server's completion of a command: a NO or BAD shows only
//   as a text in that list (none at all for LIST, whose partial answer
//   comes back as the whole list), so `completed` judges every command the
//   engine decides by, and the list that may say a mailbox is gone is read
//   on a link of our own (imap/MailboxList.php);
// - it cannot send MOVE (its move is COPY and \Deleted): a move is sent on
//   a link of our own where the server offers it (imap/RawLink.php), also
//   through the relay;
// - a link cut at the wrong moment can crash it. The back end therefore
//   never calls this class itself: ImapConversation (imap/Conversation.php)
//   runs it in a member process of the bounded-work service, which answers
//   for a call whose process ended.
declare(strict_types=1);

require_once dirname(__DIR__) . '/config.php';
require_once dirname(__DIR__) . '/Database.php';
require_once __DIR__ . '/Errors.php';
require_once __DIR__ . '/FolderNames.php';
require_once __DIR__ . '/MailboxList.php';
require_once __DIR__ . '/Conversation.php';
require_once __DIR__ . '/Relay.php';

foreach (['HeaderSync', 'Bodies', 'Pieces', 'Operations'] as $pelagoImapTrait) {
    if (is_file(__DIR__ . '/' . $pelagoImapTrait . '.php')) {
        require_once __DIR__ . '/' . $pelagoImapTrait . '.php';
    }
}
unset($pelagoImapTrait);

class ImapService
{
    use ImapHeaderSync;
    use ImapBodies;
    use ImapPieces;
    use ImapOperations;

    public const EXTENSION_MISSING = 'PHP ext-imap is not enabled in php.ini. Please enable extension=imap in your PHP configuration.';
    public const GMAIL_APP_PASSWORD = 'Authentication failed. Gmail requires a 16-character App Password (not your regular Gmail password).';
    public const NO_DETAIL = 'Unable to connect to IMAP server.';
    public const HOST_REFUSED = 'Mail server host is not allowed.';
    /** What the library says after a refused LOGIN, whatever the server said. */
    private const LIBRARY_LOGIN_END = 'Too many login failures';

    /** Defaults of the IMAP config record; every key the caller gives wins. */
    public const DEFAULTS = [
        'host' => 'localhost',
        'port' => 993,
        'ssl' => true,
        'validate_cert' => true,
        'username' => '',
        'password' => '',
        'folder' => 'INBOX',
    ];

    /**
     * Time budgets of the client in seconds (open, read, write). They bound how
     * long an unreachable or silent server blocks the single-threaded API
     * server. Process-wide in the library; tests may shorten them.
     *
     * @var array{open:int, read:int, write:int}
     */
    public static array $timeouts = ['open' => 10, 'read' => 15, 'write' => 15];

    /**
     * Tests: where a link to an approved address goes instead (a loopback
     * server stands for a public address), given the host, port and address.
     *
     * @var null|\Closure(string, int, string): string
     */
    public static ?\Closure $dial = null;

    /** The relay's port for this session's server, fixed at its first use (see relayPort), and its secret. */
    private ?int $relayPort = null;
    private string $relaySecret = '';

    /** The merged config record; `folder` is the logical folder selected (or to select). */
    protected array $config;

    /** @var \IMAP\Connection|null the open connection */
    protected $stream = null;

    /** Server name of the mailbox selected on the open connection. */
    protected string $selectedMailbox = '';

    public function __construct(array $config)
    {
        if (!function_exists('imap_open')) {
            throw new ImapException(self::EXTENSION_MISSING);
        }
        $this->config = array_merge(self::DEFAULTS, $config);
    }

    public function __destruct()
    {
        $this->close();
        if ($this->relayPort !== null) {
            ImapRelayClient::shared()->forget($this->relayPort);
        }
    }

    public function config(): array
    {
        return $this->config;
    }

    // ---------------------------------------------------------------- session

    /**
     * Opens the connection with the configured logical folder selected; does
     * nothing while one is open. Never leaves a connection on INBOX when
     * another folder was asked for: callers act on whatever is selected.
     */
    public function connect(): void
    {
        if ($this->stream !== null) {
            return;
        }
        // The one gate every connection to an account's server passes,
        // whichever caller (request, worker, import, sent copy) builds it.
        if (!isAllowedMailHost((string) $this->config['host'])) {
            throw new ImapException(self::HOST_REFUSED);
        }
        imap_timeout(IMAP_OPENTIMEOUT, self::$timeouts['open']);
        imap_timeout(IMAP_READTIMEOUT, self::$timeouts['read']);
        imap_timeout(IMAP_WRITETIMEOUT, self::$timeouts['write']);
        $this->takeErrors();

        $prefix = $this->serverPrefix();
        $folder = (string) $this->config['folder'];
        $guess = $folder === '' ? '' : $this->resolveMailboxPath($prefix, $folder);

        $stream = $this->open($prefix . $guess);
        if ($stream === null && $this->linkFailure() === null) {
            // The named mailbox could not be opened: log in without one.
            $stream = $this->open($prefix);
            $guess = 'INBOX';
        }
        if ($stream === null) {
            throw $this->loginFailure();
        }
        $this->stream = $stream;
        $this->selectedMailbox = $guess === '' ? 'INBOX' : $guess;
        $this->takeErrors();

        if ($folder === '' || strcasecmp($folder, 'INBOX') === 0) {
            return;
        }
        // Select again by the live resolution, also when it equals the guess:
        // a failed SELECT of the guess leaves no mailbox selected.
        $name = $this->resolveMailboxPath($prefix, $folder);
        if (!$this->select($prefix . $name)) {
            $errors = $this->takeErrors();
            $this->dropStream();
            throw new ImapException('Failed to open IMAP folder: ' . $name . '. ' . implode(', ', $errors));
        }
        $this->selectedMailbox = $name;
    }

    /** The open connection, connecting first when there is none. */
    public function getStream()
    {
        $this->connect();
        return $this->stream;
    }

    /** Closes an open connection (errors ignored) and forgets it. */
    public function close(): void
    {
        $this->closeMoveLink();
        $this->closePieceLink();
        if ($this->stream === null) {
            return;
        }
        try {
            @imap_close($this->stream);
        } catch (\Throwable) {
            // already closed by the library
        }
        $this->stream = null;
        $this->selectedMailbox = '';
        $this->selectedStatus = null;
        $this->takeErrors();
    }

    /**
     * Makes sure the connection has the target logical folder selected. On a
     * refused SELECT the former mailbox is selected again and `folder` keeps
     * its value.
     */
    public function switchFolder(string $target): void
    {
        $this->connect();
        if (strcasecmp((string) $this->config['folder'], $target) === 0) {
            return;
        }
        $prefix = $this->serverPrefix();
        $name = $this->resolveMailboxPath($prefix, $target);
        $this->takeErrors();
        if (!$this->select($prefix . $name)) {
            $errors = $this->takeErrors();
            if ($this->stream !== null && !$this->select($prefix . $this->selectedMailbox)) {
                $this->dropStream();
            }
            $this->takeErrors();
            throw new ImapException('Failed to switch IMAP folder to: ' . $prefix . $name . '. ' . implode(', ', $errors));
        }
        $this->selectedMailbox = $name;
        $this->config['folder'] = $target;
    }

    // ---------------------------------------------------------------- folder bindings

    /**
     * Selects the server mailbox a cached folder is bound to, for reading it
     * into the cache. Only proof changes the cache: the bound mailbox with
     * another UIDVALIDITY, asked twice (the second time on a fresh link), or
     * the server's whole list without it (then the live resolution is
     * bound, or when the list holds that neither, the folder's cache and
     * binding go and ImapFolderGoneException says so). A refused or cut
     * SELECT of a mailbox that is still listed, or a list that cannot be had
     * whole, proves nothing: the bound mailbox is tried once more on a fresh
     * link and the step otherwise ends with the cache as it was. Rows dropped
     * on proof leave their local marks behind (Database::keepMarks), for the
     * rows that come back.
     *
     * @return array{mailbox:string, uidvalidity:int} the binding of what is selected now
     */
    public function selectForCache(PDO $db, int $accountId, string $folder): array
    {
        self::keepFolderPrivate($folder);
        $this->connectPlain();
        $binding = Database::folderBinding($db, $accountId, $folder);
        $listed = null;
        if ($binding !== null && $this->selectBound($binding['mailbox'], $listed)) {
            $validity = $this->confirmedUidValidity($binding);
            if ($validity !== $binding['uidvalidity']) {
                Database::bindFolder($db, $accountId, $folder, $binding['mailbox'], $validity, true);
            }
            $this->config['folder'] = $folder;
            return ['mailbox' => $binding['mailbox'], 'uidvalidity' => $validity];
        }
        // Unbound, or the server's whole list shows the bound mailbox gone:
        // that list, when read, also decides where the folder goes.
        $this->connectPlain();
        $name = $this->resolveMailboxPath($this->serverPrefix(), $folder, $listed);
        if (!$this->selectExactly($name)) {
            $errors = $this->selectErrors;
            // Only the server's own list may say the mailbox is gone: a broken
            // link or a refused SELECT of a listed mailbox removes nothing.
            if ($this->noneListed($binding === null ? [$name] : [$binding['mailbox'], $name], $listed)) {
                $removed = Database::unbindFolder($db, $accountId, $folder, $binding);
                throw new ImapFolderGoneException(sprintf(self::FOLDER_GONE, $folder), $removed ?? 0);
            }
            throw new ImapException('Failed to open IMAP folder: ' . $name . '. ' . implode(', ', $errors));
        }
        if ($binding !== null && $name === $binding['mailbox']) {
            $validity = $this->confirmedUidValidity($binding);
            $drop = $validity !== $binding['uidvalidity'];
        } else {
            $validity = $this->selectedUidValidity();
            $drop = $binding !== null
                || (Database::folderHasCache($db, $accountId, $folder) && !$this->cacheMatchesSelected($db, $accountId, $folder));
        }
        Database::bindFolder($db, $accountId, $folder, $name, $validity, $drop);
        $this->config['folder'] = $folder;
        return ['mailbox' => $name, 'uidvalidity' => $validity];
    }

    /**
     * SELECTs a folder's bound mailbox. False only when the server's whole
     * list answered without it ($listed then holds that list); a SELECT that
     * failed while it is listed, or while no whole list can be had, is tried
     * once more on a fresh link, and a second failure raises: nothing is
     * known, so nothing may change.
     *
     * @param list<string>|null $listed set to the server's list when it was read whole
     */
    private function selectBound(string $mailbox, ?array &$listed): bool
    {
        if ($this->selectExactly($mailbox)) {
            return true;
        }
        $errors = $this->selectErrors;
        $listed = $this->selectableMailboxes();
        if ($listed !== null && !in_array($mailbox, $listed, true)) {
            return false;
        }
        $this->connectPlain();
        if ($this->selectExactly($mailbox)) {
            return true;
        }
        throw new ImapException('Failed to open IMAP folder: ' . $mailbox . '. '
            . implode(', ', array_merge($errors, $this->selectErrors)));
    }

    /**
     * The UIDVALIDITY of the selected mailbox, which is the folder's bound
     * one. Another value than the bound one is asked again on a fresh link
     * before the caller drops anything for it: a single answer (a server's
     * lagging cache, a proxy) is no proof that the mailbox was replaced.
     *
     * @param array{mailbox:string, uidvalidity:int} $binding
     */
    private function confirmedUidValidity(array $binding): int
    {
        $validity = $this->selectedUidValidity();
        if ($validity === $binding['uidvalidity']) {
            return $validity;
        }
        $this->dropStream();
        $this->takeErrors();
        $this->connectPlain();
        if (!$this->selectExactly($binding['mailbox'])) {
            throw new ImapException('Failed to open IMAP folder: ' . $binding['mailbox'] . '. ' . implode(', ', $this->selectErrors));
        }
        return $this->selectedUidValidity();
    }

    /**
     * Selects the mailbox a cached folder was built from before anything in it
     * is changed, and proves it is still that mailbox (same name, same
     * UIDVALIDITY); raises and leaves nothing selected otherwise, so a cached
     * UID can never touch another message. A folder with no cache yet is
     * bound to its live resolution first. A link that drops during the
     * proof is no sign of another mailbox: the proof is made once more on a
     * fresh link, and a second drop raises as a lost link.
     */
    public function selectForWrite(PDO $db, int $accountId, string $folder): void
    {
        self::keepFolderPrivate($folder);
        $this->connectPlain();
        $binding = Database::folderBinding($db, $accountId, $folder);
        if ($binding === null) {
            if (Database::folderHasCache($db, $accountId, $folder)) {
                throw new ImapFolderChangedException(sprintf(self::FOLDER_NOT_BOUND, $folder));
            }
            $this->selectForCache($db, $accountId, $folder);
            return;
        }
        // A link that dropped during the proof proves nothing either way: the
        // proof is made once more on a fresh link before anything changes.
        for ($attempt = 1; ; $attempt++) {
            $lost = null;
            try {
                $this->connectPlain();
                if ($this->selectExactly($binding['mailbox'])) {
                    if ($this->selectedUidValidity() === $binding['uidvalidity']) {
                        break;
                    }
                } elseif ($this->selectLinkLost) {
                    $lost = new ImapConnectionLostException('IMAP Connection Failed: ' . (end($this->selectErrors) ?: self::NO_DETAIL));
                }
            } catch (ImapConnectionLostException $e) {
                $lost = $e;
            }
            // The link goes with it: nothing stays selected to act on.
            $this->dropStream();
            $this->takeErrors();
            if ($lost === null) {
                throw new ImapFolderChangedException(sprintf(self::FOLDER_CHANGED, $folder));
            }
            if ($attempt === 2) {
                throw new ImapConnectionLostException(sprintf(self::LINK_DROPPED, $folder), 0, $lost);
            }
        }
        $this->config['folder'] = $folder;
    }

    /**
     * Selects a folder to read a cached message from: its bound mailbox,
     * proved as for a change (a replaced mailbox would hand out another
     * message under the cached UID); an unbound folder as before, by the
     * configured logical folder.
     */
    public function selectForRead(PDO $db, int $accountId, string $folder): void
    {
        if (Database::folderBinding($db, $accountId, $folder) === null) {
            $this->connect();
            return;
        }
        $this->selectForWrite($db, $accountId, $folder);
    }

    public const FOLDER_GONE = 'The folder "%s" is not on the server.';
    public const FOLDER_CHANGED = 'The folder "%s" changed on the server since it was last synchronised, so nothing was changed. Synchronise it and try again.';
    public const LINK_DROPPED = 'The connection to the mail server dropped while the folder "%s" was being opened, so nothing was changed. Try again.';
    public const FOLDER_NOT_BOUND = 'The folder "%s" has not been synchronised with the server yet, so nothing was changed. Synchronise it and try again.';

    /** Connects without resolving the configured folder (INBOX selected): the caller selects what it needs. */
    private function connectPlain(): void
    {
        if ($this->stream !== null) {
            return;
        }
        $folder = $this->config['folder'];
        $this->config['folder'] = 'INBOX';
        try {
            $this->connect();
        } finally {
            $this->config['folder'] = $folder;
        }
    }

    /**
     * SELECTs a mailbox by its server name and confirms the server selected
     * exactly that one; on failure nothing stays selected to act on.
     */
    private function selectExactly(string $name): bool
    {
        $prefix = $this->serverPrefix();
        if ($this->select($prefix . $name)) {
            $check = @imap_check($this->stream);
            $selected = is_object($check) ? self::withoutServerPrefix((string) $check->Mailbox) : '';
            if ($selected === $name || (strcasecmp($name, 'INBOX') === 0 && strcasecmp($selected, 'INBOX') === 0)) {
                $this->selectedMailbox = $name;
                $this->takeErrors();
                return true;
            }
        }
        // Never leave the former mailbox selected: the link goes (closed
        // without expunging) and the next step connects afresh.
        $this->selectErrors = $this->takeErrors();
        $this->selectLinkLost = self::saysLinkLost($this->selectErrors) || !$this->answersPing();
        $this->dropStream();
        $this->takeErrors();
        return false;
    }

    /**
     * True when the server's whole list of mailboxes ($listed, else read
     * now) holds none of these names as a mailbox that can be selected.
     * False when no whole list can be had: nothing is known then.
     *
     * @param list<string> $names server names
     * @param list<string>|null $listed
     */
    private function noneListed(array $names, ?array &$listed): bool
    {
        $listed ??= $this->selectableMailboxes();
        return $listed !== null && array_intersect($names, $listed) === [];
    }

    /**
     * The server names of every mailbox the server lists as one that can be
     * selected (a name kept only as a \Noselect parent holds no messages);
     * null when the list cannot be had whole. The library hands back the
     * part of a list it got before a NO or BAD as if it were all of it and
     * says nothing, so the list is read on a link of its own, where the
     * completion is seen (ImapMailboxList).
     *
     * @return list<string>|null
     */
    private function selectableMailboxes(): ?array
    {
        return ImapMailboxList::selectable($this->relayPort(), $this->relaySecret(), self::$timeouts['read']);
    }

    /** A link of our own to the account's server, through the relay as the library's; null when none could be had. */
    protected function rawLink(): ?ImapRawLink
    {
        return ImapRawLink::logIn($this->relayPort(), $this->relaySecret(), self::$timeouts['read']);
    }

    /** Cached messages compared with the server before a cache of unknown origin is kept. */
    private const ADOPT_SAMPLE = 20;

    /**
     * True when a cache from before folders were bound was built from the
     * selected mailbox: its newest cached messages that have a Message-ID are
     * the server's messages under the same UIDs. Without such proof the cache
     * is not kept (its local marks are, see Database::keepMarks); a link
     * lost while comparing raises instead.
     */
    private function cacheMatchesSelected(PDO $db, int $accountId, string $folder): bool
    {
        $st = $db->prepare("SELECT uid, message_id FROM cached_headers WHERE account_id = ? AND folder = ?
            AND message_id IS NOT NULL AND message_id != '' ORDER BY CAST(uid AS INTEGER) DESC LIMIT " . self::ADOPT_SAMPLE);
        $st->execute([$accountId, $folder]);
        $cached = $st->fetchAll(PDO::FETCH_KEY_PAIR);
        $uids = array_values(array_filter(array_map('strval', array_keys($cached)), [ImapMessageRef::class, 'isUid']));
        if ($uids === []) {
            return false;
        }
        // A fetch that did not complete is no answer: it must not count as "not these messages".
        $found = $this->completed(static fn ($stream) => @imap_fetch_overview($stream, implode(',', $uids), FT_UID));
        $matched = 0;
        foreach (is_array($found) ? $found : [] as $ov) {
            $uid = (string) ($ov->uid ?? '');
            if (!isset($cached[$uid])) {
                continue;
            }
            if (trim((string) ($ov->message_id ?? '')) !== trim((string) $cached[$uid])) {
                return false;
            }
            $matched++;
        }
        return $matched > 0;
    }

    /** @var list<string> the library's errors of the last failed selectExactly */
    private array $selectErrors = [];

    /** The last failed selectExactly failed because the link was gone, not because the server refused. */
    private bool $selectLinkLost = false;

    /**
     * UIDVALIDITY of the selected mailbox, as the server states it now. The
     * same STATUS also brings UIDNEXT and the unseen count, kept for the sync
     * step that follows (selectedStatus).
     */
    private function selectedUidValidity(): int
    {
        $this->selectedStatus = null;
        $mailbox = $this->serverPrefix() . $this->selectedMailbox;
        $status = $this->completed(static fn ($stream) => @imap_status($stream, $mailbox, SA_MESSAGES | SA_UIDVALIDITY | SA_UIDNEXT | SA_UNSEEN));
        if (!is_object($status) || !isset($status->uidvalidity)) {
            // A refused STATUS leaves the library nothing to say; the link may have gone with it.
            $this->failIfLinkLost([]);
            throw new ImapAnswerUnknownException('The server did not tell the UIDVALIDITY of ' . $this->selectedMailbox . '.');
        }
        if (isset($status->uidnext, $status->unseen, $status->messages)) {
            $this->selectedStatus = ['uidnext' => (int) $status->uidnext, 'unseen' => (int) $status->unseen,
                'messages' => (int) $status->messages];
        }
        return (int) $status->uidvalidity;
    }

    /** @var array{uidnext:int, unseen:int, messages:int}|null UIDNEXT, unseen and message counts of the selected mailbox, read with its UIDVALIDITY */
    protected ?array $selectedStatus = null;

    /**
     * How the relay secures the link to the server: implicit TLS with SSL
     * (and always for Gmail); without it the password must not cross the
     * network in the clear, so STARTTLS is required unless the host is a
     * loopback address, where it is taken when the server offers it. Either
     * way TLS 1.2 or newer, the certificate checked against the host name
     * unless the account turned the check off.
     *
     * @return array{host:string, port:int, tls:string, verify:bool}
     */
    public function transport(): array
    {
        $host = (string) $this->config['host'];
        $tls = $this->config['ssl'] || $this->isGmailTlsHost() ? 'implicit' : (self::isLoopbackHost($host) ? 'optional' : 'required');
        return ['host' => $host, 'port' => (int) $this->config['port'], 'tls' => $tls, 'verify' => (bool) $this->config['validate_cert']];
    }

    /** "{127.0.0.1:<relay port>/imap/notls}": where the library reaches this session's server, through the relay. */
    public function serverPrefix(): string
    {
        return '{127.0.0.1:' . $this->relayPort() . '/imap/notls}';
    }

    /**
     * The relay's port for the session, the same for every mailbox name of
     * it (another host part would open another link). The relay goes to the
     * address the host guard approved, so a second DNS answer cannot send
     * the link, and the password, elsewhere; the certificate binds it to
     * the name.
     */
    private function relayPort(): int
    {
        if ($this->relayPort === null) {
            $target = $this->transport();
            $address = pelago_mail_host_address($target['host']);
            if ($address === null) {
                throw new ImapException(self::HOST_REFUSED);
            }
            if (self::$dial !== null) {
                $address = (self::$dial)($target['host'], $target['port'], $address);
            }
            $cafile = getenv('SSL_CERT_FILE');
            $capath = getenv('SSL_CERT_DIR');
            [$this->relayPort, $this->relaySecret] = ImapRelayClient::shared()->listen($target + ['address' => $address,
                'open' => self::$timeouts['open'], 'cafile' => is_string($cafile) ? $cafile : null,
                'capath' => is_string($capath) ? $capath : null], (string) $this->config['username'], (string) $this->config['password']);
        }
        return $this->relayPort;
    }

    /** What a link logs in to the relay's port with: the relay logs in to the server with the account's own credentials. */
    private function relaySecret(): string
    {
        $this->relayPort();
        return $this->relaySecret;
    }

    // ---------------------------------------------------------------- mailbox resolution

    private const GMAIL_MAP = [
        'sent' => '[Gmail]/Sent Mail', 'sent items' => '[Gmail]/Sent Mail', 'sent messages' => '[Gmail]/Sent Mail',
        'drafts' => '[Gmail]/Drafts',
        'spam' => '[Gmail]/Spam', 'junk' => '[Gmail]/Spam',
        'trash' => '[Gmail]/Trash', 'deleted' => '[Gmail]/Trash', 'bin' => '[Gmail]/Trash',
        'starred' => '[Gmail]/Starred', 'flagged' => '[Gmail]/Starred',
        'all' => '[Gmail]/All Mail', 'all mail' => '[Gmail]/All Mail',
    ];

    private const FALLBACK_MAP = [
        'sent' => 'INBOX.Sent', 'sent items' => 'INBOX.Sent', 'sent messages' => 'INBOX.Sent',
        'drafts' => 'INBOX.Drafts',
        'trash' => 'INBOX.Trash', 'deleted' => 'INBOX.Trash', 'bin' => 'INBOX.Trash',
        'spam' => 'INBOX.Spam', 'junk' => 'INBOX.Spam',
        'archive' => 'INBOX.Archive', 'all mail' => 'INBOX.Archive',
    ];

    /** Logical folders that also take any leaf containing a word, when nothing matches by name. */
    private const SUBSTRING_LEAVES = [
        'sent' => 'sent', 'sent items' => 'sent', 'drafts' => 'draft', 'archive' => 'archive',
    ];

    /**
     * The server mailbox name for a logical folder name. With a connection
     * open the server's own list decides: among the mailboxes that match by
     * name, the one holding the most messages wins (that is where the server
     * delivers), then the closer name, then the first listed. A leaf that
     * merely contains the word ("Consent forms" for Sent) is considered only
     * when no mailbox matches by name. $listed: the server's whole list, when
     * the caller read one; the library's own list otherwise.
     *
     * @param list<string>|null $listed
     */
    public function resolveMailboxPath(string $prefix, string $folder, ?array $listed = null): string
    {
        if ($folder === 'INBOX' || $folder === '') {
            return 'INBOX';
        }
        $lower = strtolower($folder);
        if ($this->isGmailHost() && isset(self::GMAIL_MAP[$lower])) {
            return self::GMAIL_MAP[$lower];
        }
        if ($this->stream !== null) {
            $live = $this->liveMatch($prefix, strtolower(trim($folder)), $listed);
            if ($live !== null) {
                return $live;
            }
        }
        return self::FALLBACK_MAP[$lower] ?? $folder;
    }

    /** @param list<string>|null $listed the server's whole list when the caller read it, else the library's list is asked */
    private function liveMatch(string $prefix, string $target, ?array $listed): ?string
    {
        if ($listed === null) {
            $all = @imap_list($this->stream, $prefix, '*');
            if (!is_array($all)) {
                $this->takeErrors();
                return null;
            }
            $listed = array_map(static fn ($full): string => self::withoutServerPrefix((string) $full), $all);
        }
        $byName = [];
        $bySubstring = [];
        foreach ($listed as $name) {
            $leaf = self::leafOf($name);
            if (strtolower($name) === $target || $leaf === $target) {
                $byName[] = [$name, 3];
            } elseif (in_array($leaf, PelagoFolderNames::SYNONYM_LEAVES[$target] ?? [], true)) {
                $byName[] = [$name, 2];
            } elseif (isset(self::SUBSTRING_LEAVES[$target]) && str_contains($leaf, self::SUBSTRING_LEAVES[$target])) {
                $bySubstring[] = [$name, 2];
            }
        }
        $candidates = $byName ?: $bySubstring;
        if (!$candidates) {
            return null;
        }
        $best = null;
        foreach ($candidates as [$name, $score]) {
            $status = @imap_status($this->stream, $prefix . $name, SA_MESSAGES);
            $count = is_object($status) && isset($status->messages) ? (int) $status->messages : -1;
            if ($best === null || $count > $best[1] || ($count === $best[1] && $score > $best[2])) {
                $best = [$name, $count, $score];
            }
        }
        $this->takeErrors();
        return $best[0];
    }

    /** The lower-cased text after the last full stop, else after the last slash, else the whole name. */
    public static function leafOf(string $name): string
    {
        $lower = strtolower($name);
        $dot = strrpos($lower, '.');
        if ($dot !== false) {
            return substr($lower, $dot + 1);
        }
        $slash = strrpos($lower, '/');
        return $slash !== false ? substr($lower, $slash + 1) : $lower;
    }

    private static function withoutServerPrefix(string $name): string
    {
        if (str_starts_with($name, '{')) {
            $end = strpos($name, '}');
            if ($end !== false) {
                return substr($name, $end + 1);
            }
        }
        return $name;
    }

    // ---------------------------------------------------------------- header decoding

    /** RFC 2047 encoded words to UTF-8; a charset nobody knows leaves its bytes as they are. */
    public static function decodeMimeHeader(string $text): string
    {
        $parts = @imap_mime_header_decode($text);
        if (!is_array($parts) || $parts === []) {
            return $text;
        }
        $out = '';
        foreach ($parts as $part) {
            $charset = strtoupper((string) $part->charset);
            $bytes = (string) $part->text;
            if ($charset === 'DEFAULT' || $charset === 'UTF-8' || $bytes === '') {
                $out .= $bytes;
                continue;
            }
            $out .= self::toUtf8($bytes, $charset);
        }
        return $out;
    }

    /** Names mbstring accepts that are transfer encodings or modes, not charsets. */
    private const NOT_CHARSETS = ['AUTO', 'PASS', 'BASE64', 'UUENCODE', 'HTML-ENTITIES', 'HTML', 'QPRINT',
        'QUOTED-PRINTABLE', '7BIT', '8BIT'];

    private static function toUtf8(string $bytes, string $charset): string
    {
        $charset = explode('*', $charset, 2)[0]; // RFC 2231 language suffix
        if (in_array($charset, self::NOT_CHARSETS, true)) {
            return $bytes;
        }
        try {
            $converted = mb_convert_encoding($bytes, 'UTF-8', $charset);
            if (is_string($converted) && $converted !== '') {
                return $converted;
            }
        } catch (\ValueError) {
            // mbstring does not know it; iconv may
        }
        $converted = @iconv($charset, 'UTF-8', $bytes);
        return is_string($converted) && $converted !== '' ? $converted : $bytes;
    }

    /**
     * The first mailbox of an address text as display name and address. The
     * text is parsed as RFC 5322 before any encoded word is decoded, so quoted
     * specials, escapes and comments stay in the name, and nothing in the name
     * (angle brackets, an address, an encoded "<...>") can stand in for the
     * address. A text that holds no address comes back whole as both.
     *
     * @return array{name:string, email:string}
     */
    public static function parseAddress(string $text): array
    {
        if (isset(self::$parsedAddresses[$text])) {
            return self::$parsedAddresses[$text];
        }
        if (count(self::$parsedAddresses) >= self::PARSED_ADDRESSES_KEPT) {
            self::$parsedAddresses = [];
        }
        return self::$parsedAddresses[$text] = self::parseAddressText($text);
    }

    /**
     * Address texts parsed lately, by text. A sync parses a sender and a
     * recipient per header, mostly the same few addresses again, and the
     * library's parser costs several microseconds for each.
     *
     * @var array<string, array{name:string, email:string}>
     */
    private static array $parsedAddresses = [];

    private const PARSED_ADDRESSES_KEPT = 512;

    /** @return array{name:string, email:string} */
    private static function parseAddressText(string $text): array
    {
        $list = @imap_rfc822_parse_adrlist($text, '');
        // The parser files its complaints where connection errors are read.
        imap_errors();
        foreach (is_array($list) ? $list : [] as $a) {
            $mailbox = (string) ($a->mailbox ?? '');
            $host = (string) ($a->host ?? '');
            if ($mailbox === '' || $host === '' || $host[0] === '.') {
                continue; // a group's name or end, or a syntax error
            }
            // The library unquotes the local part: quote it again where a dot-atom cannot hold it.
            if (!preg_match("/^[A-Za-z0-9!#$%&'*+\\/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+\\/=?^_`{|}~-]+)*$/D", $mailbox)) {
                $mailbox = '"' . addcslashes($mailbox, '"\\') . '"';
            }
            $email = $mailbox . '@' . $host;
            $name = trim(self::decodeMimeHeader((string) ($a->personal ?? '')));
            if (strlen($name) > 1 && $name[0] === "'" && str_ends_with($name, "'")) {
                $name = trim(substr($name, 1, -1));
            }
            return ['name' => $name === '' ? $email : $name, 'email' => $email];
        }
        $decoded = self::decodeMimeHeader($text);
        return ['name' => $decoded, 'email' => $decoded];
    }

    // ---------------------------------------------------------------- internals

    /**
     * Folder names tell what the user's mail is about: error reports of this
     * process mask them (and the server's modified UTF-7 form the server may
     * echo back), wherever they appear.
     */
    private static function keepFolderPrivate(string ...$names): void
    {
        if (!class_exists('PelagoErrorReporter', false)) {
            return;
        }
        foreach ($names as $name) {
            $name = self::withoutServerPrefix($name);
            PelagoErrorReporter::keepPrivate($name, 'folder');
            $encoded = @mb_convert_encoding($name, 'UTF7-IMAP', 'UTF-8');
            if (is_string($encoded) && $encoded !== $name) {
                PelagoErrorReporter::keepPrivate($encoded, 'folder');
            }
        }
    }

    /** Opens a mailbox string; null when no connection came of it. */
    private function open(string $mailbox)
    {
        self::keepFolderPrivate((string) $this->config['folder'], $mailbox);
        $stream = @imap_open(
            $mailbox,
            ImapRelay::LOGIN_NAME,
            $this->relaySecret(),
            0,
            1,
            // The relay offers none of these; it takes the port's secret by LOGIN.
            ['DISABLE_AUTHENTICATOR' => ['GSSAPI', 'PLAIN']]
        );
        return $stream === false ? null : $stream;
    }

    /**
     * SELECTs a mailbox on the open connection. The library answers true for a
     * refused SELECT and leaves the connection half-open, so a SELECT that
     * logged errors is confirmed by asking which mailbox is selected.
     */
    private function select(string $mailbox): bool
    {
        self::keepFolderPrivate((string) $this->config['folder'], $mailbox);
        $this->selectedStatus = null;
        if ($this->stream === null) {
            return false;
        }
        $this->takeErrors();
        if (!@imap_reopen($this->stream, $mailbox)) {
            return false;
        }
        $errors = imap_errors();
        if ($errors === false) {
            return true;
        }
        $check = @imap_check($this->stream);
        $ok = is_object($check) && !str_ends_with((string) $check->Mailbox, '<no_mailbox>');
        // Put the texts back in reach of the caller's error message.
        $this->pendingErrors = $errors;
        return $ok;
    }

    /**
     * Runs one call of the library and hands back its result only when the
     * command (or commands) it sent completed OK: the one place where the
     * engine learns that. The library hides the server's completion; a NO, a
     * BAD or an answer cut short leaves a text in its error list, collected
     * here around the call, and a link that went shows there too. Alerts and
     * the library's complaints about a message's own data (an address it
     * cannot parse) say nothing about the command. The result stays the
     * caller's to read: false means "none" for some calls.
     *
     * @template T
     * @param callable(\IMAP\Connection): T $call
     * @return T
     * @throws ImapConnectionLostException the link is gone
     * @throws ImapAnswerUnknownException the command did not complete OK
     */
    protected function completed(callable $call, bool $numbered = false): mixed
    {
        if ($this->stream === null) {
            // The link went earlier in the step (a body prefetch lets a broken one go and carries on).
            throw new ImapConnectionLostException('IMAP Connection Failed: ' . self::NO_DETAIL);
        }
        $this->takeErrors();
        $counted = $numbered ? (int) @imap_num_msg($this->stream) : 0;
        $result = $call($this->stream);
        $failures = self::commandFailures($this->takeErrors());
        if ($failures !== []) {
            $this->failIfLinkLost($failures);
            throw new ImapAnswerUnknownException(sprintf(self::ANSWER_UNKNOWN, (string) end($failures)));
        }
        if ($numbered) {
            $this->failIfNumberingMoved($counted);
        }
        return $result;
    }

    /**
     * A FETCH (the library sends one by message number even for UIDs) may
     * not be answered with an EXPUNGE. One that was has moved the library's
     * numbers while the answer still went by the server's: what it brought
     * may belong to another message, and so may every later answer on this
     * link. The link is let go (a fresh one numbers afresh) and the step
     * ends as on a lost link, keeping nothing from the answer.
     */
    protected function failIfNumberingMoved(int $counted): void
    {
        if ($this->stream !== null && (int) @imap_num_msg($this->stream) < $counted) {
            $this->close();
            throw new ImapConnectionLostException(self::NUMBERING_MOVED);
        }
    }

    public const NUMBERING_MOVED = 'The mail server removed a message in the middle of a fetch; what it sent was not kept.';

    public const ANSWER_UNKNOWN = 'The mail server did not complete a request: %s';

    /**
     * How the library's complaints about the data it parsed begin (RFC 5322
     * addresses, envelopes and body structures a server describes oddly).
     * The command that brought the data completed all the same.
     */
    private const DATA_COMPLAINTS = [
        'Invalid mailbox list', 'Invalid group mailbox list', 'Must use comma to separate addresses',
        'Unexpected characters at end of address', 'Unexpected characters after address in group',
        'Missing or invalid host name after @', 'Unterminated ', 'Junk at end of ', 'Unknown message property',
    ];

    /**
     * The texts among the library's errors that say a command did not
     * complete OK: all but its complaints about parsed data.
     *
     * @param list<string> $errors
     * @return list<string>
     */
    private static function commandFailures(array $errors): array
    {
        return array_values(array_filter($errors, static function (string $text): bool {
            foreach (self::DATA_COMPLAINTS as $start) {
                if (str_starts_with($text, $start)) {
                    return false;
                }
            }
            return true;
        }));
    }

    /** Errors taken from the library by select() and not yet handed out. */
    private array $pendingErrors = [];

    /** The library's error texts since they were last collected; collecting empties the list. */
    protected function takeErrors(): array
    {
        $errors = imap_errors();
        imap_alerts();
        $all = array_merge($this->pendingErrors, $errors === false ? [] : $errors);
        $this->pendingErrors = [];
        return $all;
    }

    private function dropStream(): void
    {
        if ($this->stream !== null) {
            try {
                @imap_close($this->stream);
            } catch (\Throwable) {
            }
        }
        $this->stream = null;
        $this->selectedMailbox = '';
        $this->selectedStatus = null;
    }

    /**
     * After a failed exchange: when the link itself is gone, forget the
     * connection and raise, so the caller does not take a broken link for an
     * empty answer. The next connect opens afresh.
     */
    protected function failIfLinkLost(array $errors): void
    {
        $lost = self::saysLinkLost($errors);
        if (!$lost && $this->stream !== null && !@imap_ping($this->stream)) {
            $lost = true;
            $errors = array_merge($errors, $this->takeErrors());
        }
        if (!$lost) {
            return;
        }
        $this->dropStream();
        $this->takeErrors();
        $detail = $errors ? (string) end($errors) : self::NO_DETAIL;
        throw new ImapConnectionLostException('IMAP Connection Failed: ' . $detail);
    }

    /** True when the open connection still answers a NOOP. */
    private function answersPing(): bool
    {
        try {
            return $this->stream !== null && @imap_ping($this->stream);
        } catch (\ValueError) {
            return false;   // the library closed it already
        }
    }

    /** @param list<string> $errors True when one of the library's errors says the link is gone. */
    private static function saysLinkLost(array $errors): bool
    {
        foreach ($errors as $e) {
            $l = strtolower((string) $e);
            if (str_contains($l, 'connection broken') || str_contains($l, 'connection lost') || str_contains($l, '[closed]')) {
                return true;
            }
        }
        return false;
    }

    /**
     * The failure of an open that gave no stream. The library tells why only
     * in its error texts, so they are read here, once, into the class.
     */
    private function loginFailure(): ImapException
    {
        $last = (string) (imap_last_error() ?: '');
        $errors = $this->takeErrors();
        // The library ends a refused LOGIN with words of its own; the server's own refusal comes before them.
        $said = array_values(array_diff($errors, [self::LIBRARY_LOGIN_END]));
        if ($last === self::LIBRARY_LOGIN_END && $said !== []) {
            $last = (string) end($said);
        }
        $link = $this->linkFailure();
        if ($link !== null) {
            return $this->linkFailed(...$link);
        }
        $all = strtolower($last . ' ' . implode(', ', $errors));
        if (!$this->config['ssl'] && $this->isTlsRefusal($all)) {
            return new ImapTlsFailedException('IMAP Connection Failed: ' . $last . '. The server refused the STARTTLS upgrade;'
                . ' turn on SSL and use port 993.');
        }
        if ($this->isGmailHost()) {
            foreach (['web login required', 'application-specific password required', 'invalid credentials', 'authenticationfailed'] as $needle) {
                if (str_contains($all, $needle)) {
                    return new ImapLoginRefusedException(self::GMAIL_APP_PASSWORD);
                }
            }
        }
        $detail = $last !== '' ? $last : ($errors ? implode(', ', $errors) : self::NO_DETAIL);
        $text = 'IMAP Connection Failed: ' . $detail;
        if (preg_match("/can't connect to|no such host|connection refused|timed out|network is unreachable|no route to host/", $all)) {
            return new ImapUnreachableException($text);
        }
        if (str_contains($all, 'certificate failure') || $this->isTlsRefusal($all)) {
            return new ImapTlsFailedException($text);
        }
        if (preg_match('/authenticat|login|credentials/', $all)) {
            return new ImapLoginRefusedException($text);
        }
        return new ImapConnectFailedException($text);
    }

    /**
     * Why the relay could not make the last link to the server (its kind and
     * text), or null when it did.
     *
     * @return array{0:string,1:string}|null
     */
    private function linkFailure(): ?array
    {
        return $this->relayPort === null ? null : ImapRelayClient::shared()->failure($this->relayPort);
    }

    /** The failure of a link the relay could not make, as the user reads it. */
    private function linkFailed(string $kind, string $text): ImapException
    {
        return match ($kind) {
            'unreachable' => new ImapUnreachableException('IMAP Connection Failed: ' . $text),
            'silent' => new ImapServerSilentException(ImapServerSilentException::TEXT),
            'tls' => !$this->config['ssl'] && !str_starts_with($text, 'Certificate failure')
                ? new ImapTlsFailedException('IMAP Connection Failed: ' . $text . '. The server refused the STARTTLS upgrade;'
                    . ' turn on SSL and use port 993.')
                : new ImapTlsFailedException('IMAP Connection Failed: ' . $text),
            default => new ImapConnectFailedException('IMAP Connection Failed: ' . $text),
        };
    }

    private function isTlsRefusal(string $text): bool
    {
        $l = strtolower($text);
        return str_contains($l, 'tls/ssl failure') || str_contains($l, 'ssl negotiation failed') || str_contains($l, 'starttls');
    }

    /** Mapping test: the Gmail domain or Google's legacy mail domain. */
    protected function isGmailHost(): bool
    {
        $host = strtolower((string) $this->config['host']);
        return str_contains($host, 'gmail.com') || str_contains($host, 'googlemail.com');
    }

    /** TLS test: only the Gmail domain forces implicit TLS. */
    private function isGmailTlsHost(): bool
    {
        return str_contains(strtolower((string) $this->config['host']), 'gmail.com');
    }

    /** "localhost" or a literal loopback address: the password never leaves the machine. */
    public static function isLoopbackHost(string $host): bool
    {
        $host = strtolower(trim($host));
        if ($host === 'localhost') {
            return true;
        }
        if (filter_var($host, FILTER_VALIDATE_IP, FILTER_FLAG_IPV4) !== false) {
            return str_starts_with($host, '127.');
        }
        if (filter_var($host, FILTER_VALIDATE_IP, FILTER_FLAG_IPV6) !== false) {
            return inet_pton($host) === inet_pton('::1');
        }
        return false;
    }
}
