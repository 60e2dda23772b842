// SPDX-License-Identifier: ISC
// The hash-object shell of _md5 and _sha1: one source, built once per
// module with HASH_MD5 or HASH_SHA1 selecting the engine and the names.
#include <pyhost_keywords.h>

#include <cstdint>
#include <cstring>

#if defined(HASH_MD5)
#include "md5.h"
namespace engine = md5;
// Names for the MD5 build: the exported init function, the module name, the constructor function's
// name (also used in the type name and the name attribute), the docstring title and the module
// attribute holding the type.
#define HASH_INIT PyInit__md5
#define HASH_MODULE "_md5"
#define HASH_FUNCTION "md5"
#define HASH_TITLE "MD5"
#define HASH_TYPE_ATTRIBUTE "MD5Type"
#elif defined(HASH_SHA1)
#include "sha1.h"
namespace engine = sha1;
// The same names for the SHA-1 build; exactly one of the two macros must be defined, and with
// neither the build stops at the #error.
#define HASH_INIT PyInit__sha1
#define HASH_MODULE "_sha1"
#define HASH_FUNCTION "sha1"
#define HASH_TITLE "SHA1"
#define HASH_TYPE_ATTRIBUTE "SHA1Type"
#else
#error "build with HASH_MD5 or HASH_SHA1"
#endif

namespace {

// Reported by the block_size attribute; the static_assert keeps it equal to the engine's buffering
// block.
constexpr long block_size = 64;
static_assert(block_size == digest_block_size);

// The engine state lives inline in the object, so copying an object means assigning this struct,
// and freeing the object's block frees everything.
struct DigestObject {
    PyObject_HEAD
    engine::DigestState state;
};

// Declared ahead because new_digest_object needs it before its definition after the method and
// getter tables.
extern PyTypeObject digest_type;

// ---------------------------------------------------------------------------
// Arguments

// A flat run of bytes from obj, or -1 with the exception set. On success the
// caller releases view.
int acquire_bytes_view(PyObject *obj, Py_buffer *view)
{
    // str is rejected before the generic buffer check so that the error tells the caller to encode
    // it first.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Unicode-objects must be encoded before hashing");
        return -1;
    }
    if (!PyObject_CheckBuffer(obj)) {
        PyErr_SetString(PyExc_TypeError, "object supporting the buffer API required");
        return -1;
    }
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) == -1)
        return -1;
    // Views of more than one dimension are refused; the view is released here because the caller
    // releases it only on success.
    if (view->ndim > 1) {
        PyErr_SetString(PyExc_BufferError, "Buffer must be single dimension");
        PyBuffer_Release(view);
        return -1;
    }
    return 0;
}

DigestObject *new_digest_object()
{
    // PyObject_New leaves state uninitialised, so each caller must fill it, either with state_init
    // or by copying another object's state.
    return PyObject_New(DigestObject, &digest_type);
}

// ---------------------------------------------------------------------------
// Type slots, methods and getters

void digest_dealloc(PyObject *self)
{
    // The object holds no references and no memory beyond its own block, so freeing that block is
    // the whole teardown.
    PyObject_Free(self);
}

engine::DigestState *state_of(PyObject *self)
{
    return &reinterpret_cast<DigestObject *>(self)->state;
}

PyObject *digest_copy(PyObject *self, PyObject *)
{
    DigestObject *copy = new_digest_object();
    if (copy == nullptr)
        return nullptr;
    // The copy owns its state, so later updates to either object leave the other unchanged.
    copy->state = *state_of(self);
    return reinterpret_cast<PyObject *>(copy);
}

// Finishes a copy, so the object itself can go on absorbing bytes.
void finish_copy(PyObject *self, std::uint8_t (&out)[engine::digest_size])
{
    // Finishing consumes a state, so it runs on this local copy; calling digest() twice in a row
    // gives the same bytes.
    engine::DigestState finished = *state_of(self);
    engine::state_finish(&finished, out);
}

PyObject *digest_digest(PyObject *self, PyObject *)
{
    std::uint8_t out[engine::digest_size];
    finish_copy(self, out);
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(out), sizeof out);
}

PyObject *digest_hexdigest(PyObject *self, PyObject *)
{
    std::uint8_t out[engine::digest_size];
    finish_copy(self, out);
    return host_strhex(out, sizeof out);
}

PyObject *digest_update(PyObject *self, PyObject *obj)
{
    Py_buffer view;
    if (acquire_bytes_view(obj, &view) < 0)
        return nullptr;
    // The view stays held while its bytes are fed and is released only afterwards.
    engine::state_feed(state_of(self), view.buf, view.len);
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

PyObject *digest_get_block_size(PyObject *, void *)
{
    return PyLong_FromLong(block_size);
}

PyObject *digest_get_name(PyObject *, void *)
{
    // sizeof counts the literal's terminating NUL, hence the minus one.
    return PyUnicode_FromStringAndSize(HASH_FUNCTION, sizeof HASH_FUNCTION - 1);
}

PyObject *digest_get_digest_size(PyObject *, void *)
{
    return PyLong_FromLong(engine::digest_size);
}

PyMethodDef digest_methods[] = {
    {"copy", host_function(digest_copy), METH_NOARGS,
     "copy($self, /)\n--\n\nReturn a copy of the hash object."},
    {"digest", host_function(digest_digest), METH_NOARGS,
     "digest($self, /)\n--\n\nReturn the digest value as a bytes object."},
    {"hexdigest", host_function(digest_hexdigest), METH_NOARGS,
     "hexdigest($self, /)\n--\n\nReturn the digest value as a string of hexadecimal digits."},
    {"update", host_function(digest_update), METH_O,
     "update($self, obj, /)\n--\n\nUpdate this hash object's state with the provided string."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef digest_getters[] = {
    {"block_size", digest_get_block_size, nullptr, nullptr, nullptr},
    {"name", digest_get_name, nullptr, nullptr, nullptr},
    {"digest_size", digest_get_digest_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No constructor slot: objects come only from the module function and copy,
// and without Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyTypeObject digest_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = HASH_MODULE "." HASH_FUNCTION,
    .tp_basicsize = sizeof(DigestObject),
    .tp_itemsize = 0,
    .tp_dealloc = digest_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = digest_methods,
    .tp_getset = digest_getters,
};

// ---------------------------------------------------------------------------
// Module

const char *const function_keywords[] = {"string", nullptr};
// Built once at load from the function's name and its single keyword, string.
host_parser function_parser = host_parser_make(HASH_FUNCTION, function_keywords);

PyObject *hash_function(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *buffer[1] = {nullptr};
    PyObject *const *argv = args;
    // Keywords or more than one positional argument go through host_unpack_keywords, which returns
    // the vector to read; a call with no keywords and at most one positional reads args directly.
    if (kwnames != nullptr || nargs > 1) {
        argv = host_unpack_keywords(args, nargs, nullptr, kwnames, &function_parser,
                                    0, 1, 0, buffer);
        if (argv == nullptr)
            return nullptr;
    }
    // Positional and keyword arguments are counted together: md5(string=b'x') has nargs 0 and one
    // keyword, so supplied is 1 and argv[0] is that value; with nothing supplied the object starts
    // empty.
    Py_ssize_t supplied = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject *data = supplied > 0 ? argv[0] : nullptr;

    Py_buffer view;
    if (data != nullptr && acquire_bytes_view(data, &view) < 0)
        return nullptr;
    // From here every failure path releases the view it acquired.
    DigestObject *object = new_digest_object();
    if (object == nullptr) {
        if (data != nullptr)
            PyBuffer_Release(&view);
        return nullptr;
    }
    engine::state_init(&object->state);
    // Required although state_init cannot fail: an exporter may hand out a
    // view yet leave an exception set, and a result returned with one pending
    // would reach the caller as a SystemError instead of that exception.
    if (PyErr_Occurred()) {
        Py_DECREF(object);
        if (data != nullptr)
            PyBuffer_Release(&view);
        return nullptr;
    }
    if (data != nullptr) {
        engine::state_feed(&object->state, view.buf, view.len);
        PyBuffer_Release(&view);
    }
    return reinterpret_cast<PyObject *>(object);
}

PyMethodDef module_methods[] = {
    {HASH_FUNCTION, host_function(hash_function), METH_FASTCALL | METH_KEYWORDS,
     HASH_FUNCTION "($module, /, string=b'')\n--\n\n"
     "Return a new " HASH_TITLE " hash object; optionally initialized with a string."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = HASH_MODULE,
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = module_methods,
};

}  // namespace

PyMODINIT_FUNC HASH_INIT(void)
{
    // The initializer left the static type's metatype null; it is set to type here, before
    // PyType_Ready completes the slots and before any object is made.
    digest_type.ob_base.ob_base.ob_type = &PyType_Type;
    if (PyType_Ready(&digest_type) < 0)
        return nullptr;
    PyObject *module = PyModule_Create2(&module_definition, 1013);
    if (module == nullptr)
        return nullptr;
    // A module without its type would import with an exception pending.
    Py_INCREF(&digest_type);
    // PyModule_AddObject takes the reference only on success, so on failure the extra reference is
    // dropped here along with the module.
    if (PyModule_AddObject(module, HASH_TYPE_ATTRIBUTE,
                           reinterpret_cast<PyObject *>(&digest_type)) < 0) {
        Py_DECREF(&digest_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
