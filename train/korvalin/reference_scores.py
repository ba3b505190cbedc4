"""Scores of an output clip against the clean speech it should give back."""
import numpy as np
from scipy.signal import resample_poly

# The deep filter's band: its 96 bins of 50 Hz.
LOW_BAND_HZ = 4800
# Energy that a 16 kHz ear (DNSMOS, WB-PESQ) cannot hear but the voice has.
HIGH_BAND_HZ = (4000, 12000)
FRAME = 960


def si_sdr(est, ref):
    est, ref = est - est.mean(), ref - ref.mean()
    a = np.dot(est, ref) / (np.dot(ref, ref) + 1e-12)
    t = a * ref
    return 10 * np.log10(np.dot(t, t) / (np.dot(est - t, est - t) + 1e-12) + 1e-12)


def to_16k(x, sr):
    return resample_poly(np.asarray(x, np.float64), 16000, sr)


def wb_pesq(est, ref, sr):
    """Wide-band PESQ at 16 kHz; nan where it finds no speech in the reference."""
    from pesq import PesqError, pesq
    score = pesq(16000, to_16k(ref, sr), to_16k(est, sr), "wb", on_error=PesqError.RETURN_VALUES)
    return float(score) if score >= 0 else float("nan")


def stoi(est, ref, sr):
    from pystoi import stoi as score
    return float(score(to_16k(ref, sr), to_16k(est, sr), 16000))


def _frames_spectrum(x):
    n = len(x) // FRAME * FRAME
    return np.fft.rfft(x[:n].reshape(-1, FRAME) * np.hanning(FRAME), axis=1)


def low_band_error_db(est, ref, sr, top=LOW_BAND_HZ):
    """Error energy below `top` relative to the reference's there, frame by
    frame of 20 ms (more negative is closer); needs the clips aligned."""
    cut = int(top * FRAME / sr)
    e, r = _frames_spectrum(est)[:, :cut], _frames_spectrum(ref)[:, :cut]
    return float(10 * np.log10(np.sum(np.abs(e - r) ** 2) / (np.sum(np.abs(r) ** 2) + 1e-20) + 1e-20))


def band_energy(x, sr, band=HIGH_BAND_HZ):
    spec = np.abs(np.fft.rfft(np.asarray(x, np.float64))) ** 2
    f = np.fft.rfftfreq(len(x), 1 / sr)
    return float(spec[(f >= band[0]) & (f < band[1])].sum())


def energy_kept_db(out, inp, sr, band=HIGH_BAND_HZ):
    """How much of the input's energy in `band` the output keeps, in dB."""
    return 10 * np.log10((band_energy(out, sr, band) + 1e-20) / (band_energy(inp, sr, band) + 1e-20))


def band_share_db(x, sr, band=HIGH_BAND_HZ):
    """The band's share of the clip's energy, in dB: a voice recorded at 8 kHz has none to keep."""
    return 10 * np.log10((band_energy(x, sr, band) + 1e-20) / (band_energy(x, sr, (0, sr)) + 1e-20))
