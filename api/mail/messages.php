<?php
// Message list, server search and categories of the mail endpoint. The list is
// read from the local header cache only, so paging and searching answer at once
// while the mail server is slow or away.
//
// Divisions, in order: list_headers; its conditions (modes, folders, search,
// categories); search_imap; categories.
declare(strict_types=1);

require_once __DIR__ . '/common.php';

/** Columns of a header record, in reply order; the folder mode adds `recipient` after `sender_name`. */
const MAIL_HEADER_COLUMNS = ['id', 'account_id', 'uid', 'folder', 'sender', 'sender_name', 'subject', 'date',
    'is_read', 'is_flagged', 'is_important', 'size', 'message_id', 'in_reply_to'];

const MAIL_SPAM_FOLDERS = ['spam', 'junk', 'inbox.spam', 'inbox.junk'];
const MAIL_TRASH_FOLDERS = ['trash', 'deleted', 'bin', 'inbox.trash', 'inbox.deleted', '[gmail]/trash', '[gmail]/bin'];

/** Built-in keyword conditions of the "work" and "personal" categories: [sender fragments, subject words]. */
const MAIL_BUILTIN_CATEGORIES = [
    'work' => [['work', '.org', '.io', '.co'], ['project', 'invoice', 'meeting', 'contract', 'client']],
    'personal' => [['gmail.com', 'outlook.com', 'yahoo.', 'hotmail.', 'icloud.'], ['family', 'photo', 'trip', 'receipt']],
];

// ---- list_headers ---------------------------------------------------------

function mail_list_headers(PDO $db): array
{
    $unified = mail_text($_GET['unified'] ?? '') === '1';
    $folder = mail_text($_GET['folder'] ?? '');
    $folder = $folder === '' ? 'INBOX' : $folder;
    $category = trim(mail_text($_GET['category'] ?? ''));
    $search = trim(mail_text($_GET['search'] ?? ''));
    $limit = min(100, max(10, isset($_GET['limit']) ? mail_int($_GET['limit']) : 50));
    $offset = max(0, mail_int($_GET['offset'] ?? 0));

    $accountId = null;
    $accountEmail = '';
    if (!$unified) {
        try {
            $account = getActiveAccount($db, mail_int($_GET['account_id'] ?? 0));
        } catch (MailError $e) {
            if ($e->getMessage() !== MAIL_NO_ACCOUNT) {
                throw $e;
            }
            return ['success' => true, 'data' => [], 'counts' => ['unread' => 0, 'total' => 0], 'no_account' => true];
        }
        $accountId = (int) $account['id'];
        $accountEmail = (string) $account['email'];
    }

    $folderMode = mail_folder_mode($folder);
    [$modeSql, $modeParams] = $category !== ''
        ? mail_category_condition($db, $category)
        : mail_mode_condition($db, $accountId, $folderMode, $folder);
    $scope = $accountId === null ? ['1', []] : ['account_id = ?', [$accountId]];

    $columns = MAIL_HEADER_COLUMNS;
    if ($category === '' && $folderMode === 'folder') {
        array_splice($columns, 6, 0, ['recipient']);
    }
    $page = static function (array $searchCond) use ($db, $columns, $scope, $modeSql, $modeParams, $limit, $offset): array {
        $sql = 'SELECT ' . implode(', ', $columns) . ' FROM cached_headers WHERE ' . $scope[0] . ' AND (' . $modeSql . ')'
            . ($searchCond[0] !== '' ? ' AND ' . $searchCond[0] : '')
            . ' ORDER BY date DESC, id ASC LIMIT ? OFFSET ?';
        $st = $db->prepare($sql);
        $st->execute(array_merge($scope[1], $modeParams, $searchCond[1], [$limit, $offset]));
        return $st->fetchAll();
    };

    if ($search === '') {
        $rows = $page(['', []]);
    } else {
        $rows = null;
        $match = mail_fts_query($search);
        if ($match !== null && Database::hasFts($db)) {
            try {
                $rows = $page(['+id IN (SELECT rowid FROM headers_fts WHERE headers_fts MATCH ?)', [$match]]);
            } catch (PDOException $e) {
                if (Database::isBusy($e)) {
                    throw $e;
                }
                $rows = null; // a query the index refuses falls back to the plain match below
            }
        }
        if ($rows === null) {
            $like = '%' . mail_like_escape($search) . '%';
            $rows = $page(["(subject LIKE ? ESCAPE '\\' OR sender LIKE ? ESCAPE '\\' OR sender_name LIKE ? ESCAPE '\\')", [$like, $like, $like]]);
        }
    }

    // Counts come from the folder's mode alone, never from the category or the search.
    [$countSql, $countParams] = $category !== ''
        ? mail_mode_condition($db, $accountId, $folderMode, $folder)
        : [$modeSql, $modeParams];
    // The folder modes test only account, folder and spam mark: their counts come
    // from the totals the store keeps per such group; the starred view counts rows.
    $st = $db->prepare($folderMode === 'starred'
        ? 'SELECT COUNT(*) AS total, COALESCE(SUM(is_read = 0), 0) AS unread FROM cached_headers WHERE ' . $scope[0] . ' AND (' . $countSql . ')'
        : 'SELECT COALESCE(SUM(total), 0) AS total, COALESCE(SUM(unread), 0) AS unread FROM cached_header_counts WHERE '
            . $scope[0] . ' AND (' . $countSql . ')');
    $st->execute(array_merge($scope[1], $countParams));
    $counts = $st->fetch();

    return [
        'success' => true,
        'data' => $rows,
        'account_id' => $accountId,
        'account_email' => $accountEmail,
        'category' => $category,
        'counts' => ['unread' => (int) $counts['unread'], 'total' => (int) $counts['total']],
    ];
}

// ---- conditions -------------------------------------------------------------

/** spam, trash, starred or folder: the mode a `folder` parameter selects. */
function mail_folder_mode(string $folder): string
{
    $f = strtolower($folder);
    return match (true) {
        in_array($f, ['spam', 'junk'], true) => 'spam',
        in_array($f, ['trash', 'deleted', 'bin'], true) => 'trash',
        $f === 'starred' => 'starred',
        default => 'folder',
    };
}

/** @return array{0:string,1:list<mixed>} the row condition of a mode */
function mail_mode_condition(PDO $db, ?int $accountId, string $mode, string $folder): array
{
    return match ($mode) {
        'spam' => mail_folder_in(mail_cached_folders_like($db, $accountId, MAIL_SPAM_FOLDERS), 'is_spam = 1 OR '),
        'trash' => mail_folder_in(mail_cached_folders_like($db, $accountId, MAIL_TRASH_FOLDERS)),
        'starred' => ['is_flagged = 1', []],
        default => mail_folder_in(mail_cached_folders_like($db, $accountId, [strtolower($folder)]), '', ' AND is_spam = 0'),
    };
}

/** @param list<string> $names exact stored folder names */
function mail_folder_in(array $names, string $before = '', string $after = ''): array
{
    if ($names === []) {
        return [$before . '0' . $after, []];
    }
    return [$before . 'folder IN (' . implode(', ', array_fill(0, count($names), '?')) . ')' . $after, $names];
}

/**
 * The stored folder names of the cache that equal one of $lowerNames when case
 * is ignored (ASCII, as SQLite's LOWER). Matching the names first and then
 * asking for them exactly lets the page use the (account, folder, date) index,
 * which a LOWER(folder) test cannot. The distinct names are read by index
 * seeks, one per folder, not by a scan.
 *
 * @param list<string> $lowerNames
 * @return list<string>
 */
function mail_cached_folders_like(PDO $db, ?int $accountId, array $lowerNames): array
{
    static $known = [];
    $key = $accountId ?? 'all';
    if (!isset($known[$key])) {
        $scope = $accountId === null ? '' : 'account_id = ? AND ';
        $st = $db->prepare("WITH RECURSIVE f(name) AS (
                SELECT (SELECT MIN(folder) FROM cached_headers WHERE {$scope}folder IS NOT NULL)
                UNION ALL
                SELECT (SELECT MIN(folder) FROM cached_headers WHERE {$scope}folder > f.name) FROM f WHERE f.name IS NOT NULL
            ) SELECT name FROM f WHERE name IS NOT NULL");
        $st->execute($accountId === null ? [] : [$accountId, $accountId]);
        $known[$key] = $st->fetchAll(PDO::FETCH_COLUMN);
    }
    return array_values(array_filter($known[$key], static fn ($n) => in_array(strtolower((string) $n), $lowerNames, true)));
}

/**
 * The full-text query of a search text: every word without double quotes,
 * quoted and matched as a prefix, the words joined by OR. Null when no word
 * is left. Quoting makes FTS5 operators and punctuation plain text.
 */
function mail_fts_query(string $search): ?string
{
    $terms = [];
    foreach (preg_split('/\s+/u', $search, -1, PREG_SPLIT_NO_EMPTY) ?: [] as $piece) {
        if ($piece === '0') {
            continue;
        }
        $piece = str_replace('"', '', $piece);
        if ($piece !== '') {
            $terms[] = '"' . $piece . '"*';
        }
    }
    return $terms === [] ? null : implode(' OR ', $terms);
}

/** A text for LIKE ... ESCAPE '\': percent and underscore in a search match themselves. */
function mail_like_escape(string $text): string
{
    return strtr($text, ['\\' => '\\\\', '%' => '\\%', '_' => '\\_']);
}

/**
 * The keyword condition of a category: its stored terms (any of sender,
 * sender name or subject contains a term), else the built-in condition of
 * "work" or "personal", else none. Stored terms are LIKE patterns on purpose:
 * a user's % and _ act as wildcards there.
 */
function mail_category_condition(PDO $db, string $name): array
{
    $st = $db->prepare('SELECT filter_keywords FROM mail_categories WHERE LOWER(name) = LOWER(?) ORDER BY id LIMIT 1');
    $st->execute([$name]);
    $keywords = trim((string) ($st->fetchColumn() ?: ''));
    if ($keywords !== '') {
        $parts = [];
        $params = [];
        foreach (explode(',', $keywords) as $term) {
            $term = trim($term);
            if ($term === '' || $term === '0') {
                continue;
            }
            $parts[] = '(sender LIKE ? OR sender_name LIKE ? OR subject LIKE ?)';
            array_push($params, "%{$term}%", "%{$term}%", "%{$term}%");
        }
        return $parts === [] ? ['1', []] : [implode(' OR ', $parts), $params];
    }
    $builtin = MAIL_BUILTIN_CATEGORIES[strtolower($name)] ?? null;
    if ($builtin === null) {
        return ['1', []];
    }
    [$senderWords, $subjectWords] = $builtin;
    $parts = array_merge(
        array_fill(0, count($senderWords), 'sender LIKE ?'),
        array_fill(0, count($subjectWords), 'subject LIKE ?')
    );
    $params = array_map(static fn ($w) => "%{$w}%", array_merge($senderWords, $subjectWords));
    return [implode(' OR ', $parts), $params];
}

// ---- search_imap --------------------------------------------------------------

/** A search on the mail server; its failures are answered here with 200, unmasked. */
function mail_search_imap(PDO $db): array
{
    $search = mail_text($_GET['search'] ?? '');
    if ($search === '' || $search === '0') {
        return ['success' => true, 'data' => [], 'counts' => ['total' => 0, 'unread' => 0]];
    }
    $folder = mail_text($_GET['folder'] ?? '');
    $folder = $folder === '' ? 'INBOX' : $folder;
    try {
        $account = getActiveAccount($db, mail_int($_GET['account_id'] ?? 0));
    } catch (MailError $e) {
        if ($e->getMessage() === MAIL_NO_ACCOUNT) {
            return ['success' => true, 'no_account' => true];
        }
        throw $e;
    }
    try {
        mail_require_allowed_host((string) $account['host']);
        require_once __DIR__ . '/../ImapService.php';
        $imap = new ImapConversation(mail_imap_config($account, $folder));
        $hits = $imap->searchMessages($search, $db, $folder, (int) $account['id']);
    } catch (Throwable $e) {
        return ['success' => false, 'error' => $e->getMessage()];
    }
    $unread = count(array_filter($hits, static fn ($h) => (int) ($h['is_read'] ?? 0) === 0));
    return ['success' => true, 'data' => $hits, 'counts' => ['total' => count($hits), 'unread' => $unread]];
}

// ---- categories -----------------------------------------------------------------

function mail_list_categories(PDO $db): array
{
    $rows = $db->query('SELECT id, name, color, filter_keywords, created_at FROM mail_categories ORDER BY id ASC')->fetchAll();
    return ['success' => true, 'data' => $rows];
}

function mail_save_category(PDO $db): array
{
    $in = mail_input();
    $id = max(0, mail_int($in['id'] ?? 0));
    $name = trim(mail_text($in['name'] ?? ''));
    if ($name === '') {
        throw new MailError('Category name is required.');
    }
    $color = array_key_exists('color', $in) ? mail_color_input(mail_text($in['color'])) : '#C5A059';
    $keywords = trim(mail_text($in['filter_keywords'] ?? ''));
    if ($id > 0) {
        $db->prepare('UPDATE mail_categories SET name = ?, color = ?, filter_keywords = ? WHERE id = ?')
            ->execute([$name, $color, $keywords, $id]);
    } else {
        $db->prepare('INSERT INTO mail_categories (name, color, filter_keywords) VALUES (?, ?, ?)')
            ->execute([$name, $color, $keywords]);
        $id = (int) $db->lastInsertId();
    }
    return ['success' => true, 'message' => 'Category saved successfully.', 'id' => $id];
}

function mail_delete_category(PDO $db): array
{
    $id = max(0, mail_int(mail_input()['id'] ?? ($_GET['id'] ?? 0)));
    if ($id === 0) {
        throw new MailError('Category ID is required for deletion.');
    }
    $db->prepare('DELETE FROM mail_categories WHERE id = ?')->execute([$id]);
    return ['success' => true, 'message' => 'Category deleted successfully.'];
}
