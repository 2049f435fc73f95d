"""Python peer of the secure-storage tests.

Reads a JSON list of requests on stdin and writes a JSON list of answers on stdout. Fernet comes
from the cryptography package; the fallback key file is written and read here from its written
description (fingerprint, salt, PBKDF2, compact JSON document inside a Fernet token), independently
of the C++ code.
"""

import base64
import hashlib
import json
import sys
import time

from cryptography.fernet import Fernet, InvalidToken


def fingerprint(facts, app_id):
    entries = [
        "platform:" + facts["platform"],
        "machine:" + facts["machine"],
        "processor:" + facts["processor"],
        "username:" + facts["username"],
        "app_name:" + app_id,
    ]
    return hashlib.sha256("|".join(entries).encode("utf-8")).hexdigest()


def file_key(fp, salt_text):
    salt = hashlib.sha256((salt_text + fp).encode("utf-8")).digest()[:32]
    master = hashlib.pbkdf2_hmac("sha256", fp.encode("utf-8"), salt, 100000, 32)
    return base64.urlsafe_b64encode(master), salt


def handle(req):
    op = req["op"]
    if op == "encrypt":
        f = Fernet(req["key"].encode())
        plain = bytes.fromhex(req["plain_hex"])
        if req.get("time") is not None:
            return {"token": f.encrypt_at_time(plain, int(req["time"])).decode()}
        return {"token": f.encrypt(plain).decode()}
    if op == "decrypt":
        try:
            f = Fernet(req["key"].encode())
            return {"ok": True, "plain_hex": f.decrypt(req["token"].encode()).hex()}
        except InvalidToken:
            return {"ok": False, "error": "InvalidToken"}
    if op == "dumps":
        value = json.loads(req["json"])
        return {"text": json.dumps(value, ensure_ascii=True, separators=(",", ":"))}
    if op == "dumps_indent":
        value = json.loads(req["json"])
        return {"text": json.dumps(value, ensure_ascii=True, indent=req["indent"])}
    if op == "pbkdf2":
        out = hashlib.pbkdf2_hmac("sha256", req["password"].encode("utf-8"),
                                  bytes.fromhex(req["salt_hex"]), req["iterations"], 32)
        return {"hex": out.hex()}
    if op == "fingerprint":
        return {"hex": fingerprint(req["facts"], req["app_id"])}
    if op == "write_keyfile":
        fp = fingerprint(req["facts"], req["app_id"])
        key, salt = file_key(fp, req["salt_text"])
        document = {
            "key": req["key"],
            "salt": salt.hex(),
            "created_at": int(time.time()),
            "system_fingerprint": fp,
        }
        plain = json.dumps(document, separators=(",", ":")).encode("utf-8")
        with open(req["path"], "wb") as out:
            out.write(Fernet(key).encrypt(plain))
        return {}
    if op == "read_keyfile":
        fp = fingerprint(req["facts"], req["app_id"])
        key, _ = file_key(fp, req["salt_text"])
        with open(req["path"], "rb") as src:
            raw = src.read()
        try:
            plain = Fernet(key).decrypt(raw)
        except InvalidToken:
            return {"error": "InvalidToken"}
        document = json.loads(plain.decode("utf-8"))
        return {"key": document["key"], "members": list(document.keys()),
                "fingerprint_matches": document.get("system_fingerprint") == fp,
                "created_at_is_int": isinstance(document.get("created_at"), int),
                "plain": plain.decode("ascii"), "file_is_one_line": b"\n" not in raw}
    raise ValueError("unknown op " + op)


def main():
    requests = json.load(sys.stdin)
    json.dump([handle(r) for r in requests], sys.stdout)


if __name__ == "__main__":
    main()
