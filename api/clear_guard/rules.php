<?php
// Clear Guard's fixed judgments of one message record, made before any
// language model is asked: the shipped sender rule file (spam_rules.json,
// beside the back-end scripts, so it changes only with a build) and the
// phrase heuristic of the strict strength. Pure functions: they read the
// record and the rules and write nothing.
//
// A record is the queue row as the page posts it back: sender (address),
// sender_name (display name, else the address), subject, snippet, ...
// Rule files and records come from JSON decoded into PHP arrays, so "an
// object" here is an array that is not a non-empty list.
declare(strict_types=1);

/** Thrown when a rule file holds a condition that cannot be evaluated. */
final class ShieldRuleError extends RuntimeException
{
}

const SHIELD_RULES_FILE = __DIR__ . '/../spam_rules.json';

/** Phrases of prize, lottery and inheritance spam; any one of them in subject or snippet flags the message. */
const SHIELD_SPAM_PHRASES = [
    'you have won', "you've won", 'winner', 'winning notification', 'claim your prize', 'congratulations',
    'lottery', 'jackpot', 'inheritance', 'unclaimed fund', 'unclaimed funds', 'cash prize', 'free gift card',
    'selected to receive', 'you are a winner',
];

/** Words of haste that flag a subject shouting with three exclamation marks or more. */
const SHIELD_HASTE_WORDS = ['urgent', 'act now', 'limited time', 'winner'];

function shield_is_object(mixed $v): bool
{
    return is_array($v) && ($v === [] || !array_is_list($v));
}

/** A member's value as compared text: numbers in decimal, null and lists empty, trimmed, ASCII lower case. */
function shield_text(mixed $v): string
{
    $s = match (true) {
        is_string($v) => $v,
        is_int($v), is_float($v) => (string) $v,
        is_bool($v) => $v ? '1' : '',
        default => '',
    };
    // strtolower changes A to Z only (PHP 8.2 ignores the locale).
    return strtolower(trim($s, " \t\n\r\0\x0B"));
}

/**
 * Whether a condition node holds for the record. The first form that fits
 * decides: AND, OR, NOT (each only with a list or object value), else a leaf.
 * AND and OR stop at the first member that decides.
 */
function shield_evaluate_condition(array $node, array $message): bool
{
    if (isset($node['AND']) && is_array($node['AND'])) {
        foreach (array_values($node['AND']) as $member) {
            if (!shield_is_object($member)) {
                throw new ShieldRuleError('A member of an AND condition is not an object.');
            }
            if (!shield_evaluate_condition($member, $message)) {
                return false;
            }
        }
        return true;
    }
    if (isset($node['OR']) && is_array($node['OR'])) {
        foreach (array_values($node['OR']) as $member) {
            if (!shield_is_object($member)) {
                throw new ShieldRuleError('A member of an OR condition is not an object.');
            }
            if (shield_evaluate_condition($member, $message)) {
                return true;
            }
        }
        return false;
    }
    if (isset($node['NOT']) && is_array($node['NOT'])) {
        return !shield_evaluate_condition($node['NOT'], $message);
    }

    $field = $node['field'] ?? null;
    $have = is_string($field) || is_int($field) ? shield_text($message[$field] ?? null) : '';
    $want = shield_text($node['value'] ?? null);
    return match ($node['match'] ?? null) {
        'contains' => str_contains($have, $want),
        'not_contains' => !str_contains($have, $want),
        'equals' => $have === $want,
        default => false,
    };
}

/**
 * The action of the first rule whose condition holds and whose action is not
 * empty, unchanged; null when none decides. Rules that are not objects or
 * lack an object condition are passed over.
 *
 * @param array<mixed> $rules
 */
function shield_evaluate_rules(array $message, array $rules): ?string
{
    foreach ($rules as $rule) {
        if (!shield_is_object($rule) || !shield_is_object($rule['condition'] ?? null)) {
            continue;
        }
        if (!shield_evaluate_condition($rule['condition'], $message)) {
            continue;
        }
        $action = $rule['action'] ?? null;
        if (is_int($action) || is_float($action)) {
            $action = (string) $action;
        }
        if (is_string($action) && $action !== '') {
            return $action;
        }
    }
    return null;
}

/** The strict strength's phrase test over subject and snippet. */
function shield_heuristic_spam(array $message): bool
{
    $lower = static fn (mixed $v): string => strtolower(is_string($v) ? $v : (is_int($v) || is_float($v) ? (string) $v : ''));
    $subject = $lower($message['subject'] ?? null);
    $joined = $subject . ' ' . $lower($message['snippet'] ?? null);
    foreach (SHIELD_SPAM_PHRASES as $phrase) {
        if (str_contains($joined, $phrase)) {
            return true;
        }
    }
    if (substr_count($subject, '!') < 3) {
        return false;
    }
    foreach (SHIELD_HASTE_WORDS as $word) {
        if (str_contains($joined, $word)) {
            return true;
        }
    }
    return false;
}

/**
 * The rules of a rule file; an empty list when the file is missing,
 * unreadable, not JSON, or its `rules` is missing, empty or not a list.
 *
 * @return list<mixed>
 */
function shield_load_rules(string $path = SHIELD_RULES_FILE): array
{
    $raw = is_file($path) ? @file_get_contents($path) : false;
    $doc = is_string($raw) ? json_decode($raw, true) : null;
    $rules = is_array($doc) ? ($doc['rules'] ?? null) : null;
    return is_array($rules) && array_is_list($rules) ? $rules : [];
}
