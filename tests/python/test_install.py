# `pip install --no-build-isolation .` drives the project's CMake build and installs the one
# abi3 module; a fresh virtual environment then imports it. The build reuses the suite's own
# build folder, so it only checks that the module is current.
import os
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def test_pip_install_into_fresh_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(venv)],
                   check=True)
    python = str(venv / "bin" / "python")
    # Run from outside the tree so the import cannot pick up the build folder.
    env = dict(os.environ)
    if os.environ.get("MIRELO_BUILD_DIR"):
        env["MIRELO_CMAKE_BUILD_DIR"] = os.environ["MIRELO_BUILD_DIR"]
    subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-q", ROOT],
                   check=True, cwd=tmp_path, env=env)
    out = subprocess.run(
        [python, "-c", "import mirelo, sys; print(mirelo.__file__); print(mirelo.open(sys.argv[1]))",
         str(tmp_path / "v.db")],
        check=True, cwd=tmp_path, capture_output=True, text=True, env={"PATH": os.environ.get("PATH", "")})
    location, conn = out.stdout.splitlines()
    assert location.startswith(str(venv)) and location.endswith("mirelo.abi3.so")
    assert conn == "<mirelo.Connection nodes=0 edges=0>"
