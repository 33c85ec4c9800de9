<?php
declare(strict_types=1);

namespace Pelago\Tests\ClearGuard;

use PHPUnit\Framework\TestCase;

/** The shipped sender rule file, the condition evaluator and the phrase heuristic. */
final class RulesTest extends TestCase
{
    private static array $shipped;

    public static function setUpBeforeClass(): void
    {
        require_once PELAGO_REPO . '/api/clear_guard/rules.php';
        // The file as the archive carries it.
        self::$shipped = \shield_load_rules('phar://' . PELAGO_PHAR . '/spam_rules.json');
    }

    private static function mail(string $name, string $address, string $subject = 'Hello'): array
    {
        return ['account_id' => 1, 'uid' => '7', 'sender' => $address, 'sender_name' => $name, 'subject' => $subject,
            'date' => '2026-01-01T00:00:00Z', 'snippet' => null];
    }

    /** One impersonator and one genuine sender per shipped rule, and the catches the short names make. */
    public static function senders(): array
    {
        return [
            'facebook fake' => [self::mail('Facebook Security', 'alert@fb-secure.example'), 'spam'],
            'facebook own' => [self::mail('Facebook', 'security@facebookmail.com'), null],
            'fb.com fake' => [self::mail('fb.com team', 'noreply@fbteam.example'), 'spam'],
            'fb.com own' => [self::mail('FB.com', 'notify@fb.com'), null],
            'meta fake' => [self::mail('Meta Verified', 'verify@meta-badge.example'), 'spam'],
            'meta own support' => [self::mail('Meta Support', 'help@support.meta.com'), null],
            'meta inside a longer word' => [self::mail('Metallica Fan Club', 'news@metallica.example'), 'spam'],
            'meta subject fake' => [self::mail('Ads Team', 'x@ads.example', 'Your page deletion is scheduled'), 'spam'],
            'meta subject own' => [self::mail('Ads Team', 'ads@meta.com', 'Meta Business Suite update'), null],
            'instagram fake' => [self::mail('Instagram', 'login@insta-help.example'), 'spam'],
            'instagram own' => [self::mail('Instagram', 'security@mail.instagram.com'), null],
            'paypal fake, name is the address' => [self::mail('paypal@service.example', 'paypal@service.example'), 'spam'],
            'paypal national domain' => [self::mail('  PAYPAL  ', 'service@paypal.co.uk'), null],
            'norton fake' => [self::mail('Norton LifeLock Billing', 'invoice@billing.example'), 'spam'],
            'geek squad own' => [self::mail('Geek Squad', 'support@geeksquad.com'), null],
            'microsoft fake' => [self::mail('Microsoft account team', 'no-reply@msft-alerts.example'), 'spam'],
            'office 365 own' => [self::mail('Office 365', 'noreply@office.com'), null],
            'docusign fake' => [self::mail('DocuSign', 'dse@docs-sign.example'), 'spam'],
            'docusign own' => [self::mail('DocuSign via Acme', 'dse_na3@docusign.net'), null],
            'amazon fake' => [self::mail('Amazon.com', 'order@amazon-orders.example'), 'spam'],
            'amazon other country' => [self::mail('Amazon.de', 'versand@amazon.de'), 'spam'],
            'amazon own' => [self::mail('Amazon', 'shipment-tracking@amazon.com'), null],
            'dhl fake' => [self::mail('DHL Express', 'parcel@dhl-track.example'), 'spam'],
            'fedex own' => [self::mail('FedEx Delivery Manager', 'trackingupdates@fedex.com'), null],
            'ups inside a longer word' => [self::mail('Google Groups', 'noreply@googlegroups.example'), 'spam'],
            'ups own' => [self::mail('UPS My Choice', 'mcinfo@ups.com'), null],
            'nobody named' => [self::mail('Alice Example', 'alice@example.org'), null],
        ];
    }

    /** @dataProvider senders */
    public function testShippedRules(array $mail, ?string $verdict): void
    {
        $this->assertCount(11, self::$shipped);
        $this->assertSame($verdict, \shield_evaluate_rules($mail, self::$shipped));
    }

    public function testConditionForms(): void
    {
        $leaf = fn (string $match, string $value, string $field = 'subject') => ['field' => $field, 'match' => $match, 'value' => $value];
        $mail = ['subject' => "  Invoice 42\t", 'count' => 3, 'nothing' => null];
        $cases = [
            'contains, trimmed and lower-cased' => [$leaf('contains', ' INVOICE '), true],
            'empty value is contained' => [$leaf('contains', ''), true],
            'not_contains' => [$leaf('not_contains', 'receipt'), true],
            'equals' => [$leaf('equals', 'invoice 42'), true],
            'number member as decimal text' => [$leaf('equals', '3', 'count'), true],
            'missing member reads empty' => [$leaf('equals', '', 'absent'), true],
            'null member reads empty' => [$leaf('equals', '', 'nothing'), true],
            'unknown match never holds' => [$leaf('Contains', 'invoice'), false],
            'missing match never holds' => [['field' => 'subject', 'value' => 'x'], false],
            'empty AND holds' => [['AND' => []], true],
            'empty OR does not hold' => [['OR' => []], false],
            'NOT' => [['NOT' => $leaf('contains', 'receipt')], true],
            'AND given as text is read as a leaf' => [['AND' => 'x', 'field' => 'subject', 'match' => 'contains', 'value' => 'inv'], true],
            'AND before OR' => [['AND' => [$leaf('contains', 'x')], 'OR' => []], false],
            'OR stops before a bad member' => [['OR' => [$leaf('contains', 'invoice'), 'bad']], true],
            'AND stops before a bad member' => [['AND' => [$leaf('contains', 'nope'), 'bad']], false],
        ];
        foreach ($cases as $name => [$node, $holds]) {
            $this->assertSame($holds, \shield_evaluate_condition($node, $mail), $name);
        }
        try {
            \shield_evaluate_condition(['OR' => [$leaf('contains', 'nope'), 'bad']], $mail);
            $this->fail('a member that is not an object must fail the evaluation');
        } catch (\ShieldRuleError) {
        }
    }

    public function testRuleOrderAndActions(): void
    {
        $always = ['AND' => []];
        $this->assertNull(\shield_evaluate_rules(['subject' => 'x'], []));
        $this->assertSame('allow', \shield_evaluate_rules(['subject' => 'x'], [
            'not a rule', ['condition' => 'x'], ['action' => 'spam'],
            ['condition' => $always, 'action' => ''],
            ['condition' => ['OR' => []], 'action' => 'spam'],
            ['condition' => $always, 'action' => 'allow'],
            ['condition' => $always, 'action' => 'spam'],
        ]));
        $this->assertSame(' Quarantine', \shield_evaluate_rules([], [['condition' => $always, 'action' => ' Quarantine']]));
    }

    public function testRuleFileLoading(): void
    {
        $dir = sys_get_temp_dir() . '/pelago-rules-' . getmypid();
        @mkdir($dir);
        foreach (['not json' => '{', 'no rules' => '{}', 'rules not a list' => '{"rules":{"a":{}}}', 'empty' => '{"rules":[]}'] as $name => $text) {
            file_put_contents("$dir/r.json", $text);
            $this->assertSame([], \shield_load_rules("$dir/r.json"), $name);
        }
        @unlink("$dir/r.json");
        @rmdir($dir);
        $this->assertSame([], \shield_load_rules("$dir/missing.json"));
    }

    public function testHeuristic(): void
    {
        $cases = [
            ['Your order', 'CONGRATULATIONS, it shipped', true],
            ['You have WON', null, true],
            ["You\u{2019}ve won a car", '', false],
            ["you've won a car", '', true],
            ['Unclaimed Funds notice', null, true],
            ['ACT NOW!!!', null, true],
            ['Meeting!! moved!', 'urgent', true],
            ['Meeting', 'urgent!!!', false],
            ['Big sale!!!', 'see inside', false],
            ['Weekly digest', 'nothing special', false],
        ];
        foreach ($cases as [$subject, $snippet, $spam]) {
            $this->assertSame($spam, \shield_heuristic_spam(['subject' => $subject, 'snippet' => $snippet]), "$subject | $snippet");
        }
        $this->assertFalse(\shield_heuristic_spam([]));
    }
}
