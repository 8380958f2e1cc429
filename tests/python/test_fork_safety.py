"""fork while other threads fill the plan, table and memory caches through the bindings: every
child can still transform new lengths. A child stuck on an inherited lock is killed by its
alarm, and the whole run is bounded by a timeout."""
import subprocess
import sys
import textwrap


def test_fork_while_threads_build_plans():
    code = textwrap.dedent("""
        import os, signal, threading
        import numpy as np
        from tavrin import _cpu
        stop = False
        def build(first):
            n = first
            while not stop:
                _cpu.cpu_rfft(np.ones((2, n), np.float32))
                n += 3
        threads = [threading.Thread(target=build, args=(3000 + k,)) for k in range(3)]
        for t in threads:
            t.start()
        bad = 0
        for i in range(40):
            pid = os.fork()
            if pid == 0:
                signal.alarm(10)
                n = 500 + 7 * i  # never built by the parent
                y = _cpu.cpu_rfft(np.ones((1, n), np.float64))
                os._exit(0 if abs(y[0, 0] - n) < 1e-9 else 1)
            _, status = os.waitpid(pid, 0)
            bad += status != 0
        stop = True
        for t in threads:
            t.join()
        print(bad)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split()[-1] == "0"
