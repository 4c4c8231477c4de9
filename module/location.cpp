#include "module/location.h"

#include <link.h>
#include <string.h>

#include "module/constants.h"
#include "runtime/ref.h"

// The interpreter hands a single-phase entry point neither its spec nor its
// path: it sets __file__ and __spec__ only after PyInit_Vemro returns.  The
// module body imports scikit-learn, NumPy and matplotlib before that, and
// code they run may look at the modules already in the module table (on 3.6
// pkg_resources warns about a module without __file__).  The path of the
// shared library is known to the dynamic loader, which opened it under the
// name that the import system gave it: the origin of its module spec.
//
// The loader is asked through dl_iterate_phdr, which glibc has exported
// under one symbol version since 2.2.5, not through dladdr: glibc 2.34 moved
// dladdr into libc under a new version, and a library linked against it
// would not load on any older glibc.
static const char InThisLibrary = 0;

struct LibrarySearch {
    ElfW(Addr) address;
    const char *name;  // the loader's own string, alive while we are loaded
};

// Called by the loader for each loaded object, with its lock held: it only
// compares addresses, and calls nothing that could run Python.
static int find_library(struct dl_phdr_info *info, size_t, void *data) noexcept {
    LibrarySearch *search = static_cast<LibrarySearch *>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const ElfW(Addr) start = info->dlpi_addr + segment.p_vaddr;
        if (search->address >= start && search->address - start < segment.p_memsz) {
            search->name = info->dlpi_name;
            return 1;
        }
    }
    return 0;
}

static Ref library_path() {
    LibrarySearch search = {reinterpret_cast<ElfW(Addr)>(&InThisLibrary), nullptr};
    dl_iterate_phdr(find_library, &search);
    if (search.name == nullptr || strchr(search.name, '/') == nullptr) return Ref();
    return Ref::steal(PyUnicode_DecodeFSDefault(search.name));
}

// The file `name` in the folder of the library at `path`.
static Ref beside(PyObject *path, const char *name) {
    const Py_ssize_t cut = PyUnicode_FindChar(path, '/', 0, PyUnicode_GetLength(path), -1);
    if (cut < 0) return Ref::steal(PyUnicode_FromString(name));
    Ref folder = Ref::steal(PyUnicode_Substring(path, 0, cut + 1));
    if (!folder) return Ref();
    return Ref::steal(PyUnicode_FromFormat("%U%s", folder.get(), name));
}

// The module spec that the path finder makes for a file of that path.
static Ref spec_for(PyObject *bootstrap, PyObject *name, PyObject *path) {
    return Ref::steal(
        PyObject_CallMethod(bootstrap, "spec_from_file_location", "OO", name, path));
}

// Tells linecache where the lines of "Vemro.py" come from: the source file
// installed beside the library, read through a source loader the first time
// a traceback wants a line.  Traceback entries name the relative "Vemro.py",
// and the frames behind them have the module's globals, whose loader (the
// extension loader) has no source: without this entry linecache would ask
// that loader, get nothing and show no line.
//
// Only a linecache that is already loaded is told (the imports of the body
// load it, through scikit-learn): importing it here would run its import in
// the middle of ours for a mere display aid.
static int register_source(PyObject *library, PyObject *name) {
    PyObject *modules = PyImport_GetModuleDict();
    if (!PyDict_Check(modules)) return 0;
    Ref linecache = Ref::borrow(PyDict_GetItemString(modules, "linecache"));
    if (!linecache || !PyModule_Check(linecache.get())) return 0;
    Ref bootstrap = Ref::borrow(PyDict_GetItemString(modules, "_frozen_importlib_external"));
    if (!bootstrap) return 0;
    Ref file_name = Ref::steal(PyUnicode_FromString(SourceFileName));
    if (!file_name) return -1;
    Ref source = beside(library, SourceFileName);
    if (!source) return -1;
    Ref spec = spec_for(bootstrap.get(), name, source.get());
    if (!spec) return -1;
    Ref loader = Ref::steal(PyObject_GetAttrString(spec.get(), "loader"));
    if (!loader) return -1;
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__name__", name) < 0 ||
        PyDict_SetItemString(globals.get(), "__spec__", spec.get()) < 0 ||
        PyDict_SetItemString(globals.get(), "__loader__", loader.get()) < 0) {
        return -1;
    }
    Ref cache = Ref::steal(PyObject_GetAttrString(linecache.get(), "cache"));
    if (!cache) return -1;
    // A lazy entry made by a traceback formatted after the cache was cleared
    // asks the extension loader, which never has the source: ours replaces
    // it.  An entry holding lines stays; linecache checks it against its file.
    if (PyDict_Check(cache.get())) {
        PyObject *entry = PyDict_GetItemWithError(cache.get(), file_name.get());
        if (entry == nullptr && PyErr_Occurred()) return -1;
        if (entry != nullptr && PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 1 &&
            PyDict_DelItem(cache.get(), file_name.get()) < 0) {
            return -1;
        }
    }
    Ref done = Ref::steal(
        PyObject_CallMethod(linecache.get(), "lazycache", "OO", file_name.get(), globals.get()));
    return done ? 0 : -1;
}

void RegisterSource(PyObject *module_dict) {
    Ref path = Ref::borrow(PyDict_GetItemString(module_dict, "__file__"));
    Ref name = Ref::borrow(PyDict_GetItemString(module_dict, "__name__"));
    if (!path || !name || !PyUnicode_Check(path.get())) return;
    // Source lines in tracebacks are a help, not part of the module: without
    // them the entries still name the file and the line.
    if (register_source(path.get(), name.get()) < 0) PyErr_Clear();
}

// Both attributes stand in for the import system's own until the entry point
// returns, when it sets __file__ and __spec__ again from its spec: a failure
// here (the interpreter out of memory) leaves them unset, as they were before,
// and does not fail the import.
static int set_location(PyObject *module_dict) {
    Ref path = library_path();
    if (!path) return PyErr_Occurred() ? -1 : 0;
    Ref name = Ref::borrow(PyDict_GetItemString(module_dict, "__name__"));
    if (!name) return 0;
    if (PyDict_SetItemString(module_dict, "__file__", path.get()) < 0) return -1;
    // The path finder's own module, in the module table from interpreter start.
    PyObject *modules = PyImport_GetModuleDict();
    if (!PyDict_Check(modules)) return 0;
    Ref bootstrap = Ref::borrow(PyDict_GetItemString(modules, "_frozen_importlib_external"));
    if (!bootstrap) return 0;
    Ref spec = spec_for(bootstrap.get(), name.get(), path.get());
    if (!spec) return -1;
    return PyDict_SetItemString(module_dict, "__spec__", spec.get());
}

void SetLocation(PyObject *module_dict) {
    if (set_location(module_dict) < 0) {
        PyErr_Clear();
        return;
    }
    RegisterSource(module_dict);
}
