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


def server_latency_ms(sandbox, pid):
    """{"out": ms, "in": ms}: what the sound server holds of the engine's playback
    (its buffer and the cable's) and of its recording (the microphone's and its buffer)."""
    found = {}
    for kind, key, device in (("sink-inputs", "out", "Sink"), ("source-outputs", "in", "Source")):
        for block in sandbox.pactl("list", kind).split("\n\n"):
            owner = re.search(r'application\.process\.id = "(\d+)"', block)
            buffer = re.search(r"Buffer Latency: (\d+) usec", block)
            own = re.search(rf"{device} Latency: (\d+) usec", block)
            if owner and int(owner.group(1)) == pid and buffer and own:
                found[key] = (int(buffer.group(1)) + int(own.group(1))) / 1000
    return found


def proc_usage(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    rss_kb = int(fields[21]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return ticks / os.sysconf("SC_CLK_TCK"), rss_kb


def last_stats(log_path):
    """under, over, fill and the denoiser's waiting input from the engine's last statistics line."""
    stats = [line for line in open(log_path).read().splitlines() if line.startswith("[engine] fill")]
    m = re.search(r"fill=(\d+)ms .*under=(\d+) over=(\d+) .*in_acc=(\d+)", stats[-1]) if stats else None
    return m.groups() if m else ("?", "?", "?", "?")


def main():
    minutes = float(sys.argv[1])
    every = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    with tempfile.TemporaryDirectory() as folder, audio.AudioSandbox(ROOT, os.path.join(folder, "sbx")) as sandbox:
        clip = speech_in_noise(folder)
        stop = threading.Event()
        playing = []

        def loop_clip():
            while not stop.is_set():
                playing[:] = [sandbox.play(clip)]
                playing[0].wait()

        player = threading.Thread(target=loop_clip, daemon=True)
        player.start()
        log_path = os.path.join(folder, "engine.log")
        with open(log_path, "w") as log:
            engine = subprocess.Popen([CLI, "run", "--input", MIC, "--output", audio.CABLE_NAME],
                                      env=sandbox.env(), stdout=subprocess.DEVNULL, stderr=log)
        started = time.monotonic()
        time.sleep(1.0)
        print(f"latency at the start: {latency_ms(sandbox):.1f} ms", flush=True)
        print("    time  latency_ms  server_out_ms  server_in_ms  fill_ms  in_acc  under  over  cpu_%  rss_MB"
              "  load", flush=True)
        last_cpu, last_t = proc_usage(engine.pid)[0], time.monotonic()
        end = started + 60 * minutes
        while time.monotonic() < end - 10:
            # The latency is measured over the last 8 s of each period.
            time.sleep(max(0.0, min(every - 8.0, end - 18 - time.monotonic())))
            latency = latency_ms(sandbox)
            server = server_latency_ms(sandbox, engine.pid)
            cpu, rss = proc_usage(engine.pid)
            now = time.monotonic()
            fill, under, over, in_acc = last_stats(log_path)
            elapsed = now - started
            print(f"{int(elapsed) // 60:5d}:{int(elapsed) % 60:02d}  {latency:10.1f}  {server.get('out', float('nan')):13.1f}"
                  f"  {server.get('in', float('nan')):12.1f}  {fill:>7}  {in_acc:>6}  {under:>5}  {over:>4}"
                  f"  {100 * (cpu - last_cpu) / (now - last_t):5.1f}  {rss / 1024:6.1f}  {os.getloadavg()[0]:4.1f}",
                  flush=True)
            last_cpu, last_t = cpu, now
        print(f"latency at the end: {latency_ms(sandbox):.1f} ms", flush=True)
        engine.terminate()
        code = engine.wait(10)
        stop.set()
        for clip_player in playing:
            clip_player.terminate()
        player.join(10)
        print(f"engine exit status {code}")


if __name__ == "__main__":
    main()
