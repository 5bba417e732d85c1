# What packaging/build, packaging/dist and the tests share: the target
# table (packaging/targets.txt) and the list of files a build needs.
#
#   . packaging/common.sh     then target_row NAME, target_names [COLUMN=VALUE | COLUMN!=VALUE]...,
#                             build_files, data_files, copy_files DIR FILE...
#   bash packaging/common.sh names [COLUMN=VALUE | COLUMN!=VALUE]...   the names of the rows that match
#   bash packaging/common.sh get NAME COLUMN                         one field ("-" is printed empty)
#   bash packaging/common.sh table FILE 'CONDITION...' COLUMN...        any of our tables (below)
#
# A name the table does not have is an error, said on stderr, never an
# empty answer.
tree_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets_file=$tree_top/packaging/targets.txt

# build_files: what make needs to build the module, from the top of the
# tree; data_files: what `make install` puts beside it (the Makefile's
# datafiles and datadirs).  One a line.
build_files() { (cd "$tree_top" && printf '%s\n' Makefile src/*.cpp src/*.h src/model/*.h); }
data_files() { printf '%s\n' bryl~-help.pd bryl~-multichannel.pd bryl~-meta.pd README.md LICENSE docs; }

# copy_files DIR FILE...: the files (folders with what is in them), from
# the top of the tree into DIR, each at its own path below it.
copy_files() {
    local dir=$1; shift
    mkdir -p "$dir"
    (cd "$tree_top" && cp -r --parents "$@" "$dir/")
}

# rows_of FILE: the table's header and rows, without comments and empty
# lines.  A row with more or fewer fields than the header is an error (a
# field left out would shift every one after it), and so is a row whose key
# another row has (the name; in a table whose first column is not "name",
# the first two fields: a release on an architecture).
rows_of() {
    awk -v file="$1" '
        /^[ \t]*(#|$)/ { next }
        !n { n = NF; named = $1 == "name"; print; next }
        NF != n { printf "%s line %d: %d fields, the header has %d\n", file, FNR, NF, n > "/dev/stderr"; exit 1 }
        { key = named ? $1 : $1 " " $2 }
        key in seen { printf "%s line %d: %s is on two rows\n", file, FNR, key > "/dev/stderr"; exit 1 }
        { seen[key] = 1; print }' "$1"
}

# target_row NAME: the row's fields as t_COLUMN (t_name, t_tag, t_format,
# ...), "-" as the empty string.  Fails for a target the table lacks.
target_row() {
    local fields key value
    local -
    set -o pipefail
    fields=$(rows_of "$targets_file" | awk -v n="$1" '
        NR == 1 { for (i = 1; i <= NF; i++) col[i] = $i; next }
        $1 == n { for (i = 1; i <= NF; i++) print col[i] "=" ($i == "-" ? "" : $i); found = 1 }
        END { exit !found }') || {
        echo "packaging/targets.txt has no target '$1'" >&2
        return 1
    }
    while IFS== read -r key value; do
        printf -v "t_$key" '%s' "$value"
    done <<<"$fields"
}

# table FILE 'CONDITION...' COLUMN...: the columns asked for of the rows of
# FILE (a table of ours: a header line of column names, then rows) that meet
# every condition, COLUMN=VALUE or COLUMN!=VALUE (VALUE* for a prefix; "-"
# or nothing for an empty field), in the table's order, one row a line.
# A column the table does not have is an error.
table() {
    local file=$1 conds=$2; shift 2
    local -
    set -o pipefail
    rows_of "$file" | awk -v conds="$conds" -v cols="$*" -v file="$file" '
        function bad(what) { print file " has no column " what > "/dev/stderr"; err = 1; exit }
        function match_(v, w) { return w ~ /\*$/ ? index(v, substr(w, 1, length(w) - 1)) == 1 : v == w }
        NR == 1 {
            for (i = 1; i <= NF; i++) col[$i] = i
            n = split(conds, c, " ")
            for (j = 1; j <= n; j++) {
                neg[j] = c[j] ~ /!=/
                split(c[j], kv, neg[j] ? "!=" : "=")
                if (!(kv[1] in col)) bad(kv[1])
                key[j] = col[kv[1]]; want[j] = kv[2] == "" ? "-" : kv[2]
            }
            m = split(cols, out, " ")
            for (j = 1; j <= m; j++) if (!(out[j] in col)) bad(out[j])
            next
        }
        {
            for (j = 1; j <= n; j++) if (match_($key[j], want[j]) == neg[j]) next
            line = ""
            for (j = 1; j <= m; j++) line = line (j > 1 ? " " : "") $col[out[j]]
            print line
        }
        END { exit err }'
}

# target_runner (after target_row): runner, the words that run a program
# built for the target on this machine (none: directly), from the row's run.
target_runner() {
    case $t_run in
    # qemu-user with the cross tool chain's libraries as the target's root,
    # on the row's CPU if it names one
    qemu-*/*) runner=("${t_run%%/*}" -cpu "${t_run#*/}" -L "/usr/$t_cc") ;;
    qemu-*) runner=("$t_run" -L "/usr/$t_cc") ;;
    # 32-bit x86: the kernel runs it, through the cross tool chain's own
    # dynamic loader and libraries
    ld.so) runner=("/usr/$t_cc/lib/ld-linux.so.2" --library-path "/usr/$t_cc/lib") ;;
    *) runner=() ;;
    esac
}

# target_names [COLUMN=VALUE | COLUMN!=VALUE]...: the targets that match.
target_names() { table "$targets_file" "$*" name; }

# build_of TARGET: the target whose build makes TARGET's binary: itself, or
# the fat file a macOS slice ships in.  slices_of TARGET: the targets its
# build joins (none but for a fat file).
build_of() {
    local name build
    while read -r name build; do
        [[ ,${build#lipo:}, == *,$1,* ]] && { echo "$name"; return; }
    done < <(table "$targets_file" "build=lipo:*" name build)
    echo "$1"
}
slices_of() {
    table "$targets_file" "name=$1 build=lipo:*" build | sed 's/^lipo://' | tr , '\n'
}

# pd_fetch_args ARCH RELEASE: scripts/fetch-pd's arguments for that Pd of
# tests/pd-releases.txt (RELEASE: the first numbers are enough, 0.57), as
# words on one line: ARCH SUITE [PACKAGE...].  Fails for a Pd the table lacks.
pd_fetch_args() {
    local suite packages
    read -r suite packages < <(table "$tree_top/tests/pd-releases.txt" "arch=$1 release=$2*" suite packages)
    [ -n "$suite" ] || { echo "tests/pd-releases.txt has no Pd $2 for $1" >&2; return 1; }
    [ "$packages" != - ] || packages=
    echo "$1 $suite ${packages//,/ }"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    case ${1:-} in
    names) shift; target_names "$@" ;;
    table) shift; table "$@" ;;
    get)
        target_row "${2:?target}" || exit 1
        var=t_${3:?column}
        [ -n "${!var+set}" ] || { echo "packaging/targets.txt has no column '$3'" >&2; exit 1; }
        echo "${!var}" ;;
    *) sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
fi
