# What a program of another local user does to the callback server; the tests run it as nobody
# (callback_support/another_user.h), one of these at a time:
#   hold HOST PORT COUNT        opens COUNT connections that send nothing, prints "held" and waits
#   send HOST PORT REQUESTS     sends each request of the JSON list REQUESTS ({"method", "path",
#                               "body"}) on a connection of its own and prints one JSON list of the
#                               outcomes: the reply's status, or "closed" when the connection ended
#                               without one
#   flood PORT                  connects to 127.0.0.1 and ::1 as fast as it can, holding the last
#                               thousand connections open, until it is ended; prints "flooding",
#                               and at the end how many connections it made
#   steal PORT ACCESS REFRESH CODE
#                               finds the return address of a sign-in pending on PORT, with its
#                               state, in the arguments of any process (as every user may read
#                               them), posts the token pair and the code with that state to it,
#                               and prints one JSON object: whether it found one, and the outcome
#                               of each post
import collections
import json
import os
import signal
import socket
import struct
import sys
import time
import urllib.parse


def family_of(host):
    return socket.AF_INET6 if ':' in host else socket.AF_INET


def request_bytes(method, path, body, port):
    data = json.dumps(body).encode() if body is not None else b''
    head = f'{method} {path} HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n'
    if body is not None:
        head += f'Content-Type: application/json\r\nContent-Length: {len(data)}\r\n'
    return (head + '\r\n').encode() + data


def outcome(host, port, raw):
    try:
        with socket.socket(family_of(host)) as connection:
            connection.settimeout(10)
            connection.connect((host, port))
            connection.sendall(raw)
            reply = b''
            while chunk := connection.recv(65536):
                reply += chunk
    except (ConnectionResetError, BrokenPipeError):
        return 'closed'
    except ConnectionRefusedError:
        return 'refused'
    except socket.timeout:
        return 'timeout'
    if not reply.startswith(b'HTTP/'):
        return 'closed'
    return int(reply.split(b' ', 2)[1])


def hold(host, port, count):
    held = []
    for _ in range(count):
        connection = socket.socket(family_of(host))
        connection.connect((host, port))
        held.append(connection)
    print('held', flush=True)
    while True:
        time.sleep(60)


def send(host, port, requests):
    results = [outcome(host, port, request_bytes(r['method'], r['path'], r.get('body'), port)) for r in requests]
    print(json.dumps(results), flush=True)


def flood(port):
    count = 0

    def finish(*_):
        print(count, flush=True)
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    targets = []
    for host in ('127.0.0.1', '::1'):
        try:
            with socket.create_connection((host, port), timeout=2):
                targets.append((family_of(host), host))
        except OSError:
            pass
    # Closed with a reset, so that no port waits out a closed connection and the flood never runs out.
    linger = struct.pack('ii', 1, 0)
    held = collections.deque()
    print('flooding', flush=True)
    while True:
        for family, host in targets:
            connection = socket.socket(family, socket.SOCK_STREAM | socket.SOCK_NONBLOCK)
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            try:
                connection.connect((host, port))
            except BlockingIOError:
                pass
            except OSError:
                connection.close()
                continue
            count += 1
            held.append(connection)
            if len(held) > 1000:
                held.popleft().close()


def return_address_in_arguments(port):
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open(f'/proc/{pid}/cmdline', 'rb') as arguments:
                words = arguments.read().split(b'\0')
        except OSError:
            continue
        for word in words:
            text = word.decode('utf-8', 'replace')
            if '/authorize?' not in text:
                continue
            back = urllib.parse.parse_qs(urllib.parse.urlsplit(text).query).get('redirect_to')
            if back and 'state=' in back[0] and urllib.parse.urlsplit(back[0]).port == port:
                return back[0]
    return None


def steal(port, access, refresh, code):
    back = None
    deadline = time.monotonic() + 10
    while back is None and time.monotonic() < deadline:
        back = return_address_in_arguments(port)
        if back is None:
            time.sleep(0.05)
    if back is None:
        print(json.dumps({'found': False}), flush=True)
        return
    state = urllib.parse.parse_qs(urllib.parse.urlsplit(back).query)['state'][0]
    tokens = {'access_token': access, 'refresh_token': refresh, 'state': state}
    print(json.dumps({
        'found': True,
        'tokens': outcome('127.0.0.1', port, request_bytes('POST', '/auth/tokens', tokens, port)),
        'exchange': outcome('127.0.0.1', port, request_bytes('POST', '/auth/exchange', {'code': code, 'state': state}, port)),
    }), flush=True)


command = sys.argv[1]
if command == 'hold':
    hold(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
elif command == 'send':
    send(sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))
elif command == 'flood':
    flood(int(sys.argv[2]))
elif command == 'steal':
    steal(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
