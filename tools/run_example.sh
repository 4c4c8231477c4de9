#!/bin/bash
# Runs the example fit (examples/fit.py) in a virtual environment of its own:
#
#     bash tools/run_example.sh [--csv FILE] [--degree N] [--out PNG]
#
# On the first run it makes .venvs/example (below the project folder) for
# `python3` (or $PYTHON) with what the example needs at run time and no more:
# the module, built and installed there, and the libraries it imports
# (NumPy, scikit-learn, matplotlib and their dependencies), wheels only, at
# the versions that requirements/test-py3X.txt pins (as constraints, so none
# of the test tools comes along), plus setuptools and wheel to build the
# module.  Later runs reuse the environment as long as the requirements file
# and the interpreter are the same, and rebuild the module only when its
# sources changed.  Progress goes to stderr, the installers' output to
# build/logs/example-setup.log; stdout carries only the example's JSON.
# Arguments are passed on to examples/fit.py, which runs in the folder the
# script was started from: relative paths mean what they meant there, and
# the picture goes to build/fit.png below that folder unless --out says
# otherwise (its last line on stderr names the file).
#
# With VEMRO_EXAMPLE_PYTHON set to an interpreter that already has Vemro and
# the example's libraries (say, after `pip install .` in your own venv), the
# example runs with it and no environment is made or changed.
set -u -o pipefail

say() { echo "run_example: $*" >&2; }

caller=$(pwd) || exit 1
root=$(cd "$(dirname "$0")/.." && pwd) || exit 1

run_example() {
    cd "$caller" || exit 1
    exec "$1" "$root/examples/fit.py" "${@:2}"
}

if [ -n "${VEMRO_EXAMPLE_PYTHON:-}" ]; then
    run_example "$VEMRO_EXAMPLE_PYTHON" "$@"
fi

# The setup works in the project folder.
cd "$root" || exit 1

py=${PYTHON:-python3}
if ! command -v "$py" >/dev/null 2>&1; then
    say "no $py on PATH; install one of the CPython versions of python_versions.txt (or set PYTHON)"
    exit 1
fi
# The environment must not borrow from another one.
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV
export PYTHONNOUSERSITE=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

tag=$("$py" -c 'import sys; print("py%d%d" % sys.version_info[:2])') || exit 1
req=requirements/test-$tag.txt
if [ ! -f "$req" ]; then
    say "$("$py" --version 2>&1) is not supported (there is no $req); use one of python_versions.txt: $(sed -e 's/#.*//' python_versions.txt | awk 'NF { printf "%s ", $1 }')"
    exit 1
fi

venv=.venvs/example
vpy=$venv/bin/python
log=build/logs/example-setup.log
mkdir -p build/logs
log_started=0
start_log() {
    if [ "$log_started" = 0 ]; then
        : >"$log"
        log_started=1
    fi
}

# sha256 of the named files, and of every file below the named folders.
digest() {
    "$py" - "$@" <<'EOF'
import hashlib, os, sys
paths = []
for top in sys.argv[1:]:
    if os.path.isdir(top):
        paths += [os.path.join(d, f) for d, dirs, files in os.walk(top)
                  for f in files if "__pycache__" not in d]
    else:
        paths.append(top)
h = hashlib.sha256()
for path in sorted(paths):
    with open(path, "rb") as handle:
        h.update(path.encode() + b"\0" + handle.read() + b"\0")
print(h.hexdigest())
EOF
}

# Runs a setup step with its output in the log; on failure shows the log's end.
step() {
    local what=$1
    shift
    echo "\$ $*" >>"$log"
    if ! "$@" >>"$log" 2>&1; then
        say "$what failed; end of $log:"
        tail -n 25 "$log" >&2
        exit 1
    fi
}

env_wanted="runtime-only $(digest "$req") $("$py" -c 'import sys; print(sys.version.split()[0], sys.executable)')"
env_stamp=$venv/vemro-example-env
module_stamp=$venv/vemro-example-module

if [ ! -x "$vpy" ] || [ "$(cat "$env_stamp" 2>/dev/null)" != "$env_wanted" ]; then
    start_log
    if [ -e "$venv" ]; then
        if [ ! -f "$venv/pyvenv.cfg" ]; then
            say "$venv exists and is not a virtual environment; remove it first"
            exit 1
        fi
        rm -rf "$venv"
    fi
    say "setting up $venv for $("$py" --version 2>&1) from $req (a few minutes the first time; log: $log)"
    step "creating the venv" "$py" -m venv "$venv"
    pip_pin=$(grep -E '^[[:space:]]*pip[[:space:]]*==' "$req" | head -n 1 | tr -d '[:space:]')
    if [ -n "$pip_pin" ]; then
        step "installing $pip_pin" "$vpy" -m pip install "$pip_pin"
    fi
    step "installing the build backend" "$vpy" -m pip install --only-binary :all: \
        -c "$req" setuptools wheel
    echo "$env_wanted" >"$env_stamp"
    rm -f "$module_stamp"
fi

module_wanted=$(digest setup.py pyproject.toml build_config.py python_versions.txt module runtime)
if [ "$(cat "$module_stamp" 2>/dev/null)" != "$module_wanted" ]; then
    start_log
    say "building and installing the module and the libraries it imports into $venv (log: $log)"
    step "removing the module built before" "$vpy" -m pip uninstall -y vemro
    # The module's own dependencies (setup.py), at the pinned versions.
    step "building the module" "$vpy" -m pip install --no-build-isolation --only-binary :all: \
        -c "$req" .
    echo "$module_wanted" >"$module_stamp"
fi

run_example "$root/$vpy" "$@"
