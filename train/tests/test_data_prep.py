import numpy as np
import soundfile as sf

from korvalin import data_prep

SR = data_prep.SR


def test_speech_loses_the_rumble_under_the_voice_and_keeps_the_voice(tmp_path):
    t = np.arange(2 * SR) / SR
    rumble, voice = 0.2 * np.sin(2 * np.pi * 20 * t), 0.2 * np.sin(2 * np.pi * 100 * t)
    path = str(tmp_path / "word.wav")
    sf.write(path, rumble + voice, SR, subtype="FLOAT")
    x, why = data_prep.clean_speech(path)
    assert why is None
    spectrum = np.abs(np.fft.rfft(x[SR // 2: SR // 2 + SR]))  # 1 Hz bins, away from the ends
    assert spectrum[20] < 0.03 * spectrum[100]


def test_whole_packages_of_the_unseen_split_never_reach_training():
    groups = {"asterisk:fr": "unseen", "planetblupi:he": "unseen", "uhorizons:de": "unseen",
              "asterisk:en": "train", "asterisk:es": "valid", "hedgewars:Pirate": "train", "kajongg:female2": "valid"}
    assert {g: data_prep.speech_split(g) for g in groups} == groups
    for source in data_prep.UNSEEN_NOISE:
        assert {data_prep.noise_split(source, f"x/{i}.ogg") for i in range(50)} == {"unseen"}
    assert {data_prep.noise_split("redeclipse", f"x/{i}.ogg") for i in range(50)} == {"train", "valid"}
