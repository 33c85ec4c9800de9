"""Parses one received message with the standard library's strict policy and
prints what the SMTP tests check, as one JSON object:
  lines: longest line in octets, whether every line ends in CRLF, longest
         Base64 body line;
  headers: names in order, Subject and the From name as decoded, addresses;
  parts: each leaf part's type, charset, file names, decoded text or SHA-256.
Any defect the strict policy raises ends the run with status 1.
Usage: /usr/bin/python3 parse_message.py FILE
"""
import email
import email.header
import email.policy
import hashlib
import json
import sys


def legacy_decode(raw):
    """RFC 2047 decoding that ignores the blanks between adjacent encoded
    words (6.2); the strict parser keeps them inside a display name."""
    return str(email.header.make_header(email.header.decode_header(raw)))


def main(path):
    raw = open(path, "rb").read()
    physical = raw.split(b"\n")
    if physical and physical[-1] == b"":
        physical.pop()
    crlf = all(line.endswith(b"\r") for line in physical)
    msg = email.message_from_bytes(raw, policy=email.policy.strict)

    from_header = msg["From"]
    raw_from_value = raw.split(b"\r\n\r\n", 1)[0].decode("utf-8", "replace")
    # the From field exactly as written, folds included, for the legacy decoder
    unfolded = ""
    capture = False
    for line in raw_from_value.split("\r\n"):
        if line.lower().startswith("from:"):
            capture = True
            unfolded = line[5:]
        elif capture and line[:1] in (" ", "\t"):
            unfolded += line
        else:
            capture = False
    name_part = unfolded.rsplit("<", 1)[0].strip()

    parts = []
    b64_max = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        body = part.get_payload(decode=False)
        if str(part.get("Content-Transfer-Encoding", "")).lower() == "base64":
            for line in body.split("\n"):
                b64_max = max(b64_max, len(line.rstrip("\r")))
        payload = part.get_payload(decode=True)
        entry = {
            "type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "filename": part.get_filename(),
            "name": part.get_param("name"),
            "disposition": part.get_content_disposition(),
            "sha256": hashlib.sha256(payload).hexdigest(),
            "size": len(payload),
        }
        if part.get_content_maintype() == "text":
            entry["text"] = part.get_content()
        parts.append(entry)

    print(json.dumps({
        "lines": {
            "max_octets": max(len(line.rstrip(b"\r")) for line in physical),
            "all_crlf": crlf,
            "max_base64": b64_max,
        },
        "headers": {
            "names": list(msg.keys()),
            "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
            "from_name": legacy_decode(name_part) if name_part else "",
            "from_address": from_header.addresses[0].addr_spec,
            "to": [a.addr_spec for a in msg["To"].addresses],
            "content_type": msg.get_content_type(),
            "message_id": str(msg["Message-ID"]),
            "date_ok": msg["Date"].datetime is not None,
        },
        "parts": parts,
        "defects": [str(d) for p in msg.walk() for d in p.defects]
        + ["%s: %s" % (k, d) for p in msg.walk() for k, v in p.items() for d in getattr(v, "defects", ())],
    }, ensure_ascii=False))


if __name__ == "__main__":
    try:
        main(sys.argv[1])
    except Exception as e:  # a strict-policy defect or a malformed message
        print(json.dumps({"error": type(e).__name__ + ": " + str(e)}))
        sys.exit(1)
