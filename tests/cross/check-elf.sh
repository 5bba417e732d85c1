# shellcheck shell=bash
# The checks of an ELF module (Linux) for tests/cross/run, which sources
# this file for a target whose row says elf, after setting module, tools,
# runner, host_functions, looked_up and new: what it exports, what it
# imports and from where, and how the golden vectors run on it.

# format_prepare, format_flags COMPILE: nothing particular to ELF.
format_prepare() { :; }
format_flags() { :; }

# format_checks: exports and imports.
format_checks() {
    exports=$("${tools}nm" -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ')
    [ "$exports" = "bryl_tilde_setup " ] && pass "exports bryl_tilde_setup only" ||
        fail "exports" "$exports"
    # Undefined symbols: the host's functions and the C library's memset
    # (the perform routine zeroes the channels that have no model with it),
    # plus weak references: signal_setmultiout, null where the host lacks
    # it, and the ones the tool chain's startup files make.
    undefined=$("${tools}nm" -D --undefined-only "$module")
    extra=$(awk '$1 == "U" {sub(/@.*/, "", $2); print $2}' <<<"$undefined" |
        grep -vxF -f <(tr ' ' '\n' <<<"$host_functions memset") | tr '\n' ' ')
    [ -z "$extra" ] && pass "needs nothing from the host but its functions" ||
        fail "undefined symbols" "$extra"
    # A double-precision Pd has class_new64 (class_new refuses there), a
    # single-precision one class_new: the module must ask for its own.
    "${tools}nm" -D --undefined-only "$module" | awk '{print $2}' | grep -qx "$new" &&
        pass "imports $new" || fail "class registration" "does not import $new"
    weak=$(awk '$1 == "w" {sub(/@.*/, "", $2); print $2}' <<<"$undefined" |
        grep -vxE '_ITM_(de)?registerTMCloneTable|__cxa_finalize|__gmon_start__' | tr '\n' ' ')
    [ "$weak" = "$looked_up " ] && pass "$looked_up a weak reference: the module loads in a host without it" ||
        fail "weak references" "'$weak', expected '$looked_up '"
    needed=$("${tools}readelf" -d "$module" | grep NEEDED | grep -vE '\[(libc|libm)\.so' || true)
    [ -z "$needed" ] && pass "links no library but libc and libm" || fail "libraries" "$needed"
}

# golden_run VARIANT HOST ARGS...: the golden vectors in the stand-in host.
golden_run() {
    local host=$2; shift 2
    "${runner[@]}" "$host" "$@" "$module" golden/*.txt
}

# golden_setup, format_after: nothing particular to ELF.
golden_setup() { :; }
format_after() { :; }
