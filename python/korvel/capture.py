"""Reading captures that oscilloscopes and logic analysers export, and plotting them."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import List, Optional, Union

import numpy as np


class CaptureError(ValueError):
    """A capture file that cannot be read, with the reason in one line."""


@dataclass
class Capture:
    times: np.ndarray
    scl: np.ndarray
    sda: np.ndarray


def _split(line: str) -> List[str]:
    separator = ";" if line.count(";") > line.count(",") else ","
    return [field.strip().strip('"') for field in line.split(separator)]


def _is_number(text: str) -> bool:
    try:
        float(text)
        return True
    except ValueError:
        return False


def read_csv(path: Union[str, os.PathLike], time: Union[int, str] = 0, scl: Union[int, str] = 1,
             sda: Union[int, str] = 2) -> Capture:
    """A CSV capture: a time column and two voltage columns, chosen by position or by header name.
    Header lines (anything before the first numeric row) are skipped; commas or semicolons."""
    if not os.path.isfile(path):
        raise CaptureError(f"file not found: {path}")
    columns = [time, scl, sda]
    rows: List[List[float]] = []
    header: Optional[List[str]] = None
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, start=1):
            line = line.strip()
            if not line:
                continue
            fields = _split(line)
            if not rows and not all(_is_number(f) for f in fields if f):
                header = [f.lower() for f in fields]
                continue
            if not rows:
                indexes = []
                for column in columns:
                    if isinstance(column, str):
                        if header is None or column.lower() not in header:
                            raise CaptureError(f"{path}: no column named {column!r}")
                        indexes.append(header.index(column.lower()))
                    else:
                        indexes.append(int(column))
            try:
                rows.append([float(fields[i]) for i in indexes])
            except (ValueError, IndexError):
                raise CaptureError(f"{path}: line {number} of the CSV is not numeric") from None
    if not rows:
        raise CaptureError(f"{path}: no samples")
    data = np.asarray(rows, dtype=np.float64)
    return Capture(data[:, 0].copy(), data[:, 1].copy(), data[:, 2].copy())


def plot(capture: Capture, decoded=None, path: Optional[str] = None, title: str = "I2C capture"):
    """Draws SCL and SDA with the decoded packets, STARTs and STOPs (needs matplotlib)."""
    try:
        import matplotlib

        if path is not None:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:  # pragma: no cover - matplotlib is optional
        raise RuntimeError("plotting needs matplotlib (apt-get install python3-matplotlib)") from error
    figure, axes = plt.subplots(2, 1, sharex=True, figsize=(12, 4))
    axes[0].plot(capture.times, capture.scl, drawstyle="steps-post", linewidth=0.8)
    axes[0].set_ylabel("SCL (V)")
    axes[1].plot(capture.times, capture.sda, drawstyle="steps-post", linewidth=0.8, color="tab:orange")
    axes[1].set_ylabel("SDA (V)")
    axes[1].set_xlabel("time")
    if decoded is not None:
        for t in decoded.start_times:
            for axis in axes:
                axis.axvline(t, color="green", linewidth=0.6)
        for t in decoded.stop_times:
            for axis in axes:
                axis.axvline(t, color="red", linewidth=0.6)
        text = " | ".join(" ".join(f"{b:02x}" for b in p.data) for p in decoded.packets)
        axes[0].set_title(f"{title}: {text}"[:200], fontsize=8)
    figure.tight_layout()
    if path is not None:
        figure.savefig(path)
        plt.close(figure)
    return figure
