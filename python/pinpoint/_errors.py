"""The exception raised when the library reports a failed call."""


class Error(RuntimeError):
    """A library call failed; the message is the library's own text.

    `function` names the C function that failed.
    """

    def __init__(self, message, function=None):
        super().__init__(message)
        self.message = message
        self.function = function

    def __str__(self):
        return f"{self.function}: {self.message}" if self.function else self.message
