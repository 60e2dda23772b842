// SPDX-License-Identifier: ISC
// _bisect: bisection of an index range of a sorted sequence, and insertion
// at the point found.
//
// Items are fetched one at a time with a reference of our own, so comparisons
// that run arbitrary code (and may shrink or grow the sequence) never leave us
// holding a freed item; a range that no longer fits raises the sequence's
// IndexError. Exact ints and floats in an exact list are compared in place
// (quick probes below), with the same results and errors.
#include <cstddef>

#include "pyhost.h"

namespace {

enum class side { left, right };

// Two exact ints, or two exact floats, compare through the host's own
// comparison for their type, which runs no user code and which no user code
// can replace; comparing their values here gives the same answer without the
// reference, the calls and the result object of the generic probe. Anything
// else, an int beyond a long long included, takes the generic probe.
enum class quick { none, integer, real };

struct quick_value {
    quick kind;
    long long integer;
    double real;
};

quick_value quick_of(PyObject *object)
{
    if (PyLong_CheckExact(object)) {
        int overflow;
        long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow == 0)
            return {quick::integer, value, 0.0};
    } else if (PyFloat_CheckExact(object)) {
        return {quick::real, 0, PyFloat_AS_DOUBLE(object)};
    }
    return {quick::none, 0, 0.0};
}

// 1 or 0 for left < right, or -1 when the two are not of one quick kind.
int quick_less(const quick_value &left, const quick_value &right)
{
    if (left.kind != right.kind || left.kind == quick::none)
        return -1;
    if (left.kind == quick::integer)
        return left.integer < right.integer;
    return left.real < right.real;
}

// The comparison of an exact list's item at mid with the key, or -1 when
// the generic probe must run (another kind of item, or mid past the end,
// where the list raises its IndexError). Nothing runs between reading the
// item and comparing it, so no reference need be taken.
int quick_probe(side which, PyObject *a, Py_ssize_t mid, const quick_value &key)
{
    if (mid >= PyList_GET_SIZE(a))
        return -1;
    quick_value item = quick_of(PyList_GET_ITEM(a, mid));
    return which == side::left ? quick_less(item, key) : quick_less(key, item);
}

// First index in [lo, hi) whose item is not less than x (left) or greater
// than x (right); hi == -1 means the length of a. -1 with an exception set.
Py_ssize_t locate(side which, PyObject *a, PyObject *x, Py_ssize_t lo, Py_ssize_t hi)
{
    if (lo < 0) {
        PyErr_SetString(PyExc_ValueError, "lo must be non-negative");
        return -1;
    }
    if (hi == -1) {
        hi = PySequence_Size(a);
        if (hi < 0)
            return -1;
    }
    quick_value key = PyList_CheckExact(a) ? quick_of(x) : quick_value{quick::none, 0, 0.0};
    // The host's comparison first checks the recursion depth and may raise
    // RecursionError there; so does the first quick probe, and the first
    // after each generic one (only user code could change the depth limit).
    bool depth_checked = false;
    while (lo < hi) {
        // Both are non-negative here, so their sum fits in a size_t.
        Py_ssize_t mid = static_cast<Py_ssize_t>(
            (static_cast<size_t>(lo) + static_cast<size_t>(hi)) / 2);
        int res = key.kind == quick::none ? -1 : quick_probe(which, a, mid, key);
        if (res >= 0 && !depth_checked) {
            if (Py_EnterRecursiveCall(" in comparison"))
                return -1;
            Py_LeaveRecursiveCall();
            depth_checked = true;
        }
        if (res < 0) {
            PyObject *item = PySequence_GetItem(a, mid);
            if (item == nullptr)
                return -1;
            res = which == side::left ? PyObject_RichCompareBool(item, x, Py_LT)
                                      : PyObject_RichCompareBool(x, item, Py_LT);
            Py_DECREF(item);
            if (res < 0)
                return -1;
            depth_checked = false;
        }
        if ((which == side::left) == (res != 0))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The parser wants writable names on interpreters before 3.13.
char name_a[] = "a";
char name_x[] = "x";
char name_lo[] = "lo";
char name_hi[] = "hi";
char *keywords_bisect_right[] = {name_a, name_x, name_lo, name_hi, nullptr};
char *keywords_insort_right[] = {name_a, name_x, name_lo, name_hi, nullptr};
char *keywords_bisect_left[] = {name_a, name_x, name_lo, name_hi, nullptr};
char *keywords_insort_left[] = {name_a, name_x, name_lo, name_hi, nullptr};

// Reads (a, x[, lo[, hi]]); two positional arguments skip the parser.
bool parse(PyObject *args, PyObject *kw, const char *format, char **keywords,
           PyObject **a, PyObject **x, Py_ssize_t *lo, Py_ssize_t *hi)
{
    *lo = 0;
    *hi = -1;
    if (kw == nullptr && PyTuple_GET_SIZE(args) == 2) {
        *a = PyTuple_GET_ITEM(args, 0);
        *x = PyTuple_GET_ITEM(args, 1);
        return true;
    }
    return PyArg_ParseTupleAndKeywords(args, kw, format, keywords, a, x, lo, hi) != 0;
}

// Parses the arguments and finds the insertion point on the given side.
// Returns it with a and x set, or -1 with an exception set.
Py_ssize_t parse_and_locate(side which, PyObject *args, PyObject *kw, const char *format,
                            char **keywords, PyObject **a, PyObject **x)
{
    Py_ssize_t lo, hi;
    if (!parse(args, kw, format, keywords, a, x, &lo, &hi))
        return -1;
    return locate(which, *a, *x, lo, hi);
}

PyObject *search(side which, PyObject *args, PyObject *kw, const char *format,
                 char **keywords)
{
    PyObject *a, *x;
    Py_ssize_t index = parse_and_locate(which, args, kw, format, keywords, &a, &x);
    if (index < 0)
        return nullptr;
    return PyLong_FromSsize_t(index);
}

PyObject *insort(side which, PyObject *args, PyObject *kw, const char *format,
                 char **keywords)
{
    PyObject *a, *x;
    Py_ssize_t index = parse_and_locate(which, args, kw, format, keywords, &a, &x);
    if (index < 0)
        return nullptr;
    if (PyList_CheckExact(a)) {
        if (PyList_Insert(a, index, x) < 0)
            return nullptr;
    } else {
        PyObject *result = host_call_insert(a, index, x);
        if (result == nullptr)
            return nullptr;
        Py_DECREF(result);
    }
    Py_RETURN_NONE;
}

PyObject *bisect_right(PyObject *, PyObject *args, PyObject *kw)
{
    return search(side::right, args, kw, "OO|nn:bisect_right", keywords_bisect_right);
}

PyObject *insort_right(PyObject *, PyObject *args, PyObject *kw)
{
    return insort(side::right, args, kw, "OO|nn:insort_right", keywords_insort_right);
}

PyObject *bisect_left(PyObject *, PyObject *args, PyObject *kw)
{
    return search(side::left, args, kw, "OO|nn:bisect_left", keywords_bisect_left);
}

PyObject *insort_left(PyObject *, PyObject *args, PyObject *kw)
{
    return insort(side::left, args, kw, "OO|nn:insort_left", keywords_insort_left);
}

const char bisect_right_doc[] =
    "bisect_right(a, x[, lo[, hi]]) -> index\n"
    "\n"
    "Return the index where to insert item x in list a, assuming a is sorted.\n"
    "\n"
    "The return value i is such that all e in a[:i] have e <= x, and all e in\n"
    "a[i:] have e > x.  So if x already appears in the list, i points just\n"
    "beyond the rightmost x already there\n"
    "\n"
    "Optional args lo (default 0) and hi (default len(a)) bound the\n"
    "slice of a to be searched.\n";

const char insort_right_doc[] =
    "insort_right(a, x[, lo[, hi]])\n"
    "\n"
    "Insert item x in list a, and keep it sorted assuming a is sorted.\n"
    "\n"
    "If x is already in a, insert it to the right of the rightmost x.\n"
    "\n"
    "Optional args lo (default 0) and hi (default len(a)) bound the\n"
    "slice of a to be searched.\n";

const char bisect_left_doc[] =
    "bisect_left(a, x[, lo[, hi]]) -> index\n"
    "\n"
    "Return the index where to insert item x in list a, assuming a is sorted.\n"
    "\n"
    "The return value i is such that all e in a[:i] have e < x, and all e in\n"
    "a[i:] have e >= x.  So if x already appears in the list, i points just\n"
    "before the leftmost x already there.\n"
    "\n"
    "Optional args lo (default 0) and hi (default len(a)) bound the\n"
    "slice of a to be searched.\n";

const char insort_left_doc[] =
    "insort_left(a, x[, lo[, hi]])\n"
    "\n"
    "Insert item x in list a, and keep it sorted assuming a is sorted.\n"
    "\n"
    "If x is already in a, insert it to the left of the leftmost x.\n"
    "\n"
    "Optional args lo (default 0) and hi (default len(a)) bound the\n"
    "slice of a to be searched.\n";

PyMethodDef bisect_methods[] = {
    {"bisect_right", host_function(bisect_right), METH_VARARGS | METH_KEYWORDS, bisect_right_doc},
    {"insort_right", host_function(insort_right), METH_VARARGS | METH_KEYWORDS, insort_right_doc},
    {"bisect_left", host_function(bisect_left), METH_VARARGS | METH_KEYWORDS, bisect_left_doc},
    {"insort_left", host_function(insort_left), METH_VARARGS | METH_KEYWORDS, insort_left_doc},
    {nullptr, nullptr, 0, nullptr},
};

const char module_doc[] =
    "Bisection algorithms.\n"
    "\n"
    "This module provides support for maintaining a list in sorted order without\n"
    "having to sort the list after each insertion. For long lists of items with\n"
    "expensive comparison operations, this can be an improvement over the more\n"
    "common approach.\n";

PyModuleDef bisect_module = {
    PyModuleDef_HEAD_INIT,
    "_bisect",
    module_doc,
    -1,
    bisect_methods,
};

} // namespace

PyMODINIT_FUNC PyInit__bisect(void)
{
    return PyModule_Create2(&bisect_module, 1013);
}
