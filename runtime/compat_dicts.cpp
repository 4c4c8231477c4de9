// The state behind the dictionary watcher of compat_dicts.h.
#include "runtime/python.h"

#if RT_MODULE_DICT_STAMPS && RT_DICT_WATCHERS

PyObject *FollowedDict = nullptr;
PyObject *FollowedModuleDicts[FollowedUses] = {};
uint64_t FollowedDictStamp = 1;
uint64_t FollowedDictWatchBit = 0;

// -1: no watcher held.
static int WatcherId = -1;

// Called before every change of a dictionary that our watcher watches, and
// when such a dictionary is freed.  It runs no Python code and never fails:
// the change it announces follows at once.  A dictionary we stopped
// following may still report here; that only costs a fresh lookup.
static int on_dict_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    ++FollowedDictStamp;
    if (event == PyDict_EVENT_DEALLOCATED && dict == FollowedDict) FollowedDict = nullptr;
    return 0;
}

bool Rt_FollowDictChanges(PyObject *dict) {
    // Whatever read sites kept belongs to the dictionary followed so far.
    ++FollowedDictStamp;
    if (WatcherId < 0) {
        // The interpreter raises when every id is taken; we then read
        // without keeping anything, and try again with the next dictionary.
        WatcherId = PyDict_AddWatcher(on_dict_change);
        if (WatcherId < 0) {
            PyErr_Clear();
            FollowedDict = nullptr;
            return false;
        }
    }
    if (FollowedDict == dict) return true;
    if (FollowedDict != nullptr && PyDict_Unwatch(WatcherId, FollowedDict) < 0) PyErr_Clear();
    FollowedDict = nullptr;
    if (PyDict_Watch(WatcherId, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    FollowedDict = dict;
    FollowedDictWatchBit = uint64_t{1} << WatcherId;
    return true;
}

// Nothing is followed any more: our id was cleared by another party, or
// refused.  The id is not ours to clear later.
static void follow_nothing() {
    FollowedDict = nullptr;
    WatcherId = -1;
    for (PyObject *&dict : FollowedModuleDicts) Py_CLEAR(dict);
}

uint64_t Rt_FollowAgainAfterUnwatch(PyObject *dict) {
    // The changes made since were not seen.
    ++FollowedDictStamp;
    // A read may call this with the error of a key's comparison pending.
    PyObject *pending = PyErr_GetRaisedException();
    if (PyDict_Watch(WatcherId, dict) < 0) {
        PyErr_Clear();
        follow_nothing();
    }
    PyErr_SetRaisedException(pending);
    return WatcherId >= 0 ? FollowedDictStamp : 0;
}

uint64_t Rt_FollowModuleDict(PyObject *dict, Rt_FollowedDictUse use) {
    // Only while the module's own dictionary is followed, with its id.
    if (WatcherId < 0 || FollowedDict == nullptr || !PyDict_CheckExact(dict)) return 0;
    ++FollowedDictStamp;
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *&followed = FollowedModuleDicts[use];
    PyObject *old = followed;
    followed = nullptr;
    // A dictionary followed for another use, or the module's own, keeps its
    // watch.
    bool shared = false;
    for (PyObject *other : FollowedModuleDicts) shared = shared || other == old;
    if (old != nullptr && old != FollowedDict && !shared && PyDict_Unwatch(WatcherId, old) < 0) PyErr_Clear();
    if (PyDict_Watch(WatcherId, dict) < 0) {
        PyErr_Clear();
    } else {
        Py_INCREF(dict);
        followed = dict;
    }
    PyErr_SetRaisedException(pending);
    // The old dictionary goes last; its release runs no code of ours.
    Py_XDECREF(old);
    return followed != nullptr ? FollowedDictStamp : 0;
}

void Rt_StopFollowingDictChanges() {
    ++FollowedDictStamp;
    FollowedDict = nullptr;
    PyObject *module_dicts[FollowedUses];
    for (int use = 0; use < FollowedUses; ++use) {
        module_dicts[use] = FollowedModuleDicts[use];
        FollowedModuleDicts[use] = nullptr;
    }
    if (WatcherId < 0) {
        for (PyObject *dict : module_dicts) Py_XDECREF(dict);
        return;
    }
    // A cleared watcher is called for no dictionary any more.  This may run
    // while the module is freed, with an exception pending, and late in
    // finalisation, when the interpreter may have dropped its watchers
    // already and refuses: the pending exception is kept either way.
    PyObject *pending = PyErr_GetRaisedException();
    if (PyDict_ClearWatcher(WatcherId) < 0) PyErr_Clear();
    WatcherId = -1;
    for (PyObject *dict : module_dicts) Py_XDECREF(dict);
    PyErr_SetRaisedException(pending);
}

#else

// Without watchers, or without stamps, there is nothing to set up (compat_dicts.h: the stamps).
bool Rt_FollowDictChanges(PyObject *) {
    return true;
}

void Rt_StopFollowingDictChanges() {}

#endif
