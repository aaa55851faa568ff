# Makes the freshly built extension importable: `make test` puts it under build/python.
import os
import sys

_build = os.environ.get("MIRELO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
sys.path.insert(0, os.path.abspath(os.path.join(_build, "python")))
