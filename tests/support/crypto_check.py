#!/usr/bin/python3
"""Independent checks of the native cryptography, on Debian's cryptography and argon2 modules.

Texts travel as hexadecimal arguments; every answer is one line on standard output.
  decrypt-cred CRED_DIR SALT FILE      -> plaintext (hex) of a credential file
  argon2id-raw INPUT_HEX SALT M T P    -> 32-byte Argon2id output (hex)
  phc-hash PIN_HEX TYPE M T            -> PHC string (TYPE: i, d or id; one lane)
  phc-verify HASH PIN_HEX              -> true or false
"""
import sys

from argon2 import PasswordHasher, Type
from argon2.exceptions import VerificationError, InvalidHash
from argon2.low_level import hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

TYPES = {"i": Type.I, "d": Type.D, "id": Type.ID}


def main(argv):
    op = argv[1]
    if op == "decrypt-cred":
        cred_dir, salt, path = argv[2], argv[3], argv[4]
        key = hash_secret_raw(cred_dir.encode(), salt.encode(), time_cost=2, memory_cost=16384,
                              parallelism=1, hash_len=32, type=Type.ID, version=19)
        content = open(path, "rb").read()
        print(AESGCM(key).decrypt(content[:12], content[12:], None).hex())
    elif op == "argon2id-raw":
        data, salt, m, t, p = bytes.fromhex(argv[2]), argv[3], int(argv[4]), int(argv[5]), int(argv[6])
        print(hash_secret_raw(data, salt.encode(), time_cost=t, memory_cost=m, parallelism=p,
                              hash_len=32, type=Type.ID, version=19).hex())
    elif op == "phc-hash":
        pin, kind, m, t = bytes.fromhex(argv[2]), argv[3], int(argv[4]), int(argv[5])
        print(PasswordHasher(time_cost=t, memory_cost=m, parallelism=1, type=TYPES[kind]).hash(pin))
    elif op == "phc-verify":
        encoded, pin = argv[2], bytes.fromhex(argv[3])
        try:
            print("true" if PasswordHasher().verify(encoded, pin) else "false")
        except (VerificationError, InvalidHash):
            print("false")
    else:
        raise SystemExit("unknown operation " + op)


if __name__ == "__main__":
    main(sys.argv)
