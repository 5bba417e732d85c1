# shellcheck shell=bash
# The checks of a PE module (Windows) for tests/cross/run, which sources
# this file for a target whose row says pe, after setting module, tools,
# host_functions, looked_up and the row's t_* fields: the host's DLL it
# imports from (the row's host), what it exports, its vector moves, and the
# golden vectors under Wine (the row's run: wine64 or wine32), then once
# more with each path forced.
dll=$t_host

format_prepare() { :; }

# format_flags COMPILE: 64-bit Windows assembles its vector moves unaligned.
format_flags() {
    [ "$t_isa" = x86-64 ] || return 0
    grep -q -- '-Wa,-muse-unaligned-vector-move' <<<"$1" &&
        pass "assembled with aligned vector moves made unaligned" ||
        fail "compile flags" "no -Wa,-muse-unaligned-vector-move: $1"
}

# format_checks: imports, exports, vector moves.
format_checks() {
    dump=$("${tools}objdump" -p "$module")
    dlls=$(grep 'DLL Name:' <<<"$dump" | awk '{print $3}' | sort | tr '\n' ' ')
    want_dll=$dll
    bad=$(tr ' ' '\n' <<<"$dlls" | grep -v '^$' | grep -viE "^($want_dll|KERNEL32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-.*\.dll)$" || true)
    grep -qx "$want_dll" <<<"$(tr ' ' '\n' <<<"$dlls")" && [ -z "$bad" ] &&
        pass "imports from $want_dll and the C runtime only ($dlls)" ||
        fail "imported DLLs" "$dlls"
    from_host=$(sed -n "/DLL Name: $want_dll/,/^\$/p" <<<"$dump" | awk 'NR > 2 && NF >= 3 {print $3}' | sort | tr '\n' ' ')
    [ "$from_host" = "$(tr ' ' '\n' <<<"$host_functions" | sort | tr '\n' ' ')" ] &&
        pass "imports exactly the host functions it uses from $want_dll" ||
        fail "imports from $want_dll" "$from_host"
    # A DLL that imported signal_setmultiout would not load with the pd.dll
    # of a Pd without it: the module asks GetProcAddress instead.
    imported=$(sed -n '/DLL Name:/,/^$/p' <<<"$dump" | awk 'NF >= 3 {print $3}')
    grep -qx "$looked_up" <<<"$imported" && fail "imports" "$looked_up is imported" ||
        pass "$looked_up not imported (found at run time)"
    exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk 'NR > 1 && NF {print $NF}' | tr '\n' ' ')
    [ "$exports" = "bryl_tilde_setup " ] && pass "exports bryl_tilde_setup, undecorated, only" ||
        fail "exports" "$exports"
    # MinGW aligns the stack to 16 bytes only: no aligned move of 256 or 512
    # bits anywhere (nor a non-temporal one, which has no unaligned form).
    aligned=$("${tools}objdump" -d --no-show-raw-insn "$module" | grep -E $'\t''v(mova|movdqa|movnt)[a-z0-9]* .*%[yz]mm' || true)
    [ -z "$aligned" ] && pass "no aligned 256-bit or 512-bit moves" ||
        fail "aligned 256-bit or 512-bit moves" "$(head -3 <<<"$aligned" | tr '\t\n' ' ;')"
}

# golden_run VARIANT HOST ARGS...: the same host.exe with the stand-in
# pd.dll of that host beside it; the module by file name, as Pd's loader opens it.
golden_run() {
    local variant=$1; shift 2
    if [ "$variant" = nomulti ]; then cp "$work/host/nomulti/$dll" .; else cp "$work/host/$dll" .; fi
    timeout 600 wine host.exe "$@" "$(basename "$module")" golden/*.txt </dev/null
}

# golden_setup: the suite's own Wine prefix, and one Wine server for it.
golden_setup() {
    cp "$work/host/host.exe" "$work/host/$dll" "$module" .
    arch=win${t_run#wine} # wine64: win64, wine32: win32
    # A prefix of the suite's own, and a HOME of its own: Wine writes menu
    # entries and file types there.  (Its server is the prefix's: suites
    # side by side each have theirs.)
    mkdir -p "$work/home"
    export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=$arch HOME=$work/home
    unset DISPLAY
    # The prefix is made by its first start, done when wineboot and every
    # program it started have ended and the server with them (wineserver
    # -w); the deadlines are far above what that takes on a busy machine.
    if ! timeout 600 wine wineboot --init </dev/null >wineboot.log 2>&1; then
        sed 's/^/      | /' wineboot.log
        fail "wineboot" "could not set up a Wine prefix"
    fi
    # One wine server for the whole suite, kept until the end: a server that
    # quits a few seconds after its last client can be shutting down just as
    # the next, slow client (Wine under qemu on a busy machine) connects,
    # which fails with "recvmsg: Connection reset by peer" (seen on 2 cores).
    timeout 600 wineserver -w || fail "wineboot" "the Wine prefix's first start did not end"
    wineserver -p
    at_exit 'wineserver -k 2>/dev/null'
}

# format_after: the host with multichannel signals for the runs below,
# under a new server (once the one before has ended), kept until the end as
# the first one; then each path forced.
format_after() {
    cp "$work/host/$dll" .
    wineserver -k 2>/dev/null
    timeout 600 wineserver -w
    wineserver -p

    # Test builds of the same object files (tests/cross/build-paths) with each
    # path forced, and one where the CPU check chooses as in the shipped DLL;
    # each reports the path its block and its step run, which must be the one
    # the CPU has: AVX-512 if the kernel lists F, DQ, BW and VL, else AVX2 if it
    # lists that (a forced path the CPU lacks falls back to the portable one),
    # SSE2 otherwise.
    best=sse2 avx2=scalar avx512=scalar
    flags=$(grep -m1 '^flags' /proc/cpuinfo)
    # 32-bit x86 has neither: there a forced AVX2 or AVX-512 always falls back.
    if [ "$t_isa" = x86-64 ] && grep -qw avx2 <<<"$flags"; then
        best=avx2 avx2=avx2
        if grep -qw avx512f <<<"$flags" && grep -qw avx512dq <<<"$flags" && grep -qw avx512bw <<<"$flags" &&
            grep -qw avx512vl <<<"$flags"; then
            best=avx512 avx512=avx512
        fi
    fi
    if ! bash "$here/build-paths" "$target" "$module" "$work/paths" >"$work/paths.log" 2>&1; then
        sed 's/^/      | /' "$work/paths.log"
        fail "test builds with each path forced"
    else
        for p in auto scalar sse2 avx2 avx512; do
            want=$p
            [ "$p" = auto ] && want=$best
            [ "$p" = avx2 ] && want=$avx2
            [ "$p" = avx512 ] && want=$avx512
            cp "$work/paths/bryl~-$p.dll" .
            timeout 600 wine host.exe --out result.txt --path "$want" "bryl~-$p.dll" golden/*.txt </dev/null >out.txt 2>&1
            judge "golden vectors, path $p ($want runs)" $?
        done
        [ "$t_isa" = i386 ] && { wineserver -k 2>/dev/null || true; finish; }
        # Once more on an emulated CPU without AVX2, Wine's loader under
        # qemu-x86_64 -cpu Nehalem (WINELOADERNOEXEC: the loader must not
        # re-execute itself, natively, outside the emulator): the shipped
        # DLL, the CPU check choosing SSE2, a forced AVX2 falling back.
        nehalem() {
            WINELOADERNOEXEC=1 timeout 1200 qemu-x86_64 -cpu Nehalem /usr/lib/wine/wine64 host.exe --out result.txt \
                "$@" golden/*.txt </dev/null >out.txt 2>&1
        }
        nehalem "$(basename "$module")"
        judge "golden vectors on a CPU without AVX2 (qemu Nehalem)" $?
        nehalem --path sse2 bryl~-auto.dll
        judge "golden vectors on a CPU without AVX2, path auto (sse2 runs)" $?
        nehalem --path scalar bryl~-avx2.dll
        judge "golden vectors on a CPU without AVX2, path avx2 (scalar runs)" $?
        nehalem --path scalar bryl~-avx512.dll
        judge "golden vectors on a CPU without AVX2, path avx512 (scalar runs)" $?
    fi
    wineserver -k 2>/dev/null || true
}
