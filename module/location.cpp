#include "module/location.h"

#include <fcntl.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Whether the open file `fd` is a regular file.  On x86-64 and AArch64 the
// kernel's own fstat, whose record glibc's struct stat mirrors there: the
// C library's fstat got a symbol version of its own in glibc 2.33, which
// would raise the oldest glibc the library runs on.
static bool is_regular_file(int fd) {
    struct stat status;
#if defined(__x86_64__) || defined(__aarch64__)
    if (syscall(SYS_fstat, fd, &status) != 0) return false;
#else
    if (fstat(fd, &status) != 0) return false;
#endif
    return S_ISREG(status.st_mode);
}

// Traceback entries and main's code object name the source file by the
// path it is installed at beside the library, when it is there: every tool
// that shows source lines (the interpreter's report of an uncaught
// exception, linecache and the traceback module, pdb, IPython, pytest)
// then reads the same file, whatever the current folder, sys.path or the
// state of linecache.  A module without its source beside it keeps the
// bare name.  The name is kept as the file system encodes it, so that a
// path of any bytes comes back as the interpreter's own str for it.
static void find_source(PyObject *library) {
    Ref source = beside(library, SourceName);
    if (!source) return;
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(source.get()));
    if (!encoded) return;
    // Only a regular file, opened without waiting: a FIFO or a device of
    // that name would block the import, or give no source.  The open does
    // not wait on any file; the read of a regular one never does.
    const int fd = open(PyBytes_AS_STRING(encoded.get()), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    char first;
    const bool readable = is_regular_file(fd) && read(fd, &first, 1) >= 0;
    close(fd);
    if (!readable) return;
    const Py_ssize_t size = PyBytes_GET_SIZE(encoded.get());
    if (size >= static_cast<Py_ssize_t>(SourceFileNameCapacity)) return;
    // memmove, not memcpy: glibc 2.14 gave memcpy a symbol version of its own
    // on x86-64, which a newer compiler's call to it would carry into the
    // library (the older compilers inline the copy).
    memmove(SourceFileName, PyBytes_AS_STRING(encoded.get()), static_cast<size_t>(size) + 1);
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
    if (set_location(module_dict) < 0) PyErr_Clear();
    Ref path = Ref::borrow(PyDict_GetItemString(module_dict, "__file__"));
    if (path && PyUnicode_Check(path.get())) find_source(path.get());
    // What could not be found leaves the bare name.
    PyErr_Clear();
}
