#!/usr/bin/env python3
"""Stand-ins for the hosted auth service and the transcription backend, on 127.0.0.1 only.

They let a person (or an end-to-end test) sign in and dictate on one machine: the authorize address
signs in a fixed development user at once and redirects to the client's loopback callback, the token
endpoint checks the PKCE verifier against the challenge, and the backend answers every recording with
a fixed sentence. Nothing here is meant to face a network.

With --state-file the sessions they issued outlive a restart (the signing secret of the access tokens
and the refresh tokens still unused are kept in that file), so a client that stored its session signs
in once and dictates again on the next day.
"""
import argparse
import base64
import hashlib
import hmac
import json
import os
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, parse_qsl, urlencode, urlsplit, urlunsplit

USER = {
    "id": "5f0c3c1e-8a4b-4d39-9d1e-2f6a7b8c9d01",
    "email": "dev@quillora.test",
    "user_metadata": {"full_name": "Dev User"},
}
TOKEN_LIFETIME_SECONDS = 3600


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def with_code(address: str, code: str) -> str:
    """The address with `code` set in its query, the rest of the query kept, as the auth service does."""
    parts = urlsplit(address)
    query = [(name, value) for name, value in parse_qsl(parts.query, keep_blank_values=True) if name != "code"]
    query = sorted(query + [("code", code)], key=lambda term: term[0])
    return urlunsplit(parts._replace(query=urlencode(query)))


class AuthState:
    """The codes and sessions issued; with a state file, the sessions survive a restart."""

    def __init__(self, state_file=None):
        self.lock = threading.Lock()
        self.challenges = {}  # authorization code -> PKCE challenge
        self.state_file = state_file
        saved = self._load()
        self.secret = bytes.fromhex(saved["secret"]) if saved else secrets.token_bytes(32)
        self.refresh_tokens = set(saved["refresh_tokens"]) if saved else set()
        with self.lock:
            self._save()

    def _load(self):
        if not self.state_file or not os.path.exists(self.state_file):
            return None
        try:
            with open(self.state_file, encoding="utf-8") as file:
                saved = json.load(file)
            bytes.fromhex(saved["secret"])
            if not all(isinstance(token, str) for token in saved["refresh_tokens"]):
                raise ValueError("a refresh token is not text")
            return saved
        except (OSError, ValueError, KeyError, TypeError) as error:
            print(f"dev_services.py: {self.state_file} is unreadable ({error}); earlier sessions are not honoured",
                  file=sys.stderr, flush=True)
            return None

    def _save(self):
        """Called with the lock held: replaces the state file at once, readable by its owner alone."""
        if not self.state_file:
            return
        temporary = self.state_file + ".tmp"
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            json.dump({"secret": self.secret.hex(), "refresh_tokens": sorted(self.refresh_tokens)}, file)
        os.replace(temporary, self.state_file)

    def _signature(self, signed_part: str) -> bytes:
        return b64url(hmac.new(self.secret, signed_part.encode("utf-8"), hashlib.sha256).digest()).encode("ascii")

    def issue_code(self, challenge: str) -> str:
        code = secrets.token_urlsafe(24)
        with self.lock:
            self.challenges[code] = challenge
        return code

    def redeem_code(self, code: str, verifier: str) -> bool:
        with self.lock:
            challenge = self.challenges.pop(code, None)
        if challenge is None or not verifier:
            return False
        return b64url(hashlib.sha256(verifier.encode("utf-8")).digest()) == challenge

    def new_session(self) -> dict:
        now = int(time.time())
        claims = {"sub": USER["id"], "email": USER["email"], "exp": now + TOKEN_LIFETIME_SECONDS,
                  "jti": secrets.token_urlsafe(12)}
        signed_part = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(claims).encode())
        access = signed_part + "." + self._signature(signed_part).decode("ascii")
        refresh = secrets.token_urlsafe(24)
        with self.lock:
            self.refresh_tokens.add(refresh)
            self._save()
        return {"access_token": access, "refresh_token": refresh, "expires_in": TOKEN_LIFETIME_SECONDS,
                "expires_at": now + TOKEN_LIFETIME_SECONDS, "token_type": "bearer", "user": USER}

    def rotate(self, refresh: str):
        with self.lock:
            if refresh not in self.refresh_tokens:
                return None
            self.refresh_tokens.discard(refresh)
            self._save()
        return self.new_session()

    def knows_access_token(self, token: str) -> bool:
        """A token this stand-in signed, now or before a restart, that has not expired."""
        signed_part, _, signature = token.rpartition(".")
        if not signed_part or not hmac.compare_digest(signature.encode("utf-8"), self._signature(signed_part)):
            return False
        payload = signed_part.split(".")[1]
        claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        return claims["exp"] > time.time()


class Handler(BaseHTTPRequestHandler):
    state: AuthState = None
    sentence = ""

    def log_message(self, fmt, *args):  # requests carry tokens; keep them out of the output
        pass

    def _reply(self, status, body=None, headers=None):
        data = b"" if body is None else json.dumps(body).encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _body(self) -> bytes:
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _bearer(self) -> str:
        value = self.headers.get("Authorization", "")
        return value[len("Bearer "):] if value.startswith("Bearer ") else ""

    def do_GET(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/auth/v1/authorize":
            redirect = query.get("redirect_to", [""])[0]
            challenge = query.get("code_challenge", [""])[0]
            target = urlsplit(redirect)
            if target.hostname not in ("127.0.0.1", "localhost") or query.get("code_challenge_method") != ["S256"]:
                return self._reply(400, {"msg": "redirect_to must be a loopback address and the method S256"})
            code = self.state.issue_code(challenge)
            return self._reply(302, None, {"Location": with_code(redirect, code)})
        if url.path == "/auth/v1/user":
            if self.state.knows_access_token(self._bearer()):
                return self._reply(200, USER)
            return self._reply(401, {"msg": "invalid JWT"})
        if url.path == "/rest/v1/users":
            return self._reply(200, [{"id": USER["id"]}])
        if url.path == "/auth/v1/health":  # lets run-client tell these stand-ins from another program
            return self._reply(200, {"name": "dev_services.py"})
        self._reply(404, {"msg": "not found"})

    def do_POST(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/auth/v1/token":
            try:
                body = json.loads(self._body() or b"{}")
            except ValueError:
                return self._reply(400, {"msg": "body is not JSON"})
            grant = query.get("grant_type", [""])[0]
            if grant == "pkce":
                if self.state.redeem_code(body.get("auth_code", ""), body.get("code_verifier") or ""):
                    return self._reply(200, self.state.new_session())
                return self._reply(400, {"error": "invalid_grant", "error_description": "code verifier mismatch"})
            if grant == "refresh_token":
                session = self.state.rotate(body.get("refresh_token", ""))
                if session:
                    return self._reply(200, session)
                return self._reply(400, {"error": "invalid_grant", "error_description": "Invalid Refresh Token"})
            return self._reply(400, {"msg": "unsupported grant_type"})
        if url.path == "/auth/v1/logout":
            self._body()
            return self._reply(204)
        if url.path == "/rest/v1/rpc/update_user_app_activity":
            self._body()
            return self._reply(204)
        if url.path == "/v1/transcribe":
            self._body()
            if not self.state.knows_access_token(self._bearer()):
                return self._reply(401, {"detail": "invalid token"})
            return self._reply(200, {"transcription": self.sentence, "backend_latency_ms": 12.0,
                                     "provider_latency_ms": 8.0})
        self._reply(404, {"msg": "not found"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--auth-port", type=int, default=54321)
    parser.add_argument("--backend-port", type=int, default=8000)
    parser.add_argument("--sentence", default="Hello from the Quillora stand-in backend.")
    parser.add_argument("--state-file", help="keeps the issued sessions here, so that they outlive a restart")
    args = parser.parse_args()

    Handler.state = AuthState(args.state_file)
    Handler.sentence = args.sentence
    servers = []
    for name, port in (("auth service", args.auth_port), ("backend", args.backend_port)):
        try:
            servers.append(ThreadingHTTPServer(("127.0.0.1", port), Handler))
        except OSError as error:
            sys.exit(f"dev_services.py: cannot serve the {name} stand-in on 127.0.0.1:{port}: {error.strerror}")
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"auth http://127.0.0.1:{servers[0].server_port} backend http://127.0.0.1:{servers[1].server_port}",
          flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
