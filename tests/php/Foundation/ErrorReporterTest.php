<?php
declare(strict_types=1);

namespace Pelago\Tests\Foundation;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\HttpsStub;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/** The back end's reporter, in real PHP processes posting to the loopback HTTPS stub. */
final class ErrorReporterTest extends TestCase
{
    private static HttpsStub $stub;

    public static function setUpBeforeClass(): void
    {
        self::$stub = HttpsStub::start();
    }

    public static function tearDownAfterClass(): void
    {
        self::$stub->stop();
    }

    protected function setUp(): void
    {
        self::$stub->clear();
    }

    /** Runs $code after loading the reporter; returns what the process printed. */
    private function runScript(string $code, ?HttpsStub $stub = null): string
    {
        $file = TempDir::make('reporter') . '/run.php';
        file_put_contents($file, '<?php require ' . var_export(PELAGO_REPO . '/api/error_reporter.php', true) . ";\n" . $code);
        $env = array_merge(getenv(), [
            'PELAGO_DATA_DIR' => dirname($file),
            'PELAGO_REPORT_URL' => ($stub ?? self::$stub)->url('/error-report.php'),
            'PELAGO_REPORT_TOKEN' => 'test-token-1234',
        ]);
        $ca = getenv('SSL_CERT_FILE');
        $caFlags = is_string($ca) && $ca !== '' ? ['-d', 'curl.cainfo=' . $ca] : [];
        $p = proc_open(array_merge([PHP_BINARY], $caFlags, ['-d', 'display_errors=0', '-d', 'log_errors=0', $file]), [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        proc_close($p);
        return $out;
    }

    /** @return list<array<string,mixed>> */
    private function reports(): array
    {
        return array_map(fn ($r) => json_decode($r['body'], true), self::$stub->requests());
    }

    public function testCapDeduplicationAndTheRecord(): void
    {
        $this->runScript(<<<'PHP'
            PelagoErrorReporter::sendReport(['message' => "  \n\t "]);
            for ($i = 1; $i <= 7; $i++) {
                PelagoErrorReporter::sendReport(['source' => 'php_web', 'error_type' => 'php_exception', 'message' => "failure $i", 'file' => '/x.php', 'line' => 3]);
                PelagoErrorReporter::sendReport(['source' => 'php_web', 'error_type' => 'php_exception', 'message' => "failure $i", 'file' => '/x.php', 'line' => 3]);
            }
            PHP);
        $requests = self::$stub->requests();
        $this->assertCount(5, $requests);
        $this->assertSame('POST', $requests[0]['method']);
        $this->assertSame('/error-report.php', $requests[0]['path']);
        $this->assertSame('test-token-1234', $requests[0]['headers']['x-pelago-report-token']);
        $this->assertSame('application/json', $requests[0]['headers']['content-type']);
        $first = json_decode($requests[0]['body'], true);
        $this->assertSame(['source', 'error_type', 'app_version', 'message', 'file', 'line', 'stack', 'timestamp'], array_keys($first));
        $this->assertSame(['php_web', 'php_exception', '1.0.0', 'failure 1', '/x.php', 3], array_slice(array_values($first), 0, 6));
        $this->assertStringContainsString('\/x.php', $requests[0]['body']);
        $this->assertSame(['failure 1', 'failure 2', 'failure 3', 'failure 4', 'failure 5'], array_column($this->reports(), 'message'));
    }

    public function testMaskingAndCuts(): void
    {
        $this->runScript(<<<'PHP'
            PelagoErrorReporter::sendReport(['message' => 'connect to 10.0.0.5:993 failed at 12:30:45', 'file' => 'C:\\Users\\anna\\app\\mail.php', 'stack' => '#0 192.168.1.1:8080 x']);
            PelagoErrorReporter::sendReport(['message' => 'home path', 'file' => '/home/anna/pelago/api.php']);
            PelagoErrorReporter::sendReport(['message' => 'archive path', 'file' => 'phar:///root/x/api.phar/mail.php']);
            PelagoErrorReporter::sendReport(['message' => str_repeat('a', 1999) . 'é']);
            PelagoErrorReporter::sendReport(['message' => 'IMAP Connection Failed: Can\'t connect to imap.bank-mail.example,993 for Ann.Lee+x@corp.example / SMTP (SMTP.Example.COM:465) for "help,attacker@evil.test,"@bank.example', 'stack' => "#0 phar:///root/x/api.phar/ImapService.php(120): ImapService->connect()\n#1 /srv/app/api/mail/read.php(88): mail_imap_for()"]);
            PHP);
        $r = $this->reports();
        $this->assertSame('connect to [ip]:[port] failed at 12:[port]:[port]', $r[0]['message']);
        $this->assertSame('~/app/mail.php', $r[0]['file']);
        $this->assertSame('#0 [ip]:[port] x', $r[0]['stack']);
        $this->assertSame('~/pelago/api.php', $r[1]['file']);
        $this->assertSame('phar:///root/x/api.phar/mail.php', $r[2]['file']);
        $this->assertSame(str_repeat('a', 1999), $r[3]['message']);
        $this->assertSame('IMAP Connection Failed: Can\'t connect to [host],993 for [email] / SMTP ([host]:[port]) for "help,[email],"@[host]', $r[4]['message']);
        $this->assertSame("#0 phar:///root/x/api.phar/ImapService.php(120): ImapService->connect()\n#1 /srv/app/api/mail/read.php(88): mail_imap_for()", $r[4]['stack'], 'our own files stay readable');

        // Code names look like two-label host names: they reach the receiver as written.
        self::$stub->clear();
        $this->runScript(<<<'PHP'
            PelagoErrorReporter::sendReport(['message' => 'SQLSTATE[HY000]: General error: 1 no such column: h.folder', 'stack' => 'Undefined array key "data.models" in phar:///a/api.phar/ai/models.php:42']);
            PelagoErrorReporter::sendReport(['message' => 'Certificate failure for mail.corp.example: self signed; fetch https://api.example/x failed']);
            PHP);
        $r = $this->reports();
        $this->assertSame('SQLSTATE[HY000]: General error: 1 no such column: h.folder', $r[0]['message']);
        $this->assertSame('Undefined array key "data.models" in phar:///a/api.phar/ai/models.php:[port]', $r[0]['stack']);
        $this->assertSame('Certificate failure for [host]: self signed; fetch https://[host]/x failed', $r[1]['message']);
    }

    /** Folder names and subjects leave the machine masked, like addresses. */
    public function testFolderNamesAndSubjectsAreMasked(): void
    {
        $this->runScript(<<<'PHP'
            PelagoErrorReporter::keepPrivate('Clients/Jane Roe - divorce papers', 'folder');
            PelagoErrorReporter::keepPrivate('Kündigung Müller', 'subject');
            PelagoErrorReporter::keepPrivate('INBOX', 'folder');
            PelagoErrorReporter::keepPrivate('a', 'folder');
            PelagoErrorReporter::sendReport(['message' => 'Failed to open IMAP folder: Clients/Jane Roe - divorce papers. Mailbox doesn\'t exist: clients/jane roe - divorce papers (0.001 + 0.000 secs).']);
            PelagoErrorReporter::sendReport(['message' => 'Failed to open IMAP folder: Medical.Results 2026. NO [NONEXISTENT] Unknown']);
            PelagoErrorReporter::sendReport(['message' => 'Failed to switch IMAP folder to: {localhost:993/ssl}Debts. Mailbox is busy']);
            PelagoErrorReporter::sendReport(['message' => 'The folder "Job hunt" changed on the server since it was last synchronised, so nothing was changed.']);
            PelagoErrorReporter::sendReport(['message' => "550 rejected message:\nSubject: Your test results\nKündigung Müller is spam; INBOX kept, a file"]);
            PHP);
        $this->assertSame([
            'Failed to open IMAP folder: [folder]. Mailbox doesn\'t exist: [folder] (0.001 + 0.000 secs).',
            'Failed to open IMAP folder: [folder]. NO [NONEXISTENT] Unknown',
            'Failed to switch IMAP folder to: [folder]. Mailbox is busy',
            'The folder "[folder]" changed on the server since it was last synchronised, so nothing was changed.',
            "550 rejected message:\nSubject: [subject]\n[subject] is spam; INBOX kept, a file",
        ], array_column($this->reports(), 'message'));
    }

    /** A process that handled a folder named by digits, a name PHP turns into an integer key, keeps reporting. */
    public function testAFolderNamedByDigitsNeverStopsReports(): void
    {
        $this->runScript(<<<'PHP'
            PelagoErrorReporter::keepPrivate('2024', 'folder');
            PelagoErrorReporter::keepPrivate('Projects/2025', 'folder');
            PelagoErrorReporter::keepPrivate('007', 'folder');
            PelagoErrorReporter::sendReport(['message' => 'Mailbox doesn\'t exist: 2024 (0.001 + 0.000 secs).']);
            PelagoErrorReporter::sendReport(['message' => 'Mailbox is busy: Projects/2025', 'stack' => '#0 007 x']);
            PelagoErrorReporter::sendReport(['message' => 'an unrelated failure']);
            PHP);
        $r = $this->reports();
        $this->assertSame([
            'Mailbox doesn\'t exist: [folder] (0.001 + 0.000 secs).',
            'Mailbox is busy: [folder]',
            'an unrelated failure',
        ], array_column($r, 'message'));
        $this->assertSame('#0 [folder] x', $r[1]['stack']);
    }

    /** The folders every user has tell nothing: masking them only spoilt file names and sentences. */
    public function testSharedFolderNamesStayReadable(): void
    {
        $this->runScript(<<<'PHP'
            foreach (['Spam', 'Junk', 'INBOX.Junk', 'Sent', '[Gmail]/Sent Mail', 'Drafts', 'Trash', 'Deleted Items',
                      'Archive', 'INBOX/Archives', 'Junk E-mail', 'Bulk Mail', 'Bin', '[Gmail]/All Mail'] as $name) {
                PelagoErrorReporter::keepPrivate($name, 'folder');
            }
            PelagoErrorReporter::keepPrivate('Spam reports 2025', 'folder');
            PelagoErrorReporter::keepPrivate('Archive of Jane', 'folder');
            PelagoErrorReporter::sendReport(['message' => 'cannot read spam_rules.json in archive.php: the copy to Sent failed; Trash and Drafts full',
                'stack' => '#0 /usr/bin/php INBOX.Junk [Gmail]/All Mail Deleted Items']);
            PelagoErrorReporter::sendReport(['message' => 'Mailbox busy: Spam reports 2025, Archive of Jane; Spam kept']);
            PHP);
        $r = $this->reports();
        $this->assertSame([
            'cannot read spam_rules.json in archive.php: the copy to Sent failed; Trash and Drafts full',
            'Mailbox busy: [folder], [folder]; Spam kept',
        ], array_column($r, 'message'));
        $this->assertSame('#0 /usr/bin/php INBOX.Junk [Gmail]/All Mail Deleted Items', $r[0]['stack']);
    }

    /** Should the masking itself fail, the report still goes, with nothing of the text in it. */
    public function testAFailureInsideTheMaskingSendsAFullyMaskedReport(): void
    {
        $this->runScript(<<<'PHP'
            PelagoErrorReporter::keepPrivate('Clients/Jane Roe', 'folder');
            // A name the masking cannot take: stands for any fault inside it.
            $texts = new ReflectionProperty(PelagoErrorReporter::class, 'privateTexts');
            $texts->setValue(null, [[2024, '[folder]'], ['Clients/Jane Roe', '[folder]']]);
            PelagoErrorReporter::sendReport(['source' => 'php_worker', 'error_type' => 'php_exception',
                'message' => 'Mailbox busy: Clients/Jane Roe for jane@example.org', 'file' => '/home/jane/x.php', 'line' => 7,
                'stack' => '#0 Clients/Jane Roe']);
            PelagoErrorReporter::sendReport(['message' => 'the next failure of Clients/Jane Roe']);
            PHP);
        $r = $this->reports();
        $this->assertSame([
            ['php_worker', 'php_exception', '[masked]', '', 7, ''],
            ['php', 'php_error', '[masked]', '', 0, ''],
        ], array_map(fn ($x) => [$x['source'], $x['error_type'], $x['message'], $x['file'], $x['line'], $x['stack']], $r));
        foreach (self::$stub->requests() as $request) {
            $this->assertStringNotContainsStringIgnoringCase('jane', $request['body']);
        }
    }

    /** @return array<string,array{0:string,1:list<string>}> folder, words of it no report may carry */
    public static function privateFolders(): array
    {
        return [
            'words' => ['Clients/Jane Roe - divorce papers', ['Jane', 'Roe', 'divorce']],
            'digits' => ['2024', ['2024']],
        ];
    }

    /**
     * A failure of the mail endpoint on a real server: the report it sends names no folder.
     * @dataProvider privateFolders
     */
    public function testAMailFailureReportsNoFolderName(string $folder, array $words): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser(null, 'pw');
        $api = new MailApi(['PELAGO_REPORT_URL' => self::$stub->url('/error-report.php')]);
        try {
            $id = $api->addAccount($dovecot, $user, 'pw');
            $r = $api->postForm('empty_folder', ['folder' => $folder], ['account_id' => (string) $id]);
            $this->assertSame(400, $r['status']);
            $this->assertSame("The folder \"$folder\" is not on the server.", $r['json']['error'], 'the page is told which');
            $reports = $this->reports();
            $this->assertCount(1, $reports);
            $this->assertSame('The folder "[folder]" is not on the server.', $reports[0]['message']);
            // The texts of the record, not its timestamp, whose digits may hold any number.
            $texts = $reports[0]['message'] . "\n" . $reports[0]['file'] . "\n" . $reports[0]['stack'];
            foreach ($words as $word) {
                $this->assertStringNotContainsStringIgnoringCase($word, $texts);
            }
        } finally {
            $api->stop();
        }
    }

    public function testOversizedRecordIsDroppedForGood(): void
    {
        $this->runScript(<<<'PHP'
            $big = ['message' => str_repeat('ж', 1000), 'stack' => str_repeat('frame ', 600), 'file' => '/f.php', 'line' => 1];
            PelagoErrorReporter::sendReport($big);
            PelagoErrorReporter::sendReport($big);
            PelagoErrorReporter::sendReport(['message' => 'small one']);
            PHP);
        $this->assertSame(['small one'], array_column($this->reports(), 'message'));
    }

    public function testHooksReportFatalsAndExceptionsButNeverWarnings(): void
    {
        $out = $this->runScript(<<<'PHP'
            PelagoErrorReporter::register('php_worker');
            error_reporting(E_ALL);
            $x = [];
            echo @$x['missing'];
            echo $x['also missing'];
            trigger_error('user level fatal', E_USER_ERROR);
            PHP);
        $out .= $this->runScript(<<<'PHP'
            PelagoErrorReporter::register('php_web');
            throw new RuntimeException('nobody caught me');
            PHP);
        $out .= $this->runScript(<<<'PHP'
            PelagoErrorReporter::register('php_worker');
            ini_set('memory_limit', '8M');
            $s = str_repeat('x', 64 * 1024 * 1024);
            PHP);
        $r = $this->reports();
        $this->assertSame([
            ['php_worker', 'php_fatal', 'user level fatal'],
            ['php_web', 'php_exception', 'nobody caught me'],
            ['php_worker', 'php_fatal'],
        ], array_map(fn ($x) => array_slice([$x['source'], $x['error_type'], $x['message']], 0, $x['error_type'] === 'php_fatal' && str_contains($x['message'], 'memory') ? 2 : 3), $r));
        $this->assertStringContainsString('Allowed memory size', $r[2]['message']);
        $this->assertStringContainsString('#0', $r[1]['stack']);
        $this->assertSame('', $out, 'the reporter prints nothing');
    }

    public function testCertificateIsVerified(): void
    {
        $untrusted = HttpsStub::start(true);
        try {
            $this->runScript("PelagoErrorReporter::sendReport(['message' => 'to an untrusted receiver']);", $untrusted);
            $this->assertSame([], $untrusted->requests());
        } finally {
            $untrusted->stop();
        }
    }
}
