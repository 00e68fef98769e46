#!/usr/bin/python3
"""weftlab as installed: PREFIX/bin/weftlab runs the package in PREFIX/lib/weftlab/ and tells it
where the router is (PREFIX/bin, beside this launcher)."""
import os
import sys

_bin = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_bin), "lib", "weftlab"))
os.environ["WEFTLAB_BIN_DIR"] = _bin
from weftlab.cli import main  # noqa: E402

sys.exit(main())
