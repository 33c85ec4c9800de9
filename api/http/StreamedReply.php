<?php
// A download sent as its bytes come (an attachment, a backup, an exported
// message), whose length is not known when it begins. Its headers go with
// its first bytes, so a failure before them is still the endpoint's own
// error reply; its body goes in HTTP/1.1 chunks, so a reply that ends
// before its last chunk is one the client sees cut short (the built-in
// server closes the connection after each reply, and a closed connection
// alone would read as the whole file). A reply whose bytes come whole at
// once is sent with its length instead.
declare(strict_types=1);

final class StreamedReply
{
    private bool $begun = false;
    private bool $chunked = false;

    /** @param list<string> $headers header lines of the reply, sent with its first bytes */
    public function __construct(private readonly array $headers)
    {
    }

    /** Whether the headers have gone: from then on a failure can only cut the reply short. */
    public function begun(): bool
    {
        return $this->begun;
    }

    /** Sends the whole reply: these bytes are all of it. */
    public function whole(string $bytes): void
    {
        $this->begin(strlen($bytes));
        echo $bytes;
        flush();
    }

    /** Sends the next bytes of a reply whose end is not known yet. */
    public function write(string $bytes): void
    {
        if (!$this->begun) {
            $this->begin(null);
        }
        if ($bytes === '') {
            return;
        }
        echo $this->chunked ? dechex(strlen($bytes)) . "\r\n" . $bytes . "\r\n" : $bytes;
        flush();
    }

    /** Ends the reply: the client knows it has all of it. */
    public function finish(): void
    {
        if (!$this->begun) {
            $this->whole('');
            return;
        }
        if ($this->chunked) {
            echo "0\r\n\r\n";
            flush();
        }
    }

    /**
     * Ends a reply that began and cannot be finished: the cause is logged,
     * and the reply stops without its last chunk, which its client reads as
     * a failed download, never a short file.
     */
    public function cut(Throwable $e, string $where): never
    {
        error_log('[' . $where . '] the download was cut short: ' . get_class($e) . ': ' . $e->getMessage());
        exit;
    }

    private function begin(?int $length): void
    {
        while (ob_get_level() > 0) {
            ob_end_clean();
        }
        http_response_code(200);
        foreach ($this->headers as $line) {
            header($line);
        }
        if ($length !== null) {
            header('Content-Length: ' . $length);
        } elseif (($_SERVER['SERVER_PROTOCOL'] ?? '') !== 'HTTP/1.0') {
            // HTTP/1.0 has no chunks: its client reads to the end of the connection.
            header('Transfer-Encoding: chunked');
            $this->chunked = true;
        }
        $this->begun = true;
    }
}
