"""Argument checks: every value is checked against its C type and the family's maps before it
reaches ctypes, which would otherwise cut 0x1A0 to 0xA0 without a word."""

from __future__ import annotations

import math
import operator
from typing import Any, Sequence

import numpy as np


def integer(value: Any, name: str, low: int, high: int, *, flag: bool = False) -> int:
    """``value`` as an int from ``low`` to ``high``; TypeError or ValueError naming ``name``.
    True and False are taken only where ``flag`` says the argument is a flag or a state."""
    if isinstance(value, (bool, np.bool_)) and not flag:
        raise TypeError(f"{name} must be an integer from {low} to {high}, not {value!r}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(
            f"{name} must be an integer from {low} to {high}, not {type(value).__name__} "
            f"{value!r}") from None
    if not low <= number <= high:
        if "address" in name:
            raise ValueError(f"{name} must be a 7-bit address (0x00 to 0x7f) or an even 8-bit "
                             f"write address (0x80 to 0xfe), not {number:#x}")
        raise ValueError(f"{name} must be from {low} to {high}, not {number}")
    return number


def positive(value: Any, name: str) -> float:
    """``value`` as a finite float above zero."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number above 0, not {value!r}") from None
    if not (number > 0 and math.isfinite(number)):
        raise ValueError(f"{name} must be a finite number above 0, not {value!r}")
    return number


def indexed(value: Any, name: str, names: Sequence[str], owner: str, what: str) -> int:
    """The index of ``value`` among ``names``: a name (case ignored) or its index.

    ``owner`` and ``what`` make the message: "SFP has no signal 'X'; its signals: ...".
    """
    listing = ", ".join(names)
    if not names:
        raise ValueError(f"{owner} has no {what}s")
    if isinstance(value, str):
        wanted = value.strip().lower()
        for index, candidate in enumerate(names):
            if candidate.lower() == wanted:
                return index
        raise ValueError(f"{owner} has no {what} {value!r}; its {what}s: {listing}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a name or an index, not {type(value).__name__} "
                        f"{value!r}") from None
    if not 0 <= number < len(names):
        raise ValueError(f"{name} must be from 0 to {len(names) - 1} ({owner}: {listing}), "
                         f"not {number}")
    return number


def byte_string(data: Any, name: str, limit: int) -> bytes:
    """``data`` (bytes, a sequence of ints 0 to 255, or an integer NumPy array) as bytes of at
    most ``limit``."""
    if isinstance(data, str):
        raise TypeError(f"{name} must be bytes or a sequence of integers, not str "
                        "(encode text first)")
    if isinstance(data, np.ndarray):
        if data.dtype.kind not in "iub":
            raise TypeError(f"{name} must hold integers, not {data.dtype}")
        flat = data.ravel()
        if flat.size and (flat.min() < 0 or flat.max() > 255):
            raise ValueError(f"{name} must hold values from 0 to 255")
        payload = flat.astype(np.uint8).tobytes()
    elif isinstance(data, (bytes, bytearray, memoryview)):
        payload = bytes(data)
    else:
        try:
            payload = bytes(integer(v, f"each byte of {name}", 0, 255) for v in data)
        except TypeError as error:
            if "each byte" in str(error):
                raise
            raise TypeError(f"{name} must be bytes or a sequence of integers, not "
                            f"{type(data).__name__}") from None
    if len(payload) > limit:
        raise ValueError(f"{name} holds {len(payload)} bytes; at most {limit} fit")
    return payload


def address(value: Any, name: str = "address") -> int:
    """The 8-bit write address the library takes, from a 7-bit address (0x00 to 0x7f, as smbus2
    and i2c-tools write them: 0x50 is 0xA0) or an even 8-bit write address (0x80 to 0xfe), as
    the command-line tool reads ADDR."""
    number = integer(value, name, 0, 0xFE)
    if number >= 0x80 and number & 1:
        raise ValueError(f"{name} must be a 7-bit address (0x00 to 0x7f) or an even 8-bit write "
                         f"address (0x80 to 0xfe), not {number:#x}")
    return number << 1 if number < 0x80 else number
