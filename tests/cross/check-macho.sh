# shellcheck shell=bash
# The checks of a Mach-O module (macOS) for tests/cross/run, which sources
# this file for a target whose row says macho (a slice of the fat file its
# build ships in), after setting module (the fat file), tools, runner,
# host_functions, looked_up and the row's t_* fields: the slice's load
# commands, binds and signature, the golden vectors through our own Mach-O
# loader, and what that loader refuses.

# macOS: the checks below read this target's slice of the fat file (the
# golden vectors run on the fat file itself), through LLVM's objdump and nm
# under the GNU names the checks use; objdump's lines are rewritten to GNU
# objdump's layout (address, tab, mnemonic and operands), which the
# instruction checks parse, and arm64 code is shown in the generic syntax
# (fadd v0.2d, ...), not Apple's (fadd.2d v0, ...).
format_prepare() {
    fat=$module slice=${target#darwin-} slice=${slice%-64}
    module=$work/slice/bryl~.pd_darwin
    mkdir -p "$work/slice" "$work/bin"
    llvm-lipo-14 -thin "$slice" "$fat" -output "$module" || fail "slice $slice" "llvm-lipo-14 -thin $slice failed"
    printf '#!/bin/sh\nexec llvm-nm-14 "$@"\n' >"$work/bin/nm"
    syntax=
    [ "$slice" = arm64 ] && syntax=--triple=aarch64-linux-gnu
    { echo '#!/bin/sh'; echo "syntax=$syntax"; cat <<'EOF'; } >"$work/bin/objdump"
llvm-objdump-14 $syntax "$@" | sed -E 's/^( *[0-9a-f]+:) *\t/\1\t/; s/^( *[0-9a-f]+:\t[^\t]*)\t/\1 /'
EOF
    chmod +x "$work/bin/nm" "$work/bin/objdump"
    # the stand-in host with the Mach-O loader: natively, or under qemu
    darwin_host() { "${runner[@]}" "$work/host/golden_run" "$@"; }
}

format_flags() { :; }

# format_checks: exports, binds, libraries, minimum OS, signature.
format_checks() {
    dump=$(llvm-objdump-14 --macho --private-headers --exports-trie --bind --lazy-bind --weak-bind "$module")
    # a table of the dump: its title line to the next empty line
    dump_table() { sed -n "/^$1:\$/,/^\$/p" <<<"$dump"; }
    exports=$(dump_table 'Exports trie' | awk 'NR > 1 && NF {print $NF}' | tr '\n' ' ')
    [ "$exports" = "_bryl_tilde_setup " ] && pass "exports _bryl_tilde_setup only" || fail "exports" "$exports"
    # The host's functions (no C library function: the Makefile keeps clang
    # from calling bzero and from adding a stack protector, whose guard and
    # handler come from libSystem), signal_setmultiout and dyld's lazy binder: all
    # looked up in the flat namespace, as -undefined suppress
    # -flat_namespace leaves them, and undefined until the bundle is
    # loaded.  signal_setmultiout is a weak import, which dyld binds to 0
    # in a host without it (it is bound lazily too, for the call, which the
    # module makes only once it has seen the pointer is not 0); the others
    # are not.  No weak binds.
    want=$({ tr ' ' '\n' <<<"$host_functions $looked_up" | sed 's/^/_/'; echo dyld_stub_binder; } | sort -u | tr '\n' ' ')
    # one line a bind: library, symbol, "weak" for a weak import or "-"
    binds=$(for t in 'Bind table' 'Lazy bind table'; do dump_table "$t" | awk 'NR > 2 && NF {
        if ($NF == "(weak_import)") print $(NF - 2), $(NF - 1), "weak"; else print $(NF - 1), $NF, "-" }'; done)
    got=$(awk '{print $2}' <<<"$binds" | sort -u | tr '\n' ' ')
    [ "$got" = "$want" ] && pass "imports exactly the host functions, $looked_up and dyld_stub_binder" ||
        fail "imports" "$got"
    weak_imports=$(awk '$3 == "weak" {print $2}' <<<"$binds" | sort -u | tr '\n' ' ')
    [ "$weak_imports" = "_$looked_up " ] && pass "_$looked_up a weak import, and nothing else" ||
        fail "weak imports" "'$weak_imports', expected '_$looked_up '"
    two_level=$(awk '$1 != "flat-namespace"' <<<"$binds" | tr '\n' ';')
    weak=$(dump_table 'Weak bind table' | awk 'NR > 2 && NF' | tr '\n' ';')
    undefined=$(llvm-nm-14 -u "$module" | sort | tr '\n' ' ')
    [ -z "$two_level$weak" ] && [ "$undefined" = "$want" ] &&
        pass "every import flat-namespace and undefined until load, no weak binds" ||
        fail "binds" "${two_level:+not flat: $two_level }${weak:+weak: $weak }undefined: $undefined"
    # No C++ runtime, no compiler runtime: libSystem is the only library,
    # and no runtime function is linked in (their C names begin with two
    # underscores, ___ in the symbol table; std:: is __ZNSt, __ZSt, __ZNKSt).
    dylibs=$(awk '/cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LOAD_UPWARD|LAZY_LOAD)_DYLIB$/ {d = 1; next}
                  d && $1 == "name" {print $2; d = 0}' <<<"$dump" | tr '\n' ' ')
    [ "$dylibs" = "/usr/lib/libSystem.B.dylib " ] && pass "links no library but libSystem" || fail "libraries" "$dylibs"
    runtime=$(llvm-nm-14 -j --defined-only "$module" | grep -E '^(___|__ZN?K?St)' | tr '\n' ' ')
    [ -z "$runtime" ] && pass "no C++ or compiler runtime linked in" || fail "runtime symbols" "$runtime"
    # The oldest macOS it runs on: 10.9 on Intel, 11 (the first for Apple
    # Silicon) on arm64, from either kind of version command.
    minos=$(awk '/cmd LC_VERSION_MIN_MACOSX$/ {v = "version"} /cmd LC_BUILD_VERSION$/ {v = "minos"}
                 v != "" && $1 == v {print $2; v = ""}' <<<"$dump" | tr '\n' ' ')
    want_os="10.9 "
    [ "$slice" = arm64 ] && want_os="11.0 "
    [ "$minos" = "$want_os" ] && pass "minimum macOS ${want_os% }" || fail "minimum macOS" "${minos:-none} (want $want_os)"
    # arm64 macOS runs no unsigned code: an ad-hoc signature at least, and
    # the kernel maps a page of it only if the page's hash is the one the
    # code directory lists (macho-signature.py recomputes them all).  The
    # check must see one changed byte in the code (the text segment maps the
    # file from its start, so __text's address is its offset in the file).
    if [ "$slice" = arm64 ]; then
        grep -q 'cmd LC_CODE_SIGNATURE$' <<<"$dump" && pass "signed (LC_CODE_SIGNATURE)" ||
            fail "code signature" "no LC_CODE_SIGNATURE"
        verdict=$(python3 "$here/macho-signature.py" "$module")
        [ $? -eq 0 ] && pass "$verdict" || fail "code signature" "$verdict"
        text=$(llvm-objdump-14 --macho --section-headers "$module" | awk '$2 == "__text" {print $4; exit}')
        cp "$module" "$work/tampered"
        printf '\xff' | dd of="$work/tampered" bs=1 seek=$((0x${text:-0} + 5)) conv=notrunc 2>/dev/null
        verdict=$(python3 "$here/macho-signature.py" "$work/tampered")
        [ $? -ne 0 ] && [[ $verdict == *"do not match"* ]] && pass "the signature check sees a changed byte of code ($verdict)" ||
            fail "the signature check on a changed byte of code" "$verdict"
    fi
}

# golden_run VARIANT HOST ARGS...: the fat file, as Pd on macOS would open
# it; the loader takes its slice.
golden_run() {
    local host=$2; shift 2
    "${runner[@]}" "$host" "$@" "$fat" golden/*.txt
}

golden_setup() { :; }

# Small bundles linked as the module is, which the loader must refuse,
# saying why: one importing a host function the stand-in does not provide
# (Pd's post, variadic too) must name it; a fat file and a thin file
# without a slice for the loader's CPU must say so.  A loader that bound
# unknown imports to nothing, or took whichever slice came first, would
# load them.  And one that must load: the same import made weak (bound
# through the GOT for the test and lazily for the call, as the module's
# signal_setmultiout), which dyld binds to 0; its setup function then
# calls nothing and registers no class.  A loader that refused every
# unknown import, or bound this one to anything but 0, fails it.
format_after() {
    # this slice's compiler, and the other slice's of the same fat file
    local other_target
    other_target=$(slices_of "$(build_of "$target")" | grep -vx "$target")
    triple=$t_triple other_triple=$(bash "$top/packaging/common.sh" get "$other_target" triple)
    other=${other_target#darwin-} other=${other%-64}
    cat >"$work/fixture.c" <<'EOF'
void post(const char *fmt, ...);
void bryl_tilde_setup(void) { post("loaded"); }
EOF
    cat >"$work/weak.c" <<'EOF'
void post(const char *fmt, ...) __attribute__((weak_import));
void bryl_tilde_setup(void) { if (post) post("loaded"); }
EOF
    bundle() {
        clang-14 --target="$1" -isysroot "$top/packaging/macos-sdk" -fuse-ld=lld -bundle -undefined suppress \
            -flat_namespace -nostdlib -O2 -o "$2" "${3:-$work/fixture.c}"
    }
    if bundle "$triple" "$work/own.bundle" 2>"$work/fixture.log" && bundle "$other_triple" "$work/other.bundle" \
        2>>"$work/fixture.log" && llvm-lipo-14 -create "$work/other.bundle" -output "$work/other-fat.bundle" \
        2>>"$work/fixture.log" && bundle "$triple" "$work/weak.bundle" "$work/weak.c" 2>>"$work/fixture.log"; then
        fixtures=(
            "own.bundle|refuses an import it cannot bind|cannot bind _post: neither the stand-in host nor this loader provides it"
            "other-fat.bundle|refuses a fat file without $slice|no $slice slice in the fat file (it has $other)"
            "other.bundle|refuses a thin file for $other|a Mach-O file for $other, and this loader runs on $slice"
            "weak.bundle|binds a missing weak import to 0 (bind and lazy bind) and loads|registered no class bryl~"
        )
        for f in "${fixtures[@]}"; do
            IFS='|' read -r file what want <<<"$f"
            darwin_host "$work/$file" golden/impulse.txt >out.txt 2>&1
            rc=$?
            line=$(grep -m1 '^FAIL  load: ' out.txt)
            [ "$rc" -ne 0 ] && [[ $line == *"$want"* ]] && pass "the loader $what" ||
                fail "the loader on $file ($what)" "${line:-no load failure} (exit $rc)"
        done
        rm -f out.txt
    else
        fail "loader fixtures" "$(head -3 "$work/fixture.log")"
    fi
}
