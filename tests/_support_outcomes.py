"""What a call did and where it failed, as the tests compare it.

outcome() is what a call returned or raised; the traceback helpers list
the entries of an exception's traceback; the binding messages are the
module's own texts for a call of main that does not bind.

Imports nothing of the project: the test modules, the other support
modules and the programs that tests run in child interpreters use it alike.
"""


def outcome_with(describe, call, *args, **kwargs):
    """("returned", value) of call(*args, **kwargs), or ("raised", exception
    type, message) followed by what `describe(exc)` gives (a tuple).  The
    exception itself is not kept, so its traceback holds nothing past this
    call."""
    try:
        value = call(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return ("raised", type(exc), str(exc)) + tuple(describe(exc))
    return ("returned", value)


def outcome(call, *args, **kwargs):
    """("returned", value) or ("raised", exception type, message)."""
    return outcome_with(lambda exc: (), call, *args, **kwargs)


def located_outcome(call, *args, **kwargs):
    """outcome(), a failure followed by the lines of its traceback's
    entries in Vemro.py, outermost first (main adds one; the plain main,
    compiled under that name, shows its frame there, except for a binding
    error)."""
    return outcome_with(lambda exc: ([line for line, _, _ in vemro_entries(exc)],),
                        call, *args, **kwargs)


# --- Traceback entries --------------------------------------------------------------

def traceback_objects(exc):
    """The traceback objects of `exc`, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        found.append(tb)
        tb = tb.tb_next
    return found


def source_file(code):
    """The file of `code`, "Vemro.py" for a file of that name wherever it is
    (Vemro's entries name the source installed beside the module by its
    path)."""
    return "Vemro.py" if code.co_filename.rpartition("/")[2] == "Vemro.py" else code.co_filename


def entries(exc, frames=False):
    """(file, line, function name) of every traceback entry, outermost
    first (the file as source_file() gives it); with `frames`, each
    followed by the entry's frame."""
    return [(source_file(tb.tb_frame.f_code), tb.tb_lineno, tb.tb_frame.f_code.co_name)
            + ((tb.tb_frame,) if frames else ())
            for tb in traceback_objects(exc)]


def innermost(exc):
    """The last traceback object of `exc`: where it was raised."""
    return traceback_objects(exc)[-1]


def vemro_entries(exc):
    """The traceback entries of `exc` that name Vemro.py: (line, function
    name, code object)."""
    return [(tb.tb_lineno, tb.tb_frame.f_code.co_name, tb.tb_frame.f_code)
            for tb in traceback_objects(exc) if source_file(tb.tb_frame.f_code) == "Vemro.py"]


def vemro_line(exc):
    """The line of the last entry of `exc` in Vemro.py, or None."""
    found = vemro_entries(exc)
    return found[-1][0] if found else None


# --- main's binding messages ---------------------------------------------------------

def count_error_of(takes, given):
    """The count error of a main of `takes` parameters (the tests take the
    count from the source: _support_foundation.count_error)."""
    return "main() takes exactly %d positional arguments (%d given)" % (takes, given)


def multiple_values(name):
    return "main() got multiple values for keyword argument '%s'" % name


def unexpected_keyword(name):
    return "main() got an unexpected keyword argument '%s'" % name


KEYWORDS_NOT_STR = "main() keywords must be strings"
# The interpreter's own refusal of a non-str key of a call's keyword
# dictionary, made from 3.9 before any function runs (a plain def gets it
# too); up to 3.8 the key reaches main, which says KEYWORDS_NOT_STR.
KEYWORDS_REFUSED_BEFORE_THE_CALL = "keywords must be strings"
