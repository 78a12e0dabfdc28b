"""The exceptions of the binding and the statuses of the driver library.

A request that fails raises :class:`TransferError`, an :class:`OSError` as smbus2 raises for a
failed bus transfer; a reply shorter than asked raises its subclass :class:`ShortReply`, so that
bytes which never arrived are never handed out as data. Bad arguments raise :class:`ValueError`
(out of range, unknown name) or :class:`TypeError` (not a number, not bytes) before anything
reaches the instrument.
"""

from __future__ import annotations

import enum
from typing import Optional

__all__ = ["Status", "TransferError", "ShortReply", "NoInstrument", "LibraryNotFound",
           "CaptureError"]


class Status(enum.IntEnum):
    """The result of a device request, as every export of the driver library returns it."""

    NOT_DONE = 0  #: port not open, or the write or read failed or timed out
    COMPLETE = 1
    SHORT_REPLY = 2  #: fewer reply bytes arrived than the request asks for


_STATUS_TEXT = {
    Status.NOT_DONE: "not done: the port is not open, or the write or read failed or timed out",
    Status.COMPLETE: "complete",
    Status.SHORT_REPLY: "short reply",
}


class TransferError(OSError):
    """A request to the instrument was not done.

    :ivar operation: the export that failed, e.g. ``"I2C_Master_Read"``.
    :ivar status: what it returned (0 not done, 2 short reply).
    """

    def __init__(self, operation: str, status: int = Status.NOT_DONE, detail: Optional[str] = None):
        self.operation = operation
        self.status = int(status)
        try:
            text = _STATUS_TEXT[Status(self.status)]
        except ValueError:
            text = "an unknown status"
        message = f"{operation} failed with status {self.status} ({text})"
        super().__init__(f"{message}: {detail}" if detail else message)


class ShortReply(TransferError):
    """The instrument's reply was shorter than the request asks for (status 2).

    Which bytes arrived the library does not say, so none are returned unless the call was asked
    for partial results (``partial=True`` on the byte reads).
    """

    def __init__(self, operation: str, detail: Optional[str] = None):
        super().__init__(operation, Status.SHORT_REPLY, detail)


class NoInstrument(TransferError):
    """No instrument of the analyzer's family is attached, so its port cannot open."""

    def __init__(self, message: str):
        OSError.__init__(self, message)
        self.operation = "OpenUSBPort"
        self.status = int(Status.NOT_DONE)


class LibraryNotFound(OSError):
    """None of the places searched holds the library; the message names each and what to install."""


class CaptureError(ValueError):
    """A capture that the decode library cannot read or decode, with its reason in one line."""
