"""Calvane on a stock Linux desktop: built-in audio and no virtual device. The
window offers to create Calvane's virtual microphone, a click makes it, the
controls appear with its cable chosen, and a recorder on the new microphone
(as a call program would use it) hears cleaner speech than the built-in
microphone carried. A microphone removed mid-run is told in the card; closing
the window leaves the virtual microphone on the server, as an installed driver
stays. The creation runs on PipeWire's PulseAudio server too."""
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np
import pytest
import soundfile as sf

import audio
import desktop
import signals
import window_view as view
from user_session_test import (CACHE, MAX_LIVE_LOSS_DB, MIN_GAIN_DB, PROGRAM, REPO, line_up, noisy_speech,
                               longest_speech, wait_for)

ARTIFACTS = os.environ.get("CALVANE_ARTIFACTS", os.path.join(REPO, "artifacts"))
SR = signals.SR
SINK, SOURCE = "calvane_cable_input", "calvane_virtual_microphone"
BUILTIN_MIC = audio.LAYOUTS["stock"][0]


def artifact(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    return os.path.join(ARTIFACTS, "app-stock-" + name)


class Window:
    """The program on `display` with `server`'s sound, its log kept; killed on exit if still running."""

    def __init__(self, stack, server, display, workdir, tag):
        env = {**server.env(), **display.env()}
        env.pop("WAYLAND_DISPLAY", None)
        self.log_path = os.path.join(workdir, f"calvane-{tag}.log")
        stack.callback(lambda: os.path.exists(self.log_path) and shutil.copy(self.log_path, artifact(f"{tag}.log")))
        self.app = subprocess.Popen([PROGRAM], env=env, stdout=stack.enter_context(open(self.log_path, "w")),
                                    stderr=subprocess.STDOUT)
        stack.callback(self.kill)
        self.display, self.tag = display, tag
        window = display.find_window("Calvane", 60)
        assert window, "no window titled Calvane appeared"
        self.area = display.geometry(window)

    def kill(self):
        if self.app.poll() is None:
            self.app.kill()
            self.app.wait()

    def shot(self, name):
        return self.display.screenshot(self.area, artifact(f"{self.tag}-{name}.png"))

    def click(self, box):
        self.display.click(self.area[0] + (box[0] + box[2]) // 2, self.area[1] + (box[1] + box[3]) // 2)

    def lines(self, tag):
        with open(self.log_path) as f:
            return [line.strip() for line in f if line.startswith(tag)]

    def create_microphone(self, server):
        """From the hint to the controls: returns the switch's thumb."""
        button = wait_for("the hint's button", lambda: view.hint_button(self.shot("hint")), 30)
        assert view.find_switch(self.shot("hint")) is None, "the switch shows beside the hint"
        assert SINK not in server.names("sinks")
        self.click(button)
        try:
            wait_for("the virtual microphone on the server",
                     lambda: SINK in server.names("sinks") and SOURCE in server.names("sources"), 20)
        except AssertionError as e:
            self.shot("not-made")
            raise AssertionError(f"{e}; the program said {self.lines('[devices]') or 'nothing of it'}") from None
        wait_for("the program to tell it made the microphone", lambda: self.lines("[devices] virtual microphone made"), 5)
        return wait_for("the controls", lambda: view.find_switch(self.shot("controls")), 20)

    def switch_on(self, server, thumb):
        self.click(thumb)
        want = [("sink-inputs", SINK), ("source-outputs", server.microphone)]
        streams = wait_for("the engine's two streams", lambda: (s := server.streams_of(self.app.pid)) == want and s, 30)
        assert streams == want, streams

    def close(self):
        self.display.hover(self.area[0] + self.area[2] // 2, self.area[1] + 30)
        close = wait_for("the window buttons", lambda: view.close_button(self.shot("hover")), 5)
        self.display.click(self.area[0] + close[0], self.area[1] + close[1])
        try:
            code = self.app.wait(20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end after its Close button") from None
        assert code == 0, f"the program ended with {code}"


def test_a_stock_desktop_gets_a_virtual_microphone_with_clean_speech():
    started = time.monotonic()
    with contextlib.ExitStack() as stack:
        workdir, noisy, clean, noisy_path, offline = noisy_speech(stack, "calvane-stock-")

        server = stack.enter_context(audio.AudioSandbox(REPO, os.path.join(workdir, "pulse"), layout="stock"))
        display = stack.enter_context(desktop.Display())
        w = Window(stack, server, display, workdir, "pulse")
        thumb = w.create_microphone(server)
        # The new cable is the output and the built-in microphone the input.
        w.switch_on(server, thumb)
        wait_for("the model to load", lambda: w.lines("[denoiser]"), 60)

        # Noisy speech into the built-in microphone; the virtual microphone recorded as a call program would.
        call_rec = audio.Recorder(server, SOURCE)
        stack.callback(call_rec.stop)
        mic_rec = audio.Recorder(server, BUILTIN_MIC)
        stack.callback(mic_rec.stop)
        player = server.play(noisy_path)
        stack.callback(player.kill)
        mic_rec.record_on(max(0.0, longest_speech(clean) - 0.1))
        w.shot("listening")
        assert player.wait(60) == 0, "paplay failed"
        call_rec.record_on(0.6)  # the speech's tail crosses the engine
        out, mic = call_rec.stop(), mic_rec.stop()
        sf.write(artifact("virtual-microphone.wav"), out, SR, subtype="FLOAT")
        fed, heard, mic_lag, delays = line_up(noisy, clean, offline, mic, out,
                                              artifact("virtual-microphone-aligned.wav"))
        before, after = signals.spectral_snr(fed, clean), signals.spectral_snr(heard, clean)
        model = signals.spectral_snr(offline, clean)
        latency_ms = 1000 * ((call_rec.start + np.median(delays) / SR) - (mic_rec.start + mic_lag / SR))
        print(f"\nsegmental SNR at the built-in microphone {before:.2f} dB, at the virtual microphone {after:.2f} dB "
              f"(gain {after - before:+.2f} dB; offline {model:.2f} dB); latency {latency_ms:.1f} ms; "
              f"{time.monotonic() - started:.0f} s\nlast {(w.lines('[engine]') or ['no statistics line'])[-1]}")

        # The microphone in use goes: the engine stops and the card says why.
        module = next(line.split("\t")[0] for line in server.pactl("list", "short", "modules").splitlines()
                      if f"source_name={BUILTIN_MIC}" in line)
        server.pactl("unload-module", module)
        stopped = wait_for("the engine to stop", lambda: w.lines("[engine] stopped"), 20)
        print(stopped[0])
        wait_for("the card to tell", lambda: view.notice_pixels(w.shot("device-gone"), thumb) > 40, 10)
        assert view.find_switch(w.shot("device-gone")) == thumb, "the switch does not show off"
        wait_for("the engine's streams to close", lambda: server.streams_of(w.app.pid) == [], 10)

        w.close()
        # What Calvane made stays for the call programs that use it.
        assert SINK in server.names("sinks") and SOURCE in server.names("sources")

    assert after - before >= MIN_GAIN_DB, f"only {after - before:+.2f} dB cleaner at the virtual microphone"
    assert model - after <= MAX_LIVE_LOSS_DB, f"the live path loses {model - after:.2f} dB against offline"


def pipewire_runs():
    return all(shutil.which(p) for p in ("pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session"))


@pytest.mark.skipif(not pipewire_runs(), reason="PipeWire, WirePlumber or pipewire-pulse is not installed")
def test_the_virtual_microphone_is_made_on_pipewire_too():
    with contextlib.ExitStack() as stack:
        workdir = tempfile.mkdtemp(prefix="calvane-pipewire-")
        stack.callback(shutil.rmtree, workdir, ignore_errors=True)
        server = stack.enter_context(audio.PipeWireSandbox(os.path.join(workdir, "pipewire")))
        stack.callback(lambda: shutil.copy(server.log.name, artifact("pipewire-server.log")))
        display = stack.enter_context(desktop.Display())
        w = Window(stack, server, display, workdir, "pipewire")
        thumb = w.create_microphone(server)
        w.switch_on(server, thumb)
        # Speech flows from the built-in microphone to the virtual one.
        rec = audio.Recorder(server, SOURCE)
        stack.callback(rec.stop)
        speech = os.path.join(workdir, "speech.wav")
        sf.write(speech, signals.speech(CACHE, seconds=3.0), SR, subtype="FLOAT")
        assert server.play(speech).wait(30) == 0
        rec.record_on(0.5)
        heard = rec.stop()
        print(f"\nPipeWire: {len(heard) / SR:.2f} s recorded at the virtual microphone, peak {np.abs(heard).max():.3f}")
        assert np.abs(heard).max() > 0.01, "no speech reached the virtual microphone"
        w.close()
        assert SINK in server.names("sinks") and SOURCE in server.names("sources")
