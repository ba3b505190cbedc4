"""Word error of a speech recogniser through a denoiser.

Each clip's transcript is scored against the recogniser's own transcript of
the clean voice in the same language (detected on the clean voice), so the
figure counts what the noise and the processing changed, whatever the
recogniser gets wrong on clean speech: the voices are of several languages
and no human transcript comes with them.
"""
import numpy as np
from scipy.signal import resample_poly

from . import workers

# Multilingual, and about 2 s a clip on one core: the larger whisper-small
# transcribes the voices better but costs four times as much.
MODEL = "openai/whisper-base"
SR = 16000
# Clips a call: more only costs memory (the encoder's attention over 30 s).
BATCH = 2
# Long enough for 10 s of fast speech; a transcript that loops on noise ends there.
MAX_TOKENS = 128
# Scripts without spaces between words: their characters are counted instead.
UNSPACED = {"zh", "ja", "th", "lo", "my", "km", "yue", "bo"}


class Recogniser:
    def __init__(self, name=MODEL):
        import torch
        from transformers import WhisperForConditionalGeneration, WhisperProcessor
        from transformers.models.whisper.english_normalizer import BasicTextNormalizer
        self.torch = torch
        self.processor = WhisperProcessor.from_pretrained(name)
        self.model = WhisperForConditionalGeneration.from_pretrained(name).eval()
        self.normalise = BasicTextNormalizer()

    def transcribe(self, clips, languages=None, allowed=None):
        """Clips at SR; returns (normalised texts, languages), the languages
        detected (among `allowed` codes, if given) when not given."""
        torch = self.torch
        features = self.processor(list(clips), sampling_rate=SR, return_tensors="pt").input_features
        with torch.inference_mode():
            if languages is None:
                languages = self.detect(features, allowed)
            # Whisper's own remedy for a transcript stuck in a loop: decode
            # again, sampling at a higher temperature. (Not for one merely
            # unsure of itself: on these voices that is most, and sampling
            # them loses more words than it finds.)
            torch.manual_seed(0)
            tokens = self.model.generate(features, language=list(languages), task="transcribe", max_new_tokens=MAX_TOKENS,
                                         temperature=(0.0, 0.4, 0.8), compression_ratio_threshold=1.35)
        texts = self.processor.batch_decode(tokens, skip_special_tokens=True)
        return [self.normalise(t) for t in texts], list(languages)

    def detect(self, features, allowed=None):
        tokenizer, config = self.processor.tokenizer, self.model.generation_config
        codes = [t.strip("<|>") for t in config.lang_to_id] if not allowed else list(allowed)
        ids = tokenizer.convert_tokens_to_ids([f"<|{c}|>" for c in codes])
        start = self.torch.full((len(features), 1), config.decoder_start_token_id)
        logits = self.model(input_features=features, decoder_input_ids=start).logits[:, -1]
        return [codes[i] for i in logits[:, ids].argmax(-1).tolist()]


def known_languages(tags):
    """The recogniser's codes of language tags such as "en_US", or None
    unless every tag is one."""
    from transformers.models.whisper.tokenization_whisper import LANGUAGES
    codes = {t.split("_")[0].lower() for t in tags}
    return sorted(codes) if codes and codes <= set(LANGUAGES) else None


_worker = None


def _start(name):
    global _worker
    import torch
    import transformers
    transformers.logging.set_verbosity_error()
    torch.set_num_threads(1)
    torch.set_num_interop_threads(1)
    _worker = Recogniser(name)


def _run(batch, allowed):
    """One batch of clips in every version: the reference first, whose
    detected languages the others are transcribed in."""
    texts, languages = _worker.transcribe(batch["reference"], None, allowed)
    out = {"reference": texts}
    for key, clips in batch.items():
        if key != "reference" and clips:
            out[key] = _worker.transcribe(clips, languages[: len(clips)])[0]
    return out, languages


def pool(name=MODEL, jobs=None):
    """Worker processes holding the recogniser, for `submit`."""
    return workers.pool(jobs or workers.default_jobs(), _start, (name,))


def submit(executor, groups, sr, allowed=None):
    """groups: {key: list of clips at `sr`}; clip i of each group is
    transcribed in the language detected (among the codes `allowed`, if
    given) on clip i of the group "reference". Other groups may be shorter.
    Returns a function that waits for ({key: texts}, languages)."""
    def down(clips):
        return [resample_poly(np.asarray(c, np.float64), SR, sr).astype(np.float32) for c in clips]
    futures = [executor.submit(_run, {k: down(v[i: i + BATCH]) for k, v in groups.items()}, allowed)
               for i in range(0, len(groups["reference"]), BATCH)]

    def result():
        texts, languages = {k: [] for k in groups}, []
        for f in futures:
            t, l = f.result()
            for k, v in t.items():
                texts[k] += v
            languages += l
        return texts, languages
    return result


def transcribe_all(groups, sr, name=MODEL, jobs=None, allowed=None):
    """`submit` on a pool of its own; returns ({key: texts}, languages)."""
    with pool(name, jobs) as executor:
        return submit(executor, groups, sr, allowed)()


def counts(reference, hypothesis, language):
    """(errors, reference words) of one transcript: substitutions, deletions
    and insertions, by characters in scripts written without spaces."""
    import jiwer
    if language in UNSPACED:
        reference, hypothesis = (" ".join(s.replace(" ", "")) for s in (reference, hypothesis))
    ref_words = len(reference.split())
    if ref_words == 0:
        return len(hypothesis.split()), 0
    if not hypothesis.strip():
        return ref_words, ref_words
    m = jiwer.process_words(reference, hypothesis)
    return m.substitutions + m.deletions + m.insertions, ref_words


def rate(errors, words):
    """Word error over a set of clips: all their errors over all their words."""
    total = np.sum(words)
    return float(np.sum(errors) / total) if total else float("nan")


def paired_difference(errors_a, errors_b, words):
    """Word error of a minus b over the same clips, and its standard error
    (the ratio estimator's, clip by clip)."""
    d, w = np.asarray(errors_a, float) - np.asarray(errors_b, float), np.asarray(words, float)
    n, total = len(d), w.sum()
    r = d.sum() / total
    se = np.sqrt(np.sum((d - r * w) ** 2) / (n * (n - 1))) * n / total if n > 1 else float("nan")
    return float(r), float(se)
