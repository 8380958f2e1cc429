"""A short tour of tavrin's native core on audio generated here."""
import os
import sys

from tavrin import _cpu


def section(title):
    print(f"\n== {title}")


section("runtime")
print(f"_cpu abi_version      : {_cpu.abi_version()}")
print(f"threads (setting)     : {_cpu.get_num_threads()} (0 = automatic)")
print(f"max_parallelism       : {_cpu.max_parallelism()}")
print(f"TAVRIN_NUM_THREADS    : {os.environ.get('TAVRIN_NUM_THREADS', '(unset)')}")
sys.stdout.flush()
