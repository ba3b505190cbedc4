"""Calvane as a user meets it: the real program on a display and a sound server
of its own, switched on with a click, fed noisy speech through the microphone
and heard at the virtual cable, then switched off and closed."""
import contextlib
import os
import shutil
import subprocess
import tempfile
import time

import numpy as np
import soundfile as sf

import audio
import desktop
import signals
import window_view as view

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAM = os.environ.get("CALVANE_PROGRAM", os.path.join(REPO, "build", "calvane"))
CLI = os.environ.get("CALVANE_CLI", os.path.join(REPO, "build", "calvane-cli"))
ARTIFACTS = os.environ.get("CALVANE_ARTIFACTS", os.path.join(REPO, "artifacts"))
CACHE = os.environ.get("CALVANE_TEST_CACHE", os.path.join(REPO, "build", "test-cache"))
SR = signals.SR

SNR_DB = 0.0
# What the model must add to the microphone's segmental SNR through the live
# path, and how much less than the same model offline the live path may give.
MIN_GAIN_DB = 2.5
MAX_LIVE_LOSS_DB = 1.0
# The treble the live path may lose against offline, per band (Hz). The
# test's voices end near 16 kHz; above that the output holds only the noise
# the model leaves, and how much depends on the input's top two kilohertz,
# which the live path's fractional resampling step dulls and a file does not.
MAX_BAND_LOSS_DB = {(6000, 12000): 0.5, (12000, 16000): 0.5}
# Microphone to cable: at least the model's 30 ms and one 20 ms input block;
# at most the 60 ms the engine aims to keep queued, the streams' buffers and
# what a start on a busy machine adds before the step trimming takes it back.
LATENCY_MS = (50.0, 300.0)


def artifact(name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    return os.path.join(ARTIFACTS, "app-session-" + name)


def wait_for(what, predicate, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out after {seconds} s waiting for {what}")


def longest_speech(clean):
    """The middle of the longest stretch of speech, in seconds from the start."""
    frames = (clean[: len(clean) // 480 * 480].reshape(-1, 480) ** 2).mean(axis=1)
    best, run, end = 0, 0, 0
    for i, active in enumerate(frames > frames.max() * 1e-3):
        run = run + 1 if active else 0
        if run > best:
            best, end = run, i
    return (end - best / 2) * 480 / SR


def realtime_allowed():
    """Whether this system grants real-time scheduling to a program like ours."""
    return subprocess.run(["chrt", "--rr", "4", "true"], capture_output=True).returncode == 0


def realtime_threads(pid):
    """The threads of process `pid` that run under real-time scheduling."""
    found = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(OSError):
            if os.sched_getscheduler(int(tid)) in (os.SCHED_RR, os.SCHED_FIFO):
                found.append(int(tid))
    return found


def denoise_offline(noisy_path, workdir):
    """The same model over the same file through the headless tool: what the
    live path should come close to, lined up with the clean speech."""
    out = os.path.join(workdir, "offline.wav")
    subprocess.run([CLI, "denoise", noisy_path, out], check=True, capture_output=True, timeout=300)
    return sf.read(out, dtype="float32")[0]


def line_up(noisy, clean, offline, mic, out, aligned_path):
    """The recorded microphone and output lined up with what was played and
    with the offline denoising: (what the microphone got, what came out
    following the live delay, the microphone's lag, the delay track). The
    aligned output and the clean speech go to `aligned_path` as two channels."""
    mic_lag = signals.lag_of(noisy, mic)
    assert 0 <= mic_lag and mic_lag + len(noisy) <= len(mic), f"speech not found whole at the microphone ({mic_lag})"
    fed = mic[mic_lag:mic_lag + len(noisy)]
    centres, delays = signals.delay_track(out, offline)
    heard = signals.follow(out, centres, delays, len(clean))
    sf.write(aligned_path, np.stack([heard, clean], axis=1), SR, subtype="FLOAT")
    return fed, heard, mic_lag, delays


def noisy_speech(stack, prefix):
    """A work folder (removed with `stack`) holding the test's noisy speech:
    (folder, noisy, clean, noisy file, its offline denoising)."""
    clean = signals.speech(CACHE)
    noisy, clean = signals.mix(clean, signals.noise(len(clean)), SNR_DB)
    workdir = tempfile.mkdtemp(prefix=prefix)
    stack.callback(shutil.rmtree, workdir, ignore_errors=True)
    noisy_path = os.path.join(workdir, "noisy.wav")
    sf.write(noisy_path, noisy, SR, subtype="FLOAT")
    return workdir, noisy, clean, noisy_path, denoise_offline(noisy_path, workdir)


def test_noise_removal_from_the_switch_to_the_cable():
    started = time.monotonic()
    with contextlib.ExitStack() as stack:
        workdir, noisy, clean, noisy_path, offline = noisy_speech(stack, "calvane-app-")

        sandbox = stack.enter_context(audio.AudioSandbox(REPO, os.path.join(workdir, "pulse")))
        display = stack.enter_context(desktop.Display())
        env = {**sandbox.env(), **display.env()}
        env.pop("WAYLAND_DISPLAY", None)
        log_path = os.path.join(workdir, "calvane.log")
        stack.callback(lambda: os.path.exists(log_path) and shutil.copy(log_path, artifact("calvane.log")))
        app = subprocess.Popen([PROGRAM], env=env, stdout=stack.enter_context(open(log_path, "w")),
                               stderr=subprocess.STDOUT)

        @stack.callback
        def end_program():
            if app.poll() is None:
                app.kill()
                app.wait()

        def log_lines(tag):
            with open(log_path) as f:
                return [line.strip() for line in f if line.startswith(tag)]

        window = display.find_window("Calvane", 60)
        assert window, "no window titled Calvane appeared"
        area = display.geometry(window)
        assert area[2:] == (480, 232), f"window geometry {area}"

        def idle_switch():
            nonlocal idle
            idle = display.screenshot(area, artifact("idle.png"))
            return view.find_switch(idle)

        idle = None
        thumb = wait_for("the page to paint its switch", idle_switch, 30)
        switch_at = (area[0] + (thumb[0] + thumb[2]) // 2, area[1] + (thumb[1] + thumb[3]) // 2)
        bars = view.bar_area(thumb, area[2])
        assert view.tallest_bar(idle, bars) <= view.IDLE_BAR_PX, "bars stand tall before any audio"
        assert sandbox.streams_of(app.pid) == [], "a device was opened before the switch was touched"

        # On, with the page's own choice of devices: the microphone and the cable.
        display.click(*switch_at)
        streams = wait_for("the engine's two streams", lambda: len(s := sandbox.streams_of(app.pid)) == 2 and s, 30)
        assert streams == [("sink-inputs", audio.CABLE), ("source-outputs", audio.MICROPHONE)], streams
        if realtime_allowed():
            assert len(realtime_threads(app.pid)) >= 3, "the engine and its streams run at normal priority"
        wait_for("the model to load", lambda: log_lines("[denoiser]"), 60)
        assert view.switch_shows_on(display.screenshot(area, artifact("on.png")), thumb), "the switch does not show on"

        # Noisy speech into the microphone; the cable and the microphone recorded side by side.
        cable_rec = audio.Recorder(sandbox, f"{audio.CABLE}.monitor")
        stack.callback(cable_rec.stop)
        mic_rec = audio.Recorder(sandbox, audio.MICROPHONE)
        stack.callback(mic_rec.stop)
        player = sandbox.play(noisy_path)
        stack.callback(player.kill)
        # Inside the longest word, allowing for the engine's delay and the bars' easing.
        mic_rec.record_on(max(0.0, longest_speech(clean) - 0.1))
        listening = [display.screenshot(area, artifact("listening-1.png"))]
        mic_rec.record_on(0.3)
        listening.append(display.screenshot(area, artifact("listening-2.png")))
        assert player.wait(60) == 0, "paplay failed"
        cable_rec.record_on(0.6)  # the speech's tail crosses the engine
        out, mic = cable_rec.stop(), mic_rec.stop()
        sf.write(artifact("cable.wav"), out, SR, subtype="FLOAT")
        sf.write(artifact("microphone.wav"), mic, SR, subtype="FLOAT")

        # Off: nothing of ours stays on the server, and the bars fall back to the shimmer.
        display.click(*switch_at)
        wait_for("the engine's streams to close", lambda: sandbox.streams_of(app.pid) == [], 20)
        left = sandbox.pactl("list", "short", "sink-inputs") + "".join(
            line for line in sandbox.pactl("list", "short", "source-outputs").splitlines(True)
            if "module-remap-source" not in line)  # the microphone's own plumbing
        assert left.strip() == "", f"streams left on the server:\n{left}"

        def shows_off():
            off = display.screenshot(area, artifact("off.png"))
            return view.find_switch(off) == thumb and view.tallest_bar(off, bars) <= view.IDLE_BAR_PX

        wait_for("the switch to show off and the bars to fall after the stop", shows_off, 10)

        # Closed with the card's own button, which the pointer reveals.
        display.hover(area[0] + area[2] // 2, area[1] + 30)
        close = wait_for("the window buttons", lambda: view.close_button(
            display.screenshot(area, artifact("hover.png"))), 5)
        display.click(area[0] + close[0], area[1] + close[1])
        try:
            code = app.wait(20)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end after its Close button") from None
        assert code == 0, f"the program ended with {code}"
        engine_stats = log_lines("[engine]")

    # What came out, against what went in.
    fed, heard, mic_lag, delays = line_up(noisy, clean, offline, mic, out, artifact("cable-aligned.wav"))
    latency_ms = 1000 * ((cable_rec.start + np.median(delays) / SR) - (mic_rec.start + mic_lag / SR))
    mixture, before = signals.spectral_snr(noisy, clean), signals.spectral_snr(fed, clean)
    after, model = signals.spectral_snr(heard, clean), signals.spectral_snr(offline, clean)
    # On the recording as it came, not the aligned copy: reading it along the
    # delay track interpolates linearly, which itself dulls the treble.
    start = int(round(np.median(delays)))
    as_recorded = out[max(start, 0):max(start, 0) + len(offline)]
    band_losses = {band: signals.band_loss(as_recorded, offline, *band) for band in MAX_BAND_LOSS_DB}
    tallest = [view.tallest_bar(s, bars) for s in listening]
    x0, y0, x1, y1 = bars
    changed = np.abs(listening[0] - listening[1]).max(axis=2) > 24
    print(f"\nsegmental SNR at the microphone {before:.2f} dB, at the cable {after:.2f} dB "
          f"(gain {after - before:+.2f} dB; offline {model:.2f} dB); SI-SDR offline "
          f"{signals.si_sdr(noisy, clean):.2f} -> {signals.si_sdr(offline, clean):.2f} dB; latency {latency_ms:.1f} ms "
          f"(wandering {1000 * np.ptp(delays) / SR:.1f} ms, of which step trimming explains up to "
          f"{1000 * signals.MAX_STEP_TRIM * len(clean) / SR:.0f} ms); tallest bars {tallest} px; "
          f"{changed[y0:y1, x0:x1].sum()} of {changed.sum()} changed pixels in the bars; "
          f"{time.monotonic() - started:.0f} s\nlast {engine_stats[-1] if engine_stats else 'no [engine] line'}\n"
          "live loss against offline: " + ", ".join(f"{lo // 1000}-{hi // 1000} kHz {loss:.2f} dB"
                                                    for (lo, hi), loss in band_losses.items()))

    assert abs(before - mixture) < 0.3, f"the microphone did not carry the mixture intact ({before:.2f} dB)"
    assert after - before >= MIN_GAIN_DB, f"only {after - before:+.2f} dB cleaner at the cable"
    assert model - after <= MAX_LIVE_LOSS_DB, f"the live path loses {model - after:.2f} dB against offline"
    assert LATENCY_MS[0] <= latency_ms <= LATENCY_MS[1], f"latency {latency_ms:.1f} ms"
    for (lo, hi), loss in band_losses.items():
        assert loss <= MAX_BAND_LOSS_DB[(lo, hi)], f"the live path loses {loss:.2f} dB at {lo}-{hi} Hz"
    assert min(tallest) > view.IDLE_BAR_PX and max(tallest) > 2 * view.IDLE_BAR_PX, \
        f"bars {tallest} px high while speech flows"
    assert changed[y0:y1, x0:x1].sum() >= 200 and changed[y0:y1, x0:x1].sum() >= 0.95 * changed.sum(), \
        "the screenshots differ elsewhere than in the visualiser"
