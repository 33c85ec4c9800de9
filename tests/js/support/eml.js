'use strict';
// A small reader of the MIME messages the tests keep as fixtures: headers,
// multipart bodies, Base64 and quoted-printable, UTF-8 text. Enough for mail
// as senders write it (alternative and related parts), no more.

/** Header fields of a part's head, names in lower case, folded lines joined. */
function headersOf(head) {
  const fields = {};
  for (const line of head.replace(/\r?\n[ \t]+/g, ' ').split(/\r?\n/)) {
    const m = /^([^:\s]+):\s*(.*)$/.exec(line);
    if (m && !(m[1].toLowerCase() in fields)) fields[m[1].toLowerCase()] = m[2].trim();
  }
  return fields;
}

/** A parameter of a header value (`boundary`, `charset`), quoted or not. */
function param(value, name) {
  const m = new RegExp(`;\\s*${name}\\s*=\\s*(?:"([^"]*)"|([^;\\s]+))`, 'i').exec(value || '');
  return m ? (m[1] !== undefined ? m[1] : m[2]) : null;
}

function decode(body, encoding) {
  switch ((encoding || '').toLowerCase()) {
    case 'base64': return Buffer.from(body.replace(/\s+/g, ''), 'base64');
    case 'quoted-printable':
      return Buffer.from(body.replace(/=\r?\n/g, '').replace(/=([0-9A-Fa-f]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
    default: return Buffer.from(body, 'latin1');
  }
}

/**
 * The leaf parts of a message (a Buffer or string of its bytes), in order:
 * {type, id (Content-ID without brackets, or ''), data (Buffer)}.
 */
function leaves(raw) {
  const text = Buffer.isBuffer(raw) ? raw.toString('latin1') : Buffer.from(raw, 'utf8').toString('latin1');
  const split = /\r?\n\r?\n/.exec(text);
  const head = split ? text.slice(0, split.index) : text;
  const body = split ? text.slice(split.index + split[0].length) : '';
  const fields = headersOf(head);
  const type = (fields['content-type'] || 'text/plain').split(';')[0].trim().toLowerCase();
  if (type.startsWith('multipart/')) {
    const boundary = param(fields['content-type'], 'boundary');
    const parts = body.split(new RegExp(`^--${boundary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?:--)?[ \\t]*\\r?$`, 'm')).slice(1, -1);
    // The line break before a boundary line belongs to the boundary.
    return parts.flatMap((p) => leaves(Buffer.from(p.replace(/^\r?\n/, '').replace(/\r?\n$/, ''), 'latin1')));
  }
  return [{ type, id: (fields['content-id'] || '').replace(/^<|>$/g, ''), data: decode(body, fields['content-transfer-encoding']) }];
}

/**
 * The HTML a message shows, as the back end's walk makes it of mail of one
 * HTML part: its text, each `cid:` reference to a picture of the message
 * replaced by the picture as a data: address.
 */
function htmlOf(raw) {
  const parts = leaves(raw);
  const html = parts.filter((p) => p.type === 'text/html').pop();
  if (!html) throw new Error('no HTML part');
  const pictures = new Map(parts.filter((p) => p.type.startsWith('image/') && p.id).map((p) => [p.id.toLowerCase(), p]));
  return html.data.toString('utf8').replace(/cid:(?:<([^\s<>"']+)>|([^\s<>"'()]+))/gi, (m, bracketed, bare) => {
    const p = pictures.get((bracketed || bare).toLowerCase());
    return p ? `data:${p.type};base64,${p.data.toString('base64')}` : m;
  });
}

/** The decoded text of each leaf part of a raw message, by media type. */
function partsOf(raw) {
  const parts = {};
  for (const chunk of raw.split(/\r\n--[^\r\n]+/)) {
    const at = chunk.indexOf('\r\n\r\n');
    if (at < 0) continue;
    const head = chunk.slice(0, at);
    const type = /Content-Type:\s*([^;\r\n]+)/i.exec(head);
    if (!type || /^multipart\//i.test(type[1])) continue;
    const body = chunk.slice(at + 4);
    parts[type[1].trim().toLowerCase()] = /Content-Transfer-Encoding:\s*base64/i.test(head)
      ? Buffer.from(body.replace(/\s+/g, ''), 'base64').toString('utf8') : body;
  }
  return parts;
}

module.exports = { leaves, htmlOf, partsOf };
