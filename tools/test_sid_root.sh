#!/bin/bash
# Tests of tools/sid_root.sh.  They build throw-away roots (about 2 GB and a
# minute or two each, with network access to the Debian archive), so they
# are not part of the pytest suite; run them as root when the script changes:
#
#   tools/test_sid_root.sh            # failures, a build from scratch, run, interrupted builds
#   tools/test_sid_root.sh quick      # only what needs no new root (failures; run in $VEMRO_SID_ROOT)
#
# The throw-away roots go to a temporary folder under $TMPDIR (or /work/tmp
# when given as SID_TEST_DIR) and are removed at the end.
set -u -o pipefail

HERE=$(cd "$(dirname "$0")" && pwd -P)
SCRIPT=$HERE/sid_root.sh
# The versions the root holds, from python_versions.txt: the checks run the
# newest and the oldest of them.
read -r -a SID_VERSIONS <<<"$(sed -e 's/#.*//' "$HERE/../python_versions.txt" | awk '$2 == "sid" { printf "%s ", $1 }')"
SID_NEWEST=${SID_VERSIONS[${#SID_VERSIONS[@]}-1]}
SID_OLDEST=${SID_VERSIONS[0]}
MODE=${1:-full}
PASSED=0
FAILED=0
BASE=$(mktemp -d "${SID_TEST_DIR:-${TMPDIR:-/tmp}}/sid-root-test.XXXXXX") || exit 1

ok() { PASSED=$((PASSED + 1)); echo "ok   $*"; }
bad() { FAILED=$((FAILED + 1)); echo "FAIL $*"; }

cleanup() {
    local d
    for d in "$BASE"/*; do
        [ -e "$d" ] || continue
        if grep -q " $d" /proc/self/mountinfo; then
            echo "FAIL mounts left under $d; not removing it" >&2
            return
        fi
    done
    rm -rf --one-file-system "$BASE"
}
trap cleanup EXIT

no_mounts_under() {
    ! awk -v d="$1" 'index($5, d) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

# expect_failure NAME PATTERN CMD...: non-zero exit, exactly one line on
# stderr, and that line matches PATTERN.
expect_failure() {
    local name=$1 pattern=$2 err status
    shift 2
    err=$("$@" 2>&1 >/dev/null)
    status=$?
    if [ $status -eq 0 ]; then
        bad "$name: exit status 0"
    elif [ "$(printf '%s\n' "$err" | grep -c .)" -ne 1 ]; then
        bad "$name: expected one line on stderr, got: $err"
    elif ! printf '%s\n' "$err" | grep -q -E "$pattern"; then
        bad "$name: message '$err' does not match /$pattern/"
    else
        ok "$name: $err"
    fi
}

# --- failures that must stop before anything is made ----------------------

T=$BASE/failing
expect_failure "not root" "must run as root" \
    setpriv --reuid=65534 --regid=65534 --clear-groups env VEMRO_SID_ROOT="$T" "$SCRIPT" make
expect_failure "run as non-root" "must run as root" \
    setpriv --reuid=65534 --regid=65534 --clear-groups env VEMRO_SID_ROOT="$T" "$SCRIPT" run true
expect_failure "disk space" "not enough disk space in .*MB free, 99999999 MB needed" \
    env VEMRO_SID_ROOT="$T" VEMRO_SID_MIN_FREE_MB=99999999 "$SCRIPT" make
expect_failure "unreachable archive" "Debian archive is unreachable" \
    env VEMRO_SID_ROOT="$T" VEMRO_SID_MIRROR=http://127.0.0.1:9/debian "$SCRIPT" make
expect_failure "run before make" "is not ready; run: .* make" \
    env VEMRO_SID_ROOT="$T" "$SCRIPT" run true
expect_failure "unknown command" "unknown command" env VEMRO_SID_ROOT="$T" "$SCRIPT" frobnicate
expect_failure "bad architecture" "not a Debian architecture: 'arm 64'" \
    env VEMRO_SID_ARCH="arm 64" "$SCRIPT" status
expect_failure "arm64 run before make" "is not ready; run: VEMRO_SID_ARCH=arm64 .* make" \
    env VEMRO_SID_ARCH=arm64 VEMRO_SID_ROOT_ARM64="$T-arm64" "$SCRIPT" run true
if [ ! -e "$T" ] && [ ! -e "$T.partial" ]; then
    ok "the failures made nothing"
else
    bad "the failures left $(ls -d "$T"* 2>/dev/null)"
fi

# --- run, in a ready root --------------------------------------------------

check_run() {
    # check_run ROOT: what `run` promises, in a ready root.
    local R=$1 out
    out=$(cd "$HERE" && VEMRO_SID_ROOT=$R PIP_VEMRO_TEST=seen "$SCRIPT" run -- \
        sh -c 'echo "$PWD|$PIP_VEMRO_TEST|$(python'"$SID_NEWEST"' -c "import sys; print(\"%d.%d\" % sys.version_info[:2])")"')
    if [ "$out" = "$HERE|seen|$SID_NEWEST" ]; then
        ok "run keeps the working directory and the environment, has python$SID_NEWEST"
    else
        bad "run printed '$out'"
    fi
    VEMRO_SID_ROOT=$R "$SCRIPT" run sh -c 'exit 7'
    [ $? -eq 7 ] && ok "run passes on the exit status" || bad "run lost the exit status"
    out=$(cd "$HERE" && VEMRO_SID_ROOT=$R "$SCRIPT" run sh -c 'touch .sid-root-test-file && echo done')
    if [ "$out" = done ] && [ -f "$HERE/.sid-root-test-file" ]; then
        ok "the project folder is the host's, writable"
    else
        bad "a file written in the project folder inside is not seen outside"
    fi
    rm -f "$HERE/.sid-root-test-file"
    if VEMRO_SID_ROOT=$R "$SCRIPT" run sh -c 'touch /opt/wheels/x' 2>/dev/null; then
        bad "the package folders are writable inside"
        rm -f /opt/wheels/x
    else
        ok "the package folders are read-only inside"
    fi
    # Started from outside the project: the project is still there (even
    # from another git work tree), a folder the root lacks is the host's, and
    # a folder of the root's own (its /tmp) is not hidden by the host's.
    local elsewhere own
    elsewhere=$(mktemp -d "$BASE/elsewhere.XXXXXX") && git -C "$elsewhere" init -q 2>/dev/null
    out=$(cd "$elsewhere" && VEMRO_SID_ROOT=$R "$SCRIPT" run sh -c \
        'test -x "$1" && echo "$PWD"' sh "$SCRIPT")
    [ "$out" = "$elsewhere" ] && ok "run from another git tree sees the project, keeps the folder" \
        || bad "run from another git tree printed '$out'"
    own=.sid-root-test-own-tmp.$$
    touch "$R/tmp/$own"
    out=$(cd /tmp && VEMRO_SID_ROOT=$R "$SCRIPT" run sh -c 'test -e "/tmp/$1" && echo "$PWD"' sh "$own")
    [ "$out" = /tmp ] && ok "run from /tmp keeps the root's own /tmp" || bad "run from /tmp printed '$out'"
    rm -f "$R/tmp/$own"
    no_mounts_under "$R" && ok "no mount outlives run" || bad "mounts left under $R after run"
}

check_arch_run() {
    # check_arch_run ARCH MACHINE: `run` in the ready root of another
    # architecture runs its programs (emulated), whatever VEMRO_SID_ROOT says.
    local arch=$1 machine=$2 R out v
    R=$(VEMRO_SID_ROOT=/nonexistent VEMRO_SID_ARCH=$arch "$SCRIPT" path)
    [ "$R" != /nonexistent ] && ok "$arch: VEMRO_SID_ROOT does not name its root ($R)" \
        || bad "$arch: VEMRO_SID_ROOT named its root"
    out=$(cd "$HERE" && VEMRO_SID_ROOT=/nonexistent VEMRO_SID_ARCH=$arch "$SCRIPT" run -- uname -m)
    [ "$out" = "$machine" ] && ok "$arch: run runs $machine programs" || bad "$arch: uname -m printed '$out'"
    for v in $(sed -n 's/^versions=//p' "$R/.vemro-ready"); do
        out=$(cd "$HERE" && VEMRO_SID_ARCH=$arch "$SCRIPT" run -- "python$v" -c \
            'import platform, sys, venv; print(platform.machine(), "%d.%d" % sys.version_info[:2])')
        [ "$out" = "$machine $v" ] && ok "$arch: python$v runs" || bad "$arch: python$v printed '$out'"
    done
    no_mounts_under "$R" && ok "$arch: no mount outlives run" || bad "$arch: mounts left under $R after run"
}

if [ "$MODE" = quick ]; then
    R=${VEMRO_SID_ROOT:-$HOME/.cache/vemro/sid-root}
    if VEMRO_SID_ROOT=$R "$SCRIPT" status >/dev/null; then
        check_run "$R"
    else
        bad "no ready root in $R for the run checks"
    fi
    # The arm64 root, when it has been made.
    if VEMRO_SID_ARCH=arm64 "$SCRIPT" status >/dev/null; then
        check_arch_run arm64 aarch64
    else
        echo "skip the arm64 root is not made (VEMRO_SID_ARCH=arm64 $SCRIPT make)"
    fi
    echo "$PASSED passed, $FAILED failed"
    [ $FAILED -eq 0 ]
    exit
fi

# --- from scratch ------------------------------------------------------------

S=$BASE/scratch
began=$SECONDS
if VEMRO_SID_ROOT=$S "$SCRIPT" make; then
    ok "made from scratch in $((SECONDS - began)) s"
else
    bad "make from scratch failed"
fi
VEMRO_SID_ROOT=$S "$SCRIPT" status >/dev/null && ok "status: ready" || bad "status: not ready after make"
[ ! -e "$S.partial" ] && ok "no partial folder left" || bad "$S.partial left"
no_mounts_under "$S" && ok "no mount left by make" || bad "mounts left under $S by make"
echo "  size: $(du -sh --one-file-system "$S" | cut -f1)"
began=$SECONDS
out=$(VEMRO_SID_ROOT=$S "$SCRIPT" make 2>&1)
if [ $? -eq 0 ] && [ $((SECONDS - began)) -lt 20 ] && printf '%s' "$out" | grep -q ready; then
    ok "make again: reuses the root ($((SECONDS - began)) s)"
else
    bad "make again: $out"
fi
check_run "$S"
# A repair that cannot be done leaves the root as ready as it was.
expect_failure "package missing" "package missing from the archive .*: no-such-package-vemro" \
    env VEMRO_SID_ROOT="$S" VEMRO_SID_EXTRA_PACKAGES=no-such-package-vemro "$SCRIPT" make --repair
VEMRO_SID_ROOT=$S "$SCRIPT" status >/dev/null && ok "still ready after the failed repair" \
    || bad "the failed repair broke the root"
# A root whose marker is gone (a repair cut short) is repaired in place.
rm -f "$S/.vemro-ready"
out=$(VEMRO_SID_ROOT=$S "$SCRIPT" make 2>&1)
if printf '%s' "$out" | grep -q "repairing" && VEMRO_SID_ROOT=$S "$SCRIPT" status >/dev/null; then
    ok "a root without its marker is repaired in place"
else
    bad "a root without its marker was not repaired"
fi
rm -rf --one-file-system "$S"

# --- interrupted builds ------------------------------------------------------

I=$BASE/interrupted

# interrupt_when PATTERN: start make, kill its whole process group (SIGKILL,
# as a lost machine would) once its output or log matches PATTERN.
interrupt_when() {
    local pattern=$1 out=$BASE/make.out pid waited=0
    : >"$out"
    VEMRO_SID_ROOT=$I setsid "$SCRIPT" make >"$out" 2>&1 &
    pid=$!
    while ! cat "$out" "$I.partial/.vemro-logs/"*.log 2>/dev/null | grep -q -E "$pattern"; do
        sleep 0.5
        waited=$((waited + 1))
        if [ $waited -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
            bad "make never reached /$pattern/: $(tail -n 3 "$out")"
            return 1
        fi
    done
    sleep 2
    kill -KILL -- "-$pid"
    wait "$pid" 2>/dev/null
    return 0
}

if interrupt_when "^I: (Retrieving|Extracting|Unpacking)"; then
    if [ -d "$I.partial" ] && [ ! -e "$I" ] && no_mounts_under "$I"; then
        ok "killed in debootstrap: partial folder left, no root, no mounts"
    else
        bad "killed in debootstrap: unexpected state $(ls -d "$I"* 2>/dev/null)"
    fi
fi
if interrupt_when "^(Unpacking|Setting up) (python3\\.1[45]|g\\+\\+|gdb)"; then
    if [ -d "$I.partial" ] && [ ! -e "$I.partial/.vemro-ready" ] && [ ! -e "$I" ] && no_mounts_under "$I"; then
        ok "killed in the package install: partial folder without marker, no mounts"
    else
        bad "killed in the package install: unexpected state"
    fi
fi
out=$(VEMRO_SID_ROOT=$I "$SCRIPT" make 2>&1)
if [ $? -eq 0 ] && printf '%s' "$out" | grep -q "continuing" && VEMRO_SID_ROOT=$I "$SCRIPT" status >/dev/null; then
    ok "the next make finished the interrupted root"
else
    bad "the interrupted root was not finished: $(printf '%s' "$out" | tail -n 3)"
fi
out=$(VEMRO_SID_ROOT=$I "$SCRIPT" run "python$SID_OLDEST" -c 'import venv, ssl; print("fine")')
[ "$out" = fine ] && ok "the finished root runs python$SID_OLDEST" || bad "the finished root: '$out'"
rm -rf --one-file-system "$I" "$I.partial"

echo "$PASSED passed, $FAILED failed"
[ $FAILED -eq 0 ]
