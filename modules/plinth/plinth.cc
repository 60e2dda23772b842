// SPDX-License-Identifier: ISC
// plinth: a template module. It shows multi-phase initialisation (the host
// creates the module and runs the exec step on it) and types that the host
// builds at run time (PyType_FromSpec) instead of static type records: Xxo,
// an object with free-form attributes; Str, a subclass of str; Null, whose
// comparisons all defer to the host's defaults.
#include "pyhost.h"

namespace {

struct XxoObject {
    PyObject_HEAD
    PyObject *attr_dict; // own attributes; null until the first set or delete
};

// Shared by every instance of the module, across sub-interpreters too: the
// exception class is made once, the type that new() instantiates by every
// exec. A replaced type is never released because the module's defined
// behaviour keeps it for the life of the process; its instances would not
// need that, as each holds a reference to its own type.
PyObject *module_error = nullptr;
PyObject *stored_xxo_type = nullptr;

// ---------------------------------------------------------------------------
// Xxo

int xxo_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(reinterpret_cast<XxoObject *>(self)->attr_dict);
    return 0;
}

// Breaks any cycle through the attributes; the host's deallocation of heap
// types runs it, and so does the cyclic collector.
void xxo_finalize(PyObject *self)
{
    XxoObject *xxo = reinterpret_cast<XxoObject *>(self);
    PyObject *dict = xxo->attr_dict;
    xxo->attr_dict = nullptr;
    Py_XDECREF(dict);
}

PyObject *xxo_demo(PyObject *, PyObject *args)
{
    PyObject *o = nullptr;
    if (!PyArg_ParseTuple(args, "|O:demo", &o))
        return nullptr;
    if (o != nullptr && (PyType_GetFlags(Py_TYPE(o)) & Py_TPFLAGS_UNICODE_SUBCLASS)) {
        Py_INCREF(o);
        return o;
    }
    Py_RETURN_NONE;
}

PyMethodDef xxo_methods[] = {
    {"demo", host_function(xxo_demo), METH_VARARGS, "demo() -> None"},
    {nullptr, nullptr, 0, nullptr},
};

// Own attributes first, so they hide the type's (such as demo).
PyObject *xxo_getattro(PyObject *self, PyObject *name)
{
    XxoObject *xxo = reinterpret_cast<XxoObject *>(self);
    if (xxo->attr_dict != nullptr) {
        PyObject *value = PyDict_GetItemWithError(xxo->attr_dict, name);
        if (value != nullptr) {
            Py_INCREF(value);
            return value;
        }
        if (PyErr_Occurred())
            return nullptr;
    }
    return PyObject_GenericGetAttr(self, name);
}

int xxo_setattr(PyObject *self, char *name, PyObject *value)
{
    XxoObject *xxo = reinterpret_cast<XxoObject *>(self);
    if (xxo->attr_dict == nullptr) {
        xxo->attr_dict = PyDict_New();
        if (xxo->attr_dict == nullptr)
            return -1;
    }
    if (value != nullptr)
        return PyDict_SetItemString(xxo->attr_dict, name, value);
    int rv = PyDict_DelItemString(xxo->attr_dict, name);
    if (rv < 0 && PyErr_ExceptionMatches(PyExc_KeyError))
        PyErr_SetString(PyExc_AttributeError, "delete non-existing Xxo attribute");
    return rv;
}

template <typename F>
void *slot(F *function)
{
    return reinterpret_cast<void *>(function);
}

PyType_Slot xxo_slots[] = {
    {Py_tp_doc, const_cast<char *>("The Xxo type")},
    {Py_tp_traverse, slot(xxo_traverse)},
    {Py_tp_finalize, slot(xxo_finalize)},
    {Py_tp_getattro, slot(xxo_getattro)},
    {Py_tp_setattr, slot(xxo_setattr)},
    {Py_tp_methods, xxo_methods},
    {0, nullptr},
};

PyType_Spec xxo_type_def = {
    "plinth.Xxo",
    sizeof(XxoObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    xxo_slots,
};

// ---------------------------------------------------------------------------
// Str and Null. Their base and creation slots name the host's own objects
// and are filled in by the exec step.

PyType_Slot str_slots[] = {
    {Py_tp_base, nullptr},
    {0, nullptr},
};

PyType_Spec str_type_def = {
    "plinth.Str",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    str_slots,
};

PyObject *null_richcompare(PyObject *, PyObject *, int)
{
    Py_RETURN_NOTIMPLEMENTED;
}

PyType_Slot null_slots[] = {
    {Py_tp_base, nullptr},
    {Py_tp_new, nullptr},
    {Py_tp_richcompare, slot(null_richcompare)},
    {0, nullptr},
};

PyType_Spec null_type_def = {
    "plinth.Null",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    null_slots,
};

// ---------------------------------------------------------------------------
// Module functions

PyObject *plinth_roj(PyObject *, PyObject *args)
{
    PyObject *a;
    Py_ssize_t b; // room for a length, should the parser write one
    if (!PyArg_ParseTuple(args, "O#:roj", &a, &b))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *plinth_foo(PyObject *, PyObject *args)
{
    long i, j;
    if (!PyArg_ParseTuple(args, "ll:foo", &i, &j))
        return nullptr;
    // The sum wraps around like the machine's addition.
    long sum = static_cast<long>(static_cast<unsigned long>(i) + static_cast<unsigned long>(j));
    return PyLong_FromLong(sum);
}

// Instances are handed to the cyclic collector, so a cycle through their
// attributes is found and broken by the finalizer. The host creates the
// module, functions included, before it runs the exec step, and a caller
// can reach new() in between: until an exec step has made the type there
// is nothing to instantiate.
PyObject *plinth_new(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, ":new"))
        return nullptr;
    if (stored_xxo_type == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "plinth module not executed yet");
        return nullptr;
    }
    XxoObject *xxo = PyObject_GC_New(XxoObject, reinterpret_cast<PyTypeObject *>(stored_xxo_type));
    if (xxo == nullptr)
        return nullptr;
    xxo->attr_dict = nullptr;
    PyObject_GC_Track(xxo);
    return reinterpret_cast<PyObject *>(xxo);
}

PyMethodDef plinth_methods[] = {
    {"roj", host_function(plinth_roj), METH_VARARGS, "roj(a,b) -> None"},
    {"foo", host_function(plinth_foo), METH_VARARGS, "foo(i,j)\n\nReturn the sum of i and j."},
    {"new", host_function(plinth_new), METH_VARARGS, "new() -> new Xx object"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module

// Adds a new reference under name. A failed addition keeps the reference and
// sets an exception, so the exec step must release it and report the failure
// rather than return success with an exception pending.
int add_object(PyObject *module, const char *name, PyObject *object)
{
    if (PyModule_AddObject(module, name, object) < 0) {
        Py_DECREF(object);
        return -1;
    }
    return 0;
}

int plinth_exec(PyObject *module)
{
    null_slots[0].pfunc = &PyBaseObject_Type;
    null_slots[1].pfunc = slot(PyType_GenericNew);
    str_slots[0].pfunc = &PyUnicode_Type;

    PyObject *type = PyType_FromSpec(&xxo_type_def);
    if (type == nullptr)
        return -1;
    stored_xxo_type = type;

    if (module_error == nullptr) {
        module_error = PyErr_NewException("plinth.error", nullptr, nullptr);
        if (module_error == nullptr)
            return -1;
    }
    Py_INCREF(module_error);
    if (add_object(module, "error", module_error) < 0)
        return -1;

    type = PyType_FromSpec(&xxo_type_def);
    if (type == nullptr || add_object(module, "Xxo", type) < 0)
        return -1;
    type = PyType_FromSpec(&str_type_def);
    if (type == nullptr || add_object(module, "Str", type) < 0)
        return -1;
    type = PyType_FromSpec(&null_type_def);
    if (type == nullptr || add_object(module, "Null", type) < 0)
        return -1;
    return 0;
}

PyModuleDef_Slot plinth_slots[] = {
    {Py_mod_exec, slot(plinth_exec)},
    {0, nullptr},
};

PyModuleDef plinth_module = {
    PyModuleDef_HEAD_INIT,
    "plinth",
    "This is a template module just for instruction.",
    0,
    plinth_methods,
    plinth_slots,
};

} // namespace

PyMODINIT_FUNC PyInit_plinth(void)
{
    return PyModuleDef_Init(&plinth_module);
}
