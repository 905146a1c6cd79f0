"""Library messages into Python logging and callbacks; the debug-image hook; string helpers."""
import gc
import logging
import threading

import numpy as np
import pytest

import pinpoint
from pinpoint import diagnostics


@pytest.fixture
def captured():
    """Library messages delivered to a Python callback; logging is routed back afterwards."""
    messages = []
    pinpoint.set_debug_print_callback(messages.append)
    yield messages
    diagnostics.route_debug_print_to_logging()


def test_library_messages_reach_the_pinpoint_logger(caplog):
    with caplog.at_level(logging.DEBUG, logger="pinpoint"):
        pinpoint.debug_print("spot 3 converged\n")
        pinpoint.debug_print("100% of spots, no newline")
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [("pinpoint", logging.DEBUG, "spot 3 converged"),
                       ("pinpoint", logging.DEBUG, "100% of spots, no newline")]


def test_library_error_messages_are_logged_too(caplog):
    with caplog.at_level(logging.DEBUG, logger="pinpoint"):
        with pytest.raises(pinpoint.Error) as failure:
            pinpoint._native.call("PSF_ThetaSize", None)
    assert any(failure.value.message in r.getMessage() for r in caplog.records)


def test_callback_replaces_logging_and_none_stops_the_messages(captured, caplog):
    with caplog.at_level(logging.DEBUG, logger="pinpoint"):
        pinpoint.debug_print("one\n")
        pinpoint.set_debug_print_callback(None)
        pinpoint.debug_print("two\n")
    assert captured == ["one\n"]
    assert caplog.records == []


def test_callback_stays_alive_without_other_references(captured):
    seen = []
    pinpoint.set_debug_print_callback(lambda text: seen.append(text))
    gc.collect()
    pinpoint.debug_print("after collection\n")
    assert seen == ["after collection\n"]


def test_a_failing_callback_is_logged_and_the_library_goes_on(caplog):
    def broken(text):
        raise RuntimeError("callback bug")

    pinpoint.set_debug_print_callback(broken)
    try:
        with caplog.at_level(logging.DEBUG, logger="pinpoint"):
            pinpoint.debug_print("boom\n")
            pinpoint.diagnostics.ctypes_test()
    finally:
        diagnostics.route_debug_print_to_logging()
    assert any("callback bug" in (r.exc_text or "") for r in caplog.records)


def _failing_call():
    pinpoint._native.call("PSF_ThetaSize", None)  # a null handle: the library refuses it


def _quiet_failing_call():
    with pytest.raises(pinpoint.Error, match="null PSF handle"):
        _failing_call()


@pytest.mark.parametrize("inside", [
    lambda: pinpoint.find_index_in_split_string("x,y", "y"),
    _quiet_failing_call,
    lambda: pinpoint.debug_print("printed by the callback\n"),
], ids=["succeeding call", "failing call", "print"])
def test_calls_made_by_the_print_callback_leave_the_outer_error_alone(inside):
    seen = []

    def callback(text):
        seen.append(text)
        inside()

    pinpoint.set_debug_print_callback(callback)
    try:
        with pytest.raises(pinpoint.Error, match="null PSF handle") as failure:
            _failing_call()
        pinpoint.debug_print("a call that succeeds\n")  # must not inherit the callback's error
    finally:
        diagnostics.route_debug_print_to_logging()
    assert failure.value.function == "PSF_ThetaSize"
    assert seen == ["PSF_ThetaSize: null PSF handle\n", "a call that succeeds\n"]


def test_messages_from_many_threads_arrive_whole(captured):
    def talk(t):
        for i in range(200):
            pinpoint.debug_print(f"thread {t} message {i}\n")

    threads = [threading.Thread(target=talk, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(captured) == sorted(f"thread {t} message {i}\n" for t in range(6)
                                      for i in range(200))


def test_non_utf8_text_is_delivered_with_replacement(captured):
    pinpoint._native.lib.DebugPrintf(b"%s", b"bad \xff byte\n")
    assert captured == ["bad \ufffd byte\n"]


def test_debug_images_reach_the_callback_as_a_copied_stack():
    received = []
    stack = np.arange(3 * 4 * 5, dtype=np.float32).reshape(3, 4, 5)
    pinpoint.set_debug_image_callback(lambda images, label: received.append((images, label)))
    try:
        pinpoint.show_debug_image(stack, "frames")
    finally:
        pinpoint.set_debug_image_callback(None)
    stack[:] = -1  # the callback's array is its own
    (images, label), = received
    assert label == "frames"
    assert images.dtype == np.float32 and images.shape == (3, 4, 5)
    np.testing.assert_array_equal(images, np.arange(60, dtype=np.float32).reshape(3, 4, 5))


def test_debug_images_without_a_callback_do_nothing():
    pinpoint.set_debug_image_callback(None)
    pinpoint.show_debug_image(np.ones((1, 2, 2)), "ignored")


@pytest.mark.parametrize("setter", [pinpoint.set_debug_print_callback,
                                    pinpoint.set_debug_image_callback])
def test_callbacks_must_be_callable(setter):
    with pytest.raises(TypeError, match="callback"):
        setter("not callable")


@pytest.mark.parametrize("text, part, separator, index", [
    ("x,y,I,bg", "bg", ",", 3),
    ("x,y,I,bg", "g", ",", 3),  # a substring match, not a whole field
    ("x,y,I,bg", "x", ",", 0),
    ("x,y,I,bg", "z", ",", -1),
    ("x;y;z", "z", ";", 2),
])
def test_find_index_in_split_string(text, part, separator, index):
    assert pinpoint.find_index_in_split_string(text, part, separator) == index


@pytest.mark.parametrize("args, error, name", [
    ((b"x,y", "y"), TypeError, "text"),
    (("x,y", None), TypeError, "part"),
    (("x,y", "y", ",,"), ValueError, "separator"),
    (("x,y", "y", "\u00e9"), ValueError, "separator"),
])
def test_find_index_in_split_string_rejects_bad_arguments(args, error, name):
    with pytest.raises(error, match=f"^{name}:"):
        pinpoint.find_index_in_split_string(*args)


def test_host_target_is_the_best_unless_the_environment_asks_for_the_baseline():
    import os
    import subprocess
    import sys
    names = ("x86-64", "x86-64-v3", "x86-64-v4")
    if pinpoint.diagnostics.host_target() not in names:
        pytest.skip("a build for one CPU (PINPOINT_HOST_ARCH) has no choice")
    # The environment is read at the library's first use: fresh interpreters.
    code = "import pinpoint; print(pinpoint.diagnostics.host_target())"
    def target_with(wanted):
        env = dict(os.environ, PINPOINT_HOST_TARGET=wanted)
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, check=True).stdout.split()[-1]
    assert target_with("x86-64") == "x86-64"
    assert target_with("no-such-cpu") == pinpoint.diagnostics.host_target()
