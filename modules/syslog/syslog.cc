// SPDX-License-Identifier: ISC
// The syslog module: Python's door to the system logger through openlog(3),
// syslog(3), closelog(3) and setlogmask(3), with a default identity taken
// from the script name, an automatic open on the first message and an audit
// event before every operation reaches the C library.
#include "pyhost.h"

#include <syslog.h>

#include <cstdint>
#include <iterator>

// The C library keeps the identity pointer that openlog(3) is given without
// copying the text, so the str whose UTF-8 form it holds stays referenced
// here until the next successful open or a close. Both fields are touched
// only with the interpreter lock held.
static PyObject *kept_ident = nullptr;
static bool log_is_open = false;

// The identity from the script name: the text from the last "/" of
// sys.argv[0] on (the slash kept), or the whole name when it has none.
// Every problem yields no identity (null) and leaves no exception behind,
// since a missing identity is no error: the C library then picks its own.
static PyObject *derive_default_ident()
{
    PyObject *argv = PySys_GetObject("argv");
    if (argv == nullptr)
        return nullptr;
    Py_ssize_t count = PyList_Size(argv);
    if (count == -1) {
        PyErr_Clear();
        return nullptr;
    }
    if (count == 0)
        return nullptr;
    PyObject *script = PyList_GetItem(argv, 0);
    if (script == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyUnicode_Check(script))
        return nullptr;
    Py_ssize_t length = PyUnicode_GetLength(script);
    if (length <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t slash = PyUnicode_FindChar(script, '/', 0, length, -1);
    if (slash == -2) {
        PyErr_Clear();
        return nullptr;
    }
    if (slash == -1) {
        Py_INCREF(script);
        return script;
    }
    PyObject *ident = PyUnicode_Substring(script, slash, length);
    if (ident == nullptr)
        PyErr_Clear();
    return ident;
}

static PyObject *syslog_openlog(PyObject *, PyObject *args, PyObject *kwargs)
{
    static char *keywords[] = {const_cast<char *>("ident"), const_cast<char *>("logoption"),
                               const_cast<char *>("facility"), nullptr};
    PyObject *given = nullptr;
    long logoption = 0;
    long facility = LOG_USER;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Ull:openlog", keywords,
                                     &given, &logoption, &facility))
        return nullptr;

    PyObject *ident = nullptr;
    if (given != nullptr) {
        Py_INCREF(given);
        ident = given;
    } else {
        ident = derive_default_ident();
    }
    const char *text = nullptr;
    if (ident != nullptr) {
        text = PyUnicode_AsUTF8(ident);
        if (text == nullptr)
            goto failed;
    }
    if (PySys_Audit("syslog.openlog", "sll", text, logoption, facility) < 0)
        goto failed;

    // Only the low 32 bits reach the C library, as its int parameters take them.
    openlog(text, static_cast<int>(logoption), static_cast<int>(facility));
    // The old identity goes only now: the C library no longer points at it.
    Py_XSETREF(kept_ident, ident);
    log_is_open = true;
    Py_RETURN_NONE;

failed:
    // kept_ident and log_is_open stay as they were, so the text that the
    // C library holds from an earlier open stays valid.
    Py_XDECREF(ident);
    return nullptr;
}

// The open that a first message without openlog() performs: exactly a
// Python call of openlog() with no arguments. Its failure is not the
// message's: the message is still logged, the call still succeeds, so any
// exception it raised is dropped here rather than left pending behind a
// result; log_is_open stays false and the next message tries again.
static void open_automatically(PyObject *module)
{
    PyObject *no_args = PyTuple_New(0);
    if (no_args != nullptr) {
        PyObject *result = syslog_openlog(module, no_args, nullptr);
        Py_XDECREF(result);
        Py_DECREF(no_args);
    }
    if (PyErr_Occurred())
        PyErr_Clear();
}

static PyObject *syslog_syslog(PyObject *module, PyObject *args)
{
    int priority = LOG_INFO;
    PyObject *message = nullptr;
    if (!PyArg_ParseTuple(args, "iU;[priority,] message string", &priority, &message)) {
        PyErr_Clear();
        if (!PyArg_ParseTuple(args, "U;[priority,] message string", &message))
            return nullptr;
    }
    const char *text = PyUnicode_AsUTF8(message);
    if (text == nullptr)
        return nullptr;
    if (PySys_Audit("syslog.syslog", "is", priority, text) < 0)
        return nullptr;

    if (!log_is_open)
        open_automatically(module);

    // The text belongs to the message, which the caller's argument tuple
    // keeps alive while the lock is released. The identity that syslog(3)
    // reads is safe too: another thread can replace or drop kept_ident only
    // after openlog(3) or closelog(3) has returned, and those wait on the C
    // library's logger lock, under which syslog(3) reads the identity.
    Py_BEGIN_ALLOW_THREADS
    syslog(priority, "%s", text);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

static PyObject *syslog_closelog(PyObject *, PyObject *)
{
    if (PySys_Audit("syslog.closelog", nullptr) < 0)
        return nullptr;
    if (log_is_open) {
        closelog();
        Py_CLEAR(kept_ident);
        log_is_open = false;
    }
    Py_RETURN_NONE;
}

static PyObject *syslog_setlogmask(PyObject *, PyObject *args)
{
    long mask = 0;
    if (!PyArg_ParseTuple(args, "l;mask for priority", &mask))
        return nullptr;
    if (PySys_Audit("syslog.setlogmask", "(O)", args != nullptr ? args : Py_None) < 0)
        return nullptr;
    return PyLong_FromLong(setlogmask(static_cast<int>(mask)));
}

// The C macros shift an int; the shift count is taken modulo 32 here, which
// is what the processor does with the macros' unguarded shifts, and the
// result is the 32-bit pattern read as a signed int.
static PyObject *syslog_log_mask(PyObject *, PyObject *args)
{
    long priority = 0;
    if (!PyArg_ParseTuple(args, "l:LOG_MASK", &priority))
        return nullptr;
    uint32_t shift = static_cast<uint32_t>(priority) % 32;
    return PyLong_FromLong(static_cast<int32_t>(uint32_t{1} << shift));
}

static PyObject *syslog_log_upto(PyObject *, PyObject *args)
{
    long priority = 0;
    if (!PyArg_ParseTuple(args, "l:LOG_UPTO", &priority))
        return nullptr;
    uint32_t shift = (static_cast<uint32_t>(priority) + 1) % 32;
    return PyLong_FromLong(static_cast<int32_t>((uint32_t{1} << shift) - 1));
}

static PyMethodDef syslog_methods[] = {
    {"openlog", host_function(syslog_openlog), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"closelog", host_function(syslog_closelog), METH_NOARGS, nullptr},
    {"syslog", host_function(syslog_syslog), METH_VARARGS, nullptr},
    {"setlogmask", host_function(syslog_setlogmask), METH_VARARGS, nullptr},
    {"LOG_MASK", host_function(syslog_log_mask), METH_VARARGS, nullptr},
    {"LOG_UPTO", host_function(syslog_log_upto), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef syslog_module = {
    PyModuleDef_HEAD_INIT,
    "syslog",
    nullptr,
    -1,
    syslog_methods,
};

struct log_constant {
    const char *name;
    long value;
};

static const log_constant log_constants[] = {
    {"LOG_EMERG", LOG_EMERG},
    {"LOG_ALERT", LOG_ALERT},
    {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},
    {"LOG_WARNING", LOG_WARNING},
    {"LOG_NOTICE", LOG_NOTICE},
    {"LOG_INFO", LOG_INFO},
    {"LOG_DEBUG", LOG_DEBUG},
    {"LOG_PID", LOG_PID},
    {"LOG_CONS", LOG_CONS},
    {"LOG_NDELAY", LOG_NDELAY},
    {"LOG_ODELAY", LOG_ODELAY},
    {"LOG_NOWAIT", LOG_NOWAIT},
    {"LOG_PERROR", LOG_PERROR},
    {"LOG_KERN", LOG_KERN},
    {"LOG_USER", LOG_USER},
    {"LOG_MAIL", LOG_MAIL},
    {"LOG_DAEMON", LOG_DAEMON},
    {"LOG_AUTH", LOG_AUTH},
    {"LOG_LPR", LOG_LPR},
    {"LOG_LOCAL0", LOG_LOCAL0},
    {"LOG_LOCAL1", LOG_LOCAL1},
    {"LOG_LOCAL2", LOG_LOCAL2},
    {"LOG_LOCAL3", LOG_LOCAL3},
    {"LOG_LOCAL4", LOG_LOCAL4},
    {"LOG_LOCAL5", LOG_LOCAL5},
    {"LOG_LOCAL6", LOG_LOCAL6},
    {"LOG_LOCAL7", LOG_LOCAL7},
    {"LOG_SYSLOG", LOG_SYSLOG},
    {"LOG_CRON", LOG_CRON},
    {"LOG_UUCP", LOG_UUCP},
    {"LOG_NEWS", LOG_NEWS},
    {"LOG_AUTHPRIV", LOG_AUTHPRIV},
};
static_assert(std::size(log_constants) == 33);

PyMODINIT_FUNC PyInit_syslog(void)
{
    PyObject *module = PyModule_Create2(&syslog_module, 1013);
    if (module == nullptr)
        return nullptr;
    // A failed addition (no memory) must not leave a module returned with
    // an exception pending.
    for (const log_constant &constant : log_constants) {
        if (PyModule_AddIntConstant(module, constant.name, constant.value) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
