"""Child interpreters for the tests that must not run inside the test process
(memory measured from inside, Ctrl-C, a call that could take the suite down):
started with this folder on their path, so that their code can import the
helpers here; stopped with a signal and reaped however the test ends; and the
one reader of /proc/self/status that they measure themselves with.

Imports nothing of pytest's: the children import this module too.
"""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def status_kib(field):
    """A field of this process's /proc/self/status in KiB: "VmRSS" (resident now), "VmHWM" (resident at the
    peak, counted afresh from exec, unlike ru_maxrss, which keeps the forking parent's peak)."""
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name == field:
                return int(value.split()[0])
    raise KeyError(f"no {field} in /proc/self/status")


def child_env(**variables):
    """This process's environment with this folder first on PYTHONPATH and the given variables set."""
    path = os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")]))
    return dict(os.environ, PYTHONPATH=path, **variables)


def build_preload_library(source, folder):
    """Compiles C source into folder/<name>.so for LD_PRELOAD; None without a C compiler or off Linux."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None or not sys.platform.startswith("linux"):
        return None
    code = Path(folder) / "preload.c"
    code.write_text(source)
    library = Path(folder) / "preload.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(code), "-ldl"], check=True,
                   capture_output=True)
    return library


def preload_env(library, **variables):
    """child_env with `library` preloaded after whatever is preloaded already (a sanitizer runtime stays first)."""
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    return child_env(LD_PRELOAD=preload, **variables)


def python_command(code, *args):
    return [sys.executable, "-c", code, *map(str, args)]


def run_python(code, *args, timeout):
    """Runs code in a child interpreter to its end; the finished process, its output as text."""
    return subprocess.run(python_command(code, *args), env=child_env(), capture_output=True, text=True,
                          timeout=timeout, check=False)


@contextlib.contextmanager
def running(command, **popen_options):
    """A child process with its output piped, killed and reaped when the block ends, however it ends."""
    options = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, "env": child_env(), **popen_options}
    with subprocess.Popen(list(command), **options) as child:
        try:
            yield child
        finally:
            child.kill()


def stop(child, timeout, sent=signal.SIGINT):
    """Sends the signal (Ctrl-C's by default) and waits for the child to end: (stdout, stderr, when it was sent)."""
    at = time.monotonic()
    child.send_signal(sent)
    out, err = child.communicate(timeout=timeout)
    return out, err, at


def interrupt_once_started(code, *args, after, timeout):
    """Runs code in a child interpreter; once it has printed "started" and `after` seconds more have passed,
    sends it Ctrl-C's signal and waits for its end: (return code, stdout, stderr, when the signal was sent)."""
    with running(python_command(code, *args), text=True) as child:
        assert child.stdout.readline().strip() == "started"
        time.sleep(after)
        out, err, sent = stop(child, timeout)
    return child.returncode, out, err, sent
