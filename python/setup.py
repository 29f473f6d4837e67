"""The package is built from the project's top directory, whose setup.py
runs the CMake build of the library and the module; this folder alone holds
neither the library's sources nor the version."""

import sys

sys.exit("pkt64: install from the project's top directory: pip install --no-build-isolation .  (not ./python)")
