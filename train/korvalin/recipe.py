"""A run's settings as data.

The shipped recipe is `train/recipe.ini`. A new run starts from it, writes
its settings with every checkpoint and reads them back when it resumes;
`train/train --set section.key=value` changes a setting of the run for good
(it is written with the run's next checkpoint), so no session has to retype
what the run was trained with.
"""
import configparser
import dataclasses
import os

# The [voices] section is the mixtures' own description of how voices vary.
from .mixing import Voices

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "recipe.ini")


@dataclasses.dataclass(frozen=True)
class Run:
    batch: int
    seconds: float
    lr: float
    ema: float


@dataclasses.dataclass(frozen=True)
class Weights:
    spec: float
    spec_erb: float
    mrstft: float
    mask: float
    df_mask: float
    lsnr: float
    df_low: float


@dataclasses.dataclass(frozen=True)
class Loss:
    mask_power: float
    over_suppression: float


SECTIONS = {"run": Run, "weights": Weights, "loss": Loss, "voices": Voices}


@dataclasses.dataclass(frozen=True)
class Recipe:
    run: Run
    weights: Weights
    loss: Loss
    voices: Voices

    def as_dict(self):
        return {name: dataclasses.asdict(getattr(self, name)) for name in SECTIONS}

    def changed(self, assignments):
        """The recipe with `section.key=value` assignments made; ValueError names a wrong one."""
        data = self.as_dict()
        for item in assignments:
            key, sep, value = item.partition("=")
            section, _, field = key.strip().partition(".")
            if not sep or section not in SECTIONS or field not in data[section]:
                raise ValueError(f"unknown setting {key.strip()!r}; settings: {', '.join(known_keys())}")
            data[section][field] = _parse(SECTIONS[section], field, value.strip())
        return from_dict(data)


def known_keys():
    return [f"{s}.{f.name}" for s, cls in SECTIONS.items() for f in dataclasses.fields(cls)]


def _parse(cls, field, text):
    kind = {f.name: f.type for f in dataclasses.fields(cls)}[field]
    try:
        if kind is tuple:
            return tuple(int(v) for v in text.split(",") if v.strip())
        return kind(text)
    except ValueError:
        what = "whole numbers, comma-separated" if kind is tuple else "a whole number" if kind is int else "a number"
        raise ValueError(f"{cls.__name__.lower()}.{field} takes {what}, not {text!r}") from None


def from_dict(data):
    """A recipe from a dictionary of sections; every setting must be there."""
    parts = {}
    for name, cls in SECTIONS.items():
        values = dict(data.get(name, {}))
        missing = [f.name for f in dataclasses.fields(cls) if f.name not in values]
        if missing:
            raise ValueError(f"the recipe lacks {', '.join(f'{name}.{m}' for m in missing)}")
        if "band_limits" in values:
            values["band_limits"] = tuple(values["band_limits"])
        parts[name] = cls(**{f.name: values[f.name] for f in dataclasses.fields(cls)})
    return Recipe(**parts)


def load(path=PATH):
    ini = configparser.ConfigParser(inline_comment_prefixes=("#",))
    with open(path) as f:
        ini.read_file(f)
    return from_dict({name: {field: _parse(cls, field, ini.get(name, field))
                             for field in ini[name]} if ini.has_section(name) else {}
                      for name, cls in SECTIONS.items()})


def of_run(saved, base=None):
    """The settings a resumed run goes on with: what it saved, and from the
    shipped recipe whatever it did not save (runs older than the recipe
    saved only the `run` section)."""
    base = (base or load()).as_dict()
    saved = saved or {}
    if "run" not in saved:  # the flat form of older runs
        saved = {"run": {k: saved[k] for k in ("batch", "seconds", "lr", "ema") if k in saved}}
    return from_dict({name: {**base[name], **saved.get(name, {})} for name in SECTIONS})
