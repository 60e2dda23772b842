// SPDX-License-Identifier: ISC
// Keyword unpacking for METH_FASTCALL | METH_KEYWORDS functions (the host's
// _PyArg_UnpackKeywords, internal since 3.13), apart from pyhost.h because
// only the hash modules' function takes a keyword: the rest of modules/ need
// not read or compile it. Like pyhost.h, it is the one place where this
// call's form follows the interpreter version.
#ifndef MODULES_PYHOST_KEYWORDS_H
#define MODULES_PYHOST_KEYWORDS_H

#include <pyhost.h>

#include <cstring>

// A host_parser names the function and its parameters; keep one static
// instance per function and build it with host_parser_make. The keyword list
// ends with a null pointer; empty names are positional-only parameters.

struct host_parser {
    const char *fname;
    const char *const *keywords;
#if !HOST_AT_LEAST(3, 13)
    _PyArg_Parser parser;
#endif
};

inline constexpr host_parser host_parser_make(const char *fname, const char *const *keywords)
{
#if !HOST_AT_LEAST(3, 13)
    return host_parser{fname, keywords, _PyArg_Parser{.keywords = keywords, .fname = fname}};
#else
    return host_parser{fname, keywords};
#endif
}

#if HOST_AT_LEAST(3, 13)
// The value passed for a keyword parameter, or null; sets no exception.
inline PyObject *host_find_keyword(PyObject *kwargs, PyObject *kwnames,
                                   PyObject *const *kwstack, const char *name)
{
    if (kwargs != nullptr) {
        PyObject *value = PyDict_GetItemString(kwargs, name);
        return value;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
            return kwstack[i];
    }
    return nullptr;
}

// The host's edit distance for its "Did you mean" hint: a move costs 2, a
// change of letter case 1; common ends are trimmed first, and it gives up
// (max_cost + 1) on long names or once every path costs more than max_cost.
inline Py_ssize_t host_edit_distance(const char *a, Py_ssize_t a_size,
                                     const char *b, Py_ssize_t b_size, Py_ssize_t max_cost)
{
    constexpr Py_ssize_t move = 2;
    constexpr Py_ssize_t longest = 40;
    while (a_size > 0 && b_size > 0 && a[0] == b[0]) {
        a++, a_size--;
        b++, b_size--;
    }
    while (a_size > 0 && b_size > 0 && a[a_size - 1] == b[b_size - 1]) {
        a_size--;
        b_size--;
    }
    if (a_size == 0 || b_size == 0)
        return (a_size + b_size) * move;
    if (a_size > longest || b_size > longest)
        return max_cost + 1;
    if (b_size < a_size) {
        const char *t = a;
        a = b;
        b = t;
        Py_ssize_t t_size = a_size;
        a_size = b_size;
        b_size = t_size;
    }
    if ((b_size - a_size) * move > max_cost)
        return max_cost + 1;
    Py_ssize_t row[longest];
    for (Py_ssize_t i = 0; i < a_size; i++)
        row[i] = (i + 1) * move;
    Py_ssize_t result = 0;
    for (Py_ssize_t j = 0; j < b_size; j++) {
        Py_ssize_t diagonal = result = j * move;
        Py_ssize_t minimum = PY_SSIZE_T_MAX;
        for (Py_ssize_t i = 0; i < a_size; i++) {
            char x = b[j], y = a[i];
            Py_ssize_t cost = move;
            if ((x & 31) == (y & 31)) {
                if (x == y)
                    cost = 0;
                else if ((x | 0x20) == (y | 0x20) && (x | 0x20) >= 'a' && (x | 0x20) <= 'z')
                    cost = 1;
            }
            Py_ssize_t substitute = diagonal + cost;
            diagonal = row[i];
            Py_ssize_t insert_delete = (result < diagonal ? result : diagonal) + move;
            result = insert_delete < substitute ? insert_delete : substitute;
            row[i] = result;
            if (result < minimum)
                minimum = result;
        }
        if (minimum > max_cost)
            return max_cost + 1;
    }
    return result;
}

// The parameter name the host suggests for a keyword that names none (since
// 3.13): the nearest, the first of equals, if at most a third of the
// characters differ. Null when there is none; sets no exception.
inline const char *host_keyword_suggestion(PyObject *key, const host_parser *p)
{
    Py_ssize_t key_size;
    const char *key_text = PyUnicode_AsUTF8AndSize(key, &key_size);
    if (key_text == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const char *best = nullptr;
    Py_ssize_t best_distance = PY_SSIZE_T_MAX;
    for (const char *const *k = p->keywords; *k != nullptr; k++) {
        if (**k == '\0')
            continue;
        Py_ssize_t size = static_cast<Py_ssize_t>(strlen(*k));
        Py_ssize_t max_distance = (key_size + size + 3) * 2 / 6;
        if (max_distance > best_distance - 1)
            max_distance = best_distance - 1;
        Py_ssize_t distance = host_edit_distance(key_text, key_size, *k, size, max_distance);
        if (distance > max_distance)
            continue;
        if (best == nullptr || distance < best_distance) {
            best = *k;
            best_distance = distance;
        }
    }
    return best;
}

// Raises the host's error for the first keyword that names no parameter.
inline void host_unexpected_keyword(PyObject *kwargs, PyObject *kwnames,
                                    const host_parser *p)
{
    Py_ssize_t pos = 0;
    Py_ssize_t index = 0;
    for (;;) {
        PyObject *key;
        if (kwargs != nullptr) {
            PyObject *value;
            if (!PyDict_Next(kwargs, &pos, &key, &value))
                return;
        } else {
            if (index >= PyTuple_GET_SIZE(kwnames))
                return;
            key = PyTuple_GET_ITEM(kwnames, index++);
        }
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return;
        }
        bool known = false;
        for (const char *const *k = p->keywords; *k != nullptr; k++)
            if (**k != '\0' && PyUnicode_CompareWithASCIIString(key, *k) == 0)
                known = true;
        if (!known) {
            const char *suggestion = host_keyword_suggestion(key, p);
            if (suggestion != nullptr)
                PyErr_Format(PyExc_TypeError,
                             "%.200s%s got an unexpected keyword argument '%S'."
                             " Did you mean '%s'?",
                             p->fname != nullptr ? p->fname : "function",
                             p->fname != nullptr ? "()" : "", key, suggestion);
            else
                PyErr_Format(PyExc_TypeError, "%.200s%s got an unexpected keyword argument '%S'",
                             p->fname != nullptr ? p->fname : "function",
                             p->fname != nullptr ? "()" : "", key);
            return;
        }
    }
}

inline PyObject *const *host_unpack_keywords_slow(
    PyObject *const *args, Py_ssize_t nargs, PyObject *kwargs, PyObject *kwnames,
    const host_parser *p, int minpos, int maxpos, int minkw, PyObject **buf)
{
    const char *fname = p->fname != nullptr ? p->fname : "function";
    const char *parens = p->fname != nullptr ? "()" : "";
    int posonly = 0;
    int maxargs = 0;
    for (const char *const *k = p->keywords; *k != nullptr; k++, maxargs++)
        if (**k == '\0')
            posonly++;
    Py_ssize_t nkwargs = 0;
    if (kwargs != nullptr)
        nkwargs = PyDict_GET_SIZE(kwargs);
    else if (kwnames != nullptr)
        nkwargs = PyTuple_GET_SIZE(kwnames);
    PyObject *const *kwstack = kwnames != nullptr ? args + nargs : nullptr;

    if (nargs + nkwargs > maxargs) {
        PyErr_Format(PyExc_TypeError, "%.200s%s takes at most %d %sargument%s (%zd given)",
                     fname, parens, maxargs, nargs == 0 ? "keyword " : "",
                     maxargs == 1 ? "" : "s", nargs + nkwargs);
        return nullptr;
    }
    if (nargs > maxpos) {
        if (maxpos == 0)
            PyErr_Format(PyExc_TypeError, "%.200s%s takes no positional arguments", fname, parens);
        else
            PyErr_Format(PyExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)",
                         fname, parens, minpos < maxpos ? "at most" : "exactly", maxpos,
                         maxpos == 1 ? "" : "s", nargs);
        return nullptr;
    }
    int minposonly = minpos < posonly ? minpos : posonly;
    if (nargs < minposonly) {
        PyErr_Format(PyExc_TypeError, "%.200s%s takes %s %d positional argument%s (%zd given)",
                     fname, parens, minposonly < maxpos ? "at least" : "exactly", minposonly,
                     minposonly == 1 ? "" : "s", nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; i++)
        buf[i] = args[i];

    int reqlimit = minkw ? maxpos + minkw : minpos;
    for (int i = static_cast<int>(nargs); i < maxargs; i++) {
        PyObject *current = nullptr;
        if (nkwargs > 0) {
            // The lookup sets no exception: a miss is just a miss.
            current = host_find_keyword(kwargs, kwnames, kwstack, p->keywords[i]);
            if (current != nullptr)
                nkwargs--;
        } else if (i >= reqlimit) {
            break;
        }
        buf[i] = current;
        if (current == nullptr && (i < minpos || (maxpos <= i && i < reqlimit))) {
            PyErr_Format(PyExc_TypeError, "%.200s%s missing required argument '%s' (pos %d)",
                         fname, parens, p->keywords[i], i + 1);
            return nullptr;
        }
    }
    if (nkwargs > 0) {
        for (Py_ssize_t i = posonly; i < nargs; i++) {
            if (host_find_keyword(kwargs, kwnames, kwstack, p->keywords[i]) != nullptr) {
                PyErr_Format(PyExc_TypeError,
                             "argument for %.200s%s given by name ('%s') and position (%d)",
                             fname, parens, p->keywords[i], static_cast<int>(i) + 1);
                return nullptr;
            }
        }
        host_unexpected_keyword(kwargs, kwnames, p);
        return nullptr;
    }
    return buf;
}
#endif

// Returns the argument vector to use (args itself when no unpacking is
// needed, else buf), or null with the host's TypeError set.
inline PyObject *const *host_unpack_keywords(
    PyObject *const *args, Py_ssize_t nargs, PyObject *kwargs, PyObject *kwnames,
    host_parser *p, int minpos, int maxpos, int minkw, PyObject **buf)
{
#if !HOST_AT_LEAST(3, 13)
    return _PyArg_UnpackKeywords(args, nargs, kwargs, kwnames, &p->parser,
                                 minpos, maxpos, minkw, buf);
#else
    if (minkw == 0 && kwargs == nullptr && kwnames == nullptr &&
        minpos <= nargs && nargs <= maxpos && args != nullptr)
        return args;
    return host_unpack_keywords_slow(args, nargs, kwargs, kwnames, p,
                                     minpos, maxpos, minkw, buf);
#endif
}

#endif
