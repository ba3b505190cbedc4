import numpy as np
import soundfile as sf

from korvalin import data_prep

SR = data_prep.SR


def test_speech_loses_the_rumble_under_the_voice_and_keeps_the_voice(tmp_path):
    t = np.arange(2 * SR) / SR
    rumble, voice = 0.2 * np.sin(2 * np.pi * 20 * t), 0.2 * np.sin(2 * np.pi * 100 * t)
    path = str(tmp_path / "word.wav")
    sf.write(path, rumble + voice, SR, subtype="FLOAT")
    # A steady tone would be taken for background; this test is about the rumble.
    x, why = data_prep.clean_speech(path, steady_floor=False)
    assert why is None
    spectrum = np.abs(np.fft.rfft(x[SR // 2: SR // 2 + SR]))  # 1 Hz bins, away from the ends
    assert spectrum[20] < 0.03 * spectrum[100]


def test_speech_loses_its_steady_background_and_keeps_the_voice():
    rng = np.random.default_rng(0)
    t = np.arange(3 * SR) / SR
    # Syllables of a 150 Hz voice with harmonics, 0.2 s on and 0.2 s off, over hiss 40 dB down.
    voice = sum(np.sin(2 * np.pi * 150 * k * t) / k for k in range(1, 20)) * 0.1 * ((t % 0.4) < 0.2)
    hiss = rng.standard_normal(len(t)) * 0.001
    y = data_prep.remove_steady_floor(voice + hiss)

    def level_db(x, on):
        frames = x[: len(x) // 480 * 480].reshape(-1, 480)
        phase = (np.arange(len(frames)) * 480 / SR) % 0.4
        keep = (phase > 0.05) & (phase < 0.13) if on else (phase > 0.25) & (phase < 0.33)  # well inside
        return 10 * np.log10(np.mean(frames[keep] ** 2))
    assert level_db(y, False) < level_db(hiss, False) - 12
    assert abs(level_db(y, True) - level_db(voice + hiss, True)) < 0.5
    assert np.array_equal(data_prep.remove_steady_floor(hiss[:4800]), hiss[:4800])  # too short to tell


def test_whole_packages_of_the_unseen_split_never_reach_training():
    groups = {"asterisk:fr": "unseen", "planetblupi:he": "unseen", "uhorizons:de": "unseen",
              "asterisk:en": "train", "asterisk:es": "valid", "hedgewars:Pirate": "train", "kajongg:female2": "valid"}
    assert {g: data_prep.speech_split(g) for g in groups} == groups
    for source in data_prep.UNSEEN_NOISE:
        assert {data_prep.noise_split(source, f"x/{i}.ogg") for i in range(50)} == {"unseen"}
    assert {data_prep.noise_split("redeclipse", f"x/{i}.ogg") for i in range(50)} == {"train", "valid"}
