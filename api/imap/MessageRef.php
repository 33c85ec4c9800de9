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

    public static function isPart(string $part): bool
    {
        return strlen($part) <= 100 && preg_match('/^[0-9]+(\.[0-9]+)*$/D', $part) === 1;
    }
}
