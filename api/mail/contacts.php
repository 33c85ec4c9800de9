<?php
// Address book actions of the mail endpoint: contacts, contact groups and
// their memberships, and the one-step import from CSV rows or from the
// addresses already seen in the header cache. Nothing here talks to a server.
//
// Divisions, in order: actions (thin: read the request, call the book, answer);
// the book (store work on PDO, usable without a request).
declare(strict_types=1);

require_once __DIR__ . '/common.php';

// ---- actions ----------------------------------------------------------------

function mail_list_contacts(PDO $db): array
{
    return ['success' => true, 'data' => contacts_list($db)];
}

function mail_list_groups(PDO $db): array
{
    return ['success' => true, 'data' => contact_groups_list($db)];
}

function mail_save_group(PDO $db): array
{
    $in = mail_input();
    $id = contacts_save_group($db, mail_int($in['id'] ?? 0), mail_text($in['name'] ?? ''),
        array_key_exists('color', $in) ? mail_text($in['color']) : null);
    return ['success' => true, 'message' => 'Group saved successfully.', 'id' => $id];
}

function mail_delete_group(PDO $db): array
{
    $id = mail_int($_GET['id'] ?? mail_input()['id'] ?? 0);
    if ($id === 0) {
        throw new MailError('Group ID is required for deletion.');
    }
    $db->prepare('DELETE FROM contact_group_members WHERE group_id = ?')->execute([$id]);
    $db->prepare('DELETE FROM contact_groups WHERE id = ?')->execute([$id]);
    return ['success' => true, 'message' => 'Group deleted successfully.'];
}

function mail_list_group_members(PDO $db): array
{
    $groupId = mail_int($_GET['group_id'] ?? $_POST['group_id'] ?? 0);
    if ($groupId === 0) {
        throw new MailError('Group ID is required.');
    }
    $st = $db->prepare('SELECT c.id, c.name, c.email FROM contacts c
                          JOIN contact_group_members m ON m.contact_id = c.id
                         WHERE m.group_id = ? ORDER BY c.name ASC, c.email ASC');
    $st->execute([$groupId]);
    return ['success' => true, 'data' => contacts_typed($st->fetchAll(PDO::FETCH_ASSOC))];
}

function mail_add_group_member(PDO $db): array
{
    [$groupId, $contactId] = contacts_membership_ids();
    $db->prepare('INSERT OR IGNORE INTO contact_group_members (group_id, contact_id) VALUES (?, ?)')
        ->execute([$groupId, $contactId]);
    return ['success' => true, 'message' => 'Member added.'];
}

function mail_remove_group_member(PDO $db): array
{
    [$groupId, $contactId] = contacts_membership_ids();
    $db->prepare('DELETE FROM contact_group_members WHERE group_id = ? AND contact_id = ?')
        ->execute([$groupId, $contactId]);
    return ['success' => true, 'message' => 'Member removed.'];
}

function mail_save_contact(PDO $db): array
{
    $in = mail_input();
    $id = contacts_save($db, mail_int($in['id'] ?? 0), mail_text($in['name'] ?? ''), mail_text($in['email'] ?? ''));
    return ['success' => true, 'message' => 'Contact saved successfully.', 'id' => $id];
}

function mail_delete_contact(PDO $db): array
{
    $id = mail_int($_GET['id'] ?? mail_input()['id'] ?? 0);
    if ($id === 0) {
        throw new MailError('Contact ID is required for deletion.');
    }
    $db->prepare('DELETE FROM contact_group_members WHERE contact_id = ?')->execute([$id]);
    $db->prepare('DELETE FROM contacts WHERE id = ?')->execute([$id]);
    return ['success' => true, 'message' => 'Contact deleted successfully.'];
}

function mail_import_contacts(PDO $db): array
{
    $in = mail_input();
    $csv = $in['csv_rows'] ?? null;
    if (is_array($csv)) {
        $rows = contacts_rows_from_csv($csv);
        $source = 'CSV file';
    } else {
        $rows = contacts_rows_from_mailboxes($db, mail_requested_account_id());
        $source = 'mailboxes';
    }
    $result = contacts_import($rows);
    return [
        'success' => true,
        'imported' => $result['imported'],
        'total_discovered' => $result['total_discovered'],
        'message' => "Imported {$result['imported']} new contact(s) from {$source}.",
    ];
}

/** @return array{int,int} group id and contact id, both required */
function contacts_membership_ids(): array
{
    $in = mail_input();
    $groupId = mail_int($in['group_id'] ?? 0);
    $contactId = mail_int($in['contact_id'] ?? 0);
    if ($groupId === 0 || $contactId === 0) {
        throw new MailError('Group ID and Contact ID are required.');
    }
    return [$groupId, $contactId];
}

// ---- the book ---------------------------------------------------------------

/** Contact records ordered byte-wise by name, then address (nameless first). */
function contacts_list(PDO $db): array
{
    $rows = $db->query('SELECT id, name, email FROM contacts ORDER BY name ASC, email ASC')->fetchAll(PDO::FETCH_ASSOC);
    return contacts_typed($rows);
}

function contact_groups_list(PDO $db): array
{
    $rows = $db->query('SELECT g.id, g.name, g.color, COUNT(m.contact_id) AS member_count
                          FROM contact_groups g
                          LEFT JOIN contact_group_members m ON m.group_id = g.id
                         GROUP BY g.id ORDER BY g.name ASC')->fetchAll(PDO::FETCH_ASSOC);
    foreach ($rows as &$row) {
        $row['id'] = (int) $row['id'];
        $row['member_count'] = (int) $row['member_count'];
    }
    return $rows;
}

function contacts_typed(array $rows): array
{
    foreach ($rows as &$row) {
        $row['id'] = (int) $row['id'];
        $row['name'] = (string) ($row['name'] ?? '');
    }
    return $rows;
}

/** The interpreter's own address check (ASCII local part @ domain). */
function contacts_valid_email(string $email): bool
{
    return $email !== '' && filter_var($email, FILTER_VALIDATE_EMAIL) !== false;
}

/**
 * Adds a group, or renames/recolours the group $id. A new name that another
 * group has in any letter case is refused; an edit collides only on the exact
 * name (the table's unique key), which the store reports itself.
 */
function contacts_save_group(PDO $db, int $id, string $name, ?string $color): int
{
    $name = trim($name);
    $color = $color === null ? '#C5A059' : mail_color_input($color);
    if ($name === '') {
        throw new MailError('Group name is required.');
    }
    if ($id !== 0) {
        $db->prepare('UPDATE contact_groups SET name = :name, color = :color WHERE id = :id')
            ->execute([':name' => $name, ':color' => $color, ':id' => $id]);
        return $id;
    }
    $st = $db->prepare('SELECT id FROM contact_groups WHERE LOWER(name) = LOWER(:name)');
    $st->execute([':name' => $name]);
    if ($st->fetchColumn() !== false) {
        throw new MailError('A group with this name already exists.');
    }
    $db->prepare('INSERT INTO contact_groups (name, color) VALUES (:name, :color)')
        ->execute([':name' => $name, ':color' => $color]);
    return (int) $db->lastInsertId();
}

/** Adds a contact, or edits contact $id; the address keeps the case it was typed in. */
function contacts_save(PDO $db, int $id, string $name, string $email): int
{
    $name = trim($name);
    $email = trim($email);
    if (!contacts_valid_email($email)) {
        throw new MailError('A valid email address is required.');
    }
    if ($id !== 0) {
        $db->prepare('UPDATE contacts SET name = :name, email = :email WHERE id = :id')
            ->execute([':name' => $name, ':email' => $email, ':id' => $id]);
        return $id;
    }
    $st = $db->prepare('SELECT id FROM contacts WHERE LOWER(email) = LOWER(:email)');
    $st->execute([':email' => $email]);
    if ($st->fetchColumn() !== false) {
        throw new MailError('A contact with this email already exists.');
    }
    $db->prepare('INSERT INTO contacts (name, email) VALUES (:name, :email)')
        ->execute([':name' => $name, ':email' => $email]);
    return (int) $db->lastInsertId();
}

/**
 * Candidate rows from CSV rows parsed by the page (a JSON object counts as
 * the list of its values). An element that is no object gives an empty row.
 *
 * @return list<array{email:string,name:string}>
 */
function contacts_rows_from_csv(array $csvRows): array
{
    $rows = [];
    foreach (array_values($csvRows) as $row) {
        $row = is_array($row) ? $row : [];
        $rows[] = ['email' => trim(mail_text($row['email'] ?? '')), 'name' => trim(mail_text($row['name'] ?? ''))];
    }
    return $rows;
}

/**
 * Candidate rows from the header cache: senders of cached messages, then the
 * recipients of cached Sent messages, of one account ($accountId > 0) or all.
 * Read before the write transaction, as a snapshot.
 *
 * @return list<array{email:string,name:string}>
 */
function contacts_rows_from_mailboxes(PDO $db, int $accountId): array
{
    $byAccount = $accountId > 0 ? ' AND account_id = ?' : '';
    $args = $accountId > 0 ? [$accountId] : [];
    $rows = [];

    $st = $db->prepare("SELECT DISTINCT sender, sender_name FROM cached_headers WHERE sender LIKE '%@%'" . $byAccount);
    $st->execute($args);
    foreach ($st->fetchAll(PDO::FETCH_NUM) as [$sender, $senderName]) {
        $rows[] = ['email' => (string) $sender, 'name' => (string) ($senderName ?? '')];
    }

    $st = $db->prepare("SELECT DISTINCT recipient AS full_rec FROM cached_headers
                         WHERE LOWER(folder) = 'sent' AND recipient != ''" . $byAccount);
    $st->execute($args);
    foreach ($st->fetchAll(PDO::FETCH_COLUMN) as $recipient) {
        $row = contacts_split_recipient((string) $recipient);
        if ($row !== null) {
            $rows[] = $row;
        }
    }
    return $rows;
}

/**
 * One recipient text as address and name: "Name <addr>" gives both, a bare
 * valid address gives it with no name, anything else gives null.
 *
 * @return array{email:string,name:string}|null
 */
function contacts_split_recipient(string $text): ?array
{
    $text = trim($text);
    if (preg_match('/<([^>]+)>/', $text, $m)) {
        $email = trim($m[1]);
        $name = trim(str_replace('<' . $email . '>', '', $text));
        return ['email' => $email, 'name' => trim($name, "\"' ")];
    }
    return contacts_valid_email($text) ? ['email' => $text, 'name' => ''] : null;
}

/**
 * Writes candidate rows in one transaction, run again from scratch when the
 * worker holds the store. The first row of an address decides its name; an
 * address already in the book is left as it is.
 *
 * @param list<array{email:string,name:string}> $rows
 * @return array{imported:int,total_discovered:int}
 */
function contacts_import(array $rows): array
{
    return Database::writeTransaction(static function (PDO $db) use ($rows): array {
        $seen = [];
        $imported = 0;
        $insert = $db->prepare('INSERT OR IGNORE INTO contacts (name, email) VALUES (:name, :email)');
        foreach ($rows as $row) {
            $email = strtolower(trim($row['email']));
            $name = trim($row['name']);
            if (!contacts_valid_email($email) || isset($seen[$email])) {
                continue;
            }
            $seen[$email] = true;
            if (strtolower($name) === $email) {
                $name = '';
            }
            $insert->execute([':name' => $name, ':email' => $email]);
            $imported += $insert->rowCount();
        }
        return ['imported' => $imported, 'total_discovered' => count($seen)];
    });
}
