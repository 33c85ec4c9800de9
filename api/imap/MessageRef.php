<?php
// How a message and one of its parts are named to the server: a UID is a
// non-zero 32-bit decimal number (RFC 3501), a part is a section number such
// as 2 or 1.3. Anything else ("1:*", "5,6", "2 BODY[]") is refused before it
// can become part of a command.
declare(strict_types=1);

final class ImapMessageRef
{
    public const INVALID_UID = 'Invalid message UID.';
    public const INVALID_PART = 'Invalid attachment part.';

    /** True for a UID given as decimal digits with a value from 1 to 2^32-1. */
    public static function isUid(string|int $uid): bool
    {
        $uid = (string) $uid;
        if (preg_match('/^[0-9]{1,10}$/D', $uid) !== 1) {
            return false;
        }
        $n = (int) $uid;
        return $n >= 1 && $n <= 4294967295;
    }

    /** The UID in its plain decimal form (no leading zeros); throws on anything else. */
    public static function uid(string|int $uid): string
    {
        if (!self::isUid($uid)) {
            throw new InvalidArgumentException(self::INVALID_UID);
        }
        return (string) (int) $uid;
    }

    /**
     * @param iterable<string|int> $uids
     * @return list<string> the UIDs in plain decimal form, in the order given; throws when any is invalid
     */
    public static function uidList(iterable $uids): array
    {
        $out = [];
        foreach ($uids as $uid) {
            $out[] = self::uid($uid);
        }
        return $out;
    }

    /**
     * An IMAP sequence set naming exactly these UIDs, in the order given, with
     * runs of consecutive numbers written as ranges ("1:250" instead of 250
     * numbers). The client library splits a command line it finds too long
     * into several commands; ranges keep one chunk one command.
     *
     * @param list<string> $uids plain decimal UIDs
     */
    public static function uidSet(array $uids): string
    {
        $parts = [];
        $start = $prev = null;
        foreach ($uids as $uid) {
            $n = (int) $uid;
            if ($prev !== null && $n === $prev + 1) {
                $prev = $n;
                continue;
            }
            if ($start !== null) {
                $parts[] = $start === $prev ? (string) $start : $start . ':' . $prev;
            }
            $start = $prev = $n;
        }
        if ($start !== null) {
            $parts[] = $start === $prev ? (string) $start : $start . ':' . $prev;
        }
        return implode(',', $parts);
    }

    public static function isPart(string $part): bool
    {
        return strlen($part) <= 100 && preg_match('/^[0-9]+(\.[0-9]+)*$/D', $part) === 1;
    }
}
