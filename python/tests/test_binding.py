"""The ctypes declarations against the shipped headers, and the library-error mechanism."""
import ctypes
import re
import threading
from pathlib import Path

import numpy as np
import pytest

import pinpoint
from pinpoint import _localizer, _native
from pinpoint._native import SIGNATURES, call, lib
from pinpoint.localization_table import ROW_DTYPE

HEADER_DIR = Path(pinpoint.library_path()).parents[1] / "include" / "pinpoint"
HEADER = HEADER_DIR / "pinpoint.h"
LOCALIZER_HEADER = HEADER_DIR / "localizer.h"


def header_texts():
    """pinpoint.h and every family header it includes."""
    umbrella = HEADER.read_text()
    included = re.findall(r'#include "pinpoint/(\w+\.h)"', umbrella)
    return [umbrella] + [(HEADER_DIR / name).read_text() for name in included]


def header_text():
    return "\n".join(header_texts())

# Declared by the library but deliberately not bound: they do nothing or return no object.
NOT_BOUND = {"Gauss_CreatePSF_XYIBgSigma", "FFTPupilPSF_Create", "PSF_DrawSpots",
             "CrossCorrelationDriftEstimate",
             "PSF_WrapCUDA_PSF"}  # takes a CUDA_PSF, which no export hands out
# Header sections whose every function the package binds.
BOUND_SECTIONS = ("PSF exports", "Gauss2D batch exports", "Analysis exports: FFTs",
                  "Analysis exports: drift",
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
    return declarations(header_text())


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
    texts = header_texts()
    for section in BOUND_SECTIONS:
        marker = f"/* ==== {section} ==== */"
        text, = (t for t in texts if marker in t)
        body = text.split(marker)[1].split("/* ====")[0]
        for name in declarations(body):
            assert name in SIGNATURES or name in NOT_BOUND, f"{name} ({section}) has no binding"


def test_every_localizer_export_is_bound():
    exports = declarations(LOCALIZER_HEADER.read_text())
    assert len(exports) >= 10
    assert sorted(name for name in exports if name not in SIGNATURES) == []


_C_TYPES = {"int32_t": ctypes.c_int32, "uint32_t": ctypes.c_uint32, "int64_t": ctypes.c_int64,
            "float": ctypes.c_float, "int": ctypes.c_int}


def header_structures():
    """ctypes structures built from the typedef structs of the shipped headers, member by member
    as the header declares them."""
    text = c_only(header_text())
    structures = {}
    for body, name in re.findall(r"typedef struct \w+ \{(.*?)\} (\w+);", text, flags=re.S):
        fields = []
        for member in (m.strip() for m in body.split(";") if m.strip()):
            kind, names = re.match(r"(?:const\s+)?(\w+\s*\**)\s*(.*)", member, re.S).groups()
            base = kind.rstrip("* ").strip()
            c_type = ctypes.c_void_p if "*" in kind else _C_TYPES.get(base) or structures[base]
            fields += [(n.strip(), c_type) for n in names.split(",")]
        structures[name] = type(name, (ctypes.Structure,), {"_fields_": fields})
    return structures


@pytest.mark.parametrize("name", ["LocalizerSettings", "LocalizationRow", "LocalizerSummary",
                                  "LocalizationSettings"])
def test_localizer_records_mirror_the_header(name):
    declared = header_structures()[name]
    mirrored = getattr(_localizer, name)
    assert ctypes.sizeof(mirrored) == ctypes.sizeof(declared), name
    assert [f[0] for f in mirrored._fields_] == [f[0] for f in declared._fields_], name
    for field, _ in declared._fields_:
        assert getattr(mirrored, field).offset == getattr(declared, field).offset, field
        assert getattr(mirrored, field).size == getattr(declared, field).size, field


def test_the_table_dtype_holds_the_row_bytes():
    row = header_structures()["LocalizationRow"]
    assert ROW_DTYPE.itemsize == ctypes.sizeof(row)
    for (field, _), name in zip(row._fields_, ROW_DTYPE.names):
        assert ROW_DTYPE.fields[name][1] == getattr(row, field).offset, (field, name)
        assert ROW_DTYPE.fields[name][0].itemsize == getattr(row, field).size, (field, name)


def test_the_library_writes_the_settings_record_where_the_binding_reads_it():
    # Bytes past the record stay untouched, and the defaults land on their fields.
    size = ctypes.sizeof(_localizer.LocalizerSettings)
    buffer = (ctypes.c_ubyte * (size + 64))(*([0xAB] * (size + 64)))
    call("Localizer_DefaultSettings", buffer, 48, 32)
    assert bytes(buffer[size:]) == b"\xab" * 64
    settings = _localizer.LocalizerSettings.from_buffer(buffer)
    assert (settings.width, settings.height, settings.gain, settings.numStreams) == (48, 32, 1, 3)
    assert settings.detector is None and settings.keepAll == 0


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
