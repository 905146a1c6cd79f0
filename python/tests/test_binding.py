"""The ctypes declarations against the shipped header, and the library-error mechanism."""
import ctypes
import re
import threading
from pathlib import Path

import pytest

import pinpoint
from pinpoint import _native
from pinpoint._native import SIGNATURES, call, lib

HEADER = Path(pinpoint.library_path()).parents[1] / "include" / "pinpoint" / "pinpoint.h"

# Declared by the library but deliberately not bound: they do nothing or return no object.
NOT_BOUND = {"Gauss_CreatePSF_XYIBgSigma", "FFTPupilPSF_Create", "PSF_DrawSpots",
             "CrossCorrelationDriftEstimate",
             "PSF_WrapCUDA_PSF"}  # takes a CUDA_PSF, which no export hands out
# Header sections whose every function the package binds.
BOUND_SECTIONS = ("PSF exports", "Gauss2D batch exports", "Analysis exports: FFTs and drift",
                  "SILM pattern-analysis exports", "Host localization pipeline")


def c_only(text):
    text = re.sub(r"#ifdef __cplusplus.*?#(?:else|endif)", "", text, flags=re.S)
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"^\s*#.*$", "", text, flags=re.M)


def declarations(text):
    """name -> (result type text, [argument type texts]) of every PINPOINT_API function."""
    found = {}
    for result, name, args in re.findall(r"PINPOINT_API\s+([^;(]*?)\b(\w+)\s*\(([^)]*)\)",
                                          c_only(text)):
        args = [a.strip() for a in args.split(",") if a.strip() and a.strip() != "void"]
        found[name] = (result.strip(), args)
    return found


def c_kind(declaration):
    """'pointer', 'int', 'int64', 'float', 'bool', 'char' or 'void' for a C type (with parameter
    name)."""
    if "..." in declaration:
        return "variadic"
    if "*" in declaration or "Callback" in declaration:
        return "pointer"
    words = declaration.replace("const", "").split()
    base = words[0] if words else "void"
    return {"int": "int", "int32_t": "int", "int64_t": "int64", "float": "float", "bool": "bool",
            "char": "char", "void": "void"}[base]


def ctypes_kind(t):
    if t is None:
        return "void"
    if t in (ctypes.c_void_p, ctypes.c_char_p) or issubclass(t, (ctypes._Pointer,
                                                                  ctypes._CFuncPtr)):
        return "pointer"
    return {ctypes.c_int: "int", ctypes.c_int64: "int64", ctypes.c_float: "float",
            ctypes.c_bool: "bool", ctypes.c_char: "char"}[t]


@pytest.fixture(scope="module")
def header_functions():
    return declarations(HEADER.read_text())


def test_every_binding_matches_its_declaration(header_functions):
    for name, (restype, argtypes) in SIGNATURES.items():
        assert name in header_functions, f"{name} is bound but not declared"
        result, args = header_functions[name]
        assert ctypes_kind(restype) == c_kind(result), name
        if argtypes is None:  # variadic
            assert c_kind(args[-1]) == "variadic", name
            continue
        assert [ctypes_kind(t) for t in argtypes] == [c_kind(a) for a in args], name


def test_every_function_of_the_bound_families_is_bound():
    text = HEADER.read_text()
    for section in BOUND_SECTIONS:
        body = text.split(f"/* ==== {section} ==== */")[1].split("/* ====")[0]
        for name in declarations(body):
            assert name in SIGNATURES or name in NOT_BOUND, f"{name} ({section}) has no binding"


def test_every_binding_resolves_in_the_shipped_library():
    for name in SIGNATURES:
        assert callable(getattr(lib, name))


def test_unknown_names_are_not_bound():
    with pytest.raises(AttributeError, match="no binding"):
        lib.NotAFunction  # noqa: B018


def test_a_failing_call_raises_error_with_the_library_message():
    with pytest.raises(pinpoint.Error) as failure:
        call("PSF_ThetaSize", None)  # the library rejects a null handle with a last error
    assert failure.value.function == "PSF_ThetaSize"
    assert failure.value.message and "\n" not in failure.value.message
    assert str(failure.value).startswith("PSF_ThetaSize: ")
    assert lib.GetLastErrorMessage() == b"", "the error is consumed when raised"


def test_an_earlier_failure_does_not_leak_into_the_next_call():
    lib.PSF_ThetaSize(None)  # a raw call leaves its error behind
    assert lib.GetLastErrorMessage() != b""
    call("ctypes_test")  # must not report the stale error


def test_errors_belong_to_the_thread_that_failed():
    stop = threading.Event()
    clean_failures = []

    def fail_repeatedly():
        while not stop.is_set():
            lib.PSF_ThetaSize(None)

    failing = threading.Thread(target=fail_repeatedly)
    failing.start()
    try:
        for _ in range(2000):
            try:
                call("ctypes_test")
            except pinpoint.Error as e:
                clean_failures.append(e)
    finally:
        stop.set()
        failing.join()
    assert clean_failures == []


def test_library_is_loaded_from_inside_the_package():
    assert Path(_native.lib.path) == Path(pinpoint.__file__).parent / "lib" / "libpinpoint.so"
