import os
import sys

# The modules are built into build/python (the Makefile sets PYTHONPATH too); child
# processes started by the tests inherit the path through the environment.
_BUILT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
if os.path.isdir(_BUILT) and _BUILT not in map(os.path.abspath, sys.path):
    sys.path.insert(0, _BUILT)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_BUILT, os.environ.get("PYTHONPATH")) if p)
