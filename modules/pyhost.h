// SPDX-License-Identifier: ISC
// Calls into the Python host whose form differs between the interpreter
// versions the modules are built for (3.8 and newer).
//
// Newer interpreters made several private calls internal or dropped them. The
// modules call the helpers below instead; each uses the host's own call where
// the interpreter still offers it and otherwise public calls that behave the
// same, down to the error texts. Nothing else under modules/ may depend on the
// interpreter version, but pyhost_keywords.h: the keyword unpacking that only
// one function needs, kept apart so that the other modules do not compile it.
//
// Two private calls need no helper: with PY_SSIZE_T_CLEAN (defined for every
// module by the build) PyArg_ParseTupleAndKeywords is the host's
// _PyArg_ParseTupleAndKeywords_SizeT and PyObject_CallMethod its
// _PyObject_CallMethod_SizeT on every version.
#ifndef MODULES_PYHOST_H
#define MODULES_PYHOST_H

#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <pystrhex.h>
#endif

#define HOST_AT_LEAST(major, minor) (PY_VERSION_HEX >= (((major) << 24) | ((minor) << 16)))

// Before 3.9 the init export is declared without default visibility, so the
// build's -fvisibility=hidden would hide it from the importer.
#if !HOST_AT_LEAST(3, 9)
#undef PyMODINIT_FUNC
#define PyMODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject *
#endif

// Method tables hold PyCFunction; the conversion through a function type
// without parameters is the one the compilers accept without a cast warning.
template <typename F>
inline PyCFunction host_function(F *function)
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// ---------------------------------------------------------------------------
// Bytes to lower-case hexadecimal text (the host's _Py_strhex, internal since
// 3.11).

inline PyObject *host_strhex(const void *bytes, Py_ssize_t length)
{
#if !HOST_AT_LEAST(3, 11)
    return _Py_strhex(static_cast<const char *>(bytes), length);
#else
    if (length > PY_SSIZE_T_MAX / 2)
        return PyErr_NoMemory();
    PyObject *text = PyUnicode_New(length * 2, 127);
    if (text == nullptr)
        return nullptr;
    static const char digits[] = "0123456789abcdef";
    const unsigned char *in = static_cast<const unsigned char *>(bytes);
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(text);
    for (Py_ssize_t i = 0; i < length; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0x0f];
    }
    return text;
#endif
}

// ---------------------------------------------------------------------------
// sequence.insert(index, item) (the host's _PyObject_CallMethodId with the
// name interned once, deprecated since 3.15; the public call with the same
// format makes the same call). Returns the call's result or null.

inline PyObject *host_call_insert(PyObject *sequence, Py_ssize_t index, PyObject *item)
{
#if !HOST_AT_LEAST(3, 15)
    _Py_IDENTIFIER(insert);
    return _PyObject_CallMethodId(sequence, &PyId_insert, "nO", index, item);
#else
    return PyObject_CallMethod(sequence, "insert", "nO", index, item);
#endif
}

// ---------------------------------------------------------------------------
// Positional argument count check (the host's _PyArg_CheckPositional,
// internal since 3.13), for a function: name is never null (the host's
// wording for an unpacked tuple, which a null name selects, is not needed).
// Returns 1 when nargs is within [min, max], else 0 with the host's
// TypeError set.

inline int host_check_positional(const char *name, Py_ssize_t nargs,
                                 Py_ssize_t min, Py_ssize_t max)
{
#if !HOST_AT_LEAST(3, 13)
    return _PyArg_CheckPositional(name, nargs, min, max);
#else
    if (nargs >= min && nargs <= max)
        return 1;
    if (nargs < min)
        PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd",
                     name, (min == max ? "" : "at least "), min,
                     min == 1 ? "" : "s", nargs);
    else
        PyErr_Format(PyExc_TypeError, "%.200s expected %s%zd argument%s, got %zd",
                     name, (min == max ? "" : "at most "), max,
                     max == 1 ? "" : "s", nargs);
    return 0;
#endif
}

#endif
