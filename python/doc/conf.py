# The API reference of the Python package pkt64: Sphinx with autodoc over
# the built package (PYTHONPATH names it) and numpydoc for its docstrings.
#   sphinx-build -W -b html python/doc OUT     (ctest -R python_doc)
import importlib.util

import pkt64

project = "pkt64"
author = "the pkt64 developers"
copyright = "the pkt64 developers"
version = release = pkt64.__version__

extensions = ["sphinx.ext.autodoc", "numpydoc"]
# The types are in the docstrings' Parameters and Returns; the signature
# shows the names and defaults.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
# pkt64.dask's page needs Dask and pandas only to import the module.
autodoc_mock_imports = [m for m in ("dask", "distributed", "pandas") if importlib.util.find_spec(m) is None]
# Classes list their attributes in their own docstrings.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "alabaster"
html_static_path: list = []
exclude_patterns = ["_build"]
