"""The generator's refusals: each bad interface file and the exact message it gives, with exit status 1."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

GENERATOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tessil-interface")

# (what is wrong, the file's text, the message after "FILE:")
CASES = [
    ("no package", "record R {}", "1:1: expected 'package', found 'record'"),
    ("a second package", "package a; package b;", "1:12: the package is given once, at the start"),
    ("block comment", "package a; /* x */", "1:12: comments are written // to the end of the line; /* is not supported"),
    ("stray character", "package a; @", "1:12: unexpected character '@'"),
    ("unterminated string", 'package a;\nconst string8 S = "x;', "2:19: the string does not end on its line"),
    ("unknown escape", 'package a; const string8 S = "\\q";', "1:31: unknown escape in a string (only \\\" \\\\ \\n are known)"),
    ("missing semicolon", "package a;\nrecord R { int32 x }", "2:20: expected ';', found '}'"),
    ("unknown type", "package a; record R { Foo x; }", "1:23: unknown type 'Foo'"),
    ("used before declared", "package a; record R { P p; } record P {}", "1:23: unknown type 'P'"),
    ("constant as a type", "package a; const int32 C = 1; record R { C x; }", "1:42: 'C' is a constant, not a type"),
    ("two question marks", "package a; record R { int32?? x; }", "1:29: a type takes one '?' at most"),
    ("keyword", "package a; record R { int32 class; }", "1:29: 'class' is a C++ keyword"),
    ("reserved name", "package a; record std {}", "1:19: 'std' is reserved for the generated code"),
    ("built-in type", "package a; record int32 {}", "1:19: 'int32' is a built-in type"),
    ("duplicate declaration", "package a; enum E { A = 0; } record E {}", "1:37: 'E' is declared already"),
    ("duplicate field", "package a; record R { int32 x; bool x; }", "1:37: duplicate field 'x'"),
    ("field hides a type", "package a; enum E { A = 0; } record R { E E; }", "1:43: 'E' names a declaration of the file and cannot name a member too"),
    ("empty enum", "package a; enum E { }", "1:17: enum 'E' needs at least one member"),
    ("duplicate enum value", "package a; enum E { A = 1; B = 1; }", "1:28: duplicate enum value 1"),
    ("default of the wrong type", 'package a; record R { int64 x = "s"; }', "1:33: the value of field 'x' must be an int64"),
    ("default out of range", "package a; record R { uint32 x = -1; }", "1:34: -1 is out of the uint32 range"),
    ("default not a member", "package a; enum E { A = 0; } record R { E e = B; }", "1:47: the value of field 'e' must be a member of enum E"),
    ("default of a list", "package a; record R { list<int32> x = 1; }", "1:39: field 'x' of type list<int32> cannot have a default (only numbers, bool, strings and enums can)"),
    ("constant out of range", "package a; const int32 X = 2147483648;", "1:28: 2147483648 is out of the int32 range"),
    ("code 0", "package a; interface I { 0: f(); }", "1:26: a method code is 1 to 16777215"),
    ("code too large", "package a; interface I { 16777216: f(); }", "1:26: a method code is 1 to 16777215"),
    ("duplicate code", "package a; interface I { 1: f(); 1: g(); }", "1:34: duplicate method code 1"),
    ("reserved code", "package a; interface I { reserved 4; 4: f(); }", "1:38: code 4 is reserved"),
    ("duplicate method", "package a; interface I { 1: f(); 2: f(); }", "1:37: duplicate name 'f'"),
    ("method taken by the classes", "package a; interface I { 1: descriptor(); }", "1:29: 'descriptor' is taken by the generated classes"),
    ("duplicate argument", "package a; interface I { 1: f(int32 x, int32 x); }", "1:46: duplicate argument 'x'"),
    ("oneway with a result", "package a; interface I { 1: oneway f() -> int32; }", "1:40: a oneway method has no result"),
    ("service error code 0", "package a; interface I { error E = 0; }", "1:32: a service error code is 1 to 2147483647"),
    ("clash with a generated class", "package a; interface I {} record IProxy {}", "1:34: 'IProxy' is the name of a class generated for an interface"),
    ("end of file", "package a;\nrecord R { int32 x = 1", "2:23: expected ';', found the end of the file"),
    ("too large", "package a;" + " " * 256 * 1024, "1:1: the file is larger than 256 KiB"),
]


class RefusalTest(unittest.TestCase):
    def test_each_bad_file_gives_its_message(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "bad.tsi")
            for name, text, message in CASES:
                with self.subTest(name):
                    pathlib.Path(path).write_text(text, encoding="utf-8")
                    run = subprocess.run([sys.executable, GENERATOR, "--check", path], capture_output=True, text=True)
                    self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", f"{path}:{message}\n"))

    def test_output_is_written_only_when_it_changes(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "small.tsi")
            pathlib.Path(path).write_text("package a.b;\nconst int32 X = 1;\n", encoding="utf-8")
            header = os.path.join(folder, "out", "small_interface.h")
            command = [sys.executable, GENERATOR, "--output-dir", os.path.join(folder, "out"), path]
            self.assertEqual(subprocess.run(command).returncode, 0)
            os.utime(header, (0, 0))
            self.assertEqual(subprocess.run(command).returncode, 0)
            self.assertEqual(os.stat(header).st_mtime, 0)
