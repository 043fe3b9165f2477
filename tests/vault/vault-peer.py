#!/usr/bin/python3
# An independent peer of the secret store for its tests, built on cbor2 and
# PyNaCl. It reads the store's key files itself (the tests run as the
# store's user) and checks or makes what the store and its clients exchange.
#
# Usage: vault-peer.py OPERATION ARGUMENT...; byte arguments and results in hex.
#   check-files                      key files well formed, pairs consistent: "ok"
#   open-sealed device|temp HEX      plain text of a sealed box
#   seal device|temp HEX             a sealed box for the store's public key
#   verify device|temp MSG SIG       "ok" or "bad"
#   open-envelope HEX                "<key id>|<aad hex>|<plain hex>" of an encrypted envelope
#   open-signed device|temp HEX      message of a signed envelope with a valid signature
#   temp-public                      "<box public hex> <signing public hex>" of the temporary keys file
#   encode EXPRESSION                hex of the CBOR of a Python expression
#   temp-file KIND                   writes a crafted temporary keys file (see below)
#   exchange EXPRESSION [CUT]        sends the CBOR of a Python expression (cut to CUT
#                                    bytes when given) to the store; prints the
#                                    batch id and the results as JSON, with byte
#                                    strings as "<N bytes>", or "no answer"
import json
import socket
import sys

import cbor2
import nacl.bindings as b
import nacl.exceptions
import nacl.public
import nacl.secret
import nacl.signing

DEVICE_KEY = "/mnt/mtdblock7/vemra/device-key.cbor"
TEMP_KEYS = "/tmp/vemra-vault.key"
SOCKET = "/tmp/vemra-vault.sock"


def load(path):
    with open(path, "rb") as f:
        return cbor2.loads(f.read())


def device_keys():
    k = load(DEVICE_KEY)
    assert len(k) == 5 and k[0] == 0x3CE6707C, k
    assert [len(x) for x in k[1:]] == [32, 32, 32, 64]
    return k[1], k[2], k[3], k[4]


def temp_keys():
    box_pk, box_sk, _, _ = device_keys()
    t = load(TEMP_KEYS)
    assert len(t) == 5 and t[0] == 0x0FB964C2, t
    opener = nacl.public.SealedBox(nacl.public.PrivateKey(box_sk))
    tbox_sk = opener.decrypt(t[2])
    tsign_sk = opener.decrypt(t[4])
    assert len(t[2]) == 80 and len(t[4]) == 112
    return t[1], tbox_sk, t[3], tsign_sk


def pair(which):
    return device_keys() if which == "device" else temp_keys()


def describe(item):
    if isinstance(item, bytes):
        return "<%d bytes>" % len(item)
    if isinstance(item, list):
        return [describe(x) for x in item]
    return item


def exchange(literal, cut=None):
    data = cbor2.dumps(eval(literal, {"__builtins__": {}, "bytes": bytes}))
    if cut is not None:
        data = data[: int(cut)]
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(20)
    s.connect(SOCKET)
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        answer += chunk
    if not answer:
        return "no answer"
    r = cbor2.loads(answer)
    assert len(r) == 3 and r[0] == 0x25F89C28, r
    return "%d %s" % (r[1], json.dumps(describe(r[2])))


def main(op, *args):
    if op == "check-files":
        box_pk, box_sk, sign_pk, sign_sk = device_keys()
        assert b.crypto_scalarmult_base(box_sk) == box_pk
        assert nacl.signing.SigningKey(sign_sk[:32]).verify_key.encode() == sign_pk
        tbox_pk, tbox_sk, tsign_pk, tsign_sk = temp_keys()
        assert b.crypto_scalarmult_base(tbox_sk) == tbox_pk
        assert nacl.signing.SigningKey(tsign_sk[:32]).verify_key.encode() == tsign_pk
        return "ok"
    if op == "exchange":
        return exchange(*args)
    if op == "temp-public":
        t = load(TEMP_KEYS)
        return t[1].hex() + " " + t[3].hex()
    if op == "encode":
        return cbor2.dumps(eval(args[0], {"__builtins__": {}, "bytes": bytes})).hex()
    if op == "temp-file":
        return temp_file(args[0])
    if op == "open-envelope":
        e = cbor2.loads(bytes.fromhex(args[0]))
        assert len(e) == 5 and e[0] == 0x6F9920E5 and len(e[3]) == 24, e
        box_pk, box_sk, _, _ = device_keys()
        w = cbor2.loads(e[2])
        assert len(w) == 3 and w[0] == 0x271CAAC3 and len(w[1]) == 24, w
        inner = cbor2.loads(nacl.public.Box(nacl.public.PrivateKey(box_sk), nacl.public.PublicKey(box_pk)).decrypt(w[2], w[1]))
        assert len(inner) == 3 and inner[0] == e[1] and len(inner[1]) == 32, inner
        plain = nacl.secret.SecretBox(inner[1]).decrypt(e[4], e[3])
        return "%s|%s|%s" % (e[1], inner[2].hex(), plain.hex())
    which = args[0]
    a = [bytes.fromhex(x) for x in args[1:]]
    box_pk, box_sk, sign_pk, sign_sk = pair(which)
    if op == "open-sealed":
        return nacl.public.SealedBox(nacl.public.PrivateKey(box_sk)).decrypt(a[0]).hex()
    if op == "seal":
        return nacl.public.SealedBox(nacl.public.PublicKey(box_pk)).encrypt(a[0]).hex()
    if op == "verify":
        try:
            nacl.signing.VerifyKey(sign_pk).verify(a[0], a[1])
            return "ok"
        except nacl.exceptions.BadSignatureError:
            return "bad"
    if op == "open-signed":
        e = cbor2.loads(a[0])
        assert len(e) == 3 and e[0] == 0xF34D6929 and len(e[2]) == 64, e
        return nacl.signing.VerifyKey(sign_pk).verify(e[1], e[2]).hex()
    raise SystemExit("unknown operation " + op)


def temp_file(kind):
    """A temporary keys file for the current device key that the store must
    not adopt: the box pair or the signing pair does not match, or an item
    has the wrong size."""
    box_pk, _, _, _ = device_keys()
    seal = nacl.public.SealedBox(nacl.public.PublicKey(box_pk)).encrypt
    tbox = nacl.public.PrivateKey.generate()
    tsign = nacl.signing.SigningKey.generate()
    other_box = nacl.public.PrivateKey.generate()
    other_sign = nacl.signing.SigningKey.generate()
    items = [0x0FB964C2, tbox.public_key.encode(), seal(tbox.encode()), tsign.verify_key.encode(),
             seal(tsign.encode() + tsign.verify_key.encode())]
    if kind == "box-mismatch":
        items[2] = seal(other_box.encode())
    elif kind == "sign-mismatch":
        items[4] = seal(other_sign.encode() + other_sign.verify_key.encode())
    elif kind == "short-box-key":
        items[2] = seal(tbox.encode()[:31])
    elif kind != "valid":
        raise SystemExit("unknown kind " + kind)
    with open(TEMP_KEYS, "wb") as f:
        f.write(cbor2.dumps(items))
    return "ok"


print(main(*sys.argv[1:]))
