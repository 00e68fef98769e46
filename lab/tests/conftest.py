"""Unit tests of the weftlab package: run from anywhere with /usr/bin/python3 -m pytest lab/tests."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
