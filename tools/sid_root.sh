#!/bin/bash
# A Debian sid root holding the CPython versions that python_versions.txt takes
# from "sid" (with their -dev, -venv and -dbg packages), g++, gdb and
# valgrind, for the test matrix and CI.  With VEMRO_SID_ARCH set to another
# Debian architecture (arm64), a root of that architecture instead, run under
# qemu-user-static: it holds every version of python_versions.txt that sid
# has for it (with -dev and -venv), g++, make and gdb, and in each of those
# interpreters' system site the Python libraries of
# requirements/emulated-root.txt, for the wheels and tests of that
# architecture.
#
#   tools/sid_root.sh make            create the root, or repair it (idempotent)
#   tools/sid_root.sh run [--] CMD... run CMD inside the root
#   tools/sid_root.sh status          say whether the root is ready; exit 0 if so
#   tools/sid_root.sh path            print where the root is
#
# The root lives in $VEMRO_SID_ROOT (default ~/.cache/vemro/sid-root); a root
# of another architecture in $VEMRO_SID_ROOT_<ARCH> (default
# ~/.cache/vemro/sid-root-<arch>, e.g. VEMRO_SID_ROOT_ARM64 and sid-root-arm64).
# It is
# built in "$VEMRO_SID_ROOT.partial" and renamed once complete; the file
# .vemro-ready inside it is written last, so an interrupted `make` leaves
# either a partial folder, which the next `make` finishes or rebuilds, or a
# root without the marker, which it repairs in place.  Nothing outside these
# two folders is written, except that debootstrap is installed on the host
# with apt when it is missing, and for another architecture qemu-user-static
# too, with the binfmt_misc file system mounted and qemu's handler for the
# architecture registered (`make` and `run` do both when missing).
#
# `run` works in a private mount namespace: proc, dev and sys, the project
# folder (at the same path, so that paths mean the same inside and out), the
# host's resolv.conf and the local package folders that pip is configured to
# use (read-only) are mounted for that command alone and vanish with it, so
# that no mount outlives a command and parallel runs do not interfere.  The
# working directory and the environment are kept.
#
# Settings (environment):
#   VEMRO_SID_ARCH          the root's Debian architecture (default: the host's)
#   VEMRO_SID_ROOT          where the root lives (the host's architecture)
#   VEMRO_SID_ROOT_<ARCH>   where the root of another architecture lives
#   VEMRO_SID_QEMU_CPU      the processor qemu emulates there (default neoverse-n1)
#   VEMRO_SID_MIRROR        the Debian archive (default http://deb.debian.org/debian)
#   VEMRO_SID_MIN_FREE_MB   free space needed to build it (default 3000)
#   VEMRO_SID_BIND          more host folders to mount in `run`, separated by ':'
#   VEMRO_SID_EXTRA_PACKAGES  more Debian packages for the root
#
# Needs root, apt (for debootstrap), about 2 GB and network access to the
# Debian archive; pip inside uses the same index and settings as the host.

set -u -o pipefail

# The whole script is one block, read before any of it runs: a copy being
# edited or checked out while it runs cannot change what it does.
{
PROG=sid_root
SELF=$(readlink -f "$0")
HOST_ARCH=$(dpkg --print-architecture 2>/dev/null || echo amd64)
ARCH=${VEMRO_SID_ARCH:-$HOST_ARCH}
case "$ARCH" in
    *[!a-z0-9]*|"") echo "$PROG: VEMRO_SID_ARCH is not a Debian architecture: '$ARCH'" >&2; exit 1 ;;
esac
if [ "$ARCH" = "$HOST_ARCH" ]; then
    FOREIGN=0
    SID_ROOT=${VEMRO_SID_ROOT:-$HOME/.cache/vemro/sid-root}
else
    # Another architecture: its own root and its own setting, so that one
    # exported for the host's root (the test matrix does) never names it.
    FOREIGN=1
    ARCH_VAR=VEMRO_SID_ROOT_$(echo "$ARCH" | tr '[:lower:]' '[:upper:]')
    SID_ROOT=${!ARCH_VAR:-$HOME/.cache/vemro/sid-root-$ARCH}
    PROG=sid_root[$ARCH]
fi
# The processor qemu emulates, for every program of a root of another
# architecture: a real core rather than qemu's default "max" (whose SVE
# kernels gave NumPy's OpenBLAS wrong least-squares results under qemu 7.2).
if [ $FOREIGN -eq 1 ]; then
    export QEMU_CPU=${VEMRO_SID_QEMU_CPU:-neoverse-n1}
fi
MAKE_COMMAND="$0 make"
[ $FOREIGN -eq 0 ] || MAKE_COMMAND="VEMRO_SID_ARCH=$ARCH $0 make"
SID_ROOT=${SID_ROOT%/}
PARTIAL=$SID_ROOT.partial
MIRROR=${VEMRO_SID_MIRROR:-http://deb.debian.org/debian}
MIRROR=${MIRROR%/}
MIN_FREE_MB=${VEMRO_SID_MIN_FREE_MB:-3000}
MARKER=.vemro-ready
# Bump when PACKAGES or the way the root is set up changes: a root made by an
# older recipe is then brought up to date by the next `make`.  A root of
# another architecture has its own count (2: gdb and the Python libraries).
RECIPE=1
[ $FOREIGN -eq 0 ] || RECIPE=2
# The minor versions the root holds: those python_versions.txt (at the top of
# the project) takes from "sid".
# A root of another architecture: every version of the file that the archive
# has for it, found when the root is made (set_versions).
VERSIONS_FILE=$(dirname "$(dirname "$SELF")")/python_versions.txt
[ -r "$VERSIONS_FILE" ] || { echo "$PROG: cannot read $VERSIONS_FILE" >&2; exit 1; }
if [ $FOREIGN -eq 0 ]; then
    read -r -a VERSIONS <<<"$(sed -e 's/#.*//' "$VERSIONS_FILE" | awk '$2 == "sid" { printf "%s ", $1 }')"
    [ ${#VERSIONS[@]} -gt 0 ] || { echo "$PROG: $VERSIONS_FILE takes no version from sid" >&2; exit 1; }
else
    read -r -a CANDIDATES <<<"$(sed -e 's/#.*//' "$VERSIONS_FILE" | awk 'NF == 2 { printf "%s ", $1 }')"
    [ ${#CANDIDATES[@]} -gt 0 ] || { echo "$PROG: $VERSIONS_FILE lists no version" >&2; exit 1; }
    VERSIONS=()
fi
# More packages wanted in the root (separated by spaces).
read -r -a EXTRA_PACKAGES <<<"${VEMRO_SID_EXTRA_PACKAGES:-}"

set_packages() {
    PACKAGES=()
    local v
    for v in "${VERSIONS[@]}"; do
        if [ $FOREIGN -eq 0 ]; then
            PACKAGES+=("python$v" "python$v-dev" "python$v-venv" "python$v-dbg")
        else
            PACKAGES+=("python$v" "python$v-dev" "python$v-venv")
        fi
    done
    if [ $FOREIGN -eq 0 ]; then
        PACKAGES+=(g++ gdb valgrind make git ca-certificates)
    else
        # No valgrind, which emulated would only be slow; gdb reads the
        # core files of crashed runs (qemu-user cannot trace a process).
        PACKAGES+=(g++ make gdb ca-certificates)
    fi
    PACKAGES+=("${EXTRA_PACKAGES[@]}")
}
if [ $FOREIGN -eq 1 ] && [ -f "$SID_ROOT/$MARKER" ]; then
    read -r -a VERSIONS <<<"$(sed -n 's/^versions=//p' "$SID_ROOT/$MARKER")"
fi
set_packages
# What a root of another architecture was asked for, kept in its marker: the
# versions it may take and the extra packages (what it took depends on the
# archive).
WANTED="arch=$ARCH candidates=${CANDIDATES[*]:-} extra=${EXTRA_PACKAGES[*]}"
# The Python libraries of a root of another architecture, and the pins they
# are held to (requirements/test-py3X.txt of each version).
LIBRARIES_FILE=$(dirname "$VERSIONS_FILE")/requirements/emulated-root.txt
pins_of() {
    echo "$(dirname "$VERSIONS_FILE")/requirements/test-py${1/./}.txt"
}
libraries_stamp() {
    # What the libraries were installed from, for the marker: a hash of the
    # list and of the versions' pins.
    local v files=("$LIBRARIES_FILE")
    for v in "${VERSIONS[@]}"; do files+=("$(pins_of "$v")"); done
    cat "${files[@]}" | sha256sum | cut -c1-16
}
# pip configuration files copied into the root (user files under $HOME).
PIP_CONFIGS=(/etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.config/pip/pip.conf" "$HOME/.pip/pip.conf")
LOG_DIR_NAME=.vemro-logs

# Progress goes to stdout; stderr gets one line, the reason for stopping.
fail() {
    echo "$PROG: $*" >&2
    exit 1
}

note() {
    echo "$PROG: $*"
}

need_root() {
    [ "$(id -u)" -eq 0 ] || fail "must run as root (it uses debootstrap, chroot and mounts); try: sudo $0 $*"
}

# --------------------------------------------------------------------------
# what the root needs from the host

# Absolute paths named by the pip settings: the configuration files' values
# and the PIP_* environment variables (find-links, index URLs, constraints,
# certificates).  file:// URLs count as their path; a local index ".../simple"
# counts as the folder above it, since its pages link to files beside it.
pip_named_paths() {
    {
        local conf
        for conf in "${PIP_CONFIGS[@]}"; do
            [ -f "$conf" ] && sed -n 's/^[[:space:]]*[A-Za-z_-]*[[:space:]]*=\(.*\)$/\1/p' "$conf"
        done
        env | sed -n 's/^PIP_[A-Z_]*=\(.*\)$/\1/p'
    } | tr ' \t' '\n\n' | sed -n -e 's|^file://||' -e '/^\//p' | sed -e 's|/*$||' -e 's|/simple$||' | sort -u
}

# The folders among them: mounted read-only by `run`.
pip_folders() {
    local path
    pip_named_paths | while read -r path; do
        [ -n "$path" ] && [ -d "$path" ] && echo "$path"
    done
}

# The plain files among them (a constraints file, a certificate bundle):
# copied into the root by `make`, except what update-ca-certificates makes
# there itself.
pip_files() {
    local path
    pip_named_paths | while read -r path; do
        [ -n "$path" ] && [ -f "$path" ] && echo "$path"
    done
}

mounted_below() {
    # Any mount at or below $1 in this namespace?
    awk -v d="$1" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo
}

remove_own_dir() {
    # Only the root's own folders are ever removed, and never while something
    # is mounted inside them (a mount from a run by hand would take the host's
    # files with it).
    local dir=$1
    case "$dir" in
        "$SID_ROOT"|"$PARTIAL") ;;
        *) fail "internal error: refusing to remove $dir" ;;
    esac
    if mounted_below "$dir"; then
        fail "$dir has something mounted inside it; unmount it first (see: grep '$dir' /proc/self/mountinfo)"
    fi
    rm -rf --one-file-system -- "$dir" || fail "could not remove $dir"
}

check_disk() {
    local parent avail_kb
    parent=$(dirname "$SID_ROOT")
    mkdir -p "$parent" || fail "cannot create $parent"
    avail_kb=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
    [ -n "$avail_kb" ] || fail "cannot tell the free space in $parent"
    if [ "$avail_kb" -lt $((MIN_FREE_MB * 1024)) ]; then
        fail "not enough disk space in $parent: $((avail_kb / 1024)) MB free, $MIN_FREE_MB MB needed"
    fi
}

fetch_ok() {
    # Is the URL reachable?  wget comes with debootstrap; curl or python3 will do.
    local url=$1
    if command -v wget >/dev/null 2>&1; then
        wget -q -O /dev/null --tries=2 --timeout=20 "$url"
    elif command -v curl >/dev/null 2>&1; then
        curl -fsS -o /dev/null --retry 1 --max-time 40 "$url" 2>/dev/null
    else
        python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=20).read(1)' "$url" 2>/dev/null
    fi
}

check_archive() {
    fetch_ok "$MIRROR/dists/sid/Release" \
        || fail "the Debian archive is unreachable: cannot fetch $MIRROR/dists/sid/Release"
}

host_debootstrap() {
    command -v debootstrap >/dev/null 2>&1 && return 0
    [ -x /usr/sbin/debootstrap ] && return 0
    command -v apt-get >/dev/null 2>&1 || fail "debootstrap is missing and there is no apt-get to install it"
    note "installing debootstrap on the host with apt"
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -q && apt-get install -y -q debootstrap; } >"$(dirname "$SID_ROOT")/sid-root-host-apt.log" 2>&1 \
        || fail "could not install debootstrap with apt (log: $(dirname "$SID_ROOT")/sid-root-host-apt.log)"
    rm -f "$(dirname "$SID_ROOT")/sid-root-host-apt.log"
}

# The name qemu gives the architecture.
qemu_arch() {
    case "$ARCH" in
        arm64) echo aarch64 ;;
        armhf|armel) echo arm ;;
        ppc64el) echo ppc64le ;;
        i386) echo i386 ;;
        *) echo "$ARCH" ;;
    esac
}

host_emulation() {
    # For a root of another architecture: qemu-user-static, the binfmt_misc
    # file system and qemu's handler, registered with the F flag (the
    # emulator is opened when registered, so that it runs inside a chroot).
    [ $FOREIGN -eq 1 ] || return 0
    local qarch binfmt=/proc/sys/fs/binfmt_misc handler conf
    qarch=$(qemu_arch)
    handler=$binfmt/qemu-$qarch
    conf=/usr/lib/binfmt.d/qemu-$qarch.conf
    if [ ! -f "$conf" ] || [ ! -x "/usr/bin/qemu-$qarch-static" ]; then
        command -v apt-get >/dev/null 2>&1 || fail "qemu-user-static is missing and there is no apt-get to install it"
        note "installing qemu-user-static on the host with apt"
        export DEBIAN_FRONTEND=noninteractive
        local log
        log=$(dirname "$SID_ROOT")/sid-root-$ARCH-host-apt.log
        mkdir -p "$(dirname "$SID_ROOT")"
        { apt-get update -q && apt-get install -y -q qemu-user-static; } >"$log" 2>&1 \
            || fail "could not install qemu-user-static with apt (log: $log)"
        rm -f "$log"
        [ -f "$conf" ] || fail "qemu-user-static brought no $conf"
    fi
    if [ ! -e "$binfmt/register" ]; then
        mount -t binfmt_misc binfmt_misc "$binfmt" || fail "cannot mount binfmt_misc on $binfmt"
    fi
    if [ ! -e "$handler" ]; then
        cat "$conf" >"$binfmt/register" || fail "cannot register $conf with binfmt_misc"
    fi
    grep -qx enabled "$handler" || echo 1 >"$handler" || fail "cannot enable $handler"
    grep -q '^flags:.*F' "$handler" \
        || fail "$handler is registered without the F flag, so it cannot run in a chroot; remove it (echo -1 >$handler) and run again"
}

# --------------------------------------------------------------------------
# inside the root

# Run a command chrooted into $1 inside a private mount namespace, with proc,
# dev and sys mounted; the rest of the arguments are the command.  Used by
# `make` (the package installs) and, with the project and package folders,
# by `run`.
in_root() {
    local dir=$1
    shift
    unshare --mount --propagation private -- "$SELF" __inside "$dir" "$PWD" "$@"
}

inside() {
    # $1 root, $2 working directory, rest: command.  Runs in the new namespace.
    local dir=$1 cwd=$2
    shift 2
    mount -t proc proc "$dir/proc" || fail "cannot mount proc in $dir"
    mount --rbind /sys "$dir/sys" || fail "cannot mount sys in $dir"
    mount --rbind /dev "$dir/dev" || fail "cannot mount dev in $dir"
    if [ -f /etc/resolv.conf ]; then
        # The host's, read-only, whatever the root's copy says.
        [ -e "$dir/etc/resolv.conf" ] || : >"$dir/etc/resolv.conf"
        mount --bind "$(readlink -f /etc/resolv.conf)" "$dir/etc/resolv.conf" 2>/dev/null \
            && mount -o remount,bind,ro "$dir/etc/resolv.conf" 2>/dev/null
    fi
    local path
    if [ -n "${VEMRO_SID_INNER_BINDS:-}" ]; then
        local IFS=:
        local -a binds
        read -r -a binds <<<"$VEMRO_SID_INNER_BINDS"
        unset IFS
        for path in "${binds[@]}"; do
            [ -n "$path" ] || continue
            case "$path" in
                ro,*) path=${path#ro,}; bind_into "$dir" "$path" ro ;;
                *) bind_into "$dir" "$path" rw ;;
            esac
        done
    fi
    unset VEMRO_SID_INNER_BINDS
    # Host-only search paths would only confuse the root's programs.
    export PATH="$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    [ -d "$dir$cwd" ] || cwd=/
    exec chroot "$dir" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$cwd" "$@"
}

bind_into() {
    local dir=$1 path=$2 mode=$3
    [ -d "$path" ] || { echo "$PROG: not mounting $path: not a folder" >&2; return 0; }
    mkdir -p "$dir$path" || fail "cannot create $dir$path"
    mount --rbind "$path" "$dir$path" || fail "cannot mount $path in the root"
    if [ "$mode" = ro ]; then
        mount -o remount,bind,ro "$dir$path" || fail "cannot make $path read-only in the root"
    fi
}

copy_host_settings() {
    # The host's name server, certificate authorities and pip settings, so
    # that apt and pip inside reach what they reach outside.
    local dir=$1 file
    if [ -f /etc/resolv.conf ]; then
        rm -f "$dir/etc/resolv.conf"
        cp -L /etc/resolv.conf "$dir/etc/resolv.conf" || fail "cannot copy /etc/resolv.conf"
    fi
    mkdir -p "$dir/etc/apt/apt.conf.d"
    # The archive may be served from a snapshot whose Release file is past its
    # Valid-Until date.
    cat >"$dir/etc/apt/apt.conf.d/99vemro" <<'EOF'
Acquire::Check-Valid-Until "false";
Acquire::Retries "3";
APT::Install-Recommends "false";
APT::Install-Suggests "false";
EOF
    echo "deb $MIRROR sid main" >"$dir/etc/apt/sources.list"
    mkdir -p "$dir/usr/local/share/ca-certificates"
    if [ -d /usr/local/share/ca-certificates ]; then
        cp -a /usr/local/share/ca-certificates/. "$dir/usr/local/share/ca-certificates/" \
            || fail "cannot copy the host's CA certificates"
    fi
    for file in "${PIP_CONFIGS[@]}" $(pip_files); do
        [ -f "$file" ] || continue
        case "$file" in /etc/ssl/*) continue ;; esac  # made inside by update-ca-certificates
        mkdir -p "$dir$(dirname "$file")" && cp -L "$file" "$dir$file" \
            || fail "cannot copy $file into the root"
    done
}

base_done() {
    # debootstrap removes its working folder /debootstrap when it succeeds.
    local dir=$1
    [ -x "$dir/usr/bin/apt-get" ] && [ -x "$dir/bin/sh" ] && [ ! -e "$dir/debootstrap" ]
}

run_logged() {
    # run_logged LOG WHAT CMD...: the output goes to LOG; on failure its end
    # is shown and the script stops with one line saying what failed.
    local log=$1 what=$2
    shift 2
    echo "\$ $*" >>"$log"
    if ! "$@" >>"$log" 2>&1; then
        tail -n 15 "$log" | sed 's/^/    /'
        fail "$what failed (log: $log)"
    fi
}

debootstrap_base() {
    local dir=$1 log=$2 tool
    tool=$(command -v debootstrap || echo /usr/sbin/debootstrap)
    note "debootstrap sid ($ARCH) into $dir"
    # In a private mount namespace: the proc and sys that debootstrap mounts
    # inside the target go away with it, even if it is interrupted.
    run_logged "$log" "debootstrap from $MIRROR" \
        unshare --mount --propagation private -- "$tool" --arch="$ARCH" --variant=minbase sid "$dir" "$MIRROR"
}

check_packages() {
    # The archive answers and has every package: checked before anything in
    # the root is changed, so that a failed repair leaves a ready root ready.
    local dir=$1 log=$2
    export DEBIAN_FRONTEND=noninteractive
    if ! in_root "$dir" apt-get update >>"$log" 2>&1 \
        || grep -q -E '^(Err|W: Failed to fetch|E: Failed to fetch)' <(tail -n 40 "$log"); then
        tail -n 10 "$log" | sed 's/^/    /'
        fail "the Debian archive is unreachable from the root: apt-get update failed (log: $log)"
    fi
    [ $FOREIGN -eq 0 ] || find_versions "$dir"
    local known p missing=
    known=$(known_packages "$dir" "${PACKAGES[@]}") || fail "cannot ask apt in the root about packages"
    for p in "${PACKAGES[@]}"; do
        grep -qxF "$p" <<<"$known" || missing="$missing$p "
    done
    [ -z "$missing" ] || fail "package missing from the archive ($MIRROR sid): ${missing% }"
}

known_packages() {
    # Those of the packages $2... for which apt in the root $1 knows a
    # candidate version, one a line; asked in one call (each call is slow
    # under emulation).
    local dir=$1
    shift
    in_root "$dir" apt-cache policy "$@" 2>/dev/null \
        | awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
               /^  Candidate: [0-9]/ { print name }'
}

find_versions() {
    # The versions of CANDIDATES whose interpreter, -dev and -venv packages
    # the archive has for the root's architecture.
    # The names come from one `apt-cache pkgnames python3` (asking for a
    # name the archive lacks makes apt search it as a pattern, which takes
    # minutes under emulation).
    local dir=$1 known v p ok
    known=$(in_root "$dir" apt-cache pkgnames python3 2>/dev/null) \
        || fail "cannot ask apt in the root about packages"
    VERSIONS=()
    for v in "${CANDIDATES[@]}"; do
        ok=1
        for p in "python$v" "python$v-dev" "python$v-venv"; do
            grep -qxF "$p" <<<"$known" || ok=0
        done
        [ $ok -eq 0 ] || VERSIONS+=("$v")
    done
    [ ${#VERSIONS[@]} -gt 0 ] || fail "the archive ($MIRROR sid, $ARCH) has none of python${CANDIDATES[*]}"
    note "sid has CPython ${VERSIONS[*]} for $ARCH"
    set_packages
}

install_packages() {
    local dir=$1 log=$2
    note "installing ${PACKAGES[*]}"
    # An install that was cut short leaves packages unpacked but not set up.
    run_logged "$log" "dpkg --configure -a" in_root "$dir" dpkg --configure -a
    run_logged "$log" "apt-get install" in_root "$dir" apt-get install -y -q "${PACKAGES[@]}"
    run_logged "$log" "update-ca-certificates" in_root "$dir" update-ca-certificates
    in_root "$dir" apt-get clean >>"$log" 2>&1 || true
}

install_libraries() {
    # The libraries of requirements/emulated-root.txt into each interpreter's
    # system site (/usr/local/lib/python3.X/dist-packages), by the pip wheel
    # that the -venv packages bring, as many interpreters at a time as there
    # are cores.  Wheels only, and not compiled ahead: under emulation that
    # would take minutes, and each interpreter compiles what it imports
    # once, there.
    local dir=$1 v path pip_wheel binds=
    pip_wheel=$(cd "$dir" && ls usr/share/python-wheels/pip-*.whl 2>/dev/null | tail -n 1)
    [ -n "$pip_wheel" ] || fail "the root has no pip wheel in /usr/share/python-wheels"
    local scratch=$dir/tmp/vemro-libraries
    rm -rf "$scratch" && mkdir -p "$scratch" && cp "$LIBRARIES_FILE" "$scratch/" \
        || fail "cannot copy $LIBRARIES_FILE into the root"
    for v in "${VERSIONS[@]}"; do
        cp "$(pins_of "$v")" "$scratch/" || fail "cannot copy $(pins_of "$v") into the root"
    done
    while read -r path; do
        [ -n "$path" ] && binds="$binds:ro,$path"
    done < <(pip_folders)
    note "installing the Python libraries of $(basename "$LIBRARIES_FILE") for python${VERSIONS[*]}"
    local jobs running=0
    jobs=$(nproc 2>/dev/null || echo 1)
    for v in "${VERSIONS[@]}"; do
        (
            cd /
            VEMRO_SID_INNER_BINDS=$binds in_root "$dir" "python$v" "/$pip_wheel/pip" install -q \
                --break-system-packages --root-user-action=ignore --disable-pip-version-check \
                --no-compile --only-binary :all: --no-warn-script-location \
                -c "/tmp/vemro-libraries/$(basename "$(pins_of "$v")")" \
                -r "/tmp/vemro-libraries/$(basename "$LIBRARIES_FILE")"
            echo $? >"$scratch/status-$v"
        ) >"$dir/$LOG_DIR_NAME/libraries-$v.log" 2>&1 &
        running=$((running + 1))
        if [ $running -ge "$jobs" ]; then
            wait -n
            running=$((running - 1))
        fi
    done
    wait
    for v in "${VERSIONS[@]}"; do
        if [ "$(cat "$scratch/status-$v" 2>/dev/null)" != 0 ]; then
            tail -n 15 "$dir/$LOG_DIR_NAME/libraries-$v.log" | sed 's/^/    /'
            fail "installing the Python libraries for python$v failed (log: $dir/$LOG_DIR_NAME/libraries-$v.log)"
        fi
    done
    rm -rf "$scratch"
}

verify_root() {
    # What the matrix relies on must answer.
    local dir=$1 log=$2 v
    for v in "${VERSIONS[@]}"; do
        run_logged "$log" "python$v in the root" in_root "$dir" "python$v" -c "import ensurepip, sysconfig, ssl"
        [ $FOREIGN -eq 1 ] || run_logged "$log" "python$v-dbg in the root" in_root "$dir" "python$v-dbg" -c "import sys"
    done
    run_logged "$log" "g++ in the root" in_root "$dir" g++ --version
    run_logged "$log" "gdb in the root" in_root "$dir" gdb --version
    if [ $FOREIGN -eq 1 ]; then
        for v in "${VERSIONS[@]}"; do
            run_logged "$log" "pip of python$v in the root" in_root "$dir" "python$v" -m pip --version
        done
    fi
}

write_marker() {
    local dir=$1
    {
        echo "recipe=$RECIPE"
        echo "packages=${PACKAGES[*]}"
        if [ $FOREIGN -eq 1 ]; then
            echo "wanted=$WANTED"
            echo "versions=${VERSIONS[*]}"
            echo "libraries=$(libraries_stamp)"
        fi
        echo "mirror=$MIRROR"
        echo "made=$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
        for v in "${VERSIONS[@]}"; do
            echo "python$v=$(in_root "$dir" "python$v" -c 'import platform; print(platform.python_version())' 2>/dev/null)"
        done
        echo "gxx=$(in_root "$dir" g++ -dumpfullversion 2>/dev/null)"
    } >"$dir/$MARKER.tmp" && mv -f "$dir/$MARKER.tmp" "$dir/$MARKER" || fail "cannot write $dir/$MARKER"
}

marker_current() {
    local dir=$1
    [ -f "$dir/$MARKER" ] && grep -qx "recipe=$RECIPE" "$dir/$MARKER" || return 1
    if [ $FOREIGN -eq 1 ]; then
        grep -qxF "wanted=$WANTED" "$dir/$MARKER" && grep -qxF "libraries=$(libraries_stamp)" "$dir/$MARKER"
    else
        grep -qx "packages=${PACKAGES[*]}" "$dir/$MARKER"
    fi
}

provision() {
    # Settings, packages, check, marker: the same steps finish a new root and
    # repair an old one.
    local dir=$1 log=$2
    copy_host_settings "$dir"
    check_packages "$dir" "$log"
    rm -f "$dir/$MARKER"
    install_packages "$dir" "$log"
    [ $FOREIGN -eq 0 ] || install_libraries "$dir"
    verify_root "$dir" "$log"
    write_marker "$dir"
}

cmd_make() {
    need_root make
    local started=$SECONDS log
    host_emulation
    # One make at a time: the lock is held on the folder that holds the root,
    # so that no file is made outside the root for it.
    mkdir -p "$(dirname "$SID_ROOT")" || fail "cannot create $(dirname "$SID_ROOT")"
    exec 9<"$(dirname "$SID_ROOT")" || fail "cannot open $(dirname "$SID_ROOT")"
    flock -n 9 || { note "another make is running; waiting for it"; flock 9; }
    if [ -d "$SID_ROOT" ]; then
        if marker_current "$SID_ROOT" && [ "${1:-}" != --repair ]; then
            copy_host_settings "$SID_ROOT"
            note "ready: $SID_ROOT ($(grep -E '^python3\.[0-9]+=' "$SID_ROOT/$MARKER" | tr '\n' ' '))"
            return 0
        fi
        # A root from an older recipe, or one whose last repair stopped
        # half-way: bring it up to date in place.
        mkdir -p "$SID_ROOT/$LOG_DIR_NAME"
        log=$SID_ROOT/$LOG_DIR_NAME/make.log
        : >"$log"
        note "repairing $SID_ROOT"
        check_archive
        provision "$SID_ROOT" "$log"
        note "ready: $SID_ROOT, repaired in $((SECONDS - started)) s"
        return 0
    fi
    check_disk
    check_archive
    host_debootstrap
    if [ -d "$PARTIAL" ] && ! base_done "$PARTIAL"; then
        note "removing the unfinished base system in $PARTIAL"
        remove_own_dir "$PARTIAL"
    fi
    if [ ! -d "$PARTIAL" ]; then
        mkdir -p "$PARTIAL/$LOG_DIR_NAME" || fail "cannot create $PARTIAL"
        log=$PARTIAL/$LOG_DIR_NAME/debootstrap.log
        : >"$log"
        debootstrap_base "$PARTIAL" "$log"
        base_done "$PARTIAL" || fail "debootstrap finished but $PARTIAL is incomplete (log: $log)"
    else
        note "continuing the root in $PARTIAL"
    fi
    mkdir -p "$PARTIAL/$LOG_DIR_NAME"
    log=$PARTIAL/$LOG_DIR_NAME/make.log
    : >"$log"
    provision "$PARTIAL" "$log"
    mv -T "$PARTIAL" "$SID_ROOT" || fail "cannot rename $PARTIAL to $SID_ROOT"
    note "ready: $SID_ROOT, made in $((SECONDS - started)) s"
}

is_ready() {
    [ -f "$SID_ROOT/$MARKER" ]
}

cmd_status() {
    if is_ready; then
        echo "ready: $SID_ROOT"
        sed 's/^/  /' "$SID_ROOT/$MARKER"
        marker_current "$SID_ROOT" || echo "  (made by an older recipe: 'make' brings it up to date)"
        return 0
    fi
    if [ -d "$SID_ROOT" ]; then
        echo "not ready: $SID_ROOT has no $MARKER (interrupted repair); run: $MAKE_COMMAND"
    elif [ -d "$PARTIAL" ]; then
        echo "not ready: $PARTIAL is unfinished; run: $MAKE_COMMAND"
    else
        echo "absent: $SID_ROOT; run: $MAKE_COMMAND"
    fi
    return 1
}

project_dir() {
    # The project that holds this script, wherever `run` is started from.
    (cd "$(dirname "$SELF")/.." && pwd -P)
}

cmd_run() {
    need_root run
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || fail "run: no command given"
    is_ready || fail "the root $SID_ROOT is not ready; run: $MAKE_COMMAND"
    host_emulation
    local binds project path
    project=$(project_dir)
    binds=$project
    # A git work tree made by `git worktree add` keeps its repository
    # elsewhere; mount that too so that git works inside.
    local common
    common=$(git -C "$project" rev-parse --path-format=absolute --git-common-dir 2>/dev/null) || common=
    if [ -n "$common" ] && [ -d "$common" ] && [ "${common#"$project"/}" = "$common" ]; then
        binds="$binds:$common"
    fi
    # A working directory outside the project is mounted too, so that the
    # command sees the same files there as outside, unless the root has a
    # folder of that name of its own (/tmp, /usr, /root, ...): that one is
    # never hidden, and the command starts in it.
    if [ "${PWD#"$project"}" = "$PWD" ] && [ ! -e "$SID_ROOT$PWD" ]; then
        binds="$binds:$PWD"
    fi
    while read -r path; do
        [ -n "$path" ] && binds="$binds:ro,$path"
    done < <(pip_folders)
    [ -n "${VEMRO_SID_BIND:-}" ] && binds="$binds:$VEMRO_SID_BIND"
    VEMRO_SID_INNER_BINDS=$binds in_root "$SID_ROOT" "$@"
}

usage() {
    sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'
}

case "${1:-}" in
    make) shift; cmd_make "$@" ;;
    run) shift; cmd_run "$@" ;;
    status) cmd_status ;;
    path) echo "$SID_ROOT" ;;
    __inside) shift; inside "$@" ;;
    -h|--help|help) usage ;;
    "") usage >&2; exit 2 ;;
    *) echo "$PROG: unknown command '$1' (make, run, status or path; see --help)" >&2; exit 2 ;;
esac
exit
}
