"""``convert_bin`` in a child process, so that a build can be stopped at once and leave nothing
half-written behind.

The native build cannot be cancelled: it runs on threads of its own with the interpreter lock
released. Run in the calling process, the only way to stop it is to end that process, which
leaves what the build had in hand (stores being written beside their place, files before their
rename) in the output folders. Run in a child, it is killed, waited for, and only then are its
leftovers removed, so nothing can recreate them.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
from collections.abc import Callable
from pathlib import Path
from typing import Any

# A store written beside its place (".NAME.xxxxxxxx.tmp"), or the previous store moved aside
# on a file system that cannot exchange two directories (the same with ".old").
_STORE_BESIDE = re.compile(r"^\.(?P<target>.+)\.[0-9a-f]{8}\.tmp(?P<aside>\.old)?$")
# Files written under "NAME.tmp" and renamed when complete.
_FILE_BEFORE_RENAME = (".poster.bin.tmp", ".kiv.tmp")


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
    """What a build may leave in its folders when it is killed, told apart from what was
    there before by a listing taken before it started."""

    def __init__(self, arguments: dict[str, Any]) -> None:
        output = Path(arguments["output_dir"])
        self.renamed_files = {Path(arguments[key]).name + ".tmp"
                              for key in ("manifest_path", "latest_path") if arguments.get(key)}
        folders = [output] + [Path(arguments[key]).parent
                              for key in ("manifest_path", "latest_path") if arguments.get(key)]
        self.before: dict[Path, set[str] | None] = {}
        for folder in folders:
            self.before.setdefault(folder, _names(folder))

    def remove(self) -> None:
        for folder, before in self.before.items():
            after = _names(folder)
            if after is None:
                continue
            for name in sorted(after - (before or set())):
                self._remove_one(folder, name)
            if before is None and not any(folder.iterdir()):
                folder.rmdir()  # made by this build, which then published nothing in it

    def _remove_one(self, folder: Path, name: str) -> None:
        path = folder / name
        beside = _STORE_BESIDE.match(name)
        if beside and path.is_dir() and not path.is_symlink():
            target = folder / beside["target"]
            if beside["aside"] and not os.path.lexists(target):
                path.rename(target)  # killed between moving the old store aside and the swap
            else:
                shutil.rmtree(path)
        elif (name.endswith(_FILE_BEFORE_RENAME) or name in self.renamed_files) and path.is_file():
            path.unlink()


def _names(folder: Path) -> set[str] | None:
    try:
        return set(os.listdir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return None


def run(arguments: dict[str, Any], on_line: Callable[[str], None],
        on_tick: Callable[[], None] | None = None, tick: float = 0.5) -> dict[str, Any]:
    """Runs ``convert_bin(**arguments)`` in a child and returns its report.

    Every line the build writes to standard error goes to ``on_line`` as it comes (from another
    thread); ``on_tick`` is called every ``tick`` seconds meanwhile. Ctrl-C or SIGTERM kill the
    build, remove its leftovers and raise Interrupted; the build's own error raises BuildFailed.
    """
    leftovers = _Leftovers(arguments)
    in_main = threading.current_thread() is threading.main_thread()
    saved_int = signal.getsignal(signal.SIGINT)
    saved_term = signal.getsignal(signal.SIGTERM)
    if in_main:
        # The child inherits an ignored Ctrl-C, so a Ctrl-C at the terminal reaches this process
        # alone and the build is ended here, where its leftovers can then be removed.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        child = subprocess.Popen([sys.executable, "-m", "kiv._buildrun", str(os.getpid())],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    finally:
        if in_main:
            signal.signal(signal.SIGINT, saved_int)
    if in_main:
        signal.signal(signal.SIGTERM, _raise_interrupted)

    def follow() -> None:
        assert child.stderr is not None
        for raw in child.stderr:
            on_line(raw.decode("utf-8", "replace").rstrip("\n"))

    answer: list[bytes] = []

    def collect() -> None:
        assert child.stdout is not None
        answer.append(child.stdout.read())

    readers = [threading.Thread(target=follow, daemon=True), threading.Thread(target=collect, daemon=True)]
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
