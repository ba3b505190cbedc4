import numpy as np

from korvalin import evaluate_cli


def test_ideal_mask_is_aligned_and_keeps_only_the_speech():
    rng = np.random.default_rng(3)
    n = 48000
    t = np.arange(n) / 48000
    speech = (0.1 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
    # Noise far above the tone's band, so the mask can tell them apart bin by bin.
    noise = np.fft.irfft(np.fft.rfft(rng.standard_normal(n)) * (np.fft.rfftfreq(n, 1 / 48000) > 8000), n)
    noise = (0.05 * noise / noise.std()).astype(np.float32)
    inner = slice(4800, n - 4800)
    assert evaluate_cli.si_sdr(evaluate_cli.ideal_mask(speech, speech)[inner], speech[inner]) > 60
    assert evaluate_cli.si_sdr(evaluate_cli.ideal_mask(speech + noise, speech)[inner], speech[inner]) > 25
