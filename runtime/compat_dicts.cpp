// The state behind the dictionary watcher of compat_dicts.h.
#include "runtime/python.h"

#if RT_MODULE_DICT_STAMPS && RT_DICT_WATCHERS

PyObject *Rt_FollowedDict = nullptr;
uint64_t Rt_FollowedDictStamp = 1;
uint64_t Rt_FollowedDictWatchBit = 0;

// -1: no watcher held.
static int WatcherId = -1;

// Called before every change of a dictionary that our watcher watches, and
// when such a dictionary is freed.  It runs no Python code and never fails:
// the change it announces follows at once.  A dictionary we stopped
// following may still report here; that only costs a fresh lookup.
static int on_dict_change(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    ++Rt_FollowedDictStamp;
    if (event == PyDict_EVENT_DEALLOCATED && dict == Rt_FollowedDict) Rt_FollowedDict = nullptr;
    return 0;
}

bool Rt_FollowDictChanges(PyObject *dict) {
    // Whatever read sites kept belongs to the dictionary followed so far.
    ++Rt_FollowedDictStamp;
    if (WatcherId < 0) {
        // The interpreter raises when every id is taken; we then read
        // without keeping anything, and try again with the next dictionary.
        WatcherId = PyDict_AddWatcher(on_dict_change);
        if (WatcherId < 0) {
            PyErr_Clear();
            Rt_FollowedDict = nullptr;
            return false;
        }
    }
    if (Rt_FollowedDict == dict) return true;
    if (Rt_FollowedDict != nullptr && PyDict_Unwatch(WatcherId, Rt_FollowedDict) < 0) PyErr_Clear();
    Rt_FollowedDict = nullptr;
    if (PyDict_Watch(WatcherId, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    Rt_FollowedDict = dict;
    Rt_FollowedDictWatchBit = uint64_t{1} << WatcherId;
    return true;
}

uint64_t Rt_FollowAgainAfterUnwatch() {
    // The changes made since were not seen.
    ++Rt_FollowedDictStamp;
    // A read may call this with the error of a key's comparison pending.
    PyObject *pending = PyErr_GetRaisedException();
    if (PyDict_Watch(WatcherId, Rt_FollowedDict) < 0) {
        // Our id was cleared as well: nothing is followed any more, and
        // the id is not ours to clear later.
        PyErr_Clear();
        Rt_FollowedDict = nullptr;
        WatcherId = -1;
    }
    PyErr_SetRaisedException(pending);
    return Rt_FollowedDict != nullptr ? Rt_FollowedDictStamp : 0;
}

void Rt_StopFollowingDictChanges() {
    ++Rt_FollowedDictStamp;
    Rt_FollowedDict = nullptr;
    if (WatcherId < 0) return;
    // A cleared watcher is called for no dictionary any more.  This may run
    // while the module is freed, with an exception pending, and late in
    // finalisation, when the interpreter may have dropped its watchers
    // already and refuses: the pending exception is kept either way.
    PyObject *pending = PyErr_GetRaisedException();
    if (PyDict_ClearWatcher(WatcherId) < 0) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    WatcherId = -1;
}

#else

// Without watchers, or without stamps, there is nothing to set up (compat_dicts.h: the stamps).
bool Rt_FollowDictChanges(PyObject *) {
    return true;
}

void Rt_StopFollowingDictChanges() {}

#endif
