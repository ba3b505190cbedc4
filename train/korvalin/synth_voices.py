"""Synthetic voices: sentences read by text-to-speech voices of the model hub.

Runs in a virtual environment of its own (see `train/requirements-voices.txt`:
the synthesiser needs a newer numpy than Debian's, which training keeps), and
writes 16-bit WAV files at the voice's own rate; `data_prep` cleans and
indexes them like any recording. Only the standard library besides the
synthesiser, so the two environments share no package.

Every sentence gets its own speaking rate and prosody noise, so one voice
gives many readings; pitch and formants are moved later, in the mixtures.
"""
import argparse
import array
import json
import os
import random
import re
import sys
import wave

# The voices the model hub's cache serves, one speaker each. The many-speaker
# voices of the same repository (libritts_r, vctk, arctic) and lessac were
# asked for by name and refused (404).
VOICES = {
    "ljspeech": "en/en_US/ljspeech/medium/en_US-ljspeech-medium.onnx",
    "john": "en/en_US/john/medium/en_US-john-medium.onnx",
    "cori": "en/en_GB/cori/high/en_GB-cori-high.onnx",
}
REPO = "rhasspy/piper-voices"


def sentences(fortune_dir, rng, limit):
    """Plain English sentences of 4 to 30 words from the fortune files."""
    out = set()
    for name in sorted(os.listdir(fortune_dir)):
        path = os.path.join(fortune_dir, name)
        if "." in name or not os.path.isfile(path):
            continue
        with open(path, encoding="latin-1") as f:
            for cookie in f.read().split("\n%\n"):
                # Attributions and indented verse or code are not speech.
                lines = [ln.strip() for ln in cookie.splitlines() if ln.strip() and not ln.lstrip().startswith("--")]
                text = " ".join(lines)
                if not text or re.search(r"[^A-Za-z0-9 ,.;:'!?()\"-]", text):
                    continue
                words = len(text.split())
                if 4 <= words <= 30:
                    out.add(text)
    out = sorted(out)
    rng.shuffle(out)
    return out[:limit]


def synthesise(voice_name, texts, out_dir, seed):
    from huggingface_hub import hf_hub_download
    from piper import PiperVoice, SynthesisConfig

    path = hf_hub_download(REPO, VOICES[voice_name])
    hf_hub_download(REPO, VOICES[voice_name] + ".json")
    voice = PiperVoice.load(path)
    rng = random.Random(seed)
    dest = os.path.join(out_dir, voice_name)
    os.makedirs(dest, exist_ok=True)
    done = 0
    for i, text in enumerate(texts):
        target = os.path.join(dest, f"{i:05d}.wav")
        if os.path.exists(target):
            done += 1
            continue
        config = SynthesisConfig(length_scale=rng.uniform(0.8, 1.3), noise_scale=rng.uniform(0.4, 0.9),
                                 noise_w_scale=rng.uniform(0.5, 1.1))
        # The synthesiser normalises each reading to full scale; half of it
        # leaves the peaks unclipped, which the recordings' check demands.
        pcm = array.array("h", (int(v * 16383) for chunk in voice.synthesize(text, syn_config=config)
                                for v in chunk.audio_float_array)).tobytes()
        with wave.open(target + ".tmp", "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(voice.config.sample_rate)
            w.writeframes(pcm)
        os.replace(target + ".tmp", target)
        done += 1
    return done


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--fortunes", required=True, help="folder of fortune files (the text)")
    p.add_argument("--out", required=True)
    p.add_argument("--voice", choices=sorted(VOICES), required=True)
    p.add_argument("--sentences", type=int, default=1200)
    args = p.parse_args(argv)
    # Each voice reads its own sentences: no text is heard in two voices.
    rng = random.Random(sorted(VOICES).index(args.voice))
    texts = sentences(args.fortunes, random.Random(7), 10 ** 9)
    share = len(texts) // len(VOICES)
    start = sorted(VOICES).index(args.voice) * share
    mine = texts[start:start + min(share, args.sentences)]
    n = synthesise(args.voice, mine, args.out, rng.randrange(2 ** 31))
    json.dump({"voice": args.voice, "files": n}, sys.stdout)
    print()


if __name__ == "__main__":
    main()
