// Dictionaries: the size macro, lookups by a str, and the change stamps of the module's dictionary (version tags, or a watcher of
// ours whose state is in compat_dicts.cpp).  Part of the compat layer;
// included by runtime/compat.h only.
#pragma once

// Backport of PyDict_GET_SIZE (3.7).
#if PY_VERSION_HEX < 0x03070000
#define PyDict_GET_SIZE(mp) (reinterpret_cast<PyDictObject *>(mp)->ma_used)
#endif

// --- Dictionary lookups by a str ---------------------------------------------
// The value under `key`, an exact str (its hash is stored in it after the
// first use): borrowed, or null (with an error set only when a key
// comparison raised).
static inline PyObject *Rt_DictGetStr(PyObject *dict, PyObject *key) {
    return PyDict_GetItemWithError(dict, key);
}

// The value under `key` ("__builtins__", interned) in `globals` as the
// interpreter reads it when it makes a frame, borrowed: 3.6 and 3.7 drop an
// error of a key's comparison (null, no error set), later versions pass it
// on (null with the error set).
static inline PyObject *Rt_FrameGlobalsBuiltins(PyObject *globals, PyObject *key) {
#if PY_VERSION_HEX >= 0x03080000
    return PyDict_GetItemWithError(globals, key);
#else
    return PyDict_GetItem(globals, key);
#endif
}

// --- Change stamps of the module's dictionary ----------------------------------
// A read site may keep what it found in the module's dictionary while the
// dictionary's stamp stays the same: any change to the dictionary changes it.
//
// From 3.12 the stamp is a counter of our own, advanced by a dictionary
// watcher on every change of the followed dictionary: 3.12 deprecates the
// version tag that every dictionary carries and 3.14 removes it, and using
// watchers wherever they exist keeps one mechanism for all the newer
// interpreters, tested on each of them.  Watcher ids are few and shared by
// the whole interpreter; with none left, nothing is followed, the stamp is 0
// and every read looks the name up again.  3.11 has no watchers, and the
// stamp is the dictionary's version tag, a private field that pays for its
// read there; up to 3.10 it would not, and the stamp is 0: the reads look
// their names up every time (docs/benchmarks-method.md, "Kept reads,
// measured against looking up again").  So they do in the public-only
// build: no public interface says whether our watcher still watches the
// dictionary (anyone may unwatch it), and a stamp that missed changes would
// keep stale values.
//
// Rt_FollowDictChanges(dict) makes `dict` the followed dictionary (false when
// it cannot be followed); Rt_StopFollowingDictChanges() gives the watcher back.
//
// Beside it two other dictionaries may be followed, one for each of the
// kinds of read that keeps what it found there (Rt_FollowedDictUse): the
// last module whose attribute a read site kept (json's), and the support
// module's, whose setting every traceback entry reads.
// Rt_DictChangeStampFollowing starts to follow one.  All share the one
// stamp, so that a change of any makes every read site look again.
enum Rt_FollowedDictUse : int { FollowedForAttributes, FollowedForSetting, FollowedUses };
bool Rt_FollowDictChanges(PyObject *dict);
void Rt_StopFollowingDictChanges();
#if RT_PRIVATE_READS
RT_CHECKED_UP_TO(3, 15, "the watcher bits in a dictionary's head (_ma_watcher_tag), 3.12 on");
#endif
#if RT_MODULE_DICT_STAMPS && RT_DICT_WATCHERS
extern PyObject *FollowedDict;
// The other followed dictionaries, by references of our own (null: none),
// so that none is freed while we may still unwatch it, whatever another
// party did to our watcher.
extern PyObject *FollowedModuleDicts[FollowedUses];
extern uint64_t FollowedDictStamp;
// The bit of our watcher among a dictionary's watcher bits.
extern uint64_t FollowedDictWatchBit;
// The head of a dictionary: its watcher bits are bits 0 to 7 of the word
// after its size, named ma_version_tag in 3.12 and 3.13 and _ma_watcher_tag
// from 3.14 (which the interpreter's own watch and unwatch set and clear).
struct Rt_DictWatchHead {
    PyObject_HEAD
    Py_ssize_t ma_used;
    uint64_t watcher_tag;
};
// The interpreter's headers hold the dictionary's record: the mirror's
// fields sit where its fields do on every compiler and architecture (the
// watcher word is the one before ma_keys, whose name does not change).
static_assert(offsetof(Rt_DictWatchHead, ma_used) == offsetof(PyDictObject, ma_used), "layout");
static_assert(offsetof(Rt_DictWatchHead, watcher_tag) + sizeof(uint64_t) == offsetof(PyDictObject, ma_keys),
              "layout");
// Called when the followed dictionary `dict` (either one) has lost our
// watcher's bit: another party unwatched it (PyDict_Unwatch takes any id).
// Forgets what read sites kept and watches the dictionary again; the stamp
// then, or 0.
uint64_t Rt_FollowAgainAfterUnwatch(PyObject *dict);
// Makes `dict` the other followed dictionary of `use`; the stamp then, or 0.
uint64_t Rt_FollowModuleDict(PyObject *dict, Rt_FollowedDictUse use);
// Nonzero, and changed by every change of `dict`, while `dict` is followed; 0
// otherwise.
static inline uint64_t Rt_DictChangeStamp(PyObject *dict) {
    if (dict != FollowedDict && dict != FollowedModuleDicts[FollowedForAttributes] &&
        dict != FollowedModuleDicts[FollowedForSetting]) {
        return 0;
    }
    if (!(reinterpret_cast<Rt_DictWatchHead *>(dict)->watcher_tag & FollowedDictWatchBit)) {
        return Rt_FollowAgainAfterUnwatch(dict);
    }
    return FollowedDictStamp;
}
// Rt_DictChangeStamp, for an exact dict that is followed from now on for
// `use` when it is not yet.
static inline uint64_t Rt_DictChangeStampFollowing(PyObject *dict, Rt_FollowedDictUse use) {
    const uint64_t stamp = Rt_DictChangeStamp(dict);
    return stamp != 0 ? stamp : Rt_FollowModuleDict(dict, use);
}
#elif RT_MODULE_DICT_STAMPS
// 3.11 only: the version tag that every dictionary carries.
static inline uint64_t Rt_DictChangeStamp(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
static inline uint64_t Rt_DictChangeStampFollowing(PyObject *dict, Rt_FollowedDictUse) {
    return Rt_DictChangeStamp(dict);
}
#else
static inline uint64_t Rt_DictChangeStamp(PyObject *) {
    return 0;
}
static inline uint64_t Rt_DictChangeStampFollowing(PyObject *, Rt_FollowedDictUse) {
    return 0;
}
#endif

