#!/usr/bin/env python3
"""Streaming benchmark: a 1,024-token reply sent as fast as a scripted local
server can send it (the engine tests' fake server in the place of
llama-server) into the real program's page, through the test host, with the
view following. It prints the tokens per second that reach the page and the
longest gap of the page's main thread during the stream, against the same
stream read by a direct client in the same run.

For the longest gap of each turn it also prints how many records reached the
page in it and how long the page's own scripts ran in it (channel handlers and
frame callbacks, the view-following layout included): a long gap with many
records and next to no page script is spent delivering the records, not in
the page.

Goals: at least 2,000 tokens/s in the page; no main-thread gap over 50 ms.
Measures only; asserts nothing.

    python3 bench/stream/stream_bench.py --build <build folder>
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

TOKENS = 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def sha256(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def direct_turn(port, key):
    """Reads one streamed reply straight from the server; gives tokens/s."""
    body = json.dumps({"messages": [{"role": "user", "content": "Stream"}], "stream": True}, separators=(",", ":")).encode()
    head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Authorization: Bearer {key}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as connection:
        connection.sendall(head + body)
        buffer = b""
        tokens = 0
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            buffer += piece
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                if line.startswith(b"data: {"):
                    tokens += 1
                elif line.startswith(b"data: [DONE]"):
                    return tokens / (time.perf_counter() - start)
    raise RuntimeError("the stream ended without its end marker")


def direct(fake_server):
    port, key = free_port(), "bench-key"
    env = dict(os.environ, FAKE_SERVER_STREAM_TOKENS=str(TOKENS))
    server = subprocess.Popen([fake_server, "--host", "127.0.0.1", "--port", str(port), "--api-key", key],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.02)
        return [direct_turn(port, key) for _ in range(6)]
    finally:
        server.terminate()
        server.wait()


def in_page(build, fake_server, work):
    """Runs the test host with the fake server as its engine; gives the turns."""
    bin_dir = os.path.join(work, "bin")
    engine = os.path.join(bin_dir, "engine")
    os.makedirs(engine)
    host = os.path.join(bin_dir, "ossilan_test_host")
    shutil.copy2(os.path.join(build, "apps/desktop/ossilan_test_host"), host)
    shutil.copy2(fake_server, os.path.join(engine, "llama-server"))
    with open(os.path.join(engine, "README.txt"), "w") as note:
        note.write("benchmark engine\n")
    with open(os.path.join(engine, "components.json"), "w") as manifest:
        json.dump({name: sha256(os.path.join(engine, name)) for name in ("README.txt", "llama-server")}, manifest)

    env = dict(os.environ)
    for name in ("home", "data", "config", "cache", "runtime"):
        os.makedirs(os.path.join(work, name), mode=0o700)
    env.update(HOME=os.path.join(work, "home"), XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    models = os.path.join(work, "data", "app.ossilan.desktop", "models")
    os.makedirs(models)
    model = os.path.join(models, "Bench-Q4_K_M.gguf")
    with open(model, "wb") as handle:
        handle.write(os.urandom(4096))
    catalog = [{"id": "compact", "name": "Bench", "sha256": sha256(model), "bytes": 4096, "kv_bytes": 0,
                "url": "https://huggingface.co/ossilan-bench/Bench-GGUF/resolve/"
                       "0123456789abcdef0123456789abcdef01234567/Bench-Q4_K_M.gguf"}]
    env.update(OSSILAN_TEST_SCRIPT=os.path.join(HERE, "stream_page.js"), OSSILAN_TEST_CATALOG=json.dumps(catalog),
               OSSILAN_TEST_BUDGET_MIB="8192", FAKE_SERVER_STREAM_TOKENS=str(TOKENS))
    command = [host]
    if not env.get("DISPLAY"):
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24"] + command
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=180)
    turns = []
    for line in run.stdout.splitlines():
        found = re.search(r"turn \d+ tokens=(\S+) seconds=\S+ tokens_per_s=(\d+) stall_ms=(\S+) frame_ms=(\S+) "
                          r"turn_ms=(\S+) gap_records=(\d+) gap_page_ms=(\S+)", line)
        if found:
            turns.append(tuple(float(value) for value in found.groups()))
    if not turns:
        raise RuntimeError("the page reported no turn:\n" + run.stdout + run.stderr[-2000:])
    return turns


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder (built with OSSILAN_TESTS)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    fake_server = os.path.join(build, "libs/engine/tests/engine_fake_server")
    with tempfile.TemporaryDirectory() as work:
        turns = in_page(build, fake_server, work)
    reference = direct(fake_server)

    # The first turn of each side opens connections and warms caches.
    page_rates = [rate for _, rate, *_ in turns[1:]] or [turns[0][1]]
    stall = max(turn[2] for turn in turns)
    frames = max(turn[3] for turn in turns)
    whole = max(turn[4] for turn in turns)
    page = statistics.median(page_rates)
    client = statistics.median(reference[1:])
    print(f"tokens per reply:         {TOKENS} (page saw {', '.join(str(int(t)) for t, *_ in turns)})")
    print(f"page, tokens/s (median):  {page:,.0f}   [{', '.join(f'{r:,.0f}' for r in page_rates)}]")
    print(f"direct client, tokens/s:  {client:,.0f}")
    print(f"page / direct:            {page / client:.3f}")
    print(f"longest main-thread gap:  {stall:.1f} ms   [{', '.join(f'{turn[2]:.0f}' for turn in turns)}]  (while tokens arrive)")
    print(f"  records in that gap:    [{', '.join(f'{int(turn[5])}' for turn in turns)}]")
    print(f"  page scripts in it, ms: [{', '.join(f'{turn[6]:.0f}' for turn in turns)}]  (handlers and frame callbacks)")
    print(f"longest frame gap:        {frames:.1f} ms   [{', '.join(f'{turn[3]:.0f}' for turn in turns)}]  (while tokens arrive)")
    print(f"longest gap of a turn:    {whole:.1f} ms   [{', '.join(f'{turn[4]:.0f}' for turn in turns)}]  (sending and ending included)")
    print(f"goal >= 2,000 tokens/s:   {'met' if page >= 2000 else 'missed'}")
    print(f"goal no gap over 50 ms:   {'met' if stall <= 50 else 'missed'}")


if __name__ == "__main__":
    main()
