#!/usr/bin/env python3
"""The two hashes of the managed send computed on their own, for the native tests to compare:
reads one JSON object {"request": ManagedSendRequest, "receipt": {...19 columns, archive_mime
as base64 or null}} on standard input and prints {"request_hash", "proof_hash"}."""
import base64
import hashlib
import json
import sys

TAG = b"vantrel-smtp-attempt-receipt/v1\x00"


def compact(value, sort):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=sort).encode("utf-8")


def message_form(m):
    files = []
    for a in m.get("attachments") or []:
        files.append({
            "content_base64": a["content_base64"],
            "content_id": a.get("content_id"),
            "content_type": a["content_type"],
            "filename": a["filename"],
            "is_inline": a.get("is_inline", False),
        })
    return {
        "appendFolder": m.get("appendFolder"),
        "attachments": files,
        "bcc": m.get("bcc", ""),
        "bodyHtml": m.get("bodyHtml", ""),
        "bodyText": m.get("bodyText", ""),
        "cc": m.get("cc", ""),
        "email": m["email"],
        "fromEmail": m["fromEmail"],
        "fromName": m.get("fromName"),
        "inReplyTo": m.get("inReplyTo"),
        "references": m.get("references"),
        "subject": m["subject"],
        "to": m["to"],
    }


def request_hash(r):
    p = r["pending"]
    canonical = {
        "message": message_form(r["message"]),
        "path": r["expectedDbPath"],
        "pending": {k: p.get(k) for k in ("attemptToken", "clientMsgId", "createdAt", "id", "nextRetryAt",
                                          "payload", "retryCount", "sendAt")},
        "school": r["schoolId"],
        "sentPayload": r["sentPayload"],
        "sentScope": r.get("sentScope"),
    }
    return hashlib.sha256(compact(canonical, True)).hexdigest()


FACTS = ("token", "outbox_id", "client_msg_id", "school_id", "account", "request_hash", "message_id",
         "school_account", "sent_scope_json", "archive_folder", "sent_payload", "started_at", "completed_at",
         "smtp_outcome", "failure_kind", "archive_outcome", "archive_target")


def proof_hash(receipt):
    data = TAG + compact({k: receipt[k] for k in FACTS}, False)
    if receipt.get("archive_mime") is not None:
        data += hashlib.sha256(base64.b64decode(receipt["archive_mime"])).digest()
    return hashlib.sha256(data).hexdigest()


case = json.load(sys.stdin)
print(json.dumps({"request_hash": request_hash(case["request"]), "proof_hash": proof_hash(case["receipt"])}))
