import contextlib
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import torch

from korvalin import archive, checkpoint, enhance, losses, mixing, recipe, train_cli
from korvalin import torch_features as tf
from korvalin.model import Korvalin, with_df_bins

SR = tf.SR
SETTINGS = recipe.load()
POWER, OVER = SETTINGS.loss.mask_power, SETTINGS.loss.over_suppression


@pytest.fixture(scope="module")
def corpus():
    rng = np.random.default_rng(0)
    t = np.arange(6 * SR) / SR
    speech = (0.1 * np.sin(2 * np.pi * 180 * t) * (np.sin(2 * np.pi * 1.5 * t) > 0)).astype(np.float32)
    noise = (0.05 * rng.standard_normal(3 * SR)).astype(np.float32)
    return mixing.Corpus.from_arrays(speech, noise)


@pytest.mark.parametrize("kind", ["mix", "clean-only", "noise-only"])
def test_mixtures(corpus, kind, monkeypatch):
    # Dry speech even where every mixture would be in a room: in one, the
    # target loses the late echo (tested below).
    monkeypatch.setattr(mixing, "REVERB_SHARE", 1.0)
    monkeypatch.setattr(mixing, "CLIP_SHARE", 0.0)
    monkeypatch.setattr(mixing, "MIC_LOWPASS_SHARE", 0.0)
    rng = np.random.default_rng(1)
    for _ in range(5):
        noisy, clean, got = mixing.mix_one(corpus, SR, rng, snr_db=5.0, kind=kind, room=False)
        assert got == kind and noisy.dtype == np.float32 and np.abs(noisy).max() <= 0.99 + 1e-6
        if kind == "clean-only":
            assert np.array_equal(noisy, clean) and np.abs(clean).max() > 0
        elif kind == "noise-only":
            assert not clean.any() and np.abs(noisy).max() > 0
        else:
            # The requested SNR: speech over its active frames (here on half the
            # time) against the noise over the whole segment.
            frames = (clean[: SR // 480 * 480].reshape(-1, 480) ** 2).mean(1)
            active = np.repeat(frames > frames.max() * 1e-3, 480)
            noise_power = np.mean((noisy - clean).astype(np.float64) ** 2)
            assert 10 * np.log10(np.mean(clean[active].astype(np.float64) ** 2) / noise_power) == pytest.approx(5.0, abs=0.1)


def test_clipped_mixtures_keep_an_unclipped_target(corpus, monkeypatch):
    monkeypatch.setattr(mixing, "CLIP_SHARE", 1.0)
    # The chain's low-pass would round the flat tops off again.
    monkeypatch.setattr(mixing, "MIC_LOWPASS_SHARE", 0.0)
    noisy, clean, _ = mixing.mix_one(corpus, SR, np.random.default_rng(3), snr_db=20.0, kind="mix", room=False)

    def flat_tops(x):
        """Samples at the peak next to another at the peak: a clipped top,
        not a waveform that merely comes back to its peak now and then."""
        top = np.abs(x) == np.abs(x).max()
        return np.sum(top[1:] & top[:-1])
    assert flat_tops(noisy) > 10 and flat_tops(clean) <= 2


@pytest.mark.parametrize("kind", ["mix", "clean-only", "noise-only"])
def test_microphone_lowpass_takes_the_top_from_input_and_target_alike(corpus, monkeypatch, kind):
    monkeypatch.setattr(mixing, "MIC_LOWPASS_SHARE", 1.0)
    monkeypatch.setattr(mixing, "CLIP_SHARE", 0.0)
    # A voice with treble, so that the target has a top to lose.
    bright = mixing.Corpus.from_arrays(corpus.noise * 2, corpus.noise)
    noisy, clean, _ = mixing.mix_one(bright, SR, np.random.default_rng(7), snr_db=5.0, kind=kind, room=False)
    f = np.fft.rfftfreq(SR, 1 / SR)
    for x in (noisy, clean, noisy - clean):
        if not x.any():
            continue
        power = np.abs(np.fft.rfft(x)) ** 2
        assert power[f > 23500].mean() < 1e-4 * power[(f > 1000) & (f < 15000)].mean()


def test_recorded_noise_comes_from_one_source_at_a_time():
    """A stretch longer than any file is filled with files of the same source."""
    noise = np.concatenate([np.full(SR // 10, 1.0), np.full(SR // 10, 2.0), np.full(SR // 5, 3.0)]).astype(np.float32)
    c = mixing.Corpus.from_arrays(np.zeros(SR, np.float32), noise)
    c._index([{"source": "a", "start": 0, "length": SR // 10}, {"source": "a", "start": SR // 10, "length": SR // 10},
              {"source": "music:b", "start": SR // 5, "length": SR // 5}])
    rng = np.random.default_rng(0)
    seen = [set(np.unique(mixing.real_noise(c, SR, rng))) for _ in range(40)]
    assert {frozenset(s) for s in seen} == {frozenset({1.0, 2.0}), frozenset({3.0})}
    assert c.noise_source_names == ["a", "music"]
    assert set(np.unique(mixing.real_noise(c, SR, rng, source=1))) == {3.0}


def test_speech_of_a_source_comes_from_its_package_only():
    """An evaluation clip asked for one package's voices gets none of another's."""
    speech = np.concatenate([np.full(SR, -0.1), np.full(SR // 2, 0.2), np.full(SR, 0.3)]).astype(np.float32)
    c = mixing.Corpus.from_arrays(speech, np.ones(SR, np.float32))
    c._index_speech([{"group": "a:en", "start": 0, "length": SR}, {"group": "b:de", "start": SR, "length": SR // 2},
                     {"group": "b:fr", "start": 3 * SR // 2, "length": SR}])
    assert c.speech_source_names == ["a", "b"]
    rng = np.random.default_rng(1)
    for source, sign in ((0, -1), (1, 1)):
        for _ in range(12):
            _, clean, _ = mixing.mix_one(c, SR // 2, rng, kind="clean-only", plain=True, speech_source=source)
            assert (np.sign(clean) == sign).all()


def test_voice_speed_changes_stay_within_the_chosen_range():
    t = np.arange(4 * SR) / SR
    c = mixing.Corpus.from_arrays(np.sin(2 * np.pi * 200 * t).astype(np.float32), np.ones(SR, np.float32))
    rng = np.random.default_rng(2)
    for percent, low, high in ((10, 180, 220), (20, 160, 240)):
        voices = mixing.Voices(perturb_share=1.0, speed_percent=percent)
        pitches = set()
        for _ in range(200):
            x, _ = mixing.speech_window(c, SR // 2, rng, voices)
            pitches.add(round(float(np.argmax(np.abs(np.fft.rfft(x)))) * 2 / 10) * 10)
        assert min(pitches) == low and max(pitches) == high, sorted(pitches)


@pytest.mark.parametrize("factor", [0.85, 1.0, 1.2])
def test_formant_shift_moves_the_envelope_and_keeps_the_pitch(factor):
    """A 150 Hz pulse train through a 1 kHz resonance: the harmonics' centre
    of mass follows the resonance, the pitch stays."""
    from scipy.signal import lfilter
    pulses = np.zeros(2 * SR)
    pulses[:: SR // 150] = 1
    r, w = 0.97, 2 * np.pi * 1000 / SR
    x = lfilter([1], [1, -2 * r * np.cos(w), r * r], pulses).astype(np.float32)
    y = mixing.formant_shift(x / np.abs(x).max(), factor)

    def centre(z):
        spectrum = np.abs(np.fft.rfft(z * np.hanning(len(z))))
        k = np.arange(1, 20)
        h = spectrum[np.round(150 * k * len(z) / SR).astype(int)] ** 2
        return float((150 * k * h).sum() / h.sum())
    assert centre(y) / centre(x) == pytest.approx(factor, rel=0.06)
    ac = np.correlate(y[: SR // 2], y[: SR // 2], "full")[SR // 2 - 1:]
    assert SR / (np.argmax(ac[SR // 400: SR // 60]) + SR // 400) == pytest.approx(150, rel=0.01)


def test_synthetic_voices_come_at_their_share_and_band_limit_the_mixture(monkeypatch):
    monkeypatch.setattr(mixing, "MIC_LOWPASS_SHARE", 0.0)
    monkeypatch.setattr(mixing, "CLIP_SHARE", 0.0)
    rng = np.random.default_rng(4)
    real = (0.1 * rng.standard_normal(2 * SR)).astype(np.float32)
    synthetic = np.full(2 * SR, 0.05, np.float32)
    c = mixing.Corpus.from_arrays(real, (0.05 * rng.standard_normal(2 * SR)).astype(np.float32), synthetic)
    voices = mixing.Voices(synthetic_share=0.25)
    drawn = [mixing.speech_window(c, SR // 10, rng, voices)[1] for _ in range(400)]
    assert 0.18 < np.mean(drawn) < 0.32
    f = np.fft.rfftfreq(SR, 1 / SR)
    for _ in range(30):
        noisy, clean, kind = mixing.mix_one(c, SR, rng, snr_db=0.0, kind="mix", room=False, voices=mixing.Voices(synthetic_share=1.0))
        power = np.abs(np.fft.rfft(noisy)) ** 2
        assert power[f > 12000].mean() < 1e-4 * power[(f > 1000) & (f < 9000)].mean()


def test_plain_mixes_are_the_recordings_as_they_are(corpus):
    """No filter, speed change or room: the target is the speech as recorded."""
    rng = np.random.default_rng(5)
    for _ in range(8):
        _, clean, _ = mixing.mix_one(corpus, SR, rng, snr_db=0.0, kind="mix", plain=True)
        scale = np.abs(clean).max() / np.abs(corpus.speech).max()
        assert np.isin(np.round(clean / scale, 4), np.round(corpus.speech, 4)).all()


def test_reverb_target_keeps_only_early_reflections():
    x = np.zeros(SR, np.float32)
    x[100] = 1.0
    early_end = 100 + int(mixing.EARLY_REFLECTIONS * SR)
    for seed in range(3):
        wet, early = mixing.reverb(x, np.random.default_rng(seed))
        np.testing.assert_allclose(early[:early_end], wet[:early_end], atol=1e-6)
        assert np.abs(early[early_end + 1:]).max() < 1e-6 < np.abs(wet[early_end:]).max()


def test_generated_noises_are_finite_and_audible():
    rng = np.random.default_rng(2)
    for make in (mixing.coloured_noise, mixing.hum, mixing.clicks, mixing.tonal):
        x = make(SR, rng)
        assert x.shape == (SR,) and np.isfinite(x).all() and np.abs(x).max() > 0, make.__name__


def test_networks_never_see_the_hops_the_runtime_skips():
    hop = 480
    rng = np.random.default_rng(0)
    # Hops 0-9 speech, 10-19 digital silence, 20-29 speech.
    speech = (0.1 * rng.standard_normal(30 * hop)).astype(np.float32)
    speech[10 * hop:20 * hop] = 0
    seen = set()
    for seed in range(8):
        noisy, target = mixing.drop_skipped_hops(speech, speech * 0.5, np.random.default_rng(seed))
        assert len(noisy) == len(speech) and np.array_equal(target, noisy * 0.5)
        kept = 10 - (len(speech) - np.flatnonzero(noisy).max() - 1) // hop
        seen.add(kept)
        # Speech resumes right after the quiet hops that reached the networks; silence fills the end.
        np.testing.assert_array_equal(noisy[(10 + kept) * hop:(20 + kept) * hop], speech[20 * hop:])
        assert not noisy[(20 + kept) * hop:].any()
    assert seen == {2, 3}
    # Quiet runs too short to be skipped change nothing.
    short = speech.copy()
    short[12 * hop:20 * hop] = 0.05
    assert mixing.drop_skipped_hops(short, short, rng)[0] is short


def _clean_and_noisy_spectra():
    """Real clean bins, imaginary noise bins, and the ideal band gains for them."""
    clean = torch.complex(torch.rand(1, 3, tf.FREQ_BINS), torch.zeros(1, 3, tf.FREQ_BINS))
    noisy = clean + torch.complex(torch.zeros(1, 3, tf.FREQ_BINS), torch.rand(1, 3, tf.FREQ_BINS))
    return clean, noisy, (tf.band_power(clean) / tf.band_power(noisy)).pow(POWER)


def test_mask_loss_is_zero_at_the_ideal_ratio_mask():
    clean, noisy, ideal = _clean_and_noisy_spectra()
    assert float(losses.mask(ideal, clean, noisy, POWER, OVER)) == pytest.approx(0, abs=1e-10)
    # Clean speech alone: its gains must be 1, and a dulled band costs.
    assert float(losses.mask(torch.ones(1, 3, tf.NB_ERB), clean, clean, POWER, OVER)) == pytest.approx(0, abs=1e-10)
    assert losses.mask(torch.full((1, 3, tf.NB_ERB), 0.9), clean, clean, POWER, OVER) > 0


def test_mask_loss_weighs_lost_speech_more():
    clean, noisy, ideal = _clean_and_noisy_spectra()
    below, above = losses.mask(ideal - 0.1, clean, noisy, POWER, OVER), losses.mask(ideal + 0.1, clean, noisy, POWER, OVER)
    assert float(below / above) == pytest.approx(1 + OVER, rel=1e-4)


def test_deep_filter_starts_as_the_band_gains_on_every_bin():
    torch.manual_seed(3)
    model = Korvalin().eval()
    with torch.no_grad():
        # Away from the near-1 gains of a fresh decoder, the twin kept in step.
        model.erb_dec.out.weight.mul_(100)
        model.df_dec.bands.load_state_dict(model.erb_dec.state_dict())
    x = tf.analysis(0.1 * torch.randn(1, 12 * tf.HOP))
    with torch.no_grad():
        m, coefs, _ = model(*tf.network_inputs(tf.feat_erb(x), tf.feat_spec(x)))
    keep = x.shape[1] - enhance.LOOKAHEAD
    gained = x[:, :keep] * m[:, 0, enhance.LOOKAHEAD:][..., tf.BAND_INDEX]
    assert float(m.std()) > 0.01
    torch.testing.assert_close(enhance.apply(x, m, coefs)[:, :keep], gained)


def test_a_model_gains_the_bin_wise_filter_without_changing_its_output():
    torch.manual_seed(4)
    model = Korvalin().eval()
    grown = with_df_bins(model, 16).eval()
    x = tf.analysis(0.1 * torch.randn(1, 12 * tf.HOP))
    inputs = tf.network_inputs(tf.feat_erb(x), tf.feat_spec(x))
    with torch.no_grad():
        before, after = model(*inputs), grown(*inputs)
        for a, b in zip(before, after):
            torch.testing.assert_close(a, b, rtol=0, atol=0)
        # Once trained, it filters every tap of the deep-filtered bins.
        torch.nn.init.normal_(grown.df_dec.res_out.weight, std=0.1)
        coefs = grown(*inputs)[1] - before[1]
    assert bool((coefs.abs().amax(dim=(0, 1, 2)) > 0).all())


def test_local_snr_target_bounds():
    clean = torch.complex(torch.randn(1, 6, tf.FREQ_BINS), torch.zeros(1, 6, tf.FREQ_BINS))
    zero = torch.zeros_like(clean)
    assert torch.all(losses.local_snr(clean, zero) == losses.LSNR_MAX)
    assert torch.all(losses.local_snr(zero, clean) == losses.LSNR_MIN)
    assert torch.allclose(losses.local_snr(clean, clean), torch.zeros(1, 6), atol=1e-4)


def test_stage_target_gates_only_lasting_noise():
    """Frames 0-29 speech, 30-79 a pause (noise only), 80-89 speech, 90-239 noise alone."""
    t = 240
    speech = torch.zeros(1, t, tf.FREQ_BINS)
    speech[:, :30] = 1.0
    speech[:, 80:90] = 1.0
    clean = torch.complex(speech, torch.zeros_like(speech))
    noise = torch.complex(torch.full_like(speech, 0.1), torch.zeros_like(speech))
    target = losses.lsnr_target(clean, noise)
    gated = target < -10
    # Neither the pause nor the first frame of speech after it is gated...
    assert not gated[0, :90].any()
    assert target[0, 80] > 10
    # ...but noise that goes on for longer than the longest window is.
    assert gated[0, 90 + max(losses.LSNR_FRAMES):].all()
    assert not gated[0, 90:90 + max(losses.LSNR_FRAMES) - 10].any()


def test_stage_target_never_gates_speech_deep_in_noise():
    """Speech 30 dB under the noise, with a stretch 50 dB under its loudest frame (silence)."""
    speech = torch.full((1, 300, tf.FREQ_BINS), 0.01)
    speech[:, 100:200] = 1e-5
    clean = torch.complex(speech, torch.zeros_like(speech))
    noise = torch.complex(torch.full_like(speech, 0.3), torch.zeros_like(speech))
    target = losses.lsnr_target(clean, noise)
    assert torch.all(target[0, :100] == losses.SPEECH_LSNR_FLOOR)
    assert torch.all(target[0, 100 + max(losses.LSNR_FRAMES):200] == losses.LSNR_MIN)


def test_spectral_loss_weighs_lost_speech_more():
    ref = torch.complex(torch.ones(1, 4, 8), torch.zeros(1, 4, 8))
    # Equal distances below and above the clean compressed magnitude of 1.
    quieter = ref * 0.5
    louder = ref * (2 - 0.5 ** losses.COMPRESS) ** (1 / losses.COMPRESS)
    # The complex term costs d^2 either way; the magnitude term adds the extra cost below.
    expected = (1 + OVER + 1) / (1 + 1)
    assert float(losses.spectral(quieter, ref, OVER) / losses.spectral(louder, ref, OVER)) == pytest.approx(expected, rel=1e-4)
    assert losses.spectral(ref, ref, OVER) == 0


def test_one_training_step_and_checkpoint_round_trip(corpus, tmp_path):
    torch.manual_seed(0)
    model = Korvalin()
    opt = torch.optim.AdamW(model.parameters(), lr=1e-3)
    rng = np.random.default_rng(3)
    noisy, clean = (torch.from_numpy(a) for a in mixing.batch(corpus, 2, 40 * tf.HOP, rng))
    # The decoder's second output feeds no loss, so its weights stay put.
    trained = [p for n, p in model.named_parameters() if not n.startswith("df_dec.alpha_fc")]
    before = [p.detach().clone() for p in trained]
    before_all = [p.detach().clone() for p in model.state_dict().values()]
    # A crop shorter than the rows: the multi-resolution loss takes part of them.
    out = train_cli.step_losses(model, noisy, clean, rng, SETTINGS, mrstft_seconds=0.2)
    assert all(torch.isfinite(v) for v in out.values())
    opt.zero_grad()
    out["total"].backward()
    opt.step()
    assert all(not torch.equal(a, b) for a, b in zip(before, trained))
    # The average moves a step towards the new weights; the checkpoint keeps both.
    averaged = Korvalin()
    averaged.load_state_dict({k: v.clone() for k, v in zip(model.state_dict(), before_all)})
    train_cli.update_average(averaged, model, 0.75)
    for a, b, p in zip(averaged.parameters(), before_all, model.parameters()):
        assert torch.allclose(a, 0.75 * b + 0.25 * p)
    path = str(tmp_path / "run" / "last.pt")
    checkpoint.save(path, model, opt, {"step": 1, "run": "t"}, averaged)
    raw, data = checkpoint.load(path, averaged=False)
    shipped, _ = checkpoint.load(path)
    assert data["step"] == 1 and raw.config == model.config
    for a, b in zip(model.state_dict().values(), raw.state_dict().values()):
        assert torch.equal(a, b)
    for a, b in zip(averaged.state_dict().values(), shipped.state_dict().values()):
        assert torch.equal(a, b)


@pytest.mark.parametrize("step, remaining, anneal, expected", [
    (0, 100, 0, 1e-5),        # warm-up starts small
    (500, 100, 0, 1e-3),
    (500, 100, 40, 1e-3),     # before the annealing window
    (500, 20, 40, 5.5e-4),    # half way down the cosine
    (500, 0, 40, 1e-4),       # a tenth at the deadline
    (500, -1, 40, 1e-4),      # and after it
])
def test_learning_rate_schedule(step, remaining, anneal, expected):
    assert train_cli.learning_rate(1e-3, step, remaining, anneal) == pytest.approx(expected)


def test_sliced_step_gives_the_whole_batch_gradient(corpus):
    torch.manual_seed(0)
    model = Korvalin()
    noisy, clean = (torch.from_numpy(a) for a in mixing.batch(corpus, 5, 30 * tf.HOP, np.random.default_rng(4)))

    def gradients(rows):
        model.zero_grad()
        # Same warm-state draws either way: the slices take the stream in order.
        out = train_cli.accumulate_step(model, noisy, clean, np.random.default_rng(9), rows, SETTINGS)
        return out, [p.grad.clone() for p in model.parameters() if p.grad is not None]

    whole, g_whole = gradients(5)
    sliced, g_sliced = gradients(2)
    assert sliced["total"] == pytest.approx(whole["total"], rel=1e-5)
    a, b = torch.cat([g.flatten() for g in g_whole]), torch.cat([g.flatten() for g in g_sliced])
    assert a.shape == b.shape
    assert float((a - b).norm() / a.norm()) < 1e-4


@pytest.fixture
def data_dir(tmp_path):
    rng = np.random.default_rng(1)
    data = tmp_path / "data"
    data.mkdir()
    for split in ("train", "valid", "unseen"):
        t = np.arange(4 * SR) / SR
        np.save(data / f"speech_{split}.npy", (0.1 * np.sin(2 * np.pi * 200 * t)).astype(np.float32))
        np.save(data / f"noise_{split}.npy", (0.05 * rng.standard_normal(4 * SR)).astype(np.float32))
        (data / f"noise_{split}.json").write_text('{"files": [{"start": 0, "length": %d}]}' % (4 * SR))
        (data / f"speech_{split}.json").write_text('{"utterances": [{"group": "a:en", "start": 0, "length": %d}]}'
                                                   % (4 * SR))
    return data


def test_training_command_starts_and_resumes(tmp_path, data_dir, monkeypatch):
    """The command as it is run: a new run, a resumed one keeping the weight
    average, then one going on from an exported archive on a machine without checkpoints."""
    data = data_dir
    monkeypatch.setattr(checkpoint, "RUN_DIR", str(tmp_path / "runs"))
    args = ["--minutes", "0.001", "--run", "t", "--data", str(data), "--set", "run.batch=2", "--set", "run.seconds=0.2", "--threads", "1"]
    train_cli.main(args + ["--new"])
    first = torch.load(tmp_path / "runs" / "t" / "last.pt")
    assert first["step"] >= 1 and first["averaged"] is not None
    train_cli.main(args)
    second = torch.load(tmp_path / "runs" / "t" / "last.pt")
    assert second["step"] > first["step"] and second["settings"]["run"]["ema"] == SETTINGS.run.ema
    # A setting changed once stays with the run.
    train_cli.main(args + ["--set", "weights.df_low=3"])
    train_cli.main(args)
    second = torch.load(tmp_path / "runs" / "t" / "last.pt")
    assert second["settings"]["weights"]["df_low"] == 3
    with pytest.raises(SystemExit):
        train_cli.main(args + ["--set", "weights.nothing=1"])
    # A run branched by copying its checkpoint into a folder of its own goes on there.
    (tmp_path / "runs" / "b").mkdir()
    shutil.copy(tmp_path / "runs" / "t" / "last.pt", tmp_path / "runs" / "b" / "last.pt")
    train_cli.main([a if a != "t" else "b" for a in args])
    assert torch.load(tmp_path / "runs" / "b" / "last.pt")["step"] > second["step"]
    assert torch.load(tmp_path / "runs" / "t" / "last.pt")["step"] == second["step"]
    # The branch gains the bin-wise deep filter and keeps it when resumed.
    branch = [a if a != "t" else "b" for a in args]
    train_cli.main(branch + ["--df-bins", "16"])
    train_cli.main(branch)
    grown = torch.load(tmp_path / "runs" / "b" / "last.pt")
    assert grown["config"]["df_bins"] == 16 and "df_dec.res_out.weight" in grown["averaged"]
    with pytest.raises(SystemExit):
        train_cli.main(branch + ["--df-bins", "8"])
    shipped, _ = checkpoint.load(str(tmp_path / "runs" / "t" / "last.pt"))
    path = str(tmp_path / "model.tar.gz")
    archive.pack(archive.export_graphs(shipped.eval()), shipped.config,
                 archive.version_line("t", second["step"], 7200.0), path)
    monkeypatch.setattr(checkpoint, "RUN_DIR", str(tmp_path / "elsewhere"))
    train_cli.main([a for a in args if a not in ("--run", "t")] + ["--from-archive", path])
    third = torch.load(tmp_path / "elsewhere" / "t" / "last.pt")
    assert third["step"] > second["step"] and third["audio_seconds"] > 7200.0


def test_workers_share_the_steps_of_one_run(tmp_path, data_dir, monkeypatch):
    # The workers are fresh interpreters: they find the run through the environment.
    monkeypatch.setenv("KORVALIN_CACHE", str(tmp_path))
    args = ["--minutes", "0.001", "--run", "t", "--data", str(data_dir), "--set", "run.seconds=0.2", "--threads", "2",
            "--workers", "2"]
    with pytest.raises(SystemExit):
        train_cli.main(args + ["--new", "--set", "run.batch=3"])
    train_cli.main(args + ["--new", "--set", "run.batch=4"])
    saved = torch.load(tmp_path / "runs" / "t" / "last.pt")
    # Each step counts the rows of every worker.
    assert saved["step"] >= 1 and saved["audio_seconds"] == pytest.approx(saved["step"] * 4 * 0.2)
    assert saved["averaged"] is not None and all(torch.isfinite(v).all() for v in saved["model"].values())


def test_workers_end_with_a_killed_trainer(tmp_path, data_dir):
    """Left behind, a worker pair would go on training and overwrite the run's checkpoints."""
    env = {**os.environ, "KORVALIN_CACHE": str(tmp_path), "PYTHONPATH": os.path.dirname(os.path.dirname(__file__))}
    trainer = subprocess.Popen([sys.executable, "-m", "korvalin.train_cli", "--minutes", "5", "--new", "--run", "t",
                                "--data", str(data_dir), "--set", "run.seconds=0.2", "--set", "run.batch=2", "--threads", "2",
                                "--workers", "2"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def children():
        found = []
        for task in glob.glob(f"/proc/{trainer.pid}/task/*/children"):
            with contextlib.suppress(OSError), open(task) as f:
                found += [int(c) for c in f.read().split()]

        def is_worker(pid):
            with contextlib.suppress(OSError), open(f"/proc/{pid}/cmdline", "rb") as f:
                return b"spawn_main" in f.read()
            return False
        return [c for c in found if is_worker(c)]

    deadline = time.monotonic() + 120
    while len(workers := children()) < 2 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert len(workers) >= 2, "the workers did not start"
    trainer.kill()
    trainer.wait()
    deadline = time.monotonic() + 20
    while any(os.path.exists(f"/proc/{w}") for w in workers) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = [w for w in workers if os.path.exists(f"/proc/{w}")]
    for w in left:
        os.kill(w, signal.SIGKILL)
    assert not left, f"workers {left} outlived the trainer"
