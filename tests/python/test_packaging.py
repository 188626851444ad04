"""The pip-installable wheel: an sdist of a copy of the tree, a wheel built
from it with pip (the project's CMake build, one build per session), installed
into a plain virtual environment once the build tree is gone, and used there;
beside an engine that owns the quillmar_app package."""

import json
import os
import re
import shutil
import subprocess
import sysconfig
import tarfile
import textwrap
import uuid
import zipfile

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("KESTREL_SANITIZED")),
    reason="the wheel is built without sanitizers; the plain run covers it")

PYTHON = "/usr/bin/python3"


def limited_api():
    """(major, minor) of the Py_LIMITED_API the module is compiled with."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"Py_LIMITED_API=0x([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})", f.read())
    return int(m[1], 16), int(m[2], 16)


def package_version():
    with open(os.path.join(ROOT, "python", "quillmar_app", "_kestrel", "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"$', f.read(), re.M)[1]


VERSION = package_version()
TAG = "cp%d%d-abi3-" % limited_api() + sysconfig.get_platform().replace("-", "_").replace(".", "_")
WHEEL_NAME = f"quillmar_app_kestrel-{VERSION}-{TAG}.whl"
DIST_INFO = f"quillmar_app_kestrel-{VERSION}.dist-info"
# quillmar_app itself belongs to the engine.
PACKAGE_FILES = {
    "quillmar_app/_kestrel/__init__.py",
    "quillmar_app/_kestrel/_kestrel_lib.abi3.so",
    "quillmar_app/_kestrel/_kestrel_lib.pyi",
    "quillmar_app/_kestrel/py.typed",
}


def clean_env(**extra):
    """The environment minus whatever points at the source tree's module."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "MYPYPATH", "LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHONHOME")
           and not k.startswith("KESTREL_")}
    env.update(extra)
    return env


def run(cmd, log=None, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if log:
        with open(log, "w") as f:
            f.write(r.stdout + r.stderr)
    assert r.returncode == 0, f"{cmd} failed:\n{(r.stdout + r.stderr)[-6000:]}"
    return r


def copy_tree(dest):
    """The working tree without build outputs, so the copy builds as a fresh
    checkout does."""
    def ignore(directory, names):
        out = {n for n in names if n in (".git", "node_modules", "__pycache__", ".pytest_cache", ".mypy_cache")
               or n.endswith((".so", ".pyc", ".egg-info"))}
        if os.path.samefile(directory, ROOT):  # the CMake build directories
            out |= {n for n in names if n.startswith("build") and os.path.isdir(os.path.join(directory, n))}
        return out

    shutil.copytree(ROOT, dest, ignore=ignore, symlinks=True)


def venv_with(work, name, *wheels):
    """The python of a fresh venv under work with the wheels installed."""
    venv = work / name
    run([PYTHON, "-m", "venv", str(venv)], env=clean_env())
    python = str(venv / "bin" / "python")
    for wheel in wheels:
        run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(wheel)], cwd=work, env=clean_env())
    return python


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """(wheel path, venv python, work dir): the wheel built from the sdist
    with pip, then the build tree removed, installed into a fresh venv."""
    work = tmp_path_factory.mktemp("wheel")
    tree = work / "tree"
    copy_tree(tree)
    env = clean_env()
    sdist = run([PYTHON, "-c", "from setuptools import build_meta as b; print(b.build_sdist(%r))" % str(work / "sdist")],
                cwd=tree, env=env).stdout.strip().splitlines()[-1]
    with tarfile.open(work / "sdist" / sdist) as tar:
        tar.extractall(work / "unpacked")
    (source,) = (work / "unpacked").iterdir()
    run([PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index", "--no-cache-dir",
         "-w", str(work / "dist"), "."], log=work / "pip-wheel.log", cwd=source, env=env, timeout=1500)
    wheel = work / "dist" / WHEEL_NAME
    assert wheel.is_file(), os.listdir(work / "dist")
    shutil.rmtree(tree)
    shutil.rmtree(work / "unpacked")  # the CMake build lives in there
    return wheel, venv_with(work, "venv", wheel), work


def test_wheel_is_tagged_abi3_and_carries_the_typed_package(built):
    wheel, _, _ = built
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        info = z.read(f"{DIST_INFO}/WHEEL").decode().splitlines()
        metadata = z.read(f"{DIST_INFO}/METADATA").decode().splitlines()
    assert {n for n in names if ".dist-info/" not in n} == PACKAGE_FILES
    assert f"Tag: {TAG}" in info
    assert "Root-Is-Purelib: false" in info
    assert "Requires-Python: >=%d.%d" % limited_api() in metadata


def test_round_trip_over_a_local_socket_in_the_venv(built):
    _, python, work = built
    script = textwrap.dedent("""
        import asyncio, json, site, sys
        from quillmar_app._kestrel import _kestrel_lib as kestrel

        async def main():
            kestrel.capture_event_loop()
            got = asyncio.get_running_loop().create_future()

            async def on_message(envelope, source):
                if not got.done():
                    got.set_result((envelope, source))

            manager = kestrel.KestrelIPCManager()
            manager.set_on_message_callback(on_message)
            manager.add_local_socket("local", "wheel")
            assert await manager.start_all() == []
            reader, writer = await asyncio.open_unix_connection(kestrel.local_socket_path("wheel"))
            writer.write(b'{"type":"ping","n":1}\\n')
            await writer.drain()
            envelope, source = await asyncio.wait_for(got, 10)
            await manager.broadcast(json.dumps({"type": "pong", "to": envelope["_client_id"]}), None)
            reply = json.loads(await asyncio.wait_for(reader.readline(), 10))
            writer.close()
            await manager.stop_all()
            print(json.dumps({"file": kestrel.__file__, "prefix": sys.prefix, "path": sys.path,
                              "envelope": envelope, "source": source, "reply": reply}))

        asyncio.run(main())
    """)
    socket_dir = f"/tmp/kw-{uuid.uuid4().hex[:8]}"
    os.mkdir(socket_dir)
    try:
        out = run([python, "-c", script], cwd=work, env=clean_env(TMPDIR=socket_dir), timeout=60)
    finally:
        shutil.rmtree(socket_dir, ignore_errors=True)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["file"].startswith(os.path.join(result["prefix"], "lib")), result["file"]
    assert not any(p.startswith(ROOT) or "dist-packages" in p for p in result["path"]), result["path"]
    envelope = result["envelope"]
    assert (envelope["type"], envelope["n"], result["source"]) == ("ping", 1, "local")
    assert result["reply"] == {"type": "pong", "to": envelope["_client_id"]}


def test_installed_stubs_type_check_a_caller(built):
    """mypy finds the installed package's stubs through py.typed: a correct
    caller passes, and every marked misuse is reported on its own line."""
    _, python, work = built
    caller = work / "caller.py"
    caller.write_text(textwrap.dedent("""\
        from typing import Any, Optional
        from quillmar_app._kestrel import _kestrel_lib as kestrel

        async def on_message(envelope: Any, source: str) -> None: ...
        def not_a_coroutine(envelope: Any, source: str) -> None: ...

        async def main() -> None:
            manager = kestrel.KestrelIPCManager()
            manager.set_on_message_callback(on_message)
            manager.add_local_socket("local", "demo")
            report: list[tuple[str, str]] = await manager.start_all()
            found: bool = await manager.subscribe("t", None)
            status: Optional[str] = manager.get_driver_status("local")
            await manager.broadcast("{}", None)
            path: str = kestrel.local_socket_path("demo")
            manager.set_on_message_callback(not_a_coroutine)  # E
            manager.add_local_socket("local")  # E
            await manager.broadcast(b"{}", None)  # E
            text: str = manager.get_driver_status("local")  # E
            nothing: str = await manager.stop_all()  # E
            kestrel.cedar_authorize(request="{}")  # E
            kestrel.KestrelIPCManager(1)  # E
    """))
    expected = sorted(i for i, line in enumerate(caller.read_text().splitlines(), 1) if line.endswith("# E"))
    r = subprocess.run([PYTHON, "-m", "mypy", "--python-executable", python, "--no-incremental",
                        "--cache-dir", os.devnull, "--no-error-summary", str(caller)],
                       cwd=work, env=clean_env(), capture_output=True, text=True, timeout=300)
    assert "No module named mypy" not in r.stderr, "the check needs Debian's python3-mypy"
    lines = sorted({int(line.split(":")[1]) for line in r.stdout.splitlines() if ": error:" in line})
    assert lines == expected, r.stdout + r.stderr


def dynamic_section(python):
    """readelf -d of the installed module: ([NEEDED libraries], [RPATH and RUNPATH entries])."""
    path = run([python, "-c", "import importlib.util as u; print(u.find_spec('quillmar_app._kestrel._kestrel_lib').origin)"],
               env=clean_env()).stdout.strip()
    out = run(["readelf", "-d", "-W", path]).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    paths = re.findall(r"\((?:RPATH|RUNPATH)\)\s+.*\[([^\]]*)\]", out)
    exported = {line.split()[7] for line in run(["readelf", "--dyn-syms", "-W", path]).stdout.splitlines()
                if len(line.split()) >= 8 and line.split()[4] in ("GLOBAL", "WEAK") and line.split()[6] != "UND"}
    return needed, paths, exported


def test_module_needs_only_the_c_library_and_openssl(built):
    """Boost.JSON, Boost.URL, fmt and the C++ runtime are inside the module,
    which exports its init function alone; nothing is looked up along a
    build path."""
    _, python, _ = built
    needed, paths, exported = dynamic_section(python)
    system = re.compile(r"^(libc|libm|libpthread|libdl|ld-linux-x86-64|libssl|libcrypto)\.so\.[0-9]+$")
    assert [n for n in needed if not system.match(n)] == [], needed
    assert {"libssl.so.3", "libcrypto.so.3"} <= set(needed), needed
    assert paths == []
    assert exported == {"PyInit__kestrel_lib"}


ENGINE_INIT = '''"""The stand-in engine's own package."""
ENGINE = "stand-in"
'''


def stand_in_engine(work):
    """A wheel of a stand-in engine that owns quillmar_app/__init__.py."""
    src = work / "engine-src"
    (src / "quillmar_app").mkdir(parents=True)
    (src / "quillmar_app" / "__init__.py").write_text(ENGINE_INIT)
    (src / "pyproject.toml").write_text(textwrap.dedent("""\
        [build-system]
        requires = ["setuptools>=61"]
        build-backend = "setuptools.build_meta"

        [project]
        name = "quillmar-app-engine"
        version = "1.0"

        [tool.setuptools]
        packages = ["quillmar_app"]
    """))
    run([PYTHON, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index", "--no-cache-dir",
         "-w", str(work / "engine-dist"), "."], cwd=src, env=clean_env())
    (wheel,) = (work / "engine-dist").glob("quillmar_app_engine-*.whl")
    return wheel


STATE = textwrap.dedent("""
    import importlib.util, json, pathlib
    import quillmar_app
    init = pathlib.Path(quillmar_app.__file__)
    try:
        from quillmar_app import _kestrel
        version = _kestrel.__version__
        lib = importlib.util.find_spec("quillmar_app._kestrel._kestrel_lib") is not None
    except ImportError:
        version, lib = None, False
    print(json.dumps({"init": init.read_text(), "engine": getattr(quillmar_app, "ENGINE", None),
                      "version": version, "lib": lib}))
""")


def test_the_engine_keeps_its_package_when_the_wheel_comes_and_goes(built):
    wheel, _, work = built
    python = venv_with(work, "venv-engine", stand_in_engine(work))

    def state():
        return json.loads(run([python, "-c", STATE], cwd=work, env=clean_env()).stdout.strip().splitlines()[-1])

    engine_only = {"init": ENGINE_INIT, "engine": "stand-in", "version": None, "lib": False}
    assert state() == engine_only
    run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", str(wheel)], cwd=work, env=clean_env())
    assert state() == {**engine_only, "version": VERSION, "lib": True}
    run([python, "-m", "pip", "uninstall", "-y", "quillmar-app-kestrel"], cwd=work, env=clean_env())
    assert state() == engine_only

