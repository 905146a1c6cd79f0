"""Ownership of library handles.

A Handle owns one pointer returned by a factory export and releases it exactly once: on close(),
at the end of a with-block, or when the owning object is garbage-collected. A closed handle is
never passed to C: use() raises ValueError instead. A close() that races with calls in progress on
other threads only marks the handle closed; the last of those calls releases it when it returns,
so no call ever runs on freed memory.

Objects that own a handle cannot be copied or pickled: a copy would use the library object after
its owner released it, and a pickle would carry an address that means nothing elsewhere.
"""
import contextlib
import threading
import weakref

from ._native import call


def _refuse_copy(kind):
    raise TypeError(f"a {kind} owns a library object and cannot be copied or pickled; "
                    f"create another one instead")


class Handle:
    def __init__(self, owner, pointer, release_function, kind):
        self._pointer = pointer
        self._release_function = release_function
        self._kind = kind
        self._lock = threading.Lock()
        self._users = 0
        self._closed = False
        self._released = False
        # Tied to the owner, so that collecting the owner closes the handle; the finaliser holds
        # the handle, never the owner.
        self._finalizer = weakref.finalize(owner, self.close)

    @property
    def closed(self):
        return self._closed

    @property
    def released(self):
        return self._released

    def _release(self):
        self._finalizer.detach()
        self._released = True
        call(self._release_function, self._pointer)

    @contextlib.contextmanager
    def use(self):
        """The live pointer, for the duration of one library call."""
        with self._lock:
            if self._closed:
                raise ValueError(f"{self._kind} is closed")
            self._users += 1
        try:
            yield self._pointer
        finally:
            with self._lock:
                self._users -= 1
                release_now = self._closed and self._users == 0
            if release_now:
                self._release()

    def close(self):
        with self._lock:
            if self._closed:
                return
            self._closed = True
            release_now = self._users == 0
        if release_now:
            self._release()

    def __copy__(self):
        _refuse_copy(self._kind)

    def __deepcopy__(self, memo):
        _refuse_copy(self._kind)

    def __reduce_ex__(self, protocol):
        _refuse_copy(self._kind)


class HandleOwner:
    """Base of the classes that wrap a handle: close(), `closed`, with-blocks, and no copies."""

    _handle: Handle

    def close(self):
        """Releases the library object now. Further use raises ValueError; closing twice is fine."""
        self._handle.close()

    @property
    def closed(self):
        return self._handle.closed

    def __enter__(self):
        if self.closed:
            raise ValueError(f"{type(self).__name__} is closed")
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __copy__(self):
        _refuse_copy(type(self).__name__)

    def __deepcopy__(self, memo):
        _refuse_copy(type(self).__name__)

    def __reduce_ex__(self, protocol):
        _refuse_copy(type(self).__name__)
