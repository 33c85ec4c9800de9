<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\ApiServer;
use Pelago\Tests\Support\PhpProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * The data folder is ours all the way down, through the built archive: in a
 * data folder once open to all (hand-made, restored with its modes, umask
 * 000), what another user planted never receives or gives our data.
 * Planting as another user needs root (the harness runs as root).
 */
final class DataFolderTest extends TestCase
{
    private const TOKEN = '0123456789abcdef0123456789abcdef';

    protected function setUp(): void
    {
        if (posix_geteuid() !== 0) {
            $this->markTestSkipped('planting as another user needs root');
        }
    }

    /** A data folder open to all, with `$plant` run in it (as the other user when asked). */
    private static function plantedDataFolder(string $plant, bool $asOtherUser): string
    {
        $data = TempDir::make('planted');
        chmod($data, 0777);
        $as = $asOtherUser ? 'setpriv --reuid=nobody --regid=nogroup --clear-groups -- ' : '';
        exec('cd ' . escapeshellarg($data) . ' && ' . $as . 'sh -c ' . escapeshellarg($plant) . ' 2>&1', $out, $code);
        self::assertSame(0, $code, implode("\n", $out));
        return $data;
    }

    private static function setUpThrough(ApiServer $s): array
    {
        return $s->request('POST', '/api/auth.php?action=setup', ['Content-Type' => 'application/json'],
            json_encode(['password' => 'pw', 'setup_token' => self::TOKEN]));
    }

    /**
     * A data folder open to others (hand-made, restored with its modes) where
     * another user planted `sessions/`: the set-up writes no session file into
     * what that user made or can reach; ours go to a folder of our own.
     *
     * @return array<string, array{string, bool}> shell command run in the data folder, and whether as the other user
     */
    public static function plantedSessionFolders(): array
    {
        return [
            "another user's folder open to all" => ['mkdir -m 0777 sessions', true],
            "another user's private folder" => ['mkdir -m 0700 sessions', true],
            "another user's link to a folder of theirs" => ['mkdir -m 0777 theirs && ln -s theirs sessions', true],
            'our folder that others could write into' => ['mkdir -m 0777 sessions', false],
        ];
    }

    /** @dataProvider plantedSessionFolders */
    public function testNoSessionFileGoesIntoAFolderAnotherUserPlanted(string $plant, bool $asOtherUser): void
    {
        $data = self::plantedDataFolder($plant, $asOtherUser);
        $plantedInode = fileinode(realpath($data . '/sessions'));

        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $data);
        $r = self::setUpThrough($s);
        $this->assertSame(200, $r['status'], $r['body']);
        $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);

        clearstatcache();
        $theirs = array_values(array_filter(glob($data . '/*', GLOB_NOSORT) ?: [], fn ($p) => !is_link($p) && @fileinode($p) === $plantedInode));
        $this->assertCount(1, $theirs, 'the planted folder is kept aside');
        $this->assertSame([], glob($theirs[0] . '/sess_*'), 'a session file of ours in the planted folder');
        $ours = lstat($data . '/sessions');
        $this->assertSame([0040700, 0], [$ours['mode'] & 0170777, $ours['uid']]);
        $this->assertNotEmpty(glob($data . '/sessions/sess_*'));
        $this->assertSame(0700, fileperms($data) & 0777);
    }

    /** @return array<string, array{string, string, string, mixed, string}> plant command (as the other user), file loaded, code run, its output, entry planted */
    public static function plantedWorkFiles(): array
    {
        return [
            "another user's cache of the sanitiser's definitions" => ['mkdir -m 0777 htmlpurifier', 'html/Sanitizer.php',
                'echo json_encode(HtmlSanitizer::sanitize("<p>hello</p>"));', '<p>hello</p>', 'htmlpurifier'],
            "another user's worker progress file" => ['printf planted > worker-progress', 'worker/loop.php',
                'worker_report_progress(5); echo json_encode(file_get_contents(worker_progress_file()));', 'planted', 'worker-progress'],
        ];
    }

    /**
     * What the sanitiser and the worker keep in the data folder, planted by
     * another user, is never written: the work goes on without it.
     *
     * @dataProvider plantedWorkFiles
     */
    public function testAPlantedWorkFileIsNeverWritten(string $plant, string $apiFile, string $code, mixed $output, string $entry): void
    {
        $data = self::plantedDataFolder($plant, true);
        chmod($data, 0700);
        $this->assertSame($output, PhpProcess::json($data, $apiFile, "ini_set('error_log', '/dev/null');\n" . $code));
        clearstatcache();
        $path = $data . '/' . $entry;
        if (is_dir($path)) {
            $this->assertSame(['.', '..'], scandir($path), 'written into');
        } elseif (file_exists($path)) {
            $this->assertSame([65534, 'planted'], [fileowner($path), file_get_contents($path)]);
        }
    }

    /** @return array<string, array{0: string, 1: bool, 2: string, 3: string, 4?: int}> plant command, as the other user, the file refused, why, mode of the file elsewhere */
    public static function plantedFiles(): array
    {
        $theirs = ' belongs to another user (nobody), so Pelago Mail does not use it. If it is not yours, move it away; if it is'
            . ' (copied with sudo, say), make it yours again: sudo chown root: %s';
        $open = ' is open to other users, so Pelago Mail does not use it. Make it yours alone: chmod 600 %s';
        return [
            "another user's store" => ['touch mail.sqlite', true, 'mail.sqlite', $theirs],
            "another user's write-ahead log of the store" => ['touch mail.sqlite-wal', true, 'mail.sqlite-wal', $theirs],
            "another user's key file" => ['touch .pelago_master.key', true, '.pelago_master.key', $theirs],
            'a link to a file elsewhere open to others as the store' => ['ln -s ../planted-elsewhere mail.sqlite', false, 'mail.sqlite', $open],
            'a second name of a file elsewhere open to others as the store' => ['ln ../planted-elsewhere mail.sqlite', false, 'mail.sqlite',
                str_replace('open to other users', 'open to other users and has another name', $open)],
            "another user's link to a private file of ours as the store" => ['ln -s ../planted-elsewhere mail.sqlite', true, 'mail.sqlite',
                ' is a link another user made (nobody), so Pelago Mail does not follow it. Move the link away.', 0600],
            'a link to a file elsewhere open to others as the sign-in lock' => ['mkdir -m 0700 sessions && ln -s ../planted-elsewhere sessions/sign-in.lock',
                false, 'sessions/sign-in.lock', $open],
            'a second name of a file elsewhere open to others as the sign-in lock' => ['mkdir -m 0700 sessions && ln ../planted-elsewhere sessions/sign-in.lock',
                false, 'sessions/sign-in.lock', str_replace('open to other users', 'open to other users and has another name', $open)],
            'a link to a file elsewhere open to others as the sign-in generation' => ['mkdir -m 0700 sessions && ln -s ../planted-elsewhere sessions/generation',
                false, 'sessions/generation', $open],
        ];
    }

    /**
     * A store, log, key or sign-in file another user planted (or a link or
     * second name of a file elsewhere that others can open) is never opened:
     * the request is refused with a message naming the file, why, and what
     * to do, and nothing is written into it or beside it.
     *
     * @dataProvider plantedFiles
     */
    public function testAPlantedFileIsRefusedAndLeftAsItWas(string $plant, bool $asOtherUser, string $refused, string $why,
        int $elsewhereMode = 0666): void
    {
        $elsewhere = dirname(TempDir::make('x')) . '/planted-elsewhere';
        file_put_contents($elsewhere, '');
        chmod($elsewhere, $elsewhereMode);
        try {
            $data = self::plantedDataFolder(str_replace('../planted-elsewhere', $elsewhere, $plant), $asOtherUser);
            $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $data);
            $r = self::setUpThrough($s);
            $this->assertSame(503, $r['status'], $r['body']);
            $file = $data . '/' . $refused;
            $this->assertSame('The file ' . $file . sprintf($why, escapeshellarg($file)), $r['json']['error'] ?? null);
            // The same for the window, the command apart, each part byte for byte.
            parse_str($r['headers']['x-pelago-refusal'] ?? '', $told);
            $this->assertSame($r['json']['error'], rtrim(($told['reason'] ?? '') . ' ' . ($told['command'] ?? '')));
            $this->assertSame(preg_match('/(sudo chown|chmod) .*$/s', $r['json']['error'], $m) ? $m[0] : '', $told['command'] ?? null);
            $this->assertSame(503, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);
            clearstatcache();
            $this->assertSame(0, filesize($data . '/' . $refused), 'written into');
            $this->assertSame(0, filesize($elsewhere), 'written into');
            $this->assertSame($elsewhereMode, fileperms($elsewhere) & 0777, 'its mode changed');
            $this->assertSame([], glob($data . '/sessions/sess_*') ?: []);
            $this->assertFalse(is_file($data . '/mail.sqlite') && !is_link($data . '/mail.sqlite') && $refused !== 'mail.sqlite'
                && filesize($data . '/mail.sqlite') > 0, 'a store made beside the planted file');
        } finally {
            @unlink($elsewhere);
        }
    }

    /**
     * A data folder whose path is not UTF-8 (a Latin-1 name) is the one the
     * back end keeps the store in, never a folder of another name; its
     * refusal's command names it by its bytes, and the user's shell, given
     * that command as the window shows it, mends that very entry.
     */
    public function testADataFolderWhosePathIsNotUtf8IsUsedAndMendedByItsBytes(): void
    {
        $home = TempDir::make('latin1');
        $data = $home . "/donn\xe9es";
        mkdir($data, 0700);
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $data);
        try {
            $this->assertSame(200, self::setUpThrough($s)['status']);
            $this->assertFileExists($data . '/mail.sqlite');
            $this->assertSame(["donn\xe9es"], array_values(array_filter(scandir($home), static fn ($n) => !str_starts_with($n, '.')
                && !str_ends_with($n, '.server.log'))));

            // The store open to others through a second name of it: refused, and mended by the command shown.
            link($data . '/mail.sqlite', $home . '/copy.sqlite');
            chmod($data . '/mail.sqlite', 0644);
            $r = $s->request('GET', '/api/mail.php?action=list_accounts');
            $this->assertSame(503, $r['status'], $r['body']);
            parse_str($r['headers']['x-pelago-refusal'] ?? '', $told);
            $this->assertSame("chmod 600 $'" . $home . "/donn\\xe9es/mail.sqlite'", $told['command'] ?? null);
            $this->assertStringContainsString('The file ' . $data . '/mail.sqlite is open to other users', $told['reason'] ?? '');
            exec('bash -c ' . escapeshellarg($told['command']), $out, $code);
            $this->assertSame(0, $code);
            clearstatcache();
            $this->assertSame(0600, fileperms($data . '/mail.sqlite') & 0777);
            $this->assertNotSame(503, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);
        } finally {
            $s->stop();
        }
    }

    /**
     * The user's own data folder moved to another disk behind a link of
     * theirs is used; so is a store with a second name of theirs: a backup
     * made with `cp -al` while the owner is signed in changes nothing.
     */
    public function testOurDataFolderBehindOurLinkAndOurFilesWithASecondNameAreUsed(): void
    {
        $moved = TempDir::make('moved');
        chmod($moved, 0700);
        $link = dirname($moved) . '/link-' . basename($moved);
        symlink($moved, $link);
        try {
            $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $link);
            $this->assertSame(200, self::setUpThrough($s)['status']);
            $this->assertSame(200, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);
            $this->assertFileExists($moved . '/mail.sqlite');
            $this->assertNotEmpty(glob($moved . '/sessions/sess_*'));

            $backup = $moved . '.backup';
            exec('cp -al ' . escapeshellarg($moved) . ' ' . escapeshellarg($backup), $out, $code);
            $this->assertSame(0, $code);
            $this->assertGreaterThan(1, stat($moved . '/mail.sqlite')['nlink']);
            $r = $s->request('GET', '/api/mail.php?action=list_accounts');
            $this->assertSame(200, $r['status'], $r['body']);
            exec('rm -rf ' . escapeshellarg($backup));
        } finally {
            @unlink($link);
        }
    }

    /**
     * Another user's sessions folder in a data folder with no room for one
     * more (a full disk, here a file system of two inodes in a mount
     * namespace of the test's own): what is there stays in place, and
     * request after request leaves nothing aside.
     */
    public function testASessionsFolderThatCannotBeMadeAnewLeavesWhatIsThereAndNothingAside(): void
    {
        $data = TempDir::make('full');
        $script = $data . '.run.php';
        file_put_contents($script, '<?php require ' . var_export(PELAGO_REPO . '/api/session.php', true) . ";\n" . <<<'PHP'
            ini_set('error_log', '/dev/null');
            $said = [];
            foreach ([1, 2] as $request) {
                try {
                    pelago_session_folder();
                    $said[] = 'made';
                } catch (DataFolderRefused $e) {
                    $said[] = $e->getMessage();
                }
            }
            clearstatcache();
            echo json_encode([$said, scandir(PELAGO_DATA_PATH), fileowner(PELAGO_DATA_PATH . '/sessions')]);
            PHP);
        $mounted = 'mount -t tmpfs -o size=64k,nr_inodes=2,mode=0700 pelago-full "$1" || exit 99; '
            . 'mkdir "$1/sessions" && chown nobody "$1/sessions" && PELAGO_DATA_DIR="$1" exec "$2" "$3"';
        exec(implode(' ', array_map('escapeshellarg', ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', $mounted,
            '-', $data, PHP_BINARY, $script])) . ' 2>&1', $out, $code);
        if ($code === 99) {
            $this->markTestSkipped('no file system of our own can be mounted here');
        }
        $cannot = 'The folder ' . $data . '/sessions cannot be made (No space left on device).';
        $this->assertSame([[$cannot, $cannot], ['.', '..', 'sessions'], 65534], json_decode(implode("\n", $out), true), implode("\n", $out));
    }

    /**
     * A data folder of another user (restored with sudo) is refused with
     * what to do, and neither the server nor the worker writes into it.
     */
    public function testADataFolderOfAnotherUserIsRefusedAndWrittenByNeitherServerNorWorker(): void
    {
        $data = TempDir::make('theirs');
        chmod($data, 0755);
        chown($data, 65534);
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $data);
        $r = self::setUpThrough($s);
        $this->assertSame(503, $r['status'], $r['body']);
        $this->assertSame("Pelago Mail's data folder " . $data . ' belongs to another user (nobody), so Pelago Mail does not use it.'
            . ' If it is not yours, move it away; if it is (copied with sudo, say), make it yours again: sudo chown -RH root: '
            . escapeshellarg($data), $r['json']['error'] ?? null);
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $data, 'PELAGO_WORKER_MAX_CYCLES' => '1']);
        $p = proc_open([PHP_BINARY, PELAGO_PHAR, 'worker'], [1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes, null, $env);
        proc_close($p);
        $s->stop();
        $this->assertSame(['.', '..'], scandir($data), 'written into');
        $this->assertSame([0755, 65534], [fileperms($data) & 0777, fileowner($data)]);
    }

    /**
     * Another person's data folder is said to be theirs, and nothing offers
     * the command that would take it from them (root's, restored with sudo,
     * gets it: see above).
     */
    public function testAnotherPersonsDataFolderIsSaidToBeTheirsAndNotOfferedToTake(): void
    {
        $person = null;
        foreach (file('/etc/passwd', FILE_IGNORE_NEW_LINES) ?: [] as $line) {
            $f = explode(':', $line);
            if (count($f) > 2 && (int) $f[2] >= 1000 && (int) $f[2] <= 60000 && (int) $f[2] !== posix_geteuid()) {
                $person = [(int) $f[2], $f[0]];
                break;
            }
        }
        if ($person === null) {
            $this->markTestSkipped('this system has no other person\'s account to give a folder to');
        }
        $data = TempDir::make('a-persons');
        chmod($data, 0700);
        chown($data, $person[0]);
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $data);
        $r = self::setUpThrough($s);
        $s->stop();
        $this->assertSame(503, $r['status'], $r['body']);
        $this->assertSame("Pelago Mail's data folder " . $data . ' belongs to ' . $person[1] . ', another person who uses this'
            . ' computer, so Pelago Mail does not use it, nor offers to take it from them. Move it away, or ask ' . $person[1]
            . ' for what in it is yours.', $r['json']['error'] ?? null);
        parse_str($r['headers']['x-pelago-refusal'] ?? '', $told);
        $this->assertSame(['reason' => $r['json']['error'], 'command' => ''], $told);
    }

    /**
     * An NTFS disk (through ntfs-3g, as a desktop mounts one: the kernel here
     * has no FAT driver) shows every file with the owner and mode it was
     * mounted with, and a chmod there changes nothing. A file on it is refused
     * as being on a file system that cannot keep owners or modes, whoever it
     * seems to belong to and however it is reached; mounted as the refusal
     * says (our user, umask 077), it is used. Each line fails without the
     * rule that decides it: the list of such file systems (another owner, a
     * link), or the check that a chmod stuck (our own file by its name).
     */
    public function testAFileOnADiskThatCannotKeepOwnersOrModesIsRefusedUnlessMountedPrivate(): void
    {
        require_once PELAGO_REPO . '/api/config.php';
        $dir = TempDir::make('no-owners');
        $image = $dir . '/disk.img';
        $mnt = $dir . '/mnt';
        mkdir($mnt);
        exec('truncate -s 8M ' . escapeshellarg($image) . ' && mkntfs -F -q -f ' . escapeshellarg($image) . ' 2>&1', $made, $code);
        if ($code !== 0) {
            $this->markTestSkipped('no NTFS image can be made here (mkntfs, from ntfs-3g): ' . implode(' ', $made));
        }
        $uid = posix_geteuid();
        $link = $dir . '/link-to-disk';
        symlink($mnt . '/f', $link);
        // mount options, the path judged, what the rule says
        $cases = [
            "another user's disk" => ['uid=65534,gid=65534,umask=022', $mnt . '/f', \EntryRefusal::FILE_SYSTEM],
            'our disk open to others, through a link of ours' => ['uid=' . $uid . ',umask=022', $link, \EntryRefusal::FILE_SYSTEM],
            'our disk open to others, our file by its own name' => ['uid=' . $uid . ',umask=022', $mnt . '/f', \EntryRefusal::FILE_SYSTEM],
            'our disk mounted private' => ['uid=' . $uid . ',umask=077', $mnt . '/f', null],
        ];
        $script = $dir . '/judge.php';
        file_put_contents($script, '<?php require ' . var_export(PELAGO_REPO . '/api/config.php', true) . ";\n"
            . '$cases = ' . var_export($cases, true) . ";\n" . <<<'PHP'
            [$image, $mnt] = [$argv[1], $argv[2]];
            $said = [];
            foreach ($cases as $name => [$options, $path]) {
                exec('mount -t ntfs-3g -o loop,' . $options . ' ' . escapeshellarg($image) . ' ' . escapeshellarg($mnt) . ' 2>&1', $out, $code);
                if ($code !== 0) {
                    exit(99);
                }
                file_put_contents($mnt . '/f', 'mail');
                $refusal = pelago_entry_refusal($path, false, 'The file');
                $said[$name] = [$refusal?->why, $refusal?->text];
                @unlink($mnt . '/f');
                exec('umount ' . escapeshellarg($mnt));
            }
            echo json_encode($said);
            PHP);
        $run = '"$@"; code=$?; umount -q "$3" 2>/dev/null; exit $code';
        exec(implode(' ', array_map('escapeshellarg', ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', $run,
            '-', PHP_BINARY, $script, $image, $mnt])) . ' 2>&1', $out, $code);
        if ($code === 99) {
            $this->markTestSkipped('no NTFS disk can be mounted here (ntfs-3g, a loop device and FUSE are needed)');
        }
        $said = json_decode(implode("\n", $out), true);
        $this->assertIsArray($said, implode("\n", $out));
        $this->assertSame(array_map(static fn (array $c): ?string => $c[2], $cases), array_map(static fn (array $s): ?string => $s[0], $said));
        $this->assertSame('The file ' . $mnt . '/f is on a file system that cannot keep owners or modes (fuseblk), so Pelago Mail'
            . ' cannot keep your mail private there. Keep the data folder on a Linux file system (ext4, say), or mount this one'
            . ' with the options uid=' . $uid . ',umask=077.', $said["another user's disk"][1]);
    }

    /**
     * A refusal names the file system where that is the cause: the one the
     * entry is on, as the system's own tool names it, device number and all.
     */
    public function testTheFileSystemOfAnEntryIsNamedAsTheSystemNamesIt(): void
    {
        require_once PELAGO_REPO . '/api/config.php';
        foreach ([TempDir::make('fs'), '/dev/shm', '/proc/self', '/sys/kernel'] as $path) {
            if (!file_exists($path)) {
                continue;
            }
            // The last of the mounts stacked there is the one seen.
            $listed = trim((string) shell_exec('findmnt -n -o FSTYPE --target ' . escapeshellarg($path) . ' | tail -n 1'));
            $this->assertSame($listed, pelago_file_system_type(stat($path)['dev']), $path);
        }
    }

    /**
     * A store of ours in a data folder once open to all, beside which another
     * user planted a rollback journal of a store of the same shape (theirs),
     * whose app_users page has the lock off and their remember token: the
     * back end never rolls it into our store, so their cookie opens nothing.
     */
    public function testAJournalAnotherUserPlantedBesideTheStoreIsNeverRolledIn(): void
    {
        $data = TempDir::make('journal');
        chmod($data, 0700);
        $s = new ApiServer(['PELAGO_SETUP_TOKEN' => self::TOKEN], $data);
        $this->assertSame(200, self::setUpThrough($s)['status']);
        $s->stop();
        $store = $data . '/mail.sqlite';
        (new \PDO('sqlite:' . $store))->exec('PRAGMA wal_checkpoint(TRUNCATE)');

        // Theirs: a copy stands for a store of the same shape they set up themselves.
        $theirs = TempDir::make('theirs') . '/mail.sqlite';
        copy($store, $theirs);
        $db = new \PDO('sqlite:' . $theirs, null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION]);
        $db->exec('PRAGMA journal_mode=DELETE');
        $db->exec("UPDATE app_users SET require_login = 0, remember_token = '" . hash('sha256', 'theirs') . "'");
        $db->exec('PRAGMA cache_size=1');
        $db->beginTransaction();
        $db->exec("UPDATE app_users SET remember_token = ''");
        $db->exec('CREATE TABLE filler (x); INSERT INTO filler VALUES (zeroblob(200000))');
        $this->assertTrue(copy($theirs . '-journal', $data . '/mail.sqlite-journal'), 'the journal was not spilled');
        $db->rollBack();
        $db = null;
        chmod($data . '/mail.sqlite-journal', 0666);
        chown($data . '/mail.sqlite-journal', 65534);

        $s = new ApiServer([], $data);
        $r = $s->request('GET', '/api/mail.php?action=list_accounts', ['Cookie' => 'pelago_remember=theirs']);
        $this->assertSame(503, $r['status'], 'their remember cookie: ' . $r['body']);
        $journal = $data . '/mail.sqlite-journal';
        $this->assertSame('The file ' . $journal . ' belongs to another user (nobody), so Pelago Mail does not use it.'
            . ' If it is not yours, move it away; if it is (copied with sudo, say), make it yours again: sudo chown root: '
            . escapeshellarg($journal), $r['json']['error'] ?? null);
        $this->assertSame(503, $s->request('GET', '/api/mail.php?action=list_accounts')['status']);
    }
    /**
     * A prefetch lock file another user planted while the data folder was
     * open to others, and holds locked: the body prefetch of the process
     * whose id it names goes on, on a lock of its own.
     */
    public function testAPrefetchLockAnotherUserPlantedAndHoldsNeverHoldsUpAPrefetch(): void
    {
        $data = TempDir::make('prefetch-lock');
        chmod($data, 0777);
        $script = $data . '.run.php';
        file_put_contents($script, '<?php require ' . var_export(PELAGO_REPO . '/api/Database.php', true) . ";\n" . <<<'PHP'
            ini_set('error_log', '/dev/null');
            $lock = dirname(DB_PATH) . '/prefetch-' . getmypid() . '.lock';
            $other = ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', '--'];
            exec(implode(' ', array_map('escapeshellarg', [...$other, 'sh', '-c', 'umask 0 && : > "$1"', '-', $lock])));
            $holder = proc_open([...$other, 'flock', '-x', $lock, 'sh', '-c', 'echo held; read x'],
                [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes);
            $held = trim((string) fgets($pipes[1]));
            chmod(dirname(DB_PATH), 0700);
            // A prefetch that waits for their lock is stopped here, and says so.
            pcntl_async_signals(true);
            pcntl_signal(SIGALRM, static function (): void { echo json_encode('held up'); exit(0); });
            pcntl_alarm(20);
            $db = Database::get();
            Database::startPrefetch($db, 1, 'INBOX', '5');
            Database::endPrefetch($db, 1, 'INBOX', '5', null);
            pcntl_alarm(0);
            fclose($pipes[0]);
            proc_close($holder);
            echo json_encode($held);
            PHP);
        $out = shell_exec('PELAGO_DATA_DIR=' . escapeshellarg($data) . ' ' . escapeshellarg(PHP_BINARY) . ' ' . escapeshellarg($script) . ' 2>&1');
        $this->assertSame('held', json_decode((string) $out, true), (string) $out);
    }
}
