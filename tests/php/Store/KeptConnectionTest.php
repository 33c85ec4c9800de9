<?php
declare(strict_types=1);

namespace Pelago\Tests\Store;

use Pelago\Tests\Support\Net;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * A web worker keeps its store connection between requests: what one request
 * leaves open must not reach the next, and a replaced store file gets a new one.
 */
final class KeptConnectionTest extends TestCase
{
    /** @var resource */
    private $proc;
    private int $port;
    private string $data;

    protected function setUp(): void
    {
        $this->data = TempDir::make('kept-store');
        $router = $this->data . '.router.php';
        file_put_contents($router, '<?php require ' . var_export(PELAGO_REPO . '/api/Database.php', true) . ';' . <<<'PHP'
            $db = Database::get();
            if (($_GET['step'] ?? '') === 'leave-open') {
                $db->exec('BEGIN IMMEDIATE');
                $db->exec("INSERT INTO mail_sync_events (account_id, uid) VALUES (1, 'left-open')");
                exit;
            }
            echo json_encode([
                'persistent' => $db->getAttribute(PDO::ATTR_PERSISTENT),
                'rows' => $db->query('SELECT uid FROM mail_sync_events ORDER BY uid')->fetchAll(PDO::FETCH_COLUMN),
            ]);
            PHP);
        $this->port = Net::freePort();
        // One worker, so every request meets the connection the one before it left.
        $env = array_merge(getenv(), ['PELAGO_DATA_DIR' => $this->data]);
        unset($env['PHP_CLI_SERVER_WORKERS']);
        $this->proc = proc_open([PHP_BINARY, '-S', '127.0.0.1:' . $this->port, $router],
            [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'a'], 2 => ['file', '/dev/null', 'a']], $pipes, null, $env);
        Net::waitForPort('127.0.0.1', $this->port, 10.0);
    }

    protected function tearDown(): void
    {
        proc_terminate($this->proc);
        proc_close($this->proc);
    }

    private function get(string $query = ''): array
    {
        $body = file_get_contents('http://127.0.0.1:' . $this->port . '/?' . $query);
        return json_decode((string) $body, true) ?? [];
    }

    public function testTransactionLeftOpenByARequestIsRolledBack(): void
    {
        $this->assertFalse($this->get()['persistent'], 'a new store file is opened for this request only');
        $this->assertTrue($this->get()['persistent'], 'the worker keeps its connection to an existing file');
        file_get_contents('http://127.0.0.1:' . $this->port . '/?step=leave-open');

        // Another process can write at once: the lock went with the request.
        $other = new \PDO('sqlite:' . $this->data . '/mail.sqlite', null, null, [\PDO::ATTR_ERRMODE => \PDO::ERRMODE_EXCEPTION, \PDO::ATTR_TIMEOUT => 2]);
        $other->exec("INSERT INTO mail_sync_events (account_id, uid) VALUES (1, 'other')");
        $other = null;
        $this->assertSame(['other'], $this->get()['rows'], 'the unfinished insert is gone, the other one stays');
    }

    public function testReplacedStoreFileGetsItsOwnConnection(): void
    {
        $this->get();
        $this->assertTrue($this->get()['persistent']);
        foreach (glob($this->data . '/mail.sqlite*') as $file) {
            unlink($file);
        }
        $this->assertSame([], $this->get()['rows']);
        $this->assertFileExists($this->data . '/mail.sqlite', 'the request wrote to a new store file, not the deleted one');
    }
}
