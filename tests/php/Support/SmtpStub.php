<?php
// A scripted raw SMTP stub (tests/servers/smtp_stub.py) for odd servers:
// greeting and replies per command from a script, with delays, silence,
// closes and multi-line answers; it records every line it receives.
// Script keys and reply forms are described at the top of smtp_stub.py, e.g.
//   SmtpStub::start(['replies' => ['QUIT' => '250 odd', 'DATA_END' => ['close' => true]]])
declare(strict_types=1);

namespace Pelago\Tests\Support;

final class SmtpStub
{
    private ServerProcess $proc;

    public function __construct(array $script = [])
    {
        $file = TempDir::make('smtp-stub') . '/script.json';
        file_put_contents($file, json_encode((object) $script, JSON_THROW_ON_ERROR | JSON_UNESCAPED_SLASHES));
        $this->proc = new ServerProcess('smtp_stub.py', ['--script', $file]);
    }

    public static function start(array $script = []): self
    {
        return new self($script);
    }

    public function host(): string
    {
        return 'localhost';
    }

    public function port(): int
    {
        return (int) $this->proc->ready['port'];
    }

    /** Replace the script for connections made from now on (tls/untrusted stay as started). */
    public function script(array $script): void
    {
        $this->proc->call('script', ['script' => (object) $script]);
    }

    /** @return list<string> every line received, all connections in order (message bodies as "<message N bytes>") */
    public function commands(): array
    {
        return $this->proc->call('record')['commands'];
    }

    /** @return list<list<string>> the received lines per connection */
    public function sessions(): array
    {
        return $this->proc->call('record')['sessions'];
    }

    /** @return list<string> message bodies received after DATA, dot-stuffing removed */
    public function messages(): array
    {
        return array_map('base64_decode', $this->proc->call('record')['data']);
    }

    public function clear(): void
    {
        $this->proc->call('clear');
    }

    public function stop(): void
    {
        $this->proc->stop();
    }
}
