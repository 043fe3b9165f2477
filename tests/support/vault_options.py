"""Encrypted settings made the way the web API and the task runner make them,
with the running secret store's data-key method (for tests that need an
"enc..." option the programs under test can read)."""
import base64
import socket

import cbor2
import nacl.secret
import nacl.utils


def vault_call(method, params):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect("/tmp/vemra-vault.sock")
        s.sendall(cbor2.dumps([0x9E27FC69, 1, [[method, params]]]))
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    error, results = cbor2.loads(answer)[2][0]
    assert error is None, error
    return results


def encrypted_option(text):
    """The option value of an encrypted setting, made with the store's data-key method."""
    key = nacl.utils.random(32)
    wrapped = vault_call(0x216F04E3, ["", key, b""])[0]
    nonce = nacl.utils.random(24)
    sealed = nacl.secret.SecretBox(key).encrypt(text.encode(), nonce).ciphertext
    return base64.b64encode(cbor2.dumps([0x6F9920E5, "", wrapped, nonce, sealed])).decode()
