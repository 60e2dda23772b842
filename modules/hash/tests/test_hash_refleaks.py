# SPDX-License-Identifier: ISC
"""Reference and memory leaks of _md5 and _sha1, under a debug interpreter.

Every function, method and getter, failures included, runs 10,000 times;
neither the interpreter's total reference count nor its count of allocated
blocks may move by more than a little noise: a leak of one reference or one
object per call would show as +10,000, a reference released once too often
(or one taken by a module built without the debug headers, which the
totals miss) as -10,000.
"""
import array
import ctypes
import unittest

from hash_modules import MODULES, Text
from suite_modules import assert_steady, failing, load, require_leak_totals


def each(operations):
    operations = list(operations)
    return lambda: [operation() for operation in operations]


class HashLeaks:
    module_name = None

    @classmethod
    def setUpClass(cls):
        require_leak_totals()
        cls.module = load(cls.module_name)
        fname, type_attribute = MODULES[cls.module_name][:2]
        cls.new = getattr(cls.module, fname)
        cls.type = getattr(cls.module, type_attribute)

    def test_successful_calls(self):
        new = self.new
        h = new(b"state")
        data = bytes(range(200))
        buffers = [data, bytearray(data), memoryview(data), array.array("I", range(50)),
                   memoryview(bytearray(data[:60])).cast("B", shape=[6, 10])]
        operations = {
            "md5()": lambda: new(),
            "md5(data)": lambda: new(data),
            "md5(string=data)": lambda: new(string=data),
            "md5(buffers)": lambda: [new(b) for b in buffers],
            "update": lambda: h.update(data),
            "update(buffers)": lambda: [h.update(b) for b in buffers],
            "copy": lambda: h.copy(),
            "copy and drop": lambda: h.copy().update(data),
            "digest": lambda: h.digest(),
            "hexdigest": lambda: h.hexdigest(),
            "getters": lambda: (h.name, h.digest_size, h.block_size),
        }
        for what, operation in operations.items():
            assert_steady(what, operation)

    def test_failing_calls(self):
        new = self.new
        h = new(b"state")
        grid = ((ctypes.c_uint8 * 4) * 3)()
        strided = memoryview(b"abcdefgh")[::2]
        refused = ["text", Text("text"), None, 5, object(), grid, strided]
        operations = {
            "md5(refused)": each(failing(Exception, new, obj) for obj in refused),
            "md5(string=refused)": each(failing(Exception, new, string=obj) for obj in refused),
            "update(refused)": each(failing(Exception, h.update, obj) for obj in refused),
            "md5(two arguments)": failing(TypeError, new, b"a", b"b"),
            "md5(unknown keyword)": failing(TypeError, new, x=b"a"),
            "md5(position and keyword)": failing(TypeError, new, b"a", string=b"b"),
            "update()": failing(TypeError, h.update),
            "copy(argument)": failing(TypeError, h.copy, 1),
            "digest(argument)": failing(TypeError, h.digest, 1),
            "hexdigest(argument)": failing(TypeError, h.hexdigest, 1),
            "type()": failing(TypeError, self.type),
            "setting a getter": failing(AttributeError, setattr, h, "name", "x"),
        }
        for what, operation in operations.items():
            assert_steady(what, operation)


class Md5Leaks(HashLeaks, unittest.TestCase):
    module_name = "_md5"


class Sha1Leaks(HashLeaks, unittest.TestCase):
    module_name = "_sha1"


if __name__ == "__main__":
    unittest.main()
