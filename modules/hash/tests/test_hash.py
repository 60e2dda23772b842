# SPDX-License-Identifier: ISC
"""Black-box tests of _md5 and _sha1 as this interpreter loads them.

Digests are checked against OpenSSL's (through _hashlib) and the published
examples; the host's own error texts are taken from built-in functions with
the same argument handling.
"""
import array
import ctypes
import gc
import inspect
import random
import sys
import unittest

from hash_modules import MODULES, Text, openssl
from suite_modules import (assert_ours, assert_raises_text, host_error,
                           imports_until_memory_suffices, load, module_path,
                           until_memory_suffices)

RFC1321_SUITE = [
    (b"", "d41d8cd98f00b204e9800998ecf8427e"),
    (b"a", "0cc175b9c0f1b6a831c399e269772661"),
    (b"abc", "900150983cd24fb0d6963f7d28e17f72"),
    (b"message digest", "f96b697d7cb7938d525a2f31aaf161d0"),
    (b"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"),
    (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"),
    (b"1234567890" * 8, "57edf4a22be3c955ac49da2e2107b67a"),
    (b"a" * 1000000, "7707d6ae4e027c70eea2a935c2296f21"),
]

FIPS180_EXAMPLES = [
    (b"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"),
    (b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"),
    (b"a" * 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"),
]

UNICODE_MESSAGE = "Unicode-objects must be encoded before hashing"
BUFFER_MESSAGE = "object supporting the buffer API required"
DIMENSION_MESSAGE = "Buffer must be single dimension"


def random_bytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n else b""


class HashModule:
    """Tests shared by both modules; subclasses name the module."""
    module_name = None

    @classmethod
    def setUpClass(cls):
        cls.module = load(cls.module_name)
        cls.fname, cls.type_attribute, cls.type_name, cls.size, cls.title = \
            MODULES[cls.module_name]
        cls.new = getattr(cls.module, cls.fname)
        cls.type = getattr(cls.module, cls.type_attribute)

    def oracle(self):
        return openssl(self.fname)

    def assert_same_digest(self, ours, data, what=""):
        reference = self.oracle()(data)
        self.assertEqual(ours.digest(), reference.digest(), what)
        self.assertEqual(ours.hexdigest(), reference.hexdigest(), what)

    # -- the module and its type -------------------------------------------

    def test_module_contents(self):
        assert_ours(self.module, self.module_name)
        self.assertIsNone(self.module.__doc__)
        self.assertEqual(repr(self.type), "<class '%s'>" % self.type_name)
        self.assertEqual(self.type.__module__, self.module_name)
        self.assertEqual(self.type.__name__, self.fname)
        self.assertIsNone(self.type.__doc__)
        self.assertIs(type(self.new()), self.type)
        self.assertIs(type(self.new().copy()), self.type)
        public = sorted(n for n in dir(self.module) if not n.startswith("__"))
        self.assertEqual(public, sorted([self.fname, self.type_attribute]))

    def test_docstrings_carry_signatures(self):
        self.assertEqual(self.new.__text_signature__, "($module, /, string=b'')")
        self.assertEqual(self.new.__doc__, "Return a new %s hash object; optionally "
                         "initialized with a string." % self.title)
        self.assertEqual(str(inspect.signature(self.new)), "(string=b'')")
        methods = {
            "copy": ("($self, /)", "Return a copy of the hash object."),
            "digest": ("($self, /)", "Return the digest value as a bytes object."),
            "hexdigest": ("($self, /)",
                          "Return the digest value as a string of hexadecimal digits."),
            "update": ("($self, obj, /)",
                       "Update this hash object's state with the provided string."),
        }
        for name, (signature, doc) in methods.items():
            method = getattr(self.type, name)
            self.assertEqual(method.__text_signature__, signature, name)
            self.assertEqual(method.__doc__, doc, name)
        for name in ("block_size", "name", "digest_size"):
            self.assertIsNone(getattr(self.type, name).__doc__, name)

    def test_type_cannot_be_called(self):
        kind, text = host_error(lambda: type(iter([]))())
        assert_raises_text(kind, text.replace("list_iterator", self.type_name), self.type)
        assert_raises_text(kind, text.replace("list_iterator", self.type_name),
                                self.type, b"abc")

    def test_type_cannot_be_subclassed(self):
        kind, text = host_error(lambda: type("Sub", (bool,), {}))
        assert_raises_text(kind, text.replace("bool", self.type_name),
                                type, "Sub", (self.type,), {})

    def test_objects_hold_no_attributes_and_are_not_tracked(self):
        h = self.new(b"abc")
        self.assertFalse(gc.is_tracked(h))
        with self.assertRaises(AttributeError):
            h.extra = 1
        self.assertFalse(hasattr(h, "__dict__"))

    def test_getters(self):
        h = self.new()
        self.assertEqual((h.name, h.digest_size, h.block_size), (self.fname, self.size, 64))
        self.assertIs(type(h.name), str)
        self.assertIs(type(h.digest_size), int)
        self.assertIs(type(h.block_size), int)
        for name in ("name", "digest_size", "block_size"):
            with self.assertRaises(AttributeError):
                setattr(h, name, 1)
            with self.assertRaises(AttributeError):
                delattr(h, name)
        self.assertEqual((h.name, h.digest_size, h.block_size), (self.fname, self.size, 64))
        self.assertEqual(len(h.digest()), h.digest_size)

    # -- digests -------------------------------------------------------------

    def test_every_length_against_openssl(self):
        rng = random.Random(self.fname)
        for n in range(301):
            data = random_bytes(rng, n)
            self.assert_same_digest(self.new(data), data, "length %d" % n)
            h = self.new()
            h.update(data)
            self.assert_same_digest(h, data, "length %d fed by update" % n)

    def test_random_splits_against_openssl(self):
        rng = random.Random(7)
        for _ in range(300):
            data = random_bytes(rng, rng.randrange(1500))
            cuts = sorted(rng.randrange(len(data) + 1) for _ in range(rng.randrange(5)))
            pieces = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
            h = self.new(pieces[0]) if rng.random() < 0.5 else self.new(string=pieces[0])
            for piece in pieces[1:]:
                h.update(piece)
            self.assert_same_digest(h, data, "cuts %r of %d bytes" % (cuts, len(data)))

    def test_published_examples(self):
        examples = RFC1321_SUITE if self.fname == "md5" else FIPS180_EXAMPLES
        for message, digest in examples:
            self.assertEqual(self.new(message).hexdigest(), digest, message[:20])
        a = self.new()
        for _ in range(1000):
            a.update(b"a" * 1000)
        self.assertEqual(a.hexdigest(), examples[-1][1])

    def test_empty_message_in_every_form(self):
        empty = self.oracle()().digest()
        for h in (self.new(), self.new(b""), self.new(string=b""), self.new(bytearray()),
                  self.new(memoryview(b""))):
            self.assertEqual(h.digest(), empty)
        self.assertEqual(self.new(string=b"abc").digest(), self.new(b"abc").digest())

    def test_digest_is_repeatable_and_update_may_follow(self):
        h = self.new(b"first run, ")
        first = h.digest()
        self.assertEqual(h.digest(), first)
        self.assertEqual(h.hexdigest(), first.hex())
        self.assertEqual(h.hexdigest(), h.hexdigest())
        self.assertEqual(len(h.hexdigest()), 2 * self.size)
        h.update(b"second run")
        self.assert_same_digest(h, b"first run, second run")

    def test_empty_update_changes_nothing(self):
        h = self.new(b"x" * 100)
        before = h.digest()
        self.assertIsNone(h.update(b""))
        h.update(bytearray())
        self.assertEqual(h.digest(), before)

    def test_copy_is_independent(self):
        h = self.new(b"shared prefix " * 10)
        c = h.copy()
        self.assertIsNot(c, h)
        self.assertEqual(c.digest(), h.digest())
        c.update(b"copy only")
        self.assert_same_digest(h, b"shared prefix " * 10)
        self.assert_same_digest(c, b"shared prefix " * 10 + b"copy only")
        h.update(b"original only")
        self.assert_same_digest(c, b"shared prefix " * 10 + b"copy only")
        self.assert_same_digest(h, b"shared prefix " * 10 + b"original only")
        del h
        self.assert_same_digest(c, b"shared prefix " * 10 + b"copy only")

    # -- what counts as bytes -------------------------------------------------

    def test_every_buffer_kind_hashes_its_flat_bytes(self):
        raw = bytes(range(256)) * 3
        words = array.array("I", range(100))
        two_d = memoryview(bytearray(raw[:60])).cast("B", shape=[6, 10])
        flat_ctypes = (ctypes.c_uint8 * 10).from_buffer_copy(raw[:10])
        kinds = [
            (raw, raw),
            (bytearray(raw), raw),
            (memoryview(raw), raw),
            (memoryview(raw)[5:300], raw[5:300]),
            (words, words.tobytes()),
            (array.array("d", [1.5, -2.25]), array.array("d", [1.5, -2.25]).tobytes()),
            (memoryview(raw).cast("I"), raw),
            # A memoryview hands a simple request a one-dimensional view of
            # any C-contiguous shape.
            (two_d, raw[:60]),
            (flat_ctypes, raw[:10]),
            # A scalar's view has no dimension at all.
            (ctypes.c_uint32(0x04030201), bytes([1, 2, 3, 4])),
        ]
        for obj, flat in kinds:
            what = type(obj).__name__
            self.assert_same_digest(self.new(obj), flat, what)
            self.assert_same_digest(self.new(string=obj), flat, what)
            h = self.new(b"head")
            h.update(obj)
            self.assert_same_digest(h, b"head" + flat, what)

    def test_views_are_released(self):
        # A bytearray cannot be resized while a view of it is held.
        data = bytearray(b"resizable" * 10)
        h = self.new(data)
        data.extend(b"!")
        h.update(data)
        data.extend(b"?")
        self.new(string=data)
        data.extend(b".")
        self.assert_same_digest(h, b"resizable" * 20 + b"!")

    def test_more_than_one_dimension_is_refused(self):
        # ctypes arrays report their shape even to a simple request.
        grid = ((ctypes.c_uint8 * 4) * 3)()
        self.assertEqual(memoryview(grid).ndim, 2)
        references = sys.getrefcount(grid)
        h = self.new(b"kept")
        for call in (self.new, lambda obj: self.new(string=obj), h.update):
            assert_raises_text(BufferError, DIMENSION_MESSAGE, call, grid)
        # Each refused view was released: the views held no reference.
        self.assertEqual(sys.getrefcount(grid), references)
        self.assert_same_digest(h, b"kept")

    def test_exporter_refusals_pass_through(self):
        strided = memoryview(b"abcdefgh")[::2]
        released = memoryview(b"abc")
        released.release()
        h = self.new(b"kept")
        for obj in (strided, released):
            # bytes.startswith makes the same simple request.
            kind, text = host_error(lambda: b"".startswith(obj))
            for call in (self.new, h.update):
                assert_raises_text(kind, text, call, obj)
        self.assert_same_digest(h, b"kept")

    def test_text_is_refused(self):
        h = self.new(b"kept")
        for text in ("abc", "", Text("abc"), Text("")):
            for call in (self.new, lambda obj: self.new(string=obj), h.update):
                assert_raises_text(TypeError, UNICODE_MESSAGE, call, text)
        self.assert_same_digest(h, b"kept")

    def test_non_buffers_are_refused(self):
        h = self.new(b"kept")
        for obj in (None, 1, 1.5, object(), [1, 2], {}, (b"a",), self.type):
            for call in (self.new, lambda obj: self.new(string=obj), h.update):
                assert_raises_text(TypeError, BUFFER_MESSAGE, call, obj)
        self.assert_same_digest(h, b"kept")

    # -- allocation failures ------------------------------------------------

    def test_failed_allocations_raise_memory_error_and_keep_the_state(self):
        h = self.new(b"kept")
        copy, failures = until_memory_suffices(h.copy)
        self.assertGreater(failures, 0)
        self.assert_same_digest(copy, b"kept")
        for name in ("digest", "hexdigest"):
            value, failures = until_memory_suffices(getattr(h, name))
            self.assertGreater(failures, 0, name)
            self.assertEqual(value, getattr(self.oracle()(b"kept"), name)(), name)
        self.assert_same_digest(h, b"kept")

    def test_failed_creation_releases_the_view(self):
        # A bytearray cannot be resized while a view of it is held.
        data = bytearray(b"resizable")
        for make in (lambda: self.new(data), lambda: self.new(string=data)):
            h, failures = until_memory_suffices(make)
            self.assertGreater(failures, 0)
            data.extend(b"!")
            self.assert_same_digest(h, bytes(data[:-1]))
        empty, failures = until_memory_suffices(self.new)
        self.assertGreater(failures, 0)
        self.assert_same_digest(empty, b"")

    def test_import_fails_cleanly_wherever_memory_runs_out(self):
        path = module_path(self.module_name)
        loaded = imports_until_memory_suffices(self.module_name, path)
        self.assertEqual(loaded, [path, " ".join(sorted([self.fname, self.type_attribute]))])

    # -- argument handling --------------------------------------------------

    def test_argument_unpacking_errors(self):
        # str.splitlines takes one optional argument, by position or as a
        # keyword, through the same unpacker.
        cases = [
            ((b"a", b"b"), {}),
            ((b"a", b"b", b"c"), {}),
            ((), {"x": b"a"}),
            ((b"a",), {"x": b"a"}),
            ((b"a",), {"string": b"a"}),
            ((), {"string": b"a", "x": b"b"}),
            ((), {"x": b"a", "y": b"b"}),
            # A near miss, which newer hosts answer with a suggestion.
            ((), {"strin": b"a"}),
        ]
        names = {"string": "keepends", "strin": "keepend"}
        for args, kwargs in cases:
            oracle_kwargs = {names.get(k, k): 0 for k in kwargs}
            kind, text = host_error(lambda: "".splitlines(*[0] * len(args), **oracle_kwargs))
            text = text.replace("splitlines", self.fname).replace("keepends", "string")
            text = text.replace("keepend", "strin")
            assert_raises_text(kind, text, self.new, *args, **kwargs)

    def test_method_argument_errors(self):
        h = self.new(b"kept")
        qualified = self.fname + ".update"
        for args, kwargs in (((), {}), ((b"a", b"b"), {}), ((), {"obj": b"a"})):
            kind, text = host_error(lambda: [].append(*args, **kwargs))
            text = text.replace("list.append", qualified).replace("append", "update")
            assert_raises_text(kind, text, h.update, *args, **kwargs)
        for name in ("copy", "digest", "hexdigest"):
            for args, kwargs in (((1,), {}), ((), {"x": 1})):
                kind, text = host_error(lambda: [].copy(*args, **kwargs))
                text = text.replace("list.copy", self.fname + "." + name)
                text = text.replace("copy()", name + "()")
                assert_raises_text(kind, text, getattr(h, name), *args, **kwargs)
        self.assert_same_digest(h, b"kept")


class Md5(HashModule, unittest.TestCase):
    module_name = "_md5"


class Sha1(HashModule, unittest.TestCase):
    module_name = "_sha1"


if __name__ == "__main__":
    unittest.main()
