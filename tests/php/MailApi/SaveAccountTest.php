<?php
declare(strict_types=1);

namespace Pelago\Tests\MailApi;

use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\ServerProcess;
use PHPUnit\Framework\TestCase;

/** save_account with its live login against the Dovecot harness. */
final class SaveAccountTest extends TestCase
{
    private MailApi $api;
    private Dovecot $dovecot;

    protected function setUp(): void
    {
        $this->dovecot = Dovecot::shared();
        $this->api = new MailApi();
    }

    protected function tearDown(): void
    {
        $this->api->stop();
    }

    private function decrypt(string $payload): string
    {
        $bin = base64_decode(substr($payload, 3));
        return (string) openssl_decrypt(substr($bin, 28), 'aes-256-gcm', hex2bin($this->api->masterKey),
            OPENSSL_RAW_DATA, substr($bin, 0, 12), substr($bin, 12, 16));
    }

    private function row(int $id): array
    {
        return $this->api->rows('SELECT * FROM mail_accounts WHERE id = ?', [$id])[0];
    }

    public function testTheRightPasswordStoresTheAccountAndAWrongOneNothing(): void
    {
        $user = $this->dovecot->addUser(null, 'right pw');
        $fields = MailApi::accountFields($this->dovecot, $user, 'wrong pw');
        $r = $this->api->post('save_account', $fields);
        $this->assertSame([400, false], [$r['status'], $r['json']['success']]);
        $this->assertStringStartsWith('IMAP Connection Failed: ', $r['json']['error']);
        $this->assertStringNotContainsString((string) $this->dovecot->imapsPort(), $r['json']['error']);
        $this->assertStringNotContainsString('wrong pw', $r['json']['error']);
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));

        $reply = $this->api->ok($this->api->post('save_account', ['password' => 'right pw'] + $fields));
        $this->assertSame('Account connected and verified successfully.', $reply['message']);
        $this->assertSame(['email' => "$user@example.com", 'label' => $user, 'account_type' => 'imap',
            'smtp_host' => 'localhost', 'smtp_port' => 465], array_diff_key($reply['data'], ['id' => 1]));
        $row = $this->row((int) $reply['data']['id']);
        $this->assertStringStartsWith('v1:', $row['password']);
        $this->assertSame('right pw', $this->decrypt($row['password']));
        $this->assertSame('right pw', $this->decrypt($row['smtp_password']), 'the IMAP password serves for SMTP');
        $this->assertSame([1, 1, 1, 1, 45, '', $user], [(int) $row['is_active'], (int) $row['ssl'], (int) $row['validate_cert'],
            (int) $row['delete_on_server'], (int) $row['sync_interval'], $row['color'], $row['username']]);

        $get = $this->api->ok($this->api->get('get_account', ['id' => $reply['data']['id']]))['data'];
        $this->assertTrue($get['has_password']);
        $this->assertStringNotContainsString('right pw', $this->api->get('get_account')['body']);
        $this->assertStringNotContainsString('right pw', $this->api->get('list_accounts')['body']);

        $this->assertCount(1, $this->api->rows('SELECT id FROM mail_accounts'));
    }

    /** The address is unique over all accounts, and the user is told so in words of their own. */
    public function testAnAddressAnotherAccountHasIsRefusedPlainly(): void
    {
        [$first, $second] = [$this->dovecot->addUser(), $this->dovecot->addUser()];
        $firstId = $this->api->addAccount($this->dovecot, $first);
        $secondId = $this->api->addAccount($this->dovecot, $second);
        $before = $this->api->rows('SELECT * FROM mail_accounts ORDER BY id');
        foreach ([
            'added again' => MailApi::accountFields($this->dovecot, $first),
            'another account edited to it' => MailApi::accountFields($this->dovecot, $second, 'secret', ['id' => $secondId, 'email' => "$first@example.com"]),
        ] as $case => $fields) {
            $r = $this->api->post('save_account', $fields);
            $this->assertSame([400, 'This account is already added.'], [$r['status'], $r['json']['error'] ?? null], $case);
        }
        $this->assertSame($before, $this->api->rows('SELECT * FROM mail_accounts ORDER BY id'));
        // Saving an account with its own address is no clash.
        $this->api->ok($this->api->post('save_account', MailApi::accountFields($this->dovecot, $first, 'secret', ['id' => $firstId, 'label' => 'Renamed'])));
        $this->assertSame('Renamed', $this->row($firstId)['label']);
    }

    /** @return array<string, array{0:string, 1:string, 2:bool}> domain stored, domain typed, same address */
    public static function addressSpellings(): array
    {
        return [
            'a capitalised domain' => ['example.com', 'EXAMPLE.Com', true],
            'a trailing dot' => ['example.com', 'example.com.', true],
            'a capitalised domain that IDNA refuses (a label over 63 letters)' => [str_repeat('a', 64) . '.example', str_repeat('A', 64) . '.example', true],
            'the ASCII form of an internationalised domain' => ['bücher.example', 'xn--bcher-kva.example', true],
            'the Unicode form, capitalised, of a stored ASCII form' => ['xn--bcher-kva.example', 'BÜCHER.example.', true],
            'a trailing full stop that IDNA reads as a dot (fullwidth)' => ['example.com', 'example.com．', true],
            'a trailing ideographic full stop' => ['example.com', 'example.com。', true],
            'another domain' => ['example.com', 'example.org', false],
            'another internationalised domain' => ['bücher.example', 'bucher.example', false],
            'a dot inside the domain' => ['example.com', 'ex.ample.com', false],
        ];
    }

    /**
     * One address written another way is the account already added; another
     * address is a new account.
     *
     * @dataProvider addressSpellings
     */
    public function testAnAddressWrittenAnotherWayIsTheSameAccount(string $stored, string $typed, bool $same): void
    {
        [$first, $second] = [$this->dovecot->addUser(), $this->dovecot->addUser()];
        $this->api->addAccount($this->dovecot, $first, 'secret', ['email' => "box@{$stored}"]);
        $r = $this->api->post('save_account', MailApi::accountFields($this->dovecot, $second, 'secret', ['email' => "box@{$typed}"]));
        if ($same) {
            $this->assertSame([400, 'This account is already added.'], [$r['status'], $r['json']['error'] ?? null]);
            $this->assertCount(1, $this->api->rows('SELECT id FROM mail_accounts'));
        } else {
            $this->api->ok($r);
            $this->assertCount(2, $this->api->rows('SELECT id FROM mail_accounts'));
        }
    }

    public function testMailPasswordsAreStoredAsTypedBlanksIncluded(): void
    {
        $user = $this->dovecot->addUser(null, ' blank ends ');
        $fields = MailApi::accountFields($this->dovecot, $user, 'blank ends');
        $r = $this->api->post('save_account', $fields);
        $this->assertSame(400, $r['status'], 'the trimmed password is not the server password');
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));

        $id = (int) $this->api->ok($this->api->post('save_account', ['password' => ' blank ends ', 'smtp_password' => '  smtp pw '] + $fields))['data']['id'];
        $this->assertSame([' blank ends ', '  smtp pw '], [$this->decrypt($this->row($id)['password']), $this->decrypt($this->row($id)['smtp_password'])]);

        // The settings editor's save sends both again: still as typed, and the stored one still logs in.
        $this->api->ok($this->api->post('save_settings', ['id' => $id, 'password' => ' blank ends ', 'smtp_password' => "\tsmtp pw2 "]));
        $this->assertSame([' blank ends ', "\tsmtp pw2 "], [$this->decrypt($this->row($id)['password']), $this->decrypt($this->row($id)['smtp_password'])]);
        $this->api->ok($this->api->postForm('sync', ['account_id' => $id, 'folder' => 'INBOX']));
    }

    public function testAnUpdateKeepsWhatItLeavesOut(): void
    {
        $user = $this->dovecot->addUser(null, 'pw1');
        $id = $this->api->addAccount($this->dovecot, $user, 'pw1', [
            'label' => 'Work', 'delete_on_server' => 0, 'color' => '#12aB9f', 'sync_interval' => 0,
            'smtp_password' => 'smtp secret', 'smtp_port' => 587, 'smtp_ssl' => 1, 'account_type' => 'custom-type',
        ]);
        $before = $this->row($id);
        $this->assertSame([0, '#12aB9f', 0, 'custom-type', 587, 1], [(int) $before['delete_on_server'], $before['color'],
            (int) $before['sync_interval'], $before['account_type'], (int) $before['smtp_port'], (int) $before['smtp_ssl']]);

        // Only the label: everything else, both passwords included, stays (and the stored password is verified live).
        $this->api->ok($this->api->post('save_account', ['id' => $id, 'label' => 'Office']));
        $after = $this->row($id);
        $this->assertSame('Office', $after['label']);
        foreach (['email', 'host', 'port', 'ssl', 'validate_cert', 'username', 'smtp_host', 'smtp_port', 'smtp_ssl',
                     'smtp_username', 'sync_interval', 'delete_on_server', 'color', 'account_type', 'is_active', 'sort_order', 'created_at'] as $col) {
            $this->assertSame($before[$col], $after[$col], $col);
        }
        $this->assertSame(['pw1', 'smtp secret'], [$this->decrypt($after['password']), $this->decrypt($after['smtp_password'])]);

        // Sent fields follow the Part's reading.
        $cases = [
            [['sync_interval' => '-5'], 'sync_interval', 45],
            [['sync_interval' => '0'], 'sync_interval', 0],
            [['color' => '#abc'], 'color', ''],
            [['delete_on_server' => 'yes'], 'delete_on_server', 0],
            [['delete_on_server' => '1'], 'delete_on_server', 1],
        ];
        foreach ($cases as [$body, $col, $value]) {
            $this->api->ok($this->api->post('save_account', ['id' => $id] + $body));
            $stored = $this->row($id)[$col];
            $this->assertSame($value, is_int($value) ? (int) $stored : $stored, json_encode($body));
        }

        // A new login and password with no SMTP password sent keep the stored SMTP one.
        $user2 = $this->dovecot->addUser(null, 'pw2');
        $this->api->ok($this->api->post('save_account', ['id' => $id, 'username' => $user2, 'password' => 'pw2']));
        $this->assertSame(['pw2', 'smtp secret'], [$this->decrypt($this->row($id)['password']), $this->decrypt($this->row($id)['smtp_password'])]);

        // The stored password reused for a login it does not open: the update fails and changes nothing.
        $user3 = $this->dovecot->addUser(null, 'pw3');
        $r = $this->api->post('save_account', ['id' => $id, 'username' => $user3, 'label' => 'Changed']);
        $this->assertSame(400, $r['status']);
        $this->assertSame(['Office', $user2], [$this->row($id)['label'], $this->row($id)['username']]);
    }

    /**
     * The account editor sends every field, the SMTP password empty when the
     * user left it so ("Leave empty to keep"): a new incoming password typed
     * with it leaves the stored SMTP password as it was, on the same server.
     */
    public function testTheEditorsEmptySmtpPasswordKeepsTheStoredOneBesideANewPassword(): void
    {
        $user = $this->dovecot->addUser(null, 'pw1');
        $id = $this->api->addAccount($this->dovecot, $user, 'pw1', ['smtp_password' => 'smtp secret']);
        $row = $this->row($id);
        $user2 = $this->dovecot->addUser(null, 'pw2');
        $this->api->ok($this->api->post('save_settings', [
            'id' => $id, 'label' => $row['label'], 'email' => $row['email'], 'host' => $row['host'], 'port' => (int) $row['port'],
            'ssl' => 1, 'validate_cert' => 1, 'username' => $user2, 'password' => 'pw2',
            'smtp_host' => $row['smtp_host'], 'smtp_port' => (int) $row['smtp_port'], 'smtp_ssl' => 1,
            'smtp_username' => $row['smtp_username'], 'smtp_password' => '', 'sync_interval' => 45, 'delete_on_server' => 1, 'color' => '',
        ]));
        $this->assertSame([$user2, 'pw2', 'smtp secret'],
            [$this->row($id)['username'], $this->decrypt($this->row($id)['password']), $this->decrypt($this->row($id)['smtp_password'])]);
    }

    /**
     * A stored password goes only to the server it was given for, reached as
     * safely as then: a weaker way there (TLS or the certificate check
     * switched off) counts as another server, as any certificate could answer
     * for it. The other server here is a recording proxy in front of the same
     * Dovecot: it sees every command, so a login through it shows the
     * password reached it.
     */
    public function testAStoredPasswordNeverFollowsTheAccountToAnotherServer(): void
    {
        $user = $this->dovecot->addUser(null, 'pw1');
        $id = $this->api->addAccount($this->dovecot, $user, 'pw1', ['smtp_password' => 'smtp secret', 'smtp_port' => 465, 'smtp_ssl' => 1]);
        $recorder = new ServerProcess('../php/ImapOperations/imap_recorder.py', ['--target-port', (string) $this->dovecot->imapsPort()]);
        try {
            $logins = fn (): array => array_values(array_filter($recorder->call('commands'),
                fn (string $c) => preg_match('/^(LOGIN|AUTHENTICATE)\b/i', $c) === 1));
            $before = $this->row($id);
            $refusals = [
                'incoming port, no password' => [['port' => $recorder->ready['port']],
                    'The incoming server or port changed: please enter the password again.'],
                'incoming host, no password' => [['host' => '127.0.0.1'],
                    'The incoming server or port changed: please enter the password again.'],
                'outgoing port, no password' => [['smtp_port' => 587],
                    'The outgoing (SMTP) server or port changed: please enter the SMTP password again.'],
                'outgoing host, no password' => [['smtp_host' => '127.0.0.1', 'smtp_password' => ''],
                    'The outgoing (SMTP) server or port changed: please enter the SMTP password again.'],
                'certificate check off, no password' => [['validate_cert' => 0],
                    'TLS or the certificate check was switched off for the incoming server: please enter the password again.'],
                'incoming TLS off, no password' => [['ssl' => 0],
                    'TLS or the certificate check was switched off for the incoming server: please enter the password again.'],
                'outgoing TLS from the first byte given up for STARTTLS, no password' => [['smtp_ssl' => 0],
                    'The outgoing (SMTP) server\'s TLS or certificate check was weakened: please enter the SMTP password again.'],
            ];
            foreach ($refusals as $case => [$body, $error]) {
                $r = $this->api->post('save_account', ['id' => $id, 'label' => 'Moved'] + $body);
                $this->assertSame([400, $error], [$r['status'], $r['json']['error'] ?? null], $case);
                $this->assertSame($before, $this->row($id), $case . ': nothing stored');
            }
            $this->assertSame([], $logins(), 'the stored password never reached the other server');

            // Host names compare without case; the same server keeps both passwords.
            $this->api->ok($this->api->post('save_account', ['id' => $id, 'host' => strtoupper($this->dovecot->host()), 'label' => 'Same']));
            $this->assertSame(['pw1', 'smtp secret'], [$this->decrypt($this->row($id)['password']), $this->decrypt($this->row($id)['smtp_password'])]);
            // The certificate check switched off with the incoming password typed: the outgoing server is another one too.
            $this->api->ok($this->api->post('save_account', ['id' => $id, 'validate_cert' => 0, 'password' => 'pw1']));
            $this->assertSame([0, 'pw1'], [(int) $this->row($id)['validate_cert'], $this->decrypt($this->row($id)['smtp_password'])]);
            // Switched on again, nothing is weaker: the stored incoming password stays.
            $this->api->ok($this->api->post('save_account', ['id' => $id, 'validate_cert' => 1, 'smtp_password' => 'smtp secret']));
            $this->assertSame(['pw1', 'smtp secret'], [$this->decrypt($this->row($id)['password']), $this->decrypt($this->row($id)['smtp_password'])]);

            // Given again, the password goes to the new server.
            $this->api->ok($this->api->post('save_account', ['id' => $id, 'port' => $recorder->ready['port'], 'password' => 'pw1']));
            $this->assertCount(1, $logins());
            $this->assertSame((int) $recorder->ready['port'], (int) $this->row($id)['port']);
            // A new outgoing server takes the SMTP password sent, else the password typed with the same request.
            $this->api->ok($this->api->post('save_account', ['id' => $id, 'smtp_port' => 587, 'smtp_password' => 'smtp two']));
            $this->assertSame('smtp two', $this->decrypt($this->row($id)['smtp_password']));
            $this->api->ok($this->api->post('save_account', ['id' => $id, 'smtp_port' => 2525, 'password' => 'pw1']));
            $this->assertSame('pw1', $this->decrypt($this->row($id)['smtp_password']));
        } finally {
            $recorder->stop();
        }
    }

    public function testActiveAccountRules(): void
    {
        $users = [];
        foreach (range(0, 2) as $i) {
            $users[] = $this->dovecot->addUser(null, 'pw');
        }
        $active = fn () => array_map('intval', array_column($this->api->rows('SELECT id FROM mail_accounts WHERE is_active = 1'), 'id'));

        $a = $this->api->addAccount($this->dovecot, $users[0], 'pw');
        $this->assertSame([$a], $active(), 'the first account becomes active without set_active');
        $b = $this->api->addAccount($this->dovecot, $users[1], 'pw');
        $this->assertSame([$a], $active(), 'a second one without set_active leaves the first active');
        $c = $this->api->addAccount($this->dovecot, $users[2], 'pw', ['set_active' => '1']);
        $this->assertSame([$c], $active(), 'with set_active it is the only active one');
        $this->api->ok($this->api->post('save_account', ['id' => $b, 'set_active' => true]));
        $this->assertSame([$b], $active(), 'an update with set_active');
        $this->api->ok($this->api->post('save_account', ['id' => $a, 'label' => 'x', 'set_active' => '0']));
        $this->assertSame([$b], $active(), 'an update without set_active leaves every is_active');
        $this->assertSame([0, 0, 0], array_map('intval', array_column($this->api->rows('SELECT sort_order FROM mail_accounts'), 'sort_order')));
    }

    public function testFormFieldsAndTheSettingsAlias(): void
    {
        $user = $this->dovecot->addUser(null, 'pw');
        $fields = MailApi::accountFields($this->dovecot, $user, 'pw', ['email' => '', 'label' => '']);
        $reply = $this->api->ok($this->api->postForm('save_settings', $fields));
        // A blank address takes the login name, and a blank label the address.
        $this->assertSame([$user, $user], [$reply['data']['email'], $reply['data']['label']]);
    }

    public function testGoogleMailAddressesGetGoogleServers(): void
    {
        // The preset replaces the host; the fake resolver knows no Google server, so the guard refuses it.
        $user = $this->dovecot->addUser(null, 'pw');
        $r = $this->api->post('save_account', MailApi::accountFields($this->dovecot, $user, 'pw', ['email' => 'Someone@GMail.com']));
        $this->assertSame([400, 'Mail server host is not allowed.'], [$r['status'], $r['json']['error']]);
        $this->assertSame([], $this->api->rows('SELECT id FROM mail_accounts'));
    }
}
