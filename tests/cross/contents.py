#!/usr/bin/env python3
"""What each package holds, against what its file name promises.

    contents.py check DEK...         one line per finding: "ok    ..." or
                                     "FAIL  ...", and "run<TAB>DEK<TAB>MEMBER
                                     <TAB>HOST<TAB>TAG" for every binary whose
                                     golden vectors tests/cross/contents runs
    contents.py doctor DISTDIR OUT   writes doctored copies of the packages in
                                     DISTDIR under OUT, one folder each, and
                                     prints "FOLDER<TAB>WANT<TAB>WHAT" per copy

A package names its platforms in its file name, bryl~[vX](OS-CPU-FLOAT).dek,
one or more.  For each platform PLATFORMS below says what its binary is
(format, machine, word size, and the float size it was built for, seen in
what it imports from Pd: class_new or class_new64, and on Windows the host's
DLL, pd.dll or pd64.dll) and which Pds Pd's package manager offers the
package to, each with the file names it tries for bryl~, in its order.  A
package passes if every one of those Pds finds a binary for its platform
under the first name it tries that the package has, and every binary in it
is such a binary, whole: no slice of a fat file for a platform the package
does not name.  A platform missing from the table fails: a new package
fails until this table knows what must be in it.  (Sources) holds no binary,
and the files both of its builds need (SOURCE_FILES).

Plain Python, no tool for other platforms: the ELF, PE and Mach-O headers
are read here.
"""

import os
import re
import struct
import sys
import zipfile

LIB = "bryl~"

# ---- the Pds, and the file names each tries for bryl~ ----

# Measured with -verbose, in Debian's Pd 0.55.2 (backports) and 0.53.1 for
# amd64, i386, armhf (reports armv7) and arm64 (under qemu where it is not
# this machine's).  Raspberry Pi OS's Pd reports armv6 and tries the armhf
# list without the armv7 names.  Windows and macOS: from Pd's loader, the
# same scheme (OS-CPU-FLOAT, then OS-CPU-0, then, in single precision only,
# the old names), not run here.  Debian's riscv64 Pd 0.57.0 (sid, under
# qemu-riscv64) tries only .pd_linux, its Pd64 the new names; a Pd built
# from Pd's own sources for riscv64 would try the new names first.


def new_names(os_, cpu, floatsize, ext):
    return [f"{os_}-{cpu}-{floatsize}.{ext}", f"{os_}-{cpu}-0.{ext}"]


def linux(cpu, floatsize, old, steps=()):
    """Pd 0.55's list, and Pd 0.53's where there was a 0.53 for it."""
    names = new_names("linux", cpu, floatsize, "so")
    for other in steps:  # 32-bit ARM: each older architecture's names too
        names += new_names("linux", other, floatsize, "so")
    if floatsize == 64:
        return [(f"Pd64 0.55 ({cpu})", names)]
    return [(f"Pd 0.55 ({cpu})", names + old + ["pd_linux"]), (f"Pd 0.53 ({cpu})", old + ["pd_linux", "so"])]


def windows(cpu, floatsize, old):
    names = new_names("windows", cpu, floatsize, "dll")
    if floatsize == 64:
        return [(f"Pd64 0.55 (Windows {cpu})", names)]
    return [(f"Pd 0.55 (Windows {cpu})", names + [old, "dll"]), (f"Pd 0.53 (Windows {cpu})", [old, "dll"])]


def darwin(cpu, floatsize):
    names = new_names("darwin", cpu, floatsize, "so") + new_names("darwin", "fat", floatsize, "so")
    if floatsize == 64:
        return [(f"Pd64 0.55 (macOS {cpu})", names)]
    old = ["d_fat", f"d_{cpu}", "pd_darwin"]
    return [(f"Pd 0.55 (macOS {cpu})", names + old), (f"Pd 0.53 (macOS {cpu})", old)]


# ---- what a platform's binary is ----

ELF, PE, MACHO = "ELF", "PE", "Mach-O"


class Platform:
    """A platform tag: the binary it needs, the Pds that get its package,
    and the stand-in host (tests/cross/build-host) that runs its golden
    vectors."""

    def __init__(self, fmt, machine, bits, floatsize, pds, host):
        self.fmt, self.machine, self.bits, self.floatsize = fmt, machine, bits, floatsize
        self.pds, self.host = pds, host

    def wants(self):
        return describe_kind(self.fmt, self.machine, self.bits, self.floatsize)


PLATFORMS = {
    "Linux-amd64-32": Platform(ELF, "x86-64", 64, 32, linux("amd64", 32, ["l_amd64", "l_ia64"]), "linux-amd64-32"),
    "Linux-amd64-64": Platform(ELF, "x86-64", 64, 64, linux("amd64", 64, []), "linux-amd64-64"),
    "Linux-i386-32": Platform(ELF, "i386", 32, 32, linux("i386", 32, ["l_i386"]), "linux-i386-32"),
    "Linux-arm64-32": Platform(ELF, "AArch64", 64, 32, linux("arm64", 32, ["l_arm64"]), "linux-arm64-32"),
    "Linux-arm64-64": Platform(ELF, "AArch64", 64, 64, linux("arm64", 64, []), "linux-arm64-64"),
    # Pd's package manager gives an armv6 package to armv7 Pds too (Debian's
    # armhf Pd): both must find it, and Pd64 on armv7 tries armv7 names only.
    "Linux-armv6-32": Platform(ELF, "ARM hard-float", 32, 32,
                               linux("armv6", 32, ["l_arm"]) + linux("armv7", 32, ["l_arm"], ["armv6"]),
                               "linux-armv6-32"),
    "Linux-armv6-64": Platform(ELF, "ARM hard-float", 32, 64, linux("armv6", 64, []) + linux("armv7", 64, []),
                               "linux-armv6-64"),
    "Linux-riscv64-32": Platform(ELF, "RISC-V", 64, 32,
                                 [("Pd 0.57 (riscv64, Debian)", ["pd_linux"])] + linux("riscv64", 32, [])[:1],
                                 "linux-riscv64-32"),
    "Linux-riscv64-64": Platform(ELF, "RISC-V", 64, 64, linux("riscv64", 64, []), "linux-riscv64-64"),
    "Windows-amd64-32": Platform(PE, "x86-64", 64, 32, windows("amd64", 32, "m_amd64"), "windows-amd64-32"),
    "Windows-amd64-64": Platform(PE, "x86-64", 64, 64, windows("amd64", 64, None), "windows-amd64-64"),
    "Windows-i386-32": Platform(PE, "i386", 32, 32, windows("i386", 32, "m_i386"), "windows-i386-32"),
    "Darwin-amd64-32": Platform(MACHO, "x86_64", 64, 32, darwin("amd64", 32), "darwin-x86_64"),
    "Darwin-arm64-32": Platform(MACHO, "arm64", 64, 32, darwin("arm64", 32), "darwin-arm64"),
    "Darwin-amd64-64": Platform(MACHO, "x86_64", 64, 64, darwin("amd64", 64), "darwin-x86_64-64"),
    "Darwin-arm64-64": Platform(MACHO, "arm64", 64, 64, darwin("arm64", 64), "darwin-arm64-64"),
}
SOURCES = "Sources"
# What (Sources) must hold for both ways of building it (make with the
# pd-lib-builder it carries, CMake), and the sources they name.
SOURCE_FILES = ["Makefile", "Makefile.pdlibbuilder", "CMakeLists.txt",
                "src/bryl~.cpp", "src/bryl_model.cpp", "src/bryl_channels.cpp"]


def describe_kind(fmt, machine, bits, floatsize):
    host = ""
    if fmt == PE:
        host = " from pd64.dll" if floatsize == 64 else " from pd.dll"
    new = {32: "class_new", 64: "class_new64"}.get(floatsize, "neither class_new nor class_new64")
    return f"{fmt} {bits}-bit {machine}, importing {new}{host}"


# ---- reading binaries ----


class Slice:
    """One loadable image: a thin file, or one slice of a fat Mach-O file."""

    def __init__(self, fmt, machine, bits, loadable, floatsize, problem=""):
        self.fmt, self.machine, self.bits = fmt, machine, bits
        self.loadable, self.floatsize, self.problem = loadable, floatsize, problem

    def kind(self):
        return describe_kind(self.fmt, self.machine, self.bits, self.floatsize)

    def serves(self, p):
        return (self.loadable and not self.problem and
                (self.fmt, self.machine, self.bits, self.floatsize) == (p.fmt, p.machine, p.bits, p.floatsize))

    def describe(self):
        what = self.kind()
        if not self.loadable:
            what += " (not a module Pd can load)"
        if self.problem:
            what += f" ({self.problem})"
        return what


def float_size(imports):
    """32 or 64 from the class_new Pd's header names: class_new, or
    class_new64 in a double-precision build."""
    new = {"class_new", "class_new64"} & set(imports)
    return {frozenset({"class_new"}): 32, frozenset({"class_new64"}): 64}.get(frozenset(new))


def cstring(data, at):
    end = data.find(b"\0", at)
    return data[at:end if end >= 0 else len(data)].decode("latin-1")


def read_elf(data):
    bits = {1: 32, 2: 64}[data[4]]
    if data[5] != 1:
        raise ValueError("big-endian ELF")
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    if bits == 32:
        e_flags, = struct.unpack_from("<I", data, 36)
        shoff, = struct.unpack_from("<I", data, 32)
        shentsize, shnum = struct.unpack_from("<HH", data, 46)
        sh_fmt, sym_fmt, sym_size = "<IIIIIIIIII", "<IIIBBH", 16
    else:
        e_flags, = struct.unpack_from("<I", data, 48)
        shoff, = struct.unpack_from("<Q", data, 40)
        shentsize, shnum = struct.unpack_from("<HH", data, 58)
        sh_fmt, sym_fmt, sym_size = "<IIQQQQIIQQ", "<IBBHQQ", 24
    sections = [struct.unpack_from(sh_fmt, data, shoff + i * shentsize) for i in range(shnum)]
    undefined = []
    for s in sections:
        if s[1] != 11:  # SHT_DYNSYM
            continue
        offset, size, link = s[4], s[5], s[6]
        strtab = sections[link][4]
        for i in range(size // sym_size):
            sym = struct.unpack_from(sym_fmt, data, offset + i * sym_size)
            name, shndx = sym[0], sym[5] if bits == 32 else sym[3]
            if name and shndx == 0:
                undefined.append(cstring(data, strtab + name))
    machines = {62: "x86-64", 3: "i386", 183: "AArch64", 40: "ARM", 243: "RISC-V"}
    machine = machines.get(e_machine, f"machine {e_machine}")
    problem = ""
    if e_machine == 40:
        # Debian's armhf and Raspberry Pi OS: EABI 5, floats in VFP registers.
        if e_flags >> 24 != 5:
            problem = f"EABI version {e_flags >> 24}"
        machine += " hard-float" if e_flags & 0x400 else " soft-float"
    if e_machine == 243 and (e_flags & 0x6) != 0x4:
        # Debian's riscv64: lp64d, doubles in the FP registers (EF_RISCV_FLOAT_ABI)
        problem = f"float ABI {('soft', 'single', 'double', 'quad')[e_flags >> 1 & 3]}, not double"
    return [Slice(ELF, machine, bits, e_type == 3, float_size(undefined), problem)]  # ET_DYN


def read_pe(data):
    pe, = struct.unpack_from("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("MZ header without a PE header")
    machine, nsections, _, _, _, opt_size, characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    bits = {0x10B: 32, 0x20B: 64}[magic]
    directories = opt + (96 if bits == 32 else 112)
    import_rva, _ = struct.unpack_from("<II", data, directories + 8)
    sections = [struct.unpack_from("<8sIIII", data, opt + opt_size + 40 * i) for i in range(nsections)]

    def offset(rva):
        for _, vsize, va, rawsize, raw in sections:
            if va <= rva < va + max(vsize, rawsize):
                return rva - va + raw
        raise ValueError(f"RVA {rva:#x} outside every section")

    imports = {}  # DLL name, lower case -> function names
    at = offset(import_rva) if import_rva else None
    while at is not None:
        lookup, _, _, name, first = struct.unpack_from("<IIIII", data, at)
        if not (lookup or name or first):
            break
        functions = imports.setdefault(cstring(data, offset(name)).lower(), [])
        thunk = offset(lookup or first)
        entry, ordinal = ("<I", 1 << 31) if bits == 32 else ("<Q", 1 << 63)
        while True:
            value, = struct.unpack_from(entry, data, thunk)
            if not value:
                break
            if not value & ordinal:
                functions.append(cstring(data, offset(value & 0x7FFFFFFF) + 2))
            thunk += bits // 8
        at += 20
    machines = {0x8664: "x86-64", 0x14C: "i386", 0xAA64: "AArch64"}
    hosts = sorted({"pd.dll", "pd64.dll"} & set(imports))
    floatsize, problem = None, ""
    if len(hosts) == 1:
        floatsize = float_size(imports[hosts[0]])
        if floatsize is not None and hosts[0] != ("pd64.dll" if floatsize == 64 else "pd.dll"):
            problem = f"imports class_new{'64' if floatsize == 64 else ''} from {hosts[0]}"
    else:
        problem = f"imports from {' and '.join(hosts) or 'neither pd.dll nor pd64.dll'}"
    return [Slice(PE, machines.get(machine, f"machine {machine:#x}"), bits, bool(characteristics & 0x2000),
                  floatsize, problem)]


MACHO_CPUS = {0x01000007: "x86_64", 7: "i386", 0x0100000C: "arm64", 12: "arm", 0x0200000C: "arm64_32"}


def read_macho_thin(data):
    magic, = struct.unpack_from("<I", data, 0)
    bits = {0xFEEDFACE: 32, 0xFEEDFACF: 64}[magic]
    cputype, _, filetype, ncmds, _, _ = struct.unpack_from("<iiIIII", data, 4)
    at = 28 if bits == 32 else 32
    undefined = []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == 2:  # LC_SYMTAB
            symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", data, at + 8)
            entry = 12 if bits == 32 else 16
            for i in range(nsyms):
                strx, n_type = struct.unpack_from("<IB", data, symoff + i * entry)
                if n_type & 0xE0 == 0 and n_type & 0x0E == 0 and n_type & 1:  # undefined, external
                    undefined.append(cstring(data, stroff + strx).removeprefix("_"))
        at += size
    machine = MACHO_CPUS.get(cputype & 0xFFFFFFFF, f"CPU type {cputype:#x}")
    return Slice(MACHO, machine, bits, filetype in (6, 8), float_size(undefined))  # MH_DYLIB, MH_BUNDLE


def read_macho(data):
    magic, = struct.unpack_from(">I", data, 0)
    if magic not in (0xCAFEBABE, 0xCAFEBABF):
        return [read_macho_thin(data)]
    count, = struct.unpack_from(">I", data, 4)
    slices = []
    for i in range(count):
        if magic == 0xCAFEBABE:
            _, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
        else:
            _, _, offset, size, _, _ = struct.unpack_from(">iiQQII", data, 8 + 32 * i)
        slices.append(read_macho_thin(data[offset:offset + size]))
    return slices


def binary_format(data):
    if data[:4] == b"\x7fELF":
        return ELF
    if data[:2] == b"MZ":
        return PE
    if data[:4] in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf", b"\xce\xfa\xed\xfe", b"\xcf\xfa\xed\xfe"):
        return MACHO
    return None


def read_binary(data):
    """The slices of a binary, or a string saying why it cannot be read."""
    try:
        return {ELF: read_elf, PE: read_pe, MACHO: read_macho}[binary_format(data)](data)
    except (ValueError, KeyError, struct.error) as e:
        return f"unreadable {binary_format(data)} file ({e})"


# File names that look like a module on some platform, whatever is inside.
MODULE_NAME = re.compile(r"\.(so|dll|dylib|pd_linux|pd_darwin|l_\w+|m_\w+|d_\w+|o|a|exe)$")

# ---- a package against its name ----


def platforms_of(name):
    """The platform tags in a package's file name, or None."""
    m = re.fullmatch(re.escape(LIB) + r"\[v[^]]+\]((?:\([^()]+\))+)\.dek", name)
    return re.findall(r"\(([^()]+)\)", m.group(1)) if m else None


def check(path, out):
    name = os.path.basename(path)
    failures = []

    def fail(what):
        failures.append(what)
        out(f"FAIL  {name}: {what}")

    tags = platforms_of(name)
    if not tags:
        fail(f"not a package name {LIB}[vVERSION](PLATFORM)....dek")
        return failures
    unknown = [t for t in tags if t not in PLATFORMS and t != SOURCES]
    for t in unknown:
        fail(f"platform {t} is not in tests/cross/contents.py's table: what must its package hold?")
    platforms = {t: PLATFORMS[t] for t in tags if t in PLATFORMS}
    try:
        z = zipfile.ZipFile(path)
    except zipfile.BadZipFile as e:
        fail(f"not a zip file ({e})")
        return failures
    files = [i.filename for i in z.infolist() if not i.is_dir()]
    binaries = {}
    for f in files:
        with z.open(f) as member:
            head = member.read(8)
        if binary_format(head) or MODULE_NAME.search(f):
            binaries[f] = read_binary(z.read(f)) if binary_format(head) else "no binary format inside"
    if SOURCES in tags:
        if binaries:
            for f in binaries:
                fail(f"{f} is a binary, in a package of sources")
        else:
            out(f"ok    {name}: no binary among its {len(files)} files")
        missing = [f for f in SOURCE_FILES if f"{LIB}/{f}" not in files]
        if missing:
            fail(f"lacks {', '.join(missing)}, which make or CMake needs to build it")
        else:
            out(f"ok    {name}: holds what make and CMake build from ({', '.join(SOURCE_FILES)})")
        return failures

    # For each binary: the Pds of this package's platforms that try its name.
    tried_by = {f: [] for f in binaries}
    for t, p in platforms.items():
        for pd, names in p.pds:
            for ext in names:
                f = f"{LIB}/{LIB}.{ext}"
                if f in tried_by:
                    tried_by[f].append((t, pd))
    runs, good = set(), set()
    for f, slices in binaries.items():
        tags_here = sorted({t for t, _ in tried_by[f]})
        if isinstance(slices, str):
            fail(f"{f}: {slices}")
            continue
        if not platforms:
            continue
        if not tags_here:
            looked = "; ".join(f"{t}: " + " ".join(f"{LIB}.{e}" for e in names)
                               for t, p in platforms.items() for pd, names in p.pds[:1])
            fail(f"{f} ({', '.join(s.describe() for s in slices)}): no Pd this package is for tries that name"
                 f" (they try {looked})")
            continue
        bad = False
        for t in tags_here:
            if not any(s.serves(platforms[t]) for s in slices):
                pds = ", ".join(pd for tt, pd in tried_by[f] if tt == t)
                fail(f"{f} is {' + '.join(s.describe() for s in slices)}; {t} needs {platforms[t].wants()}"
                     f" ({pds} would load it)")
                bad = True
        for s in slices:
            if not any(s.serves(platforms[t]) for t in tags_here):
                fail(f"{f} has a slice for no platform of the package that loads it: {s.describe()}")
                bad = True
        if not bad:
            need = "needs" if len(tags_here) == 1 else "need"
            out(f"ok    {name}: {f} is {' + '.join(s.kind() for s in slices)}: what {' and '.join(tags_here)} {need}")
            good.add(f)
            runs.update((f, platforms[t].host, t) for t in tags_here)
    # Every Pd the package is offered to finds a binary (the first name it
    # tries that the package has is the one it loads).
    for t, p in platforms.items():
        found = []
        for pd, names in p.pds:
            first = next((f"{LIB}/{LIB}.{e}" for e in names if f"{LIB}/{LIB}.{e}" in binaries), None)
            if first is None:
                fail(f"{pd} ({t}) finds no {LIB}: it tries " + ", ".join(f"{LIB}.{e}" for e in names))
            elif first in good:
                found.append(f"{pd}: {os.path.basename(first)}")
        if len(found) == len(p.pds):
            out(f"ok    {name}: {t}: every Pd it goes to finds its binary ({'; '.join(found)})")
    if not failures:
        for f, host, t in sorted(runs):
            out(f"run\t{path}\t{f}\t{host}\t{t}")
    return failures


# ---- doctored packages: each must fail ----


def doctor(dist, outdir):
    """Copies of the packages with one thing wrong each.  Prints
    FOLDER<TAB>WANT<TAB>WHAT: the check of FOLDER's package must fail with
    WANT in a FAIL line ("golden" for one that only the golden vectors
    can tell)."""
    deks = {platforms_of(f) and tuple(platforms_of(f)): os.path.join(dist, f) for f in os.listdir(dist)
            if f.endswith(".dek")}

    def member(tags, name):
        return zipfile.ZipFile(deks[tags]).read(f"{LIB}/{name}")

    def write(i, tags, what, want, changes, name=None):
        src = deks[tags]
        folder = os.path.join(outdir, f"fixture{i}")
        os.makedirs(folder)
        dest = os.path.join(folder, name or os.path.basename(src))
        with zipfile.ZipFile(src) as z, zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED) as w:
            for info in z.infolist():
                n = info.filename[len(LIB) + 1:]
                if n in changes:
                    data = changes.pop(n)
                    if data is None:
                        continue
                    w.writestr(info, data)
                else:
                    w.writestr(info, z.read(info))
            for n, data in changes.items():  # new files
                if data is not None:
                    w.writestr(f"{LIB}/{n}", data)
        print(f"{folder}\t{want}\t{what}")

    amd64, arm64, armv6 = ("Linux-amd64-32",), ("Linux-arm64-32",), ("Linux-armv6-32",)
    riscv64, riscv64d = ("Linux-riscv64-32",), ("Linux-riscv64-64",)
    double, win64, win64d = ("Linux-amd64-64",), ("Windows-amd64-32",), ("Windows-amd64-64",)
    win32, mac = ("Windows-i386-32",), ("Darwin-amd64-32", "Darwin-arm64-32")
    linux_module = member(amd64, "bryl~.pd_linux")
    arm64_module = member(arm64, "bryl~.pd_linux")
    fat = member(mac, "bryl~.pd_darwin")
    # the fat file's x86_64 slice alone, a thin file
    count, = struct.unpack_from(">I", fat, 4)
    slices = [struct.unpack_from(">iiIII", fat, 8 + 20 * i) for i in range(count)]
    intel = next(fat[o:o + s] for c, _, o, s, _ in slices if c == 0x01000007)
    # the junction gain one step below the binary32 value nearest 4/3,
    # wherever the module keeps it: loads, links and is named right
    gain = struct.pack("<f", 4.0 / 3.0)
    off_gain = linux_module.replace(gain, struct.pack("<I", struct.unpack("<I", gain)[0] - 1))
    if off_gain == linux_module:
        raise SystemExit("doctor: no binary32 4/3 in the Linux module to change")
    fixtures = [
        (arm64, "the x86-64 Linux module in the arm64 package", "needs ELF 64-bit AArch64",
         {"bryl~.pd_linux": linux_module}),
        (amd64, "the package without its binary", "finds no bryl~", {"bryl~.pd_linux": None}),
        (amd64, "an arm64 module as bryl~.l_amd64, which Pd tries before bryl~.pd_linux",
         "bryl~.l_amd64 is ELF 64-bit AArch64", {"bryl~.l_amd64": arm64_module}),
        (amd64, "an extra arm64 module under its own platform's name", "no Pd this package is for tries that name",
         {"bryl~.linux-arm64-32.so": arm64_module}),
        (amd64, "the module in a folder Pd does not look in", "finds no bryl~",
         {"bryl~.pd_linux": None, "linux/bryl~.pd_linux": linux_module}),
        (amd64, "a file named as a module with none inside", "no binary format inside",
         {"bryl~.l_ia64": b"#!/bin/sh\n"}),
        (double, "the single-precision module as bryl~.linux-amd64-64.so", "importing class_new64",
         {"bryl~.linux-amd64-64.so": linux_module}),
        (double, "the double-precision module as bryl~.pd_linux", "Pd64 0.55 (amd64) (Linux-amd64-64) finds no",
         {"bryl~.linux-amd64-64.so": None, "bryl~.pd_linux": member(double, "bryl~.linux-amd64-64.so")}),
        (armv6, "the 32-bit ARM module named for ARMv7 only", "Pd 0.55 (armv6) (Linux-armv6-32) finds no",
         {"bryl~.pd_linux": None, "bryl~.linux-armv7-32.so": member(armv6, "bryl~.pd_linux")}),
        (riscv64, "the arm64 module in the riscv64 package", "needs ELF 64-bit RISC-V",
         {"bryl~.pd_linux": arm64_module}),
        (riscv64d, "the single-precision riscv64 module as bryl~.linux-riscv64-64.so", "importing class_new64",
         {"bryl~.linux-riscv64-64.so": member(riscv64, "bryl~.pd_linux")}),
        (win64, "the 32-bit DLL in the x64 package", "needs PE 64-bit x86-64",
         {"bryl~.dll": member(win32, "bryl~.dll")}),
        (win64d, "the single-precision DLL (pd.dll) as the double-precision one", "from pd64.dll",
         {"bryl~.windows-amd64-64.dll": member(win64, "bryl~.dll")}),
        (mac, "the macOS package with the Intel slice only", "Darwin-arm64-32 needs Mach-O 64-bit arm64",
         {"bryl~.pd_darwin": intel}),
        (mac, "a Linux module as bryl~.d_fat, which macOS Pd tries before bryl~.pd_darwin",
         "bryl~.d_fat is ELF", {"bryl~.d_fat": linux_module}),
        (("Sources",), "an object file in the Sources package", "is a binary, in a package of sources",
         {"src/bryl_model.o": linux_module}),
        (("Sources",), "the Sources package without CMakeLists.txt", "lacks CMakeLists.txt",
         {"CMakeLists.txt": None}),
        (amd64, "a platform the table does not know", "is not in tests/cross/contents.py's table", {},
         os.path.basename(deks[amd64]).replace("(Linux-amd64-32)", "(Linux-ppc64le-32)")),
        (amd64, "the junction gain one step off in the module", "golden", {"bryl~.pd_linux": off_gain}),
    ]
    for i, (tags, what, want, changes, *name) in enumerate(fixtures):
        if tags not in deks:
            print(f"-\t-\tno package {tags} to doctor for: {what}")
            continue
        write(i, tags, what, want, dict(changes), *name)


def main(argv):
    if len(argv) >= 2 and argv[0] == "check":
        failed = 0
        for path in argv[1:]:
            failed += len(check(path, print))
        return 1 if failed else 0
    if len(argv) == 3 and argv[0] == "doctor":
        doctor(argv[1], argv[2])
        return 0
    print(__doc__.split("\n\n")[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
