<?php
declare(strict_types=1);

namespace Pelago\Tests\Ai;

use Pelago\Tests\Support\AiServices;
use Pelago\Tests\Support\PhpProcess;
use Pelago\Tests\Support\TempDir;
use PHPUnit\Framework\TestCase;

/**
 * Proofreading and suggested replies: the system instruction byte for byte,
 * the request sent to the language-model API, the walk over the model list,
 * and how the model's answer is read.
 */
final class AssistantTest extends TestCase
{
    private const NO_KEY = 'Gemini API key is not configured. Add it in AI Integration.';

    private static ?AiServices $ai = null;

    public static function setUpBeforeClass(): void
    {
        self::$ai = new AiServices();
    }

    public static function tearDownAfterClass(): void
    {
        self::$ai?->stop();
        self::$ai = null;
    }

    protected function setUp(): void
    {
        self::$ai->stub->reset();
        self::$ai->useModels(['m1', 'm 2']);
        self::$ai->storeGeminiKey('AIzaAssistantKey42');
    }

    private function answerWith(string $text, string $model = 'm1'): void
    {
        self::$ai->stub->on('POST', AiServices::generatePath($model), 200,
            json_encode(['candidates' => [['content' => ['parts' => [['text' => $text]]]]]]));
    }

    public function testSystemInstructionIsExactForBothTasks(): void
    {
        $fixtures = __DIR__ . '/fixtures';
        $out = PhpProcess::json(TempDir::make('instr'), 'ai/assistant.php', '
            $data = json_decode(file_get_contents(' . var_export($fixtures . '/virtues.json', true) . '), true);
            echo json_encode([
                ai_system_instruction($data, PELAGO_PROOFREAD_TASK),
                ai_system_instruction($data, PELAGO_REPLY_TASK),
                formatVirtuesVices(null, null, null),
                count(loadTessalyProofreadData()["guardians"]),
            ]);');
        $this->assertSame(file_get_contents($fixtures . '/proofread-instruction.txt'), $out[0]);
        $this->assertSame(file_get_contents($fixtures . '/reply-instruction.txt'), $out[1]);
        $this->assertSame("VIRTUES TO UPHOLD (strength of character):\n\nVIRTUES TO UPHOLD (gentleness of character):\n\nVICES TO CATCH AND AVOID:\n", $out[2]);
        $this->assertSame(12, $out[3]);
    }

    public function testShippedDataFileHasItsShape(): void
    {
        $data = json_decode(file_get_contents(PELAGO_REPO . '/api/data/tessaly_proofread.json'), true);
        $this->assertSame(['guardians', 'lionVirtues', 'lambVirtues', 'vices', 'moderation'], array_keys($data));
        $this->assertSame([12, 29, 31, 9], [count($data['guardians']), count($data['lionVirtues']), count($data['lambVirtues']), count($data['vices'])]);
        $this->assertSame([], array_intersect_key($data['lionVirtues'], $data['lambVirtues']));
        foreach ($data['guardians'] as $g) {
            $this->assertSame(['id', 'name', 'nativeTongue', 'promptExcerpt'], array_keys($g));
            $this->assertSame(strtolower($g['name']), $g['id']);
            $this->assertMatchesRegularExpression('/^[a-z]+$/', $g['id']);
            $this->assertThat(mb_strlen($g['promptExcerpt']), $this->logicalAnd($this->greaterThanOrEqual(3300), $this->lessThanOrEqual(4700)));
        }
        $this->assertSame(['systemInstruction', 'prompt'], array_keys($data['moderation']));
        $this->assertFileEquals(PELAGO_REPO . '/api/data/tessaly_proofread.json', PELAGO_REPO . '/dist/data/tessaly_proofread.json');
    }

    public function testRequestCarriesTheDraftTheInstructionAndTheSettings(): void
    {
        $ai = self::$ai;
        $this->answerWith('{"is_virtuous": true}');
        $ai->api->ok($ai->api->post('proofread', ['subject' => ' Lunch ', 'body' => "  See you at noon.\n "]));
        $this->answerWith('{"tone_summary": "warm"}');
        $ai->api->ok($ai->api->postForm('suggest_reply', ['sender' => 'ann@example.com', 'body' => 'Thanks!']));

        [$proof, $reply] = $ai->calls();
        $this->assertSame(AiServices::generatePath('m1'), $proof['path']);
        $this->assertSame('AIzaAssistantKey42', $proof['headers']['x-goog-api-key']);
        $this->assertSame('application/json', $proof['headers']['content-type']);
        $sent = json_decode($proof['body'], true);
        $this->assertSame(['contents', 'systemInstruction', 'safetySettings', 'generationConfig'], array_keys($sent));
        $this->assertSame([['role' => 'user', 'parts' => [['text' => "Title: Lunch\nContent: See you at noon."]]]], $sent['contents']);
        $this->assertSame(array_map(fn ($c) => ['category' => "HARM_CATEGORY_$c", 'threshold' => 'BLOCK_NONE'],
            ['HARASSMENT', 'HATE_SPEECH', 'SEXUALLY_EXPLICIT', 'DANGEROUS_CONTENT']), $sent['safetySettings']);
        $this->assertSame(['temperature' => 0.6, 'maxOutputTokens' => 2048, 'responseMimeType' => 'application/json'], $sent['generationConfig']);
        $instruction = $sent['systemInstruction']['parts'][0]['text'];
        $this->assertStringStartsWith("You are Pelago, the AI Scholar", $instruction);
        $this->assertStringContainsString("communication:\nVIRTUES TO UPHOLD (strength of character):\n- Courage: ", $instruction);
        $this->assertStringEndsWith('- Be concise. No preamble, no markdown fences.', $instruction);

        $sent = json_decode($reply['body'], true);
        $this->assertSame("From: ann@example.com\nSubject: \n\nEmail body:\nThanks!", $sent['contents'][0]['parts'][0]['text']);
        $this->assertStringEndsWith('If it is kind, match its warmth.', $sent['systemInstruction']['parts'][0]['text']);
    }

    public static function answers(): array
    {
        $defaults = ['is_virtuous' => false, 'safety_flagged' => false, 'safety_type' => 'none', 'reasoning' => '', 'suggested_edit' => ''];
        return [
            'fenced with json' => ["```JSON\n{\"is_virtuous\": true, \"reasoning\": \"Kind.\"}\n```", array_replace($defaults, ['is_virtuous' => true, 'reasoning' => 'Kind.'])],
            'bare fence' => ["```\n{\"safety_flagged\": true, \"safety_type\": \"bullying\"}\n```  ", array_replace($defaults, ['safety_flagged' => true, 'safety_type' => 'bullying'])],
            'white space before the fence' => ["  ```json\n{\"is_virtuous\": true}\n```", null],
            'suggestion stands in for suggested_edit' => ['{"suggestion": "Try this.", "safety_type": null}', array_replace($defaults, ['suggested_edit' => 'Try this.'])],
            'suggested_edit wins' => ['{"suggested_edit": "Edit.", "suggestion": "Other."}', array_replace($defaults, ['suggested_edit' => 'Edit.'])],
            'the word false is true' => ['{"is_virtuous": "false", "safety_flagged": "no"}', array_replace($defaults, ['is_virtuous' => true, 'safety_flagged' => true])],
            'zeros and empties are false' => ['{"is_virtuous": 0, "safety_flagged": "0"}', $defaults],
            'empty list and text are false' => ['{"is_virtuous": [], "safety_flagged": ""}', $defaults],
            'other values are true, texts keep their type' => ['{"is_virtuous": 0.5, "safety_flagged": [0], "reasoning": 7, "suggested_edit": false}',
                array_replace($defaults, ['is_virtuous' => true, 'safety_flagged' => true, 'reasoning' => 7, 'suggested_edit' => false])],
            'an array takes every default' => ['[1, 2]', $defaults],
            'plain text is not an answer' => ['Looks great!', null],
            'a JSON text is not an answer' => ['"fine"', null],
        ];
    }

    /** @dataProvider answers */
    public function testProofreadAnswerReading(string $answer, ?array $expected): void
    {
        $this->answerWith($answer);
        $r = self::$ai->api->post('proofread', ['body' => 'Draft']);
        if ($expected === null) {
            $this->assertSame([400, 'Proofreader returned an invalid response.'], [$r['status'], $r['json']['error']]);
            return;
        }
        $this->assertSame($expected, self::$ai->api->ok($r)['data']);
    }

    public function testReplyAnswerReading(): void
    {
        $api = self::$ai->api;
        foreach ([
            ["```json\n{\"tone_summary\": \"calm\", \"suggested_reply\": null, \"reasoning\": \"Short.\"}\n```",
                ['tone_summary' => 'calm', 'suggested_reply' => '', 'reasoning' => 'Short.']],
            ['[]', ['tone_summary' => '', 'suggested_reply' => '', 'reasoning' => '']],
        ] as [$answer, $expected]) {
            $this->answerWith($answer);
            $this->assertSame($expected, $api->ok($api->post('suggest_reply', ['subject' => 'Hi']))['data']);
        }
        $this->answerWith('not json');
        $r = $api->post('suggest_reply', ['sender' => 'ann@example.com']);
        $this->assertSame([400, 'Pelago returned an invalid response.'], [$r['status'], $r['json']['error']]);
    }

    public function testModelWalk(): void
    {
        $ai = self::$ai;
        $cases = [
            // answers per model => [error (null = success), models asked]
            'refused key: one attempt' => [['m1' => [403, '{"error": {"message": "API key not valid."}}']], 'API key not valid.', ['m1']],
            'rate-limited first model: the second answers' => [['m1' => [429, '{"error": {"message": "Quota"}}'], 'm 2' => 'answer'], null, ['m1', 'm 2']],
            'empty answers name the last model' => [['m1' => [200, '{"candidates": []}'], 'm 2' => [200, '{}']],
                'Gemini returned an empty response for model m 2', ['m1', 'm 2']],
            'status without a message, addresses masked' => [['m1' => [500, ''], 'm 2' => [404, '{"error": {"message": "No model at 10.1.2.3:8080"}}']],
                'No model at [ip]:[port]', ['m1', 'm 2']],
            'last error wins' => [['m1' => [404, '{"error": "gone"}'], 'm 2' => [503, 'busy']], 'HTTP 503', ['m1', 'm 2']],
        ];
        foreach ($cases as $name => [$answers, $error, $asked]) {
            $ai->stub->reset();
            foreach ($answers as $id => $a) {
                $a === 'answer' ? $this->answerWith('{}', $id) : $ai->stub->on('POST', AiServices::generatePath($id), $a[0], $a[1]);
            }
            $r = $ai->api->post('suggest_reply', ['body' => 'Hello']);
            $this->assertSame($error === null ? [200, null] : [400, $error], [$r['status'], $r['json']['error'] ?? null], $name);
            $this->assertSame(array_map([AiServices::class, 'generatePath'], $asked), array_column($ai->calls(), 'path'), $name);
        }
    }

    /** A slow model call has released the session: the same browser's next request is answered first. */
    public function testSlowModelCallHoldsNoOtherRequest(): void
    {
        $ai = new AiServices(['PHP_CLI_SERVER_WORKERS' => '2']);
        try {
            $ai->useModels(['m1']);
            $ai->storeGeminiKey('AIzaAssistantKey42');
            $ai->stub->on('POST', AiServices::generatePath('m1'), 200,
                json_encode(['candidates' => [['content' => ['parts' => [['text' => '{}']]]]]]), [], 4.0);
            $cookie = implode('; ', array_map(function (string $line) {
                $f = explode("\t", $line);
                return $f[5] . '=' . $f[6];
            }, $ai->api->server->cookies()));
            $handle = function (string $action, ?string $body) use ($ai, $cookie) {
                $h = curl_init($ai->api->server->url('/api/mail.php?action=' . $action));
                curl_setopt_array($h, [CURLOPT_RETURNTRANSFER => true, CURLOPT_TIMEOUT => 60,
                    CURLOPT_HTTPHEADER => ['Cookie: ' . $cookie, 'Content-Type: application/json']]);
                if ($body !== null) {
                    curl_setopt($h, CURLOPT_POSTFIELDS, $body);
                }
                return $h;
            };
            $multi = curl_multi_init();
            $slow = $handle('proofread', '{"body": "Draft"}');
            curl_multi_add_handle($multi, $slow);
            $running = 0;
            while ($ai->calls() === []) {          // until the model call is under way
                curl_multi_exec($multi, $running);
                curl_multi_select($multi, 0.05);
            }
            $quick = $handle('get_gemini_key', null);
            curl_multi_add_handle($multi, $quick);
            $finished = [];
            do {
                curl_multi_exec($multi, $running);
                while ($info = curl_multi_info_read($multi)) {
                    $finished[] = $info['handle'] === $slow ? 'proofread' : 'get_gemini_key';
                }
                curl_multi_select($multi, 0.05);
            } while (count($finished) < 2);
            $this->assertSame(['get_gemini_key', 'proofread'], $finished);
            $this->assertSame(true, json_decode(curl_multi_getcontent($quick), true)['data']['has_gemini_key']);
            $this->assertSame(true, json_decode(curl_multi_getcontent($slow), true)['success']);
        } finally {
            $ai->stop();
        }
    }

    public function testInputAndKeyErrors(): void
    {
        $ai = self::$ai;
        $cases = [
            ['proofread', ['subject' => 'Only a subject', 'body' => " \n "], 'Draft text is required.'],
            ['suggest_reply', ['sender' => ' ', 'subject' => '', 'body' => ''], 'Email content is required.'],
        ];
        foreach ($cases as [$action, $body, $error]) {
            $r = $ai->api->post($action, $body);
            $this->assertSame([400, $error], [$r['status'], $r['json']['error']], $action);
        }
        $ai->api->db()->exec("DELETE FROM mail_settings WHERE key = 'gemini_api_key'");
        foreach (['proofread' => ['body' => 'Draft'], 'suggest_reply' => ['sender' => 'a@example.com']] as $action => $body) {
            $r = $ai->api->post($action, $body);
            $this->assertSame([400, self::NO_KEY], [$r['status'], $r['json']['error']], $action);
        }
        $this->assertSame([], $ai->calls());
        $this->assertSame(405, $ai->api->get('proofread')['status']);
    }
}
