#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus: small, real inputs for each check.

Run from the repository's top: python3 fuzz/make-seeds.py
"""
import json
import os
import struct

top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(check, name, data):
    with open(os.path.join(top, check, name), "wb") as f:
        f.write(data)


def chunks(*parts):
    return b"".join(struct.pack("<H", len(p)) + p for p in parts)


def frame(stream, channels, samples, seed=0):
    values = [((i + seed) % 97) / 97.0 - 0.5 for i in range(channels * samples)]
    return b"TNVA" + struct.pack("<IHH", stream, channels, samples) + struct.pack("<%df" % len(values), *values)


# Frames: one of each usual size, a run from one stream, a change of stream, a malformed one.
for samples in (64, 128, 256, 512, 1024):
    write("linkFrames", "stereo-%d" % samples, chunks(frame(38848, 2, samples)))
write("linkFrames", "mono-512", chunks(frame(7, 1, 512)))
write("linkFrames", "run", chunks(*[frame(38848, 2, 128, i) for i in range(4)]))
write("linkFrames", "stream-change", chunks(frame(1, 2, 64), frame(2, 2, 64), frame(1, 1, 32)))
write("linkFrames", "cut-short", chunks(frame(38848, 2, 64)[:-3], frame(38848, 2, 64)))


def announce(name, stream, direction):
    return json.dumps({"type": "stream", "name": name, "streamId": stream, "direction": direction}, indent=2).encode()


# Texts: the announcement as instances send it, a receiver's, a replaced one, other messages.
write("linkTexts", "announcement", chunks(announce("Stream", 38848, "send")))
write("linkTexts", "two-senders", chunks(announce("alice · Guitar", 101, "send"), announce("bob · Keys", 202, "send")))
write("linkTexts", "receiver-and-leave", chunks(announce("alice · Guitar", 101, "send"), announce("alice · Guitar", 101, "receive")))
write("linkTexts", "renamed", chunks(announce("alice · Guitar", 101, "send"), announce("alice · Guitar", 303, "send")))
write("linkTexts", "other", chunks(b'{"type":"peer_left"}', b'[1,[2,[3]]]', b'not json'))


def compressed_int(v):
    body = struct.pack("<I", v).rstrip(b"\0") or b""
    return bytes([len(body)]) + body


def string_var(s):
    data = s.encode() + b"\0"
    return compressed_int(len(data) + 1) + b"\x05" + data


def state(mode, token, server=None):
    props = [(b"mode", mode), (b"token", token)] + ([(b"server", server)] if server else [])
    out = b"TonviaState\0" + compressed_int(len(props))
    for name, value in props:
        out += name + b"\0" + string_var(value)
    return out + compressed_int(0)


# States: fresh, with a room token, with a typed server address.
write("stateRestore", "fresh", state("send", ""))
write("stateRestore", "receive-with-token", state("receive", "4f9c0d6e1a2b3c4d5e6f708192a3b4c5"))
write("stateRestore", "with-server", state("send", "abc", "https://jam.example.org:8443"))


def request(method, path, body=None, bearer=None):
    head = "%s %s HTTP/1.1\r\nHost: jam.example.org\r\n" % (method, path)
    if bearer:
        head += "Authorization: Bearer %s\r\n" % bearer
    payload = json.dumps(body).encode() if body is not None else b""
    if body is not None:
        head += "Content-Type: application/json\r\n"
    head += "Content-Length: %d\r\n\r\n" % len(payload)
    return head.encode() + payload


# Every endpoint's valid request; "fuzz-user" stands for a signed-in user's token.
write("httpRequest", "register", request("POST", "/api/auth/register", {"email": "new@example.com", "password": "a good password"}))
write("httpRequest", "login", request("POST", "/api/auth/login", {"email": "fuzz@example.com", "password": "fuzz password"}))
write("httpRequest", "me", request("GET", "/api/me", bearer="fuzz-user"))
write("httpRequest", "friends", request("GET", "/api/friends", bearer="fuzz-user"))
write("httpRequest", "friends-add", request("POST", "/api/friends/add", {"email": "friend@example.com"}, bearer="fuzz-user"))
write("httpRequest", "sessions-start", request("POST", "/api/sessions/start", {"friendId": "2"}, bearer="fuzz-user"))
write("httpRequest", "sessions-start-number", request("POST", "/api/sessions/start", {"friendId": 2}, bearer="fuzz-user"))
write("httpRequest", "unknown", request("GET", "/api/nothing?x=1"))


def ws(opcode, payload, fin=True, key=b"\0\0\0\0"):
    """A client's WebSocket frame; with the zero key the payload reads as it is."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + key + masked


def join(room, role):
    return json.dumps({"type": "join", "token": room, "role": role}).encode()


# Relay messages: what a member sends after the upgrade, into the room the check keeps streaming.
send_join = ws(1, join("fuzz-room", "send"))
write("relayMessages", "sender", send_join + ws(1, announce("Guitar", 12, "send")) +
      b"".join(ws(2, frame(12, 2, 64, i)) for i in range(3)) + ws(8, struct.pack(">H", 1000)))
write("relayMessages", "receiver", ws(1, join("fuzz-room", "receive")) + ws(9, b"ping") + ws(1, b"{}"))
write("relayMessages", "other-room", ws(1, join("elsewhere", "send")) + ws(2, frame(3, 1, 128)))
write("relayMessages", "fragments", ws(1, join("fuzz-room", "send")[:10], fin=False) +
      ws(9, b"") + ws(0, join("fuzz-room", "send")[10:]) +
      ws(2, frame(12, 2, 64)[:100], fin=False) + ws(0, frame(12, 2, 64)[100:]))
write("relayMessages", "masked", ws(1, join("fuzz-room", "send"), key=b"\x12\x34\x56\x78") +
      ws(2, frame(12, 2, 512), key=b"\x9a\xbc\xde\xf0"))
write("relayMessages", "bad-frames", send_join + ws(2, b"TNVA") + ws(2, frame(12, 2, 64)[:-1]) +
      ws(1, b'{"type":"stream","name":{"x":1},"extra":[1,2]}'))
write("relayMessages", "before-join", ws(2, frame(12, 2, 64)))
write("relayMessages", "close-early", ws(8, struct.pack(">H", 1001) + b"bye") + send_join)
