#!/usr/bin/python3
# An independent libsodium peer for the crypto tests, built on PyNaCl.
# Usage: nacl-peer.py OPERATION HEX-ARGUMENT...; prints one line of hex, or
# "ok" / "bad" for checks.
import sys

import nacl.bindings as b
import nacl.exceptions
import nacl.hash
import nacl.public
import nacl.pwhash
import nacl.secret
import nacl.signing


def main(op, *args):
    if op == "pwhash-str":
        password = bytes.fromhex(args[0])
        return nacl.pwhash.argon2id.str(password, opslimit=3, memlimit=1048576).decode()
    if op == "pwhash-verify":
        try:
            nacl.pwhash.verify(bytes.fromhex(args[0]), bytes.fromhex(args[1]))
            return "ok"
        except nacl.exceptions.InvalidkeyError:
            return "bad"
    a = [bytes.fromhex(x) for x in args]
    if op == "secretbox":  # key nonce message
        return nacl.secret.SecretBox(a[0]).encrypt(a[2], a[1]).ciphertext.hex()
    if op == "secretbox-open":  # key nonce ciphertext
        return nacl.secret.SecretBox(a[0]).decrypt(a[2], a[1]).hex()
    if op == "box":  # own-secret peer-public nonce message
        box = nacl.public.Box(nacl.public.PrivateKey(a[0]), nacl.public.PublicKey(a[1]))
        return box.encrypt(a[3], a[2]).ciphertext.hex()
    if op == "box-open":  # own-secret peer-public nonce ciphertext
        box = nacl.public.Box(nacl.public.PrivateKey(a[0]), nacl.public.PublicKey(a[1]))
        return box.decrypt(a[3], a[2]).hex()
    if op == "seal":  # public message
        return nacl.public.SealedBox(nacl.public.PublicKey(a[0])).encrypt(a[1]).hex()
    if op == "seal-open":  # secret ciphertext
        return nacl.public.SealedBox(nacl.public.PrivateKey(a[0])).decrypt(a[1]).hex()
    if op == "sign":  # 64-byte secret key (seed and public key) message
        return nacl.signing.SigningKey(a[0][:32]).sign(a[1]).signature.hex()
    if op == "verify":  # public message signature
        try:
            nacl.signing.VerifyKey(a[0]).verify(a[1], a[2])
            return "ok"
        except nacl.exceptions.BadSignatureError:
            return "bad"
    if op == "blake2b":  # message [key]
        key = a[1] if len(a) > 1 else b""
        return nacl.hash.blake2b(a[0], digest_size=32, key=key, encoder=nacl.encoding.RawEncoder).hex()
    if op == "box-public":  # secret -> public
        return b.crypto_scalarmult_base(a[0]).hex()
    raise SystemExit("unknown operation " + op)


print(main(*sys.argv[1:]))
