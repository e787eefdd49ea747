"""``convert_bin`` in a child process, so that a build can be stopped at once and leave nothing
half-written behind.

The native build cannot be cancelled: it runs on threads of its own with the interpreter lock
released. Run in the calling process, the only way to stop it is to end that process, which
leaves what the build had in hand (its staging folder, the manifest and pointer before their
rename) in the output folders. Run in a child, it is killed, waited for, and only then are its
leftovers removed, so nothing can recreate them; a build killed while publishing is finished by
the next build of the same folder instead.
"""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

# A build stages everything in a folder of its own inside the output folder, named so.
_STAGING = ".kiv-stage."

# The build writes its progress events, one JSON object a line, to the file descriptor this
# variable names; the format and its events are described beside the native sink
# (src/encode/output/log.hpp). A reader takes the version it knows and passes over the rest.
PROGRESS_VARIABLE = "KIV_PROGRESS_FD"
PROGRESS_VERSION = 1


def progress_event(line: bytes) -> dict[str, Any] | None:
    """The event of one line of the build's event stream, or None for one of another version."""
    try:
        event = json.loads(line)
    except ValueError:
        return None
    if not isinstance(event, dict) or event.get("kivProgress") != PROGRESS_VERSION:
        return None
    return event


class BuildFailed(Exception):
    """The build's error: its own message, or how the child ended without one."""


class Interrupted(Exception):
    """The build was stopped by a signal; its leftovers are gone."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_interrupted(signum: int, _frame: Any) -> None:
    raise Interrupted(signum)


class _Leftovers:
    """What a killed build leaves: its staging folder inside the output folder, the manifest and
    pointer it was writing beside their names (listed in that folder's journal), and the folders
    it made. A listing taken before the build started tells them apart from what was there."""

    def __init__(self, arguments: dict[str, Any]) -> None:
        self.output = Path(arguments["output_dir"])
        self.before = _names(self.output)
        self.made = [
            folder
            for folder in (
                Path(arguments[key]).parent for key in ("manifest_path", "latest_path") if arguments.get(key)
            )
            if not os.path.lexists(folder)
        ]

    def remove(self) -> None:
        after = _names(self.output)
        if after is None:
            return
        try:
            lock = os.open(self.output, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            return
        try:
            # The build's own lock: while it is held here, no other build can be staging or
            # publishing in the folder. Held elsewhere, that build takes care of what is left.
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return
            for name in sorted(after - (self.before or set())):
                if name.startswith(_STAGING):
                    _take_back(self.output / name)
            if self.before is None:
                _remove_if_empty(self.output)  # made by this build, which then published nothing
        finally:
            os.close(lock)
        for folder in self.made:
            _remove_if_empty(folder)


def _take_back(area: Path) -> None:
    """Removes a staging folder and the files it was writing beside their names, unless its
    publication was committed: the next build of the folder then finishes it."""
    if not area.is_dir() or area.is_symlink():
        return
    try:
        fields = (area / "journal").read_bytes().split(b"\0")
    except OSError:
        fields = []
    if fields[:3] == [b"kiv-publication", b"1", b"committed"]:
        return
    for i, field in enumerate(fields):
        if field == b"file" and i + 2 < len(fields):
            temporary = os.fsdecode(fields[i + 2])
            if os.path.isfile(temporary) and not os.path.islink(temporary):
                os.unlink(temporary)
    shutil.rmtree(area, ignore_errors=True)


def _remove_if_empty(folder: Path) -> None:
    try:
        folder.rmdir()
    except OSError:
        pass


def _names(folder: Path) -> set[str] | None:
    try:
        return set(os.listdir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return None


def run(
    arguments: dict[str, Any],
    on_line: Callable[[str], None],
    on_tick: Callable[[], None] | None = None,
    tick: float = 0.5,
    on_event: Callable[[dict[str, Any]], None] | None = None,
) -> dict[str, Any]:
    """Runs ``convert_bin(**arguments)`` in a child and returns its report.

    Every line the build writes to standard error goes to ``on_line`` as it comes, and each of its
    progress events to ``on_event`` (both from other threads); ``on_tick`` is called every ``tick``
    seconds meanwhile. Ctrl-C or SIGTERM kill the build, remove its leftovers and raise
    Interrupted; the build's own error raises BuildFailed.
    """
    leftovers = _Leftovers(arguments)
    in_main = threading.current_thread() is threading.main_thread()
    saved_int = signal.getsignal(signal.SIGINT)
    saved_term = signal.getsignal(signal.SIGTERM)
    if in_main:
        # The child inherits an ignored Ctrl-C, so a Ctrl-C at the terminal reaches this process
        # alone and the build is ended here, where its leftovers can then be removed.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    events, events_out = os.pipe()
    try:
        child = subprocess.Popen(
            [sys.executable, "-m", "kiv._buildrun", str(os.getpid())],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            pass_fds=(events_out,),
            env={**os.environ, PROGRESS_VARIABLE: str(events_out)},
        )
    except BaseException:
        os.close(events)
        raise
    finally:
        os.close(events_out)  # the child's copy is the writer: the stream ends with the child
        if in_main:
            signal.signal(signal.SIGINT, saved_int)
    if in_main:
        signal.signal(signal.SIGTERM, _raise_interrupted)

    def follow() -> None:
        assert child.stderr is not None
        for raw in child.stderr:
            on_line(raw.decode("utf-8", "replace").rstrip("\n"))

    def follow_events() -> None:
        with os.fdopen(events, "rb") as stream:
            for raw in stream:
                if on_event and (event := progress_event(raw)) is not None:
                    on_event(event)

    answer: list[bytes] = []

    def collect() -> None:
        assert child.stdout is not None
        answer.append(child.stdout.read())

    readers = [
        threading.Thread(target=follow, daemon=True),
        threading.Thread(target=collect, daemon=True),
        threading.Thread(target=follow_events, daemon=True),
    ]
    try:
        for reader in readers:
            reader.start()
        try:
            assert child.stdin is not None
            child.stdin.write(json.dumps(arguments, default=os.fspath).encode())
            child.stdin.close()
        except BrokenPipeError:
            pass  # the child ended before reading: its status tells why
        while True:
            try:
                child.wait(tick)
                break
            except subprocess.TimeoutExpired:
                if on_tick:
                    on_tick()
    except (KeyboardInterrupt, Interrupted) as stop:
        if in_main:  # a second Ctrl-C must not cut the tidying short
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        child.kill()
        child.wait()
        for reader in readers:
            if reader.ident is not None:  # started
                reader.join(5)
        leftovers.remove()
        raise Interrupted(stop.signum if isinstance(stop, Interrupted) else signal.SIGINT) from None
    finally:
        if in_main:
            signal.signal(signal.SIGINT, saved_int)
            signal.signal(signal.SIGTERM, saved_term)
    for reader in readers:
        reader.join()

    try:
        outcome = json.loads(answer[0]) if answer and answer[0] else None
    except ValueError:
        outcome = None
    if isinstance(outcome, dict) and "report" in outcome:
        return outcome["report"]
    if isinstance(outcome, dict) and "error" in outcome:
        raise BuildFailed(outcome["error"])
    # The child died mid-build (a crash, the memory killer): tidy as after an interrupt.
    leftovers.remove()
    if child.returncode < 0:
        raise BuildFailed(f"the build was killed by {signal.Signals(-child.returncode).name}")
    raise BuildFailed(f"the build ended with status {child.returncode} and no report")


def _die_with_parent(parent: int) -> None:
    """Asks the kernel to kill this process when the parent is gone, so that a parent killed
    without warning leaves no build running on its own."""
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


def _child() -> None:
    _die_with_parent(int(sys.argv[1]))
    arguments = json.load(sys.stdin)
    if arguments.get("bbox") is not None:
        arguments["bbox"] = tuple(arguments["bbox"])
    # The answer goes out on the original standard output; anything else written there by the
    # libraries lands on standard error with the progress lines.
    answer = os.fdopen(os.dup(1), "w", encoding="utf-8")
    os.dup2(2, 1)
    from . import _native

    try:
        outcome: dict[str, Any] = {"report": _native.convert_bin(**arguments)}
    except (RuntimeError, ValueError, TypeError, OverflowError, OSError) as error:
        outcome = {"error": str(error)}
    with answer:
        json.dump(outcome, answer)


if __name__ == "__main__":
    _child()
