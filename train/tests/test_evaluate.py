import configparser
import os
import shutil
import subprocess
import tempfile

import numpy as np
import pytest

from korvalin import archive, eval_systems, evaluate_cli, word_error
from korvalin import reference_scores as rs
from korvalin.train_cli import BUILTIN

SR = 48000


def tone_in_noise(seconds=2.0, snr_db=5.0, seed=3):
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    t = np.arange(n) / SR
    speech = (0.1 * np.sin(2 * np.pi * 440 * t) * (1 + np.sin(2 * np.pi * 3 * t))).astype(np.float32)
    noise = rng.standard_normal(n).astype(np.float32)
    noise *= np.sqrt(np.mean(speech ** 2) / np.mean(noise ** 2)) * 10 ** (-snr_db / 20)
    return speech + noise, speech


def test_ideal_mask_is_aligned_and_keeps_only_the_speech():
    rng = np.random.default_rng(3)
    n = 48000
    t = np.arange(n) / 48000
    speech = (0.1 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
    # Noise far above the tone's band, so the mask can tell them apart bin by bin.
    noise = np.fft.irfft(np.fft.rfft(rng.standard_normal(n)) * (np.fft.rfftfreq(n, 1 / 48000) > 8000), n)
    noise = (0.05 * noise / noise.std()).astype(np.float32)
    inner = slice(4800, n - 4800)
    assert rs.si_sdr(evaluate_cli.ideal_mask(speech, speech)[inner], speech[inner]) > 60
    assert rs.si_sdr(evaluate_cli.ideal_mask(speech + noise, speech)[inner], speech[inner]) > 25


def test_reference_scores_rank_clean_above_noisy_and_measure_the_high_band():
    noisy, clean = tone_in_noise()
    assert rs.wb_pesq(clean, clean, SR) > 4.5 > rs.wb_pesq(noisy, clean, SR)
    assert rs.stoi(clean, clean, SR) > 0.99 > rs.stoi(noisy, clean, SR)
    assert np.isnan(rs.wb_pesq(clean, np.zeros_like(clean), SR))
    assert rs.low_band_error_db(clean, clean, SR) < -100 < rs.low_band_error_db(noisy, clean, SR) < 0
    # White noise as the voice: an 8 kHz recording of it has nothing above 4 kHz to keep.
    rng = np.random.default_rng(0)
    voice = rng.standard_normal(SR).astype(np.float32)
    spec = np.fft.rfft(voice)
    phone = np.fft.irfft(spec * (np.fft.rfftfreq(SR, 1 / SR) < 3800), SR)
    assert abs(rs.energy_kept_db(voice, voice, SR)) < 1e-6
    assert rs.energy_kept_db(phone, voice, SR) < -40
    assert rs.band_share_db(phone, SR) < evaluate_cli.BAND_SHARE_DB < rs.band_share_db(voice, SR)


@pytest.mark.parametrize("reference, hypothesis, language, expected", [
    ("a b c d", "a b c d", "en", (0, 4)),
    ("a b c d", "a x c", "en", (2, 4)),          # one substitution, one deletion
    ("a b", "a b b b", "en", (2, 2)),            # insertions past the words
    ("", "hallucinated words", "en", (2, 0)),    # nothing said, something heard
    ("a b", "", "en", (2, 2)),
    ("你好 世界", "你好世间", "zh", (1, 4)),       # characters where words are unspaced
])
def test_word_error_counts(reference, hypothesis, language, expected):
    assert word_error.counts(reference, hypothesis, language) == expected


def test_paired_word_error_difference_is_the_difference_of_rates():
    a, b, words = np.array([3, 0, 5, 2]), np.array([1, 1, 2, 2]), np.array([10, 5, 20, 15])
    d, se = word_error.paired_difference(a, b, words)
    assert d == pytest.approx(word_error.rate(a, words) - word_error.rate(b, words))
    assert se > 0
    # Errors that differ in proportion to the words: no spread around the ratio.
    assert word_error.paired_difference(b + words // 5, b, words)[1] == pytest.approx(0, abs=1e-12)
    assert np.isnan(word_error.rate([2], [0]))


def test_without_deep_filter_changes_only_the_stage_bound():
    with tempfile.TemporaryDirectory() as tmp:
        path = eval_systems.without_deep_filter(BUILTIN, os.path.join(tmp, "a.tar.gz"))
        before, after = archive.read(BUILTIN), archive.read(path)
    assert before.keys() == after.keys()
    assert all(before[k] == after[k] for k in before if k != "config.ini")
    c = configparser.ConfigParser()
    c.read_string(after["config.ini"].decode())
    assert c.getfloat("korvalin", "max_lsnr_df_db") < c.getfloat("korvalin", "min_lsnr_db", fallback=-10)


@pytest.mark.skipif(not os.access(eval_systems.CLI, os.X_OK), reason="needs build/calvane-cli (scripts/build)")
def test_denoiser_honours_the_archive_without_deep_filter():
    noisy, _ = tone_in_noise(snr_db=0)
    with tempfile.TemporaryDirectory() as tmp:
        with_df = eval_systems.run_denoiser(BUILTIN, [noisy], tmp)[0]
        path = eval_systems.without_deep_filter(BUILTIN, os.path.join(tmp, "a.tar.gz"))
        without = eval_systems.run_denoiser(path, [noisy], tmp)[0]
    assert np.all(np.isfinite(without)) and len(without) == len(noisy)
    assert not np.array_equal(with_df, without)


@pytest.mark.skipif(shutil.which("espeak-ng") is None, reason="needs espeak-ng")
def test_recogniser_transcribes_a_voice_and_scores_its_own_transcript():
    sentence = "the quick brown fox jumps over the lazy dog"
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        subprocess.run(["espeak-ng", "-v", "en", "-w", wav, sentence], check=True)
        import soundfile as sf
        voice, sr = sf.read(wav, dtype="float32")
    rng = np.random.default_rng(1)
    noise = rng.standard_normal(len(voice)).astype(np.float32) * voice.std()
    texts, languages = word_error.transcribe_all({"reference": [voice], "same": [voice], "noise": [noise]}, sr,
                                                 "openai/whisper-tiny", jobs=1, allowed=["en", "fr"])
    assert languages == ["en"]
    assert len(set(texts["reference"][0].split()) & set(sentence.split())) >= 4
    assert word_error.counts(texts["reference"][0], texts["same"][0], "en")[0] == 0
    errors, words = word_error.counts(texts["reference"][0], texts["noise"][0], "en")
    assert errors >= words // 2
