#!/usr/bin/env python3
"""Checks the code signature of a thin 64-bit Mach-O file, page by page.

    python3 macho-signature.py FILE

macOS maps an arm64 page of code only if its hash is the one the file's
code directory lists for it.  The linker signs ad hoc: a code directory of
SHA-256 hashes, one per page of the file up to the signature itself, with
no certificate.  This recomputes every page's hash and compares; it does
not judge trust (an ad-hoc signature has none to judge).  Prints what it
checked, or what is wrong, and exits non-zero on any fault.
"""

import hashlib
import struct
import sys

LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_HASHTYPE_SHA256 = 2
CS_ADHOC = 0x2


def fail(why):
    print(f"signature: {why}")
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    magic, _cpu, _sub, _type, ncmds, _size = struct.unpack_from("<IiiIII", data, 0)
    if magic != 0xFEEDFACF:
        fail(f"not a thin 64-bit little-endian Mach-O file (magic {magic:#x})")
    pos, sig = 32, None
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, pos)
        if cmd == LC_CODE_SIGNATURE:
            sig = struct.unpack_from("<II", data, pos + 8)  # dataoff, datasize
        pos += cmdsize
    if sig is None:
        fail("no LC_CODE_SIGNATURE")
    dataoff, datasize = sig
    if dataoff + datasize > len(data):
        fail("the signature runs past the end of the file")
    # The signature's own structures are big-endian.
    smagic, slength, count = struct.unpack_from(">III", data, dataoff)
    if smagic != CSMAGIC_EMBEDDED_SIGNATURE or slength > datasize:
        fail(f"no embedded signature blob at {dataoff:#x}")
    cd = None
    for i in range(count):
        stype, soff = struct.unpack_from(">II", data, dataoff + 12 + 8 * i)
        if stype == CSSLOT_CODEDIRECTORY:
            cd = dataoff + soff
    if cd is None:
        fail("no code directory")
    (cmagic, _clength, version, flags, hash_offset, _ident, _nspecial, ncode, code_limit,
     hash_size, hash_type, _platform, page_log2) = struct.unpack_from(">IIIIIIIIIBBBB", data, cd)
    if cmagic != CSMAGIC_CODEDIRECTORY:
        fail("the code directory slot holds no code directory")
    if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
        fail(f"hash type {hash_type}, size {hash_size}: not SHA-256")
    if code_limit != dataoff:
        fail(f"the hashes cover {code_limit:#x} bytes, the signature starts at {dataoff:#x}")
    page = 1 << page_log2
    if ncode != (code_limit + page - 1) // page:
        fail(f"{ncode} page hashes for {code_limit} bytes in pages of {page}")
    bad = []
    for i in range(ncode):
        want = data[cd + hash_offset + 32 * i:cd + hash_offset + 32 * (i + 1)]
        got = hashlib.sha256(data[i * page:min((i + 1) * page, code_limit)]).digest()
        if got != want:
            bad.append(i)
    if bad:
        fail(f"pages {bad} do not match their hashes")
    kind = "ad hoc" if flags & CS_ADHOC else "with a certificate"
    print(f"signed {kind}: {ncode} pages of {page} bytes, every SHA-256 hash matches "
          f"(code directory version {version:#x})")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
