<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\AsyncRequest;
use Pelago\Tests\Support\Dovecot;
use Pelago\Tests\Support\MailApi;
use Pelago\Tests\Support\ServerProcess;
use PHPUnit\Framework\TestCase;

/**
 * A password change against a request that was admitted before it and
 * stores a secret after it, through the built archive and real Dovecot:
 * every secret stored opens under the key the new password gives.
 */
final class PasswordChangeSecretsTest extends TestCase
{
    /**
     * Holds the one connection it takes until a line comes on its standard
     * input, then joins it to the target: a mail server that answers late.
     */
    private const HOLDING_PROXY = <<<'PY'
import socket, sys, threading
target = int(sys.argv[1])
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(4)
print(srv.getsockname()[1], flush=True)
conn, _ = srv.accept()
print("held", flush=True)
sys.stdin.readline()
up = socket.create_connection(("127.0.0.1", target))
def pipe(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
t = threading.Thread(target=pipe, args=(up, conn)); t.start()
pipe(conn, up); t.join()
PY;

    /**
     * An account saved while the owner changes the master password: its
     * live login (which holds no lock) was begun before the change and ends
     * after it. The password it stores must open under the new key, or the
     * account's mail password is lost for good.
     */
    public function testAnAccountSavedAcrossAPasswordChangeKeepsAReadablePassword(): void
    {
        $dovecot = Dovecot::shared();
        $user = $dovecot->addUser();
        $api = new MailApi();
        $proxy = proc_open([ServerProcess::PYTHON, '-c', self::HOLDING_PROXY, (string) $dovecot->imapsPort()],
            [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes);
        try {
            $port = (int) fgets($pipes[1]);
            $this->assertGreaterThan(0, $port);
            $fields = ['port' => $port] + MailApi::accountFields($dovecot, $user);
            $save = new AsyncRequest($api->server, 'POST', '/api/mail.php?action=save_account', json_encode($fields),
                ['Content-Type' => 'application/json']);
            // The save is admitted and talking to the mail server (the request driven on meanwhile).
            stream_set_blocking($pipes[1], false);
            $deadline = microtime(true) + 60;
            $held = '';
            while (!str_contains($held, "held\n")) {
                if ($save->done()) {
                    $this->fail('answered before it reached the mail server: ' . $save->wait(0.0)['body']);
                }
                if (microtime(true) > $deadline) {
                    $this->fail('the save never reached the mail server');
                }
                $held .= (string) fgets($pipes[1]);
                usleep(5000);
            }

            $change = $api->server->postJson('auth.php', ['action' => 'toggle_login_requirement'],
                ['require_login' => true, 'password' => 'the new one', 'current_password' => MailApi::MASTER_PASSWORD]);
            $this->assertSame([200, true], [$change['status'], $change['json']['success'] ?? null], $change['body']);
            $newKey = $change['json']['master_key'];
            $this->assertNotSame($api->masterKey, $newKey);

            fwrite($pipes[0], "go\n");
            fflush($pipes[0]);
            $saved = $save->wait();
        } finally {
            proc_terminate($proxy, 9);
            proc_close($proxy);
        }
        if ($saved['status'] !== 200) {
            // Refused because the key changed meanwhile: then nothing may be stored.
            $this->assertSame([], $api->rows('SELECT id FROM mail_accounts'), $saved['body']);
            return;
        }
        require_once PELAGO_REPO . '/api/crypto.php';
        $row = $api->rows('SELECT password, smtp_password FROM mail_accounts')[0];
        $this->assertSame(['secret', 'secret'], [decrypt_payload((string) $row['password'], $newKey), decrypt_payload((string) $row['smtp_password'], $newKey)],
            'the stored passwords under the key of the new master password (under the old key: '
            . json_encode([decrypt_payload((string) $row['password'], $api->masterKey)]) . ')');
    }
}
