/*
 * Turns rows of C text into bytes or str objects, stopping at the first failure.
 */
#include "runtime/strings.h"

int Rt_BuildStrings(const StringTableEntry *row) {
    for (; row->target != nullptr; ++row) {
        PyObject *made;
        if (!row->is_unicode && !row->is_str) {
            // The size counts the NUL: "abc" has size 4 and yields 3 bytes.
            made = PyBytes_FromStringAndSize(row->text, row->size - 1);
        } else if (row->intern) {
            // Reads UTF-8 up to the first NUL; the row's size and encoding play no part.
            made = PyUnicode_InternFromString(row->text);
        } else if (row->encoding != nullptr) {
            made = PyUnicode_Decode(row->text, row->size - 1, row->encoding, nullptr);
        } else {
            made = PyUnicode_FromStringAndSize(row->text, row->size - 1);
        }
        // A repeated initialisation (after a failed import) replaces the
        // objects of the attempt before.
        Py_XSETREF(*row->target, made);
        if (made == nullptr) return -1;
        if (PyObject_Hash(made) == -1) return -1;
    }
    return 0;
}
