"""SQLite by itself beside the hub: the statements the hub runs, on the same database, through SQLite's C API with
every column of every row read (sqlite_alone.c, built here with the system's SQLite, the library the hub loads).
Timed inside that process: neither Python's row objects nor SQL functions wrapped around the rows are counted."""

import pathlib
import statistics
import subprocess
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
# The hub's working page cache (hub_database.cpp), so that both read from memory alike.
HUB_CACHE_KIB = 8192


def _text(value):
    if value is None:
        return "\\N"
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"only text, integers and None are bound here, not {value!r}")
    text = f"i:{value}" if isinstance(value, int) else value
    if "\t" in text or "\n" in text or text == "\\N" or (isinstance(value, str) and text.startswith("i:")):
        raise ValueError(f"cannot pass {value!r} on the helper's line")
    return text


def paired_ratio(hub_times, alone_times):
    """The median of each reply's time over that of the anchor's run right after it. The host's slow spells last
    seconds and slow both of a pair alike; a ratio of the two medians can pair a slow spell's replies with a quick
    spell's anchor runs."""
    return statistics.median(h / a for h, a in zip(hub_times, alone_times, strict=True))


class SqliteAlone:
    def __init__(self, database):
        self._dir = tempfile.TemporaryDirectory(prefix="nv-sqlite-alone-")
        binary = pathlib.Path(self._dir.name) / "sqlite_alone"
        subprocess.run(["cc", "-O2", "-o", str(binary), str(HERE / "sqlite_alone.c"), "-lsqlite3"], check=True)
        self._proc = subprocess.Popen([str(binary), str(database)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        self.run(self.prepare(f"PRAGMA cache_size = -{HUB_CACHE_KIB}"))

    @property
    def pid(self):
        return self._proc.pid

    def _ask(self, line):
        self._proc.stdin.write(line + "\n")
        self._proc.stdin.flush()
        answer = self._proc.stdout.readline()
        if not answer:
            raise RuntimeError(f"sqlite_alone ended (exit {self._proc.wait()}) at: {line[:200]}")
        return answer.split()

    def prepare(self, sql):
        return int(self._ask("P\t" + " ".join(sql.split()))[0])

    def run(self, statement, args=()):
        """Milliseconds that SQLite took for the statement with every row read, and the number of rows."""
        ms, rows = self._ask("\t".join(["R", str(statement), *(_text(a) for a in args)]))
        return float(ms), int(rows)

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(30)
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()
