"""A whole bench at once: one open analyzer per family that has an instrument attached.

    with korvel.bench(simulated=True) as b:
        print(b.sfp.ping(), b["qsfp-dd"].read(0xA0, 0, 4))
        for analyzer in b:                 # every family with an instrument
            print(analyzer.info.name)
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, Iterator, Mapping, Optional, Tuple, Union

from .analyzer import Analyzer
from .errors import NoInstrument
from .families import FAMILIES, Family

__all__ = ["Bench", "bench"]


class Bench:
    """The analyzers of a bench, opened on enter and destroyed on exit.

    Each family's analyzer is reached as an attribute (``b.sfp``, ``b.qsfp_dd``), by name
    (``b["qsfp-dd"]``) or by :class:`~korvel.Family`; iterating gives the open ones in family
    order.

    :param simulated: the simulated bench instead of USB instruments.
    :param families: the families that must be there (opening fails with
        :class:`~korvel.NoInstrument` when one is missing); None opens every family that has an
        instrument attached and skips the others.
    :param library: a library file to use instead of searching for one.
    :param instruments: the instrument to open for some families, as ``Analyzer``'s
        ``instrument`` takes it: ``{"sfp": "0003", "qsfp": "index:1"}``.
    """

    def __init__(self, simulated: bool = False,
                 families: Optional[Iterable[Union[Family, int, str]]] = None,
                 library: Optional[str] = None,
                 instruments: Optional[Mapping[Union[Family, int, str], Union[int, str]]] = None):
        self.simulated = bool(simulated)
        self._required = None if families is None else tuple(Family.parse(f) for f in families)
        self._library = library
        self._instruments = {Family.parse(f): i for f, i in (instruments or {}).items()}
        self._analyzers: Dict[Family, Analyzer] = {}

    def open(self) -> "Bench":
        """Opens the analyzers (see the class); returns the bench."""
        self.close()
        wanted = self._required if self._required is not None else tuple(Family)
        try:
            for family in wanted:
                analyzer = Analyzer(family, simulated=self.simulated, library=self._library,
                                    instrument=self._instruments.get(family))
                if self._required is None and analyzer.device_count() != 1:
                    analyzer.destroy()
                    continue
                try:
                    analyzer.open()
                except BaseException:
                    analyzer.destroy()
                    raise
                self._analyzers[family] = analyzer
        except BaseException:
            self.close()
            raise
        return self

    def close(self) -> None:
        """Destroys every analyzer of the bench (each closes its port)."""
        analyzers, self._analyzers = self._analyzers, {}
        for analyzer in analyzers.values():
            analyzer.destroy()

    def __enter__(self) -> "Bench":
        return self.open()

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    @property
    def families(self) -> Tuple[Family, ...]:
        """The families whose analyzers are open."""
        return tuple(self._analyzers)

    def __getitem__(self, family: Union[Family, int, str]) -> Analyzer:
        wanted = Family.parse(family)
        try:
            return self._analyzers[wanted]
        except KeyError:
            name = FAMILIES[wanted].name
            raise NoInstrument(f"no {name} instrument is open on this bench (open: "
                               f"{', '.join(FAMILIES[f].name for f in self._analyzers) or 'none'})"
                               ) from None

    def __getattr__(self, name: str) -> Analyzer:
        if name.startswith("_") or name.upper() not in Family.__members__:
            raise AttributeError(name)
        return self[name]

    def __contains__(self, family: object) -> bool:
        try:
            return Family.parse(family) in self._analyzers  # type: ignore[arg-type]
        except (TypeError, ValueError):
            return False

    def __iter__(self) -> Iterator[Analyzer]:
        return iter(list(self._analyzers.values()))

    def __len__(self) -> int:
        return len(self._analyzers)

    def __repr__(self) -> str:
        names = ", ".join(FAMILIES[f].name for f in self._analyzers) or "nothing open"
        return f"<korvel.Bench ({'simulated' if self.simulated else 'USB'}): {names}>"


def bench(simulated: bool = False, families: Optional[Iterable[Union[Family, int, str]]] = None,
          library: Optional[str] = None,
          instruments: Optional[Mapping[Union[Family, int, str], Union[int, str]]] = None) -> Bench:
    """A :class:`Bench` to use in a ``with`` statement: ``with korvel.bench(simulated=True) as b``.
    Arguments as for :class:`Bench`."""
    return Bench(simulated=simulated, families=families, library=library, instruments=instruments)
