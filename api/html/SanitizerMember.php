<?php
// A member of the bounded-work service that sanitises (bounded/Supervisor.php
// hands it each body): the sanitiser loaded once, under the kernel's limits
// of address space and processor time that util-linux's prlimit set before
// its interpreter started. Before each body it sets its soft processor limit
// to what it has used plus that body's seconds (the kernel then sends
// SIGXCPU, which ends it), and its address space to the body's; what a body
// took goes back to the system after it. It makes way for a fresh one before
// its hard limit comes near, and after a number of bodies.
declare(strict_types=1);

require_once __DIR__ . '/SanitizerChild.php';
require_once __DIR__ . '/SanitizerReply.php';
require_once dirname(__DIR__) . '/bounded/Supervisor.php';

final class SanitizerMember
{
    /** What ordinary mail makes the sanitiser load: tables, styles, links of each scheme, pictures, lists, formatting around blocks. */
    private const WARM_UP = '<center><table role="presentation" width="600" cellpadding="0" cellspacing="0" border="0" bgcolor="#ffffff" '
        . 'style="max-width:600px;margin:0 auto;border-collapse:collapse;font-family:Arial,sans-serif"><tr><td align="center" valign="top" '
        . 'style="padding:12px 24px;background:#1d3557 url(https://img.example/bg.png) no-repeat;color:#fff;font-size:14px;line-height:20px">'
        . '<a href="https://example.com/a?utm_source=mail&amp;id=1" target="_blank" style="color:#fff;text-decoration:none;border-radius:4px">'
        . '<img src="https://img.example/logo.png" width="120" height="40" alt="Logo" style="display:block;border:0"></a>'
        . '<img src="data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7" alt=""></td></tr>'
        . '<tr><td><h1 style="font-size:22px;margin:0">Title</h1><p class="lead" id="p1">Text <b>bold <i>both</i></b> <u>u</u> <span '
        . 'style="font-weight:bold;letter-spacing:1px">s</span> <font color="#333" face="Arial" size="2">f</font><br>'
        . '<a href="mailto:a@example.com?subject=Hi">mail</a> <sup>1</sup><sub>2</sub> &copy; &nbsp;&#8212;</p>'
        . '<ul><li>One</li><li><a href="http://example.org/">Two</a></li></ol><ol><li>x</li></ol><blockquote type="cite"><div>q</div>'
        . '</blockquote><b><div>block in bold</div></b><hr><pre>pre</pre><table><thead><tr><th>h</th></tr></thead><tbody><tr>'
        . '<td colspan="2" width="50%" height="10" nowrap>c</td></tr></tbody></table></td></tr></table></center>';

    /**
     * The member's process: loads the sanitiser, says it is ready, then
     * sanitises each body it is handed, $bodies at most.
     */
    public static function main(int $bodies): void
    {
        $chan = socket_import_stream(STDIN);
        if ($chan === false) {
            exit(1);
        }
        // A body must find nothing left to compile or load: the first one costs what every other does.
        SanitizerReply::of(self::WARM_UP);
        self::report($chan, 'r');
        for ($served = 1; ; $served++) {
            $msg = ['name' => [], 'buffer_size' => 64, 'controllen' => socket_cmsg_space(SOL_SOCKET, SCM_RIGHTS, 1)];
            if (!@socket_recvmsg($chan, $msg, 0)) {
                exit(0);   // the service is ending
            }
            $conn = $msg['control'][0]['data'][0] ?? null;
            if (!$conn instanceof Socket || preg_match('/^(\d+) (\d+) (\d+)\n$/', (string) ($msg['iov'][0] ?? ''), $l) !== 1) {
                exit(1);
            }
            // Before its hard limit of processor time could cut a body short, it makes way.
            $leaving = static fn (): bool => $served >= $bodies
                || self::cpuSeconds() + 2 * SanitizerChild::CPU_SECONDS > BoundedWorkSupervisor::MEMBER_CPU_SECONDS;
            if (self::serve($chan, $conn, (int) $l[1], (int) $l[2], $leaving)) {
                exit(0);
            }
        }
    }

    /**
     * One body, answered on its connection. Says "d" (done) or, when
     * $leaving says so, "x" (done, and leaving: hand it nothing more) before
     * the client can see the end of the answer. True when it leaves.
     *
     * @param callable():bool $leaving
     */
    private static function serve(Socket $chan, Socket $conn, int $cpu, int $spaceMb, callable $leaving): bool
    {
        $stream = socket_export_stream($conn);
        $html = stream_get_contents($stream);
        // This body's bounds: the kernel sends SIGXCPU $cpu seconds from now (the limit is in whole seconds: half a
        // second either way), and refuses memory past $spaceMb.
        $limits = posix_getrlimit();
        $space = self::limit($limits['hard totalmem']);
        $bounded = is_array($limits)
            && posix_setrlimit(POSIX_RLIMIT_CPU, (int) round(self::cpuSeconds() + $cpu), self::limit($limits['hard cpu']))
            && posix_setrlimit(POSIX_RLIMIT_AS, $spaceMb * 1024 * 1024, $space);
        if (!$bounded) {
            $reply = SanitizerReply::stopped('no process limits available');
        } else {
            $reply = is_string($html) ? SanitizerReply::of($html) : "error the body could not be read\n";
            unset($html);
            // What the body took goes back to the system: the next one has the usual room.
            gc_mem_caches();
            posix_setrlimit(POSIX_RLIMIT_AS, $space, $space);
        }
        self::report($chan, 'a');
        stream_set_blocking($stream, true);
        for ($at = 0, $len = strlen($reply); $at < $len; $at += $n) {
            $n = @fwrite($stream, substr($reply, $at, 1 << 20));
            if ($n === false || $n === 0) {
                break;   // the client went
            }
        }
        // Said before the client can see the end: its next body then finds this member idle, or not given to it.
        $leave = !$bounded || $leaving();
        self::report($chan, $leave ? 'x' : 'd');
        fclose($stream);
        return $leave;
    }

    private static function report(Socket $chan, string $what): void
    {
        if (@socket_write($chan, "$what\n") === false) {
            exit(0);   // the service is gone
        }
    }

    /** posix_getrlimit's value as posix_setrlimit takes it. */
    private static function limit(int|string $value): int
    {
        return $value === 'unlimited' ? -1 : (int) $value;
    }

    private static function cpuSeconds(): float
    {
        $r = getrusage();
        return $r['ru_utime.tv_sec'] + $r['ru_utime.tv_usec'] / 1e6 + $r['ru_stime.tv_sec'] + $r['ru_stime.tv_usec'] / 1e6;
    }
}
