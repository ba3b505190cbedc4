"""The private sound servers the window meets (PulseAudio through
scripts/audio-sandbox, or PipeWire with its PulseAudio server), and recorders
that know when each sample arrived."""
import contextlib
import os
import re
import shlex
import signal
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


class SoundServer:
    """What the tests do with a private sound server, whichever it is."""

    client_env = {}
    feed = MICROPHONE_FEED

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

    def names(self, kind):
        """The server's names of its sinks or sources."""
        return [line.split("\t")[1] for line in self.pactl("list", "short", kind).splitlines()]


class AudioSandbox(SoundServer):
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


class PipeWireSandbox(SoundServer):
    """PipeWire, WirePlumber and PipeWire's PulseAudio server, headless, with a
    runtime folder and session bus of their own in `folder`, and the devices of
    a stock desktop (those of audio-sandbox's "stock" layout); stopped on exit."""

    LAUNCH = "pipewire & sleep 0.3; wireplumber & sleep 0.3; pipewire-pulse & wait"

    def __init__(self, folder):
        self.folder = folder
        self.microphone, self.feed = LAYOUTS["stock"]

    def __enter__(self):
        runtime, home = os.path.join(self.folder, "runtime"), os.path.join(self.folder, "home")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(home)
        conf = os.path.join(self.folder, "client.conf")
        with open(conf, "w") as f:
            f.write("autospawn = no\n")
        self.client_env = {"XDG_RUNTIME_DIR": runtime, "PULSE_RUNTIME_PATH": os.path.join(runtime, "pulse"),
                           "PULSE_SERVER": f"unix:{runtime}/pulse/native", "PULSE_CLIENTCONFIG": conf}
        server_env = {k: v for k, v in os.environ.items() if not k.startswith("PULSE_")}
        server_env.update(XDG_RUNTIME_DIR=runtime, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                          XDG_STATE_HOME=os.path.join(home, ".state"), XDG_DATA_HOME=os.path.join(home, ".data"))
        self.log = open(os.path.join(self.folder, "pipewire.log"), "w")
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", self.LAUNCH], env=server_env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            deadline = time.monotonic() + 20
            while subprocess.run(["pactl", "info"], env=self.env(), capture_output=True, timeout=5).returncode:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError(f"PipeWire's PulseAudio server did not answer (see {self.log.name})")
                time.sleep(0.1)
            self.pactl("load-module", "module-null-sink", "sink_name=calvane_builtin_out", "rate=48000", "channels=2",
                       "sink_properties='device.description=\"Built-in Audio Analog Stereo\" device.class=sound'")
            self.pactl("load-module", "module-remap-source", "source_name=calvane_builtin_mic",
                       "master=calvane_builtin_out.monitor", "channels=1", "channel_map=mono",
                       "source_properties='device.description=\"Built-in Audio Analog Mono\"'")
            self.pactl("set-default-sink", "calvane_builtin_out")
            self.pactl("set-default-source", "calvane_builtin_mic")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        # The whole session: the bus, the three servers and the shell that started them.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.log.close()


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
        self.arrived = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        # Once constructed, it records.
        self.record_on(0.0)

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
            with self.arrived:
                self.chunks.append(data[:whole])
                self.samples += whole // 4
                self.start = min(self.start, now - self.samples / SR)
                self.arrived.notify_all()

    def record_on(self, seconds, limit=30.0):
        """Waits until `seconds` more audio than now is recorded (and at least
        one chunk): what has reached the source by now is in the recording then."""
        with self.arrived:
            until = max(1, self.samples + int(seconds * SR))
            if not self.arrived.wait_for(lambda: self.samples >= until, limit):
                raise AssertionError(f"the recorder got {self.samples} of {until} samples in {limit} s")

    def stop(self):
        """The recording so far; the recorder ends."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.thread.join(10)
        return np.frombuffer(b"".join(self.chunks), np.float32)
