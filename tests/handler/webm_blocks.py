"""The media times of a WebM stream's blocks, read as its bytes come: the
browser test's and the page-latency benchmark's raw readers."""

CONTAINERS = {0x18538067, 0x1F43B675, 0xA0}  # Segment, Cluster, BlockGroup
TIMECODE, BLOCKS = 0xE7, {0xA1, 0xA3}


def number(data, at, keep_marker):
    """An EBML variable-length number at data[at:]: (value, next offset),
    None when incomplete."""
    if at >= len(data):
        return None
    length = 1
    while length <= 8 and not data[at] & (0x100 >> length):
        length += 1
    if at + length > len(data):
        return None
    value = data[at] if keep_marker else data[at] & (0xFF >> length)
    for byte in data[at + 1:at + length]:
        value = value << 8 | byte
    return value, at + length


class BlockTimes:
    """The media times (s) of a WebM stream's blocks, as its bytes come.
    Containers are entered whatever their size (live clusters have none)."""

    def __init__(self):
        self.data = b""
        self.cluster = 0

    def feed(self, chunk):
        self.data += chunk
        times, at = [], 0
        while (element := number(self.data, at, True)) and (size := number(self.data, element[1], False)):
            (kind, _), (length, body) = element, size
            if kind in CONTAINERS:
                at = body
                continue
            if body + length > len(self.data):
                break
            if kind == TIMECODE:
                self.cluster = int.from_bytes(self.data[body:body + length], "big")
            elif kind in BLOCKS:
                offset = number(self.data, body, False)[1]
                relative = int.from_bytes(self.data[offset:offset + 2], "big", signed=True)
                times.append((self.cluster + relative) / 1000)
            at = body + length
        self.data = self.data[at:]
        return times
