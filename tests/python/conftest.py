import os
import sys

# The modules are built into build/python (the Makefile sets PYTHONPATH too).
_BUILT = os.path.join(os.path.dirname(__file__), "..", "..", "build", "python")
if os.path.isdir(_BUILT) and os.path.abspath(_BUILT) not in map(os.path.abspath, sys.path):
    sys.path.insert(0, os.path.abspath(_BUILT))
