<?php
declare(strict_types=1);

namespace Pelago\Tests\Auth;

use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * What a request that began a session of its own leaves in the session
 * folder, through the real session start in a PHP process of its own: a
 * session it left empty goes, one holding anything stays, however the
 * request ended with it; a session its cookie named is never touched.
 */
final class SessionFilesTest extends TestCase
{
    /** @return array<string, array{0:string, 1:string, 2:int}> cookie named, what the request does, session files left */
    public static function requests(): array
    {
        return [
            'no cookie, the session left open and empty' => ['', '', 0],
            'no cookie, the session left open holding a value' => ['', '$_SESSION["x"] = 1;', 1],
            'no cookie, the session closed early and empty' => ['', 'session_write_close();', 0],
            'no cookie, the session closed early holding a value' => ['', '$_SESSION["x"] = 1; session_write_close();', 1],
            'no cookie, the session moved to a new id that holds a value' => ['', 'session_regenerate_id(false); $_SESSION["x"] = 1;', 1],
            'a cookie naming no session' => ['absent', '', 0],
            'a cookie naming an empty session' => ['empty', '', 1],
        ];
    }

    /** @dataProvider requests */
    public function testASessionLeftEmptyByTheRequestThatBeganItLeavesNoFile(string $cookie, string $then, int $left): void
    {
        $data = TempDir::make('session-files');
        chmod($data, 0700);
        $sessions = $data . '/sessions';
        mkdir($sessions, 0700);
        $id = str_repeat('a', 48);
        if ($cookie === 'empty') {
            touch("$sessions/sess_$id");
            chmod("$sessions/sess_$id", 0600);
        }
        $named = $cookie === '' ? '' : '$_COOKIE[session_name()] = "' . $id . '";';
        $code = 'require getenv("PELAGO_TEST_API") . "/session.php"; ' . $named . ' pelago_start_session(); ' . $then;
        $p = proc_open([PHP_BINARY, '-d', 'display_errors=stderr', '-d', 'session.sid_length=48', '-d', 'session.sid_bits_per_character=6',
            '-r', $code], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null,
            array_merge(getenv(), ['PELAGO_DATA_DIR' => $data, 'PELAGO_TEST_API' => PELAGO_REPO . '/api']));
        $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
        $this->assertSame(0, proc_close($p), $out);
        $this->assertSame('', $out);
        $this->assertCount($left, glob("$sessions/sess_*") ?: [], implode(', ', glob("$sessions/*") ?: []));
    }
}
