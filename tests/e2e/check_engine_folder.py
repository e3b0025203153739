#!/usr/bin/python3
"""Checks the installed engine folder: the manifest, the libraries and the options.

    check_engine_folder.py <engine folder>

- "components.json" is one JSON object that lists every other file of the
  folder (the server among them, two files at least) under a name of ASCII
  letters, digits, "-", "." and "_", each with its SHA-256 in lower-case hex;
- every library of ours that the server loads is found in the folder itself
  through its run path, even with LD_LIBRARY_PATH pointing elsewhere;
- the server accepts every option of the program's command line.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
from pathlib import Path

OPTIONS = ["--host", "--port", "--api-key", "--model", "--offline", "--no-jinja",
           "--chat-template", "--no-webui", "--no-mmproj", "--log-disable", "-c", "-np"]


def fail(message: str) -> None:
    print(f"FAIL: {message}")
    sys.exit(1)


def check_manifest(engine: Path) -> dict:
    text = (engine / "components.json").read_text(encoding="utf-8")
    try:
        manifest = json.loads(text)
    except json.JSONDecodeError as e:
        fail(f"components.json is not JSON: {e}")
    if not isinstance(manifest, dict):
        fail("components.json is not one object")
    on_disk = {p.name for p in engine.iterdir()} - {"components.json"}
    if set(manifest) != on_disk:
        fail(f"manifest lists {sorted(manifest)}, folder holds {sorted(on_disk)}")
    if "llama-server" not in manifest or len(manifest) < 2:
        fail("manifest must list llama-server and at least one more file")
    for name, digest in manifest.items():
        if not re.fullmatch(r"[A-Za-z0-9._-]+", name):
            fail(f"bad component name {name!r}")
        if not isinstance(digest, str) or not re.fullmatch(r"[0-9a-f]{64}", digest):
            fail(f"bad digest for {name}: {digest!r}")
        path = engine / name
        if path.is_symlink() or not path.is_file():
            fail(f"{name} is not a plain file")
        actual = hashlib.sha256(path.read_bytes()).hexdigest()
        if actual != digest:
            fail(f"{name}: manifest says {digest}, file has {actual}")
    return manifest


def check_libraries(engine: Path, manifest: dict) -> None:
    env = dict(os.environ, LD_LIBRARY_PATH="/nonexistent")
    out = subprocess.run(["ldd", str(engine / "llama-server")], env=env, check=True,
                         capture_output=True, text=True).stdout
    if "not found" in out:
        fail(f"unresolved libraries:\n{out}")
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (\S+)", line)
        if m and m.group(1) in manifest:
            if Path(m.group(2)).resolve().parent != engine.resolve():
                fail(f"{m.group(1)} resolves to {m.group(2)}, outside the engine folder")


def check_options(engine: Path) -> None:
    result = subprocess.run([str(engine / "llama-server"), "--help"], capture_output=True,
                            text=True, timeout=60)
    words = set(re.findall(r"(?<![\w-])-{1,2}[\w-]+", result.stdout + result.stderr))
    missing = [o for o in OPTIONS if o not in words]
    if missing:
        fail(f"llama-server --help does not list {missing}")


def main() -> int:
    engine = Path(sys.argv[1])
    manifest = check_manifest(engine)
    check_libraries(engine, manifest)
    check_options(engine)
    print(f"ok: {len(manifest)} components")
    return 0


if __name__ == "__main__":
    sys.exit(main())
