/*
 * Reduces the running interpreter's version text to its leading digits and dot, then compares that
 * as text with the version from the build headers, warning on a mismatch.
 */
#include "runtime/version_check.h"

#include <string.h>

// The "major.minor" prefix of a version text such as "3.10.1 (main, ...)".
static void major_minor(const char *version, char *out, size_t size) {
    size_t n = 0;
    int dots = 0;
    // Stopping at size - 1 characters keeps room for the terminator; a longer prefix is cut.
    for (const char *p = version; *p != '\0' && n + 1 < size; ++p) {
        if (*p == '.') {
            // The second dot ends the copy before it is stored, so "3.10.1" gives "3.10".
            if (++dots == 2) break;
        } else if (*p < '0' || *p > '9') {
            break;
        }
        out[n++] = *p;
    }
    out[n] = '\0';
}

int Rt_CheckInterpreterVersion(const char *module_name, const char *runtime_version) {
    char compiletime[16];
    char runtime[16];
    PyOS_snprintf(compiletime, sizeof compiletime, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    major_minor(runtime_version, runtime, sizeof runtime);
    if (strcmp(compiletime, runtime) == 0) return 0;

    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiletime, module_name, runtime);
    // A null category means RuntimeWarning; a filter that turns warnings into errors makes this -1
    // with the exception set.
    return PyErr_WarnEx(nullptr, message, 1);
}
