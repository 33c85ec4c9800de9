<?php
// The IMAP engine's failures (each message is the sentence shown to the
// user) and the config record every connection to an account's server is
// made from.
declare(strict_types=1);

/**
 * The IMAP config record of an account row (its password in the clear) for
 * one folder: every connection to an account's server is made from it.
 */
function mail_imap_config(array $account, string $folder = 'INBOX'): array
{
    return [
        'host' => (string) $account['host'],
        'port' => (int) $account['port'],
        'ssl' => (int) $account['ssl'] === 1,
        'validate_cert' => (int) $account['validate_cert'] === 1,
        'username' => (string) $account['username'],
        'password' => (string) $account['password'],
        'folder' => $folder,
    ];
}

/** A failure of the IMAP engine; the message is the sentence shown to the user. */
class ImapException extends RuntimeException
{
}

/** The folder's mailbox is not the one its cache was built from: nothing was changed. */
final class ImapFolderChangedException extends ImapException
{
}

/**
 * The folder's mailbox is no longer on the server (deleted or renamed away by
 * another client): the folder's cache and binding were removed with it.
 */
final class ImapFolderGoneException extends ImapException
{
    /** @param int $removed cached headers removed with the binding */
    public function __construct(string $message, public readonly int $removed)
    {
        parent::__construct($message);
    }
}

/**
 * The library reported that a command did not complete OK (a NO, a BAD, an
 * answer cut short): what it handed back proves nothing, neither "empty" nor
 * "gone".
 */
final class ImapAnswerUnknownException extends ImapException
{
}

/** The link to the server broke in the middle of an exchange. */
class ImapConnectionLostException extends ImapException
{
}

/** A call made no progress for its bound (the server fell silent): its conversation was ended. */
final class ImapServerSilentException extends ImapConnectionLostException
{
    public const TEXT = 'The mail server stopped answering.';
}

/** The server sent a line or literal past its bound (ImapRelay): the call was ended at once. */
final class ImapAnswerTooLargeException extends ImapConnectionLostException
{
    public const TEXT = 'The mail server sent an answer too large to read (a line or message past its limit).';
}

/** The IMAP library crashed (or its process ended) on what the server sent: that conversation alone ended. */
class ImapLibraryCrashedException extends ImapConnectionLostException
{
    public const TEXT = 'The connection to the mail server failed: the mail library stopped on the server\'s answer (%s).';
}

/**
 * The conversation's process ran out of the memory it may use: the request
 * was more than it could hold, which says nothing against the server.
 */
final class ImapMemoryStopException extends ImapLibraryCrashedException
{
    public const TEXT = 'This request needed more memory than Pelago Mail allows one mail server connection, so it was stopped. The mail server is not at fault.';
}

/** The API server's processes that may wait on mail servers are taken (ImapCallGate): nothing was sent. */
final class ImapBusyException extends ImapException
{
}

/** No session could be opened; the subclasses say why where the library told. */
class ImapConnectFailedException extends ImapException
{
}

/** The server answered and refused the account's login. */
final class ImapLoginRefusedException extends ImapConnectFailedException
{
}

/** No connection to the server: refused, no such host, timed out. */
final class ImapUnreachableException extends ImapConnectFailedException
{
}

/** The link could not be secured: an untrusted certificate, a failed TLS start. */
final class ImapTlsFailedException extends ImapConnectFailedException
{
}
