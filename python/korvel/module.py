"""The module behind the instrument, described as ``korvel module`` describes it.

The description comes from the decode library's module description (``<korvel/module.h>``), the
code the command-line tool prints from, so that both describe a module alike: its identity and
every enumerated field in words, per-lane diagnostics with their units, alarm and warning flags
and thresholds. The binding does the reading, as the library asks for it half-page by half-page::

    with korvel.Analyzer("qsfp", simulated=True) as qsfp:
        module = qsfp.module()
    print(module["vendor"]["part_number"], module.lanes[0]["rx_power"])
    print(module.text)                     # the lines `korvel module` prints
"""

from __future__ import annotations

import ctypes
import json
from typing import TYPE_CHECKING, Any, Dict, List

from . import _decodelib
from .errors import TransferError

if TYPE_CHECKING:  # pragma: no cover
    from .analyzer import Analyzer

__all__ = ["ModuleDescription", "read_module"]

_LAYOUTS = {"SFF-8472": 1, "SFF-8636": 2, "CMIS": 3}
_SELECT_PAGE, _SELECT_BANK = 1, 2
_JSON, _TEXT = 0, 1
_WITH_PAGES = 1
_BANK_SELECT, _PAGE_SELECT = 126, 127


class ModuleDescription(dict):
    """The module's description: the JSON object of ``korvel module --json`` (without its
    "family") as a dict, e.g. ``d["vendor"]["part_number"]`` or
    ``d["diagnostics"]["lanes"][0]["rx_power"]["value"]``.

    :ivar text: the ``Field : value`` lines ``korvel module`` prints (with the page dumps of
        ``--hex`` when the module was read with ``hex=True``).
    """

    text: str

    def __init__(self, data: Dict[str, Any], text: str):
        super().__init__(data)
        self.text = text

    @property
    def lanes(self) -> List[Dict[str, Any]]:
        """The per-lane diagnostics (bias, TX and RX power: each with value, unit, flags and
        thresholds, and the lane's signals); empty when the module reports none."""
        diagnostics = self.get("diagnostics") or {}
        return list(diagnostics.get("lanes") or [])

    @property
    def pages(self) -> List[Dict[str, Any]]:
        """Every half-page that was read or asked for, with its status (and its bytes in hex
        when read with ``hex=True``)."""
        return list(self.get("pages") or [])

    def __str__(self) -> str:
        return self.text


class _Image:
    def __init__(self, lib: ctypes.CDLL, layout: int):
        self.lib = lib
        self.handle = lib.korvel_module_image_new(layout)
        if not self.handle:
            raise MemoryError("the decode library refused a module image")

    def close(self) -> None:
        handle, self.handle = self.handle, None
        if handle:
            self.lib.korvel_module_image_free(handle)

    def describe(self, form: int, flags: int) -> str:
        size = self.lib.korvel_module_describe(self.handle, form, flags, None, 0)
        if size < 0:
            raise RuntimeError(f"the module description failed (code {size})")
        text = ctypes.create_string_buffer(size + 1)
        if self.lib.korvel_module_describe(self.handle, form, flags, text, size + 1) != size:
            raise RuntimeError("the module description changed between two calls")
        return text.value.decode("utf-8", errors="replace")


def read_module(analyzer: "Analyzer", hex: bool = False) -> ModuleDescription:
    """Reads the module behind ``analyzer`` as the library plans it and describes it; see
    :meth:`korvel.Analyzer.module`."""
    lib = _decodelib.library()
    image = _Image(lib, _LAYOUTS.get(analyzer.info.layout, 0))
    selected = None  # (address, with bank) of the last select written
    try:
        step = _decodelib.ModuleRead()
        while lib.korvel_module_next_read(image.handle, ctypes.byref(step)) == 1:
            address, bank, page, offset, length = (step.address, step.bank, step.page,
                                                   step.offset, step.length)

            def unavailable() -> None:
                lib.korvel_module_image_mark_unavailable(image.handle, address, bank, page, offset,
                                                         length)

            try:
                if step.select & (_SELECT_BANK | _SELECT_PAGE):
                    # Bank and page in one write, so that no page of another bank shows between.
                    first, wanted = ((_BANK_SELECT, bytes([bank, page]))
                                     if step.select & _SELECT_BANK else (_PAGE_SELECT, bytes([page])))
                    analyzer.write(address, first, wanted)
                    selected = (address, bool(step.select & _SELECT_BANK))
                    if analyzer.read(address, first, len(wanted)) != wanted:
                        unavailable()  # the module does not offer the page
                        continue
                data = analyzer.read(address, offset, length)
            except TransferError:
                if address == 0xA0 and offset == 0:
                    raise  # without the lower memory there is nothing to describe
                unavailable()
                continue
            buffer = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
            lib.korvel_module_image_add(image.handle, address, bank, page, offset, buffer,
                                        len(data))
        if selected is not None:
            # Page 00h (and bank 0), as a host expects to find the module, and as the tool
            # leaves it.
            address, with_bank = selected
            analyzer.write(address, _BANK_SELECT, b"\0\0") if with_bank else \
                analyzer.write(address, _PAGE_SELECT, b"\0")
        flags = _WITH_PAGES if hex else 0
        data = json.loads(image.describe(_JSON, flags))
        return ModuleDescription(data, image.describe(_TEXT, flags))
    finally:
        image.close()
