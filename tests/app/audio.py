"""The private sound server the window meets (scripts/audio-sandbox), and
recorders that know when each sample arrived."""
import os
import re
import shlex
import subprocess
import threading
import time

import numpy as np

SR = 48000
MICROPHONE = "calvane_mic"
MICROPHONE_FEED = "calvane_mic_feed"
CABLE = "calvane_cable"
CABLE_NAME = "CABLE Input (VB-Audio Virtual Cable)"
# The server's names of the microphone and what feeds it, per layout.
LAYOUTS = {"test": (MICROPHONE, MICROPHONE_FEED), "stock": ("calvane_builtin_mic", "calvane_builtin_out")}


class AudioSandbox:
    """A PulseAudio server of its own in `folder`; stopped on exit whatever happens.
    `layout` "stock" gives a desktop with built-in audio only (scripts/audio-sandbox)."""

    def __init__(self, repo, folder, layout="test"):
        self.script = os.path.join(repo, "scripts", "audio-sandbox")
        self.folder = folder
        self.layout = layout
        self.microphone, self.feed = LAYOUTS[layout]

    def _run(self, command):
        env = {**os.environ, "CALVANE_AUDIO_SANDBOX": self.folder, "CALVANE_AUDIO_SANDBOX_LAYOUT": self.layout}
        return subprocess.run([self.script, command], env=env,
                              capture_output=True, text=True, check=True, timeout=60).stdout

    def __enter__(self):
        self._run("start")
        # A desktop's sound server runs its threads in real time; at normal
        # priority, a busy machine makes it late and every stream on it skips.
        with open(os.path.join(self.folder, "runtime", "pulse", "pid")) as f:
            pid = f.read().strip()
        if subprocess.run(["chrt", "--all-tasks", "--rr", "--pid", "5", pid], capture_output=True).returncode:
            print("note: the sound server runs without real-time priority; expect skips on a busy machine")
        self.client_env = {}
        for line in self._run("env").splitlines():
            name, value = line.removeprefix("export ").split("=", 1)
            self.client_env[name] = shlex.split(value)[0]
        return self

    def __exit__(self, *exc):
        self._run("stop")

    def env(self):
        return {**os.environ, **self.client_env}

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env(), capture_output=True, text=True,
                              check=True, timeout=20).stdout

    def play(self, path):
        """Starts playing `path` into the microphone; returns the player."""
        return subprocess.Popen(["paplay", f"--device={self.feed}", path], env=self.env())

    def streams_of(self, pid):
        """[(kind, device)] of every playback and recording stream that process `pid` holds."""
        names = {}
        for kind in ("sinks", "sources"):
            for line in self.pactl("list", "short", kind).splitlines():
                index, name = line.split("\t")[:2]
                names[(kind, index)] = name
        found = []
        for kind, device_kind, key in (("sink-inputs", "sinks", "Sink"), ("source-outputs", "sources", "Source")):
            for block in self.pactl("list", kind).split("\n\n"):
                owner = re.search(r'application\.process\.id = "(\d+)"', block)
                device = re.search(rf"^\s*{key}: (\d+)$", block, re.M)
                if owner and int(owner.group(1)) == pid:
                    found.append((kind, names.get((device_kind, device.group(1)), "?") if device else "?"))
        return sorted(found)


class Recorder:
    """Records a source as mono float samples and keeps the wall-clock time of its first sample.

    Every chunk read from the recorder's pipe bounds that time from above
    (arrival time minus the audio it completes); the lowest bound over many
    chunks is the time itself plus the server's fixed delivery delay, which two
    recorders share, so their recordings can be set side by side."""

    def __init__(self, sandbox, source):
        self.proc = subprocess.Popen(
            ["parec", f"--device={source}", "--format=float32le", "--channels=1", f"--rate={SR}",
             "--latency-msec=10"], env=sandbox.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.chunks, self.samples, self.start = [], 0, float("inf")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd, pending = self.proc.stdout.fileno(), b""
        while True:
            data = os.read(fd, 1 << 16)
            now = time.monotonic()
            if not data:
                return
            data = pending + data
            whole = len(data) // 4 * 4
            pending = data[whole:]
            self.chunks.append(data[:whole])
            self.samples += whole // 4
            self.start = min(self.start, now - self.samples / SR)

    def stop(self):
        """The recording so far; the recorder ends."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.thread.join(10)
        return np.frombuffer(b"".join(self.chunks), np.float32)
