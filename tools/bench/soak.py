"""The soak run behind tools/bench/soak.sh (see there)."""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import soundfile as sf

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "app"))
import audio  # noqa: E402

SR = audio.SR
CLI = os.environ.get("CALVANE_CLI", os.path.join(ROOT, "build", "calvane-cli"))
MIC = "Microphone (Test Input)"


def speech_in_noise(folder):
    """About 20 s of synthetic speech over steady noise at 5 dB SNR."""
    words = ("The quick brown fox jumps over the lazy dog. Please call Stella and ask her to bring "
             "these things with her from the store. Six spoons of fresh snow peas, five thick slabs "
             "of blue cheese, and maybe a snack for her brother Bob.")
    raw = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-s", "150", "-w", raw, words], check=True)
    voice, rate = sf.read(raw, dtype="float32")
    t = np.arange(int(len(voice) * SR / rate)) / SR
    voice = np.interp(t, np.arange(len(voice)) / rate, voice).astype(np.float32)
    voice = 0.3 * voice / np.abs(voice).max()
    rng = np.random.default_rng(1)
    noise = np.cumsum(rng.standard_normal(len(voice))).astype(np.float32)
    noise -= np.convolve(noise, np.ones(480) / 480, mode="same")
    noise *= np.sqrt(np.mean(voice ** 2) / np.mean(noise ** 2)) / 10 ** (5 / 20)
    path = os.path.join(folder, "speech-in-noise.wav")
    sf.write(path, voice + noise, SR, subtype="FLOAT")
    return path


def latency_ms(sandbox, seconds=8.0):
    """Microphone to cable, from the feed's and the cable's recordings side by side."""
    mic = audio.Recorder(sandbox, "calvane_mic_feed.monitor")
    cable = audio.Recorder(sandbox, "calvane_cable.monitor")
    time.sleep(seconds)
    a, b = mic.stop(), cable.stop()
    n = min(len(a), len(b))
    if n < SR:
        return float("nan")
    a, b = a[:n], b[:n]
    size = 1 << int(np.ceil(np.log2(2 * n)))
    corr = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    reach = SR // 2
    lags = np.concatenate([np.arange(0, reach), np.arange(-reach, 0)])
    values = np.concatenate([corr[:reach], corr[-reach:]])
    lag = lags[int(np.argmax(values))]
    return 1000 * ((cable.start - mic.start) + lag / SR)


def proc_usage(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    rss_kb = int(fields[21]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return ticks / os.sysconf("SC_CLK_TCK"), rss_kb


def main():
    minutes = float(sys.argv[1])
    with tempfile.TemporaryDirectory() as folder, audio.AudioSandbox(ROOT, os.path.join(folder, "sbx")) as sandbox:
        clip = speech_in_noise(folder)
        stop = threading.Event()

        def loop_clip():
            while not stop.is_set():
                subprocess.run(["paplay", f"--device={sandbox.feed}", clip], env=sandbox.env())

        player = threading.Thread(target=loop_clip, daemon=True)
        player.start()
        log_path = os.path.join(folder, "engine.log")
        with open(log_path, "w") as log:
            engine = subprocess.Popen([CLI, "run", "--input", MIC, "--output", audio.CABLE_NAME],
                                      env=sandbox.env(), stdout=subprocess.DEVNULL, stderr=log)
        started = time.monotonic()
        time.sleep(1.0)
        first = latency_ms(sandbox)
        print(f"latency at the start: {first:.1f} ms", flush=True)
        print("minute  under  over  fill_ms  cpu_%  rss_MB", flush=True)
        last_cpu, last_t = proc_usage(engine.pid)[0], time.monotonic()
        end = started + 60 * minutes
        minute = 0
        while time.monotonic() < end - 10:
            time.sleep(max(0.0, min(60.0, end - 10 - time.monotonic())))
            minute += 1
            cpu, rss = proc_usage(engine.pid)
            now = time.monotonic()
            stats = [l for l in open(log_path).read().splitlines() if l.startswith("[engine] fill")]
            m = re.search(r"fill=(\d+)ms .*under=(\d+) over=(\d+)", stats[-1]) if stats else None
            fill, under, over = (m.group(1), m.group(2), m.group(3)) if m else ("?", "?", "?")
            print(f"{minute:6d}  {under:>5}  {over:>4}  {fill:>7}  {100 * (cpu - last_cpu) / (now - last_t):5.1f}  "
                  f"{rss / 1024:6.1f}", flush=True)
            last_cpu, last_t = cpu, now
        final = latency_ms(sandbox)
        print(f"latency at the end: {final:.1f} ms", flush=True)
        engine.terminate()
        code = engine.wait(10)
        stop.set()
        print(f"engine exit status {code}")


if __name__ == "__main__":
    main()
