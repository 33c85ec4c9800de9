-- A store written by an earlier version: accounts without the later columns,
-- bodies keyed by account and UID only, no full-text index yet.
CREATE TABLE mail_accounts (id INTEGER PRIMARY KEY AUTOINCREMENT, account_type TEXT DEFAULT 'imap', label TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE, host TEXT NOT NULL, port INTEGER DEFAULT 993, ssl INTEGER DEFAULT 1, validate_cert INTEGER DEFAULT 1,
  username TEXT NOT NULL, password TEXT NOT NULL, smtp_host TEXT, smtp_port INTEGER DEFAULT 465, smtp_ssl INTEGER DEFAULT 1,
  smtp_username TEXT, smtp_password TEXT, is_active INTEGER DEFAULT 0, sort_order INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT INTO mail_accounts (label, email, host, username, password, is_active) VALUES ('Old', 'old@example.org', 'imap.example.org', 'old', 'v1:xx', 1);
CREATE TABLE cached_headers (id INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER DEFAULT 1, uid TEXT NOT NULL, folder TEXT DEFAULT 'INBOX',
  sender TEXT NOT NULL, sender_name TEXT, recipient TEXT, subject TEXT, date DATETIME, is_read INTEGER DEFAULT 0, is_flagged INTEGER DEFAULT 0,
  size INTEGER DEFAULT 0, is_spam INTEGER DEFAULT 0, ai_scanned INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  message_id TEXT, in_reply_to TEXT, is_important INTEGER DEFAULT 0);
INSERT INTO cached_headers (account_id, uid, folder, sender, subject, date) VALUES
  (1, '7', 'Archive', 'a@example.org', 'Quarterly report', '2024-01-02T03:04:05Z'),
  (1, '9', 'INBOX', 'b@example.org', 'Lunch plans', '2024-01-03T03:04:05Z');
CREATE TABLE mail_settings (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE cached_bodies (account_id INTEGER DEFAULT 1, uid TEXT NOT NULL, html_body TEXT, text_body TEXT,
  fetched_at DATETIME DEFAULT CURRENT_TIMESTAMP, attachments TEXT, PRIMARY KEY (account_id, uid));
INSERT INTO cached_bodies (account_id, uid, html_body, text_body, attachments) VALUES
  (1, '7', '<p>report</p>', 'report', '[]'), (1, '9', '', 'lunch', NULL), (1, '11', '', 'orphan body', NULL);
