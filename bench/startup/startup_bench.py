#!/usr/bin/env python3
"""Start-up benchmark: Ossilan against WebKitGTK's own MiniBrowser showing the
same page, in one run, under a virtual X server.

For each program it measures
  - the time from process start to the page's first command, and
  - the memory with the page loaded: resident set (RSS) and proportional set
    (PSS) of the process and all its descendants (the web processes).

Ours: the test host (the same main as the product, with the test hook that
prints when the first command arrives). While the page sends no command at
start, the end of its load (its "load" event) counts as the first command on
both sides. MiniBrowser: the staged page opened
from a file URL, with a stand-in script interface whose invoke() reports to a
loopback HTTP listener; that report costs MiniBrowser one extra request, so the
comparison slightly favours it.

Goals: our start at most 1.2 times MiniBrowser's, our memory under 150 MB.
Memory is judged by PSS (see the summary below); RSS and the share of each
process (the program, its web process, the network process) are printed too.
Prints medians and ratios; measures speed only, asserts nothing.
"""
import argparse
import http.server
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

SHIM = """<script>
// Benchmark stand-in for the shell's script interface: the first invoke()
// reports to the benchmark's loopback listener.
(function () {
  let marked = false;
  class Channel { constructor() { this.onmessage = function () {}; } }
  function mark(name) {
    if (!marked) { marked = true; fetch('http://127.0.0.1:%d/first-command/' + name).catch(function () {}); }
  }
  window.__OSSILAN__ = { core: { Channel: Channel, invoke: function (name) {
    mark(name);
    return new Promise(function () {});
  } } };
  window.addEventListener('load', function () { mark('__bench_loaded'); });
})();
</script>
"""


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def process_kind(pid, root):
    if pid == root:
        return "ui"
    try:
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except OSError:
        return "other"
    if comm.startswith("WebKitWebProces"):
        return "web"
    if comm.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


def memory_kib(pid):
    """Total (rss, pss) of the process and its descendants, and the same per
    kind of process: "ui" (the program), "web", "network", "other"."""
    rss = pss = 0
    kinds = {}
    for p in descendants(pid):
        r = s = 0
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        r = int(line.split()[1])
                    elif line.startswith("Pss:"):
                        s = int(line.split()[1])
        except OSError:
            continue
        rss, pss = rss + r, pss + s
        kr, ks = kinds.get(process_kind(p, pid), (0, 0))
        kinds[process_kind(p, pid)] = (kr + r, ks + s)
    return rss, pss, kinds


def isolated_env(tmp):
    env = dict(os.environ)
    for name in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        path = os.path.join(tmp, name.lower())
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    return env


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


# While the page sends no command of its own at start, the end of its load
# stands in for it (the same on both sides).
OURS_SCRIPT = """window.addEventListener('load', function () {
  window.__OSSILAN__.core.invoke('__bench_loaded').catch(function () {});
});"""


def run_ours(host, settle):
    with tempfile.TemporaryDirectory() as tmp:
        env = isolated_env(tmp)
        env["OSSILAN_TEST_MARK_FIRST_CALL"] = "1"
        script = os.path.join(tmp, "bench.js")
        with open(script, "w") as f:
            f.write(OURS_SCRIPT)
        env["OSSILAN_TEST_SCRIPT"] = script
        start = time.monotonic_ns()
        proc = subprocess.Popen([host], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, start_new_session=True)
        first = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("first-command "):
                first = int(line.split()[2])
                break
        if first is None:
            stop(proc)
            raise RuntimeError("ours: the page sent no command")
        time.sleep(settle)
        mem = memory_kib(proc.pid)
        stop(proc)
        return (first - start) / 1e6, mem


class Listener(http.server.BaseHTTPRequestHandler):
    hit = None
    event = threading.Event()

    def do_GET(self):
        if self.path.startswith("/first-command/") and Listener.hit is None:
            Listener.hit = time.monotonic_ns()
            Listener.event.set()
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


def run_minibrowser(page_dir, port, settle):
    Listener.hit = None
    Listener.event.clear()
    with tempfile.TemporaryDirectory() as tmp:
        env = isolated_env(tmp)
        url = "file://" + os.path.join(page_dir, "index.html")
        start = time.monotonic_ns()
        proc = subprocess.Popen([MINIBROWSER, "--geometry=960x640", url], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        if not Listener.event.wait(60):
            stop(proc)
            raise RuntimeError("MiniBrowser: the page sent no command")
        time.sleep(settle)
        mem = memory_kib(proc.pid)
        stop(proc)
        return (Listener.hit - start) / 1e6, mem


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build", help="build folder")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=1.5, help="seconds after the first command before memory is read")
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", sys.executable] + sys.argv)

    host = os.path.join(args.build, "apps/desktop/ossilan_test_host")
    ui_root = os.path.join(args.build, "ui/root")
    for path in (host, MINIBROWSER, os.path.join(ui_root, "index.html")):
        if not os.path.exists(path):
            sys.exit(f"startup bench: {path} is missing (build with tests and the page first)")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Listener)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    with tempfile.TemporaryDirectory() as page_dir:
        shutil.copytree(ui_root, page_dir, dirs_exist_ok=True)
        index = os.path.join(page_dir, "index.html")
        with open(index, encoding="utf-8") as f:
            html = f.read()
        head = html.index("<head>") + len("<head>")
        with open(index, "w", encoding="utf-8") as f:
            f.write(html[:head] + "\n" + SHIM % port + html[head:])

        ours, theirs = [], []
        for i in range(args.runs):  # alternate so drift hits both alike
            ours.append(run_ours(host, args.settle))
            theirs.append(run_minibrowser(page_dir, port, args.settle))
            print(f"run {i + 1}: ours {ours[-1][0]:7.1f} ms {ours[-1][1][1] / 1024:6.1f} MB pss | "
                  f"MiniBrowser {theirs[-1][0]:7.1f} ms {theirs[-1][1][1] / 1024:6.1f} MB pss", flush=True)
    server.shutdown()

    def med(rows, f):
        return statistics.median(f(r) for r in rows)

    o_ms, t_ms = med(ours, lambda r: r[0]), med(theirs, lambda r: r[0])
    o_rss, t_rss = med(ours, lambda r: r[1][0]) / 1024, med(theirs, lambda r: r[1][0]) / 1024
    o_pss, t_pss = med(ours, lambda r: r[1][1]) / 1024, med(theirs, lambda r: r[1][1]) / 1024
    print()
    print(f"time to first command: ours {o_ms:.1f} ms, MiniBrowser {t_ms:.1f} ms, "
          f"ratio {o_ms / t_ms:.2f} (goal <= 1.20)")
    # PSS is the measure: each process maps the same libraries (WebKit,
    # JavaScriptCore, GTK, the GL stack), and summing RSS counts those pages
    # once per process; PSS shares every page out among the processes that map
    # it, so the sum is what the program really costs the machine.
    print(f"memory with the page (process + web processes): ours {o_pss:.1f} MB PSS, "
          f"MiniBrowser {t_pss:.1f} MB PSS, ratio {o_pss / t_pss:.2f} (goal: ours < 150 MB PSS)")
    print(f"  summed RSS (double-counts shared libraries): ours {o_rss:.1f} MB, MiniBrowser {t_rss:.1f} MB")
    for kind in ("ui", "web", "network", "other"):
        if not any(kind in r[1][2] for r in ours + theirs):
            continue
        o = [r[1][2].get(kind, (0, 0)) for r in ours]
        t = [r[1][2].get(kind, (0, 0)) for r in theirs]
        print(f"  {kind:8s} ours {statistics.median(x[1] for x in o) / 1024:6.1f} MB PSS "
              f"{statistics.median(x[0] for x in o) / 1024:6.1f} MB RSS | MiniBrowser "
              f"{statistics.median(x[1] for x in t) / 1024:6.1f} MB PSS "
              f"{statistics.median(x[0] for x in t) / 1024:6.1f} MB RSS")


if __name__ == "__main__":
    main()
