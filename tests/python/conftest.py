import os
import sys

import pytest

# The modules are built into build/python (the Makefile sets PYTHONPATH too); child
# processes started by the tests inherit the path through the environment.
_BUILT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "python"))
if os.path.isdir(_BUILT) and _BUILT not in map(os.path.abspath, sys.path):
    sys.path.insert(0, _BUILT)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_BUILT, os.environ.get("PYTHONPATH")) if p)


@pytest.fixture(scope="session")
def vorbis(tmp_path_factory):
    """Ogg Vorbis files of load_fixtures.VORBIS_CASES, each with soundfile's decode."""
    from load_fixtures import vorbis_files
    return vorbis_files(tmp_path_factory.mktemp("vorbis"))


@pytest.fixture(scope="session")
def origins(tmp_path_factory):
    """The files of load_fixtures.ORIGIN_FILES, encoded once for the load and stream tests."""
    from load_fixtures import origin_corpus
    return origin_corpus(tmp_path_factory.mktemp("origins"))


@pytest.fixture
def threads():
    """Lets a test change _cpu's thread setting; the setting is restored afterwards."""
    from tavrin import _cpu
    saved = _cpu.get_num_threads()
    yield
    _cpu.set_num_threads(saved)
