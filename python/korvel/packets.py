"""Packet text, the form both decoders give their bytes in: packets separated by a comma, bytes
by a space, each byte as two lowercase hex digits, a space and its acknowledge bit (0 ACK)."""

from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple

__all__ = ["Packet", "parse_packet_text"]


@dataclass(frozen=True)
class Packet:
    """One packet of packet text: its bytes and their acknowledge bits (0 ACK, 1 NACK)."""

    data: bytes
    acks: Tuple[int, ...]

    @property
    def address(self) -> Optional[int]:
        """The 7-bit address of the first byte, None for an empty packet."""
        return self.data[0] >> 1 if self.data else None

    @property
    def is_read(self) -> Optional[bool]:
        """The R/W bit of the first byte (True: a read), None for an empty packet."""
        return bool(self.data[0] & 1) if self.data else None

    @property
    def acked(self) -> bool:
        """True when every byte was acknowledged."""
        return not any(self.acks)


def parse_packet_text(text: str) -> List[Packet]:
    """The packets of ``text``; an empty text has none.

    :raises ValueError: for text that is not packet text.
    """
    packets = []
    for number, chunk in enumerate(text.split(",") if text else []):
        fields = chunk.split()
        if len(fields) % 2:
            raise ValueError(f"packet {number} of the packet text has an odd number of fields")
        try:
            data = bytes(int(fields[i], 16) for i in range(0, len(fields), 2))
            acks = tuple(int(fields[i]) for i in range(1, len(fields), 2))
        except ValueError:
            raise ValueError(f"packet {number} of the packet text is not hex bytes with "
                             "acknowledge bits") from None
        packets.append(Packet(data, acks))
    return packets
