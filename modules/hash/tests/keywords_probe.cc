// SPDX-License-Identifier: ISC
// _keywords_probe: the keyword unpacking of pyhost_keywords.h behind
// functions of every parameter shape, for its tests. The hash modules reach
// only one shape (one optional parameter); these are named and shaped like
// the interpreter's own argument-clinic test functions, whose errors and
// results are the oracle. Each returns the unpacked slots as a tuple, None
// for a slot left empty.
#include <pyhost_keywords.h>

namespace {

struct probe_shape {
    host_parser parser;
    int minpos, maxpos, minkw, slots;
};

const char *const posonly_keywords_names[] = {"", "b", nullptr};
const char *const keywords_kwonly_names[] = {"a", "b", nullptr};
const char *const posonly_kwonly_names[] = {"", "b", nullptr};
const char *const keyword_only_parameter_names[] = {"a", nullptr};
const char *const posonly_keywords_opt_kwonly_opt_names[] = {"", "b", "c", "d", "e", nullptr};
const char *const keywords_opt_names[] = {"a", "b", "c", nullptr};
const char *const posonly_opt_keywords_opt_names[] = {"", "", "c", "d", nullptr};
const char *const keywords_kwonly_opt_names[] = {"a", "b", "c", nullptr};

// Indexed as the method table below.
probe_shape shapes[] = {
    {host_parser_make("posonly_keywords", posonly_keywords_names), 2, 2, 0, 2},
    {host_parser_make("keywords_kwonly", keywords_kwonly_names), 1, 1, 1, 2},
    {host_parser_make("posonly_kwonly", posonly_kwonly_names), 1, 1, 1, 2},
    {host_parser_make("keyword_only_parameter", keyword_only_parameter_names), 0, 0, 1, 1},
    {host_parser_make("posonly_keywords_opt_kwonly_opt", posonly_keywords_opt_kwonly_opt_names),
     2, 3, 0, 5},
    {host_parser_make("keywords_opt", keywords_opt_names), 1, 3, 0, 3},
    {host_parser_make("posonly_opt_keywords_opt", posonly_opt_keywords_opt_names), 1, 4, 0, 4},
    {host_parser_make("keywords_kwonly_opt", keywords_kwonly_opt_names), 1, 1, 0, 3},
    // keywords_opt again, given its keywords as a dictionary.
    {host_parser_make("keywords_opt", keywords_opt_names), 1, 3, 0, 3},
};
constexpr int max_slots = 5;

PyObject *slots_tuple(PyObject *const *argv, int slots)
{
    PyObject *result = PyTuple_New(slots);
    if (result == nullptr)
        return nullptr;
    for (int i = 0; i < slots; i++) {
        PyObject *item = argv[i] != nullptr ? argv[i] : Py_None;
        Py_INCREF(item);
        PyTuple_SET_ITEM(result, i, item);
    }
    return result;
}

// The unpacked slots; a vector handed back as it came (the unpacker's fast
// return) holds only the positional arguments.
PyObject *slots_of(PyObject *const *argv, PyObject *const *args, Py_ssize_t nargs, int slots)
{
    if (argv != args)
        return slots_tuple(argv, slots);
    PyObject *filled[max_slots] = {};
    for (int i = 0; i < slots && i < nargs; i++)
        filled[i] = args[i];
    return slots_tuple(filled, slots);
}

// Keywords come as names after the positions (kwnames) or as a dictionary
// (kwargs), never both.
PyObject *unpack(probe_shape *shape, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwargs, PyObject *kwnames)
{
    PyObject *buffer[max_slots] = {};
    PyObject *const *argv = host_unpack_keywords(args, nargs, kwargs, kwnames, &shape->parser,
                                                 shape->minpos, shape->maxpos, shape->minkw,
                                                 buffer);
    if (argv == nullptr)
        return nullptr;
    return slots_of(argv, args, nargs, shape->slots);
}

#define PROBE(index, name)                                                              \
    PyObject *name(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) \
    {                                                                                   \
        return unpack(&shapes[index], args, nargs, nullptr, kwnames);                   \
    }

PROBE(0, posonly_keywords)
PROBE(1, keywords_kwonly)
PROBE(2, posonly_kwonly)
PROBE(3, keyword_only_parameter)
PROBE(4, posonly_keywords_opt_kwonly_opt)
PROBE(5, keywords_opt)
PROBE(6, posonly_opt_keywords_opt)
PROBE(7, keywords_kwonly_opt)

PyObject *keywords_opt_dict(PyObject *, PyObject *args, PyObject *kwargs)
{
    return unpack(&shapes[8], &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), kwargs,
                  nullptr);
}

#define PROBE_ENTRY(name) \
    {#name, host_function(name), METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef probe_methods[] = {
    PROBE_ENTRY(posonly_keywords),
    PROBE_ENTRY(keywords_kwonly),
    PROBE_ENTRY(posonly_kwonly),
    PROBE_ENTRY(keyword_only_parameter),
    PROBE_ENTRY(posonly_keywords_opt_kwonly_opt),
    PROBE_ENTRY(keywords_opt),
    PROBE_ENTRY(posonly_opt_keywords_opt),
    PROBE_ENTRY(keywords_kwonly_opt),
    {"keywords_opt_dict", host_function(keywords_opt_dict), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_keywords_probe",
    .m_doc = nullptr,
    .m_size = -1,
    .m_methods = probe_methods,
};

}  // namespace

PyMODINIT_FUNC PyInit__keywords_probe(void)
{
    return PyModule_Create(&probe_definition);
}
