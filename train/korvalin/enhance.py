"""The per-hop use of the network outputs, computed over whole sequences.

The outputs of frame t act on the spectrum analysed two frames earlier: its
band gains scale frame t-2 and its deep filter rebuilds the lowest bins of
frame t-2 from frames t-4 .. t. The LSNR of frame t picks the stages.
"""
import torch

from . import torch_features as tf

LOOKAHEAD = 2
# The LSNR bounds of the stages (dB): below MIN_LSNR the frame is silenced,
# above MAX_LSNR_ERB it passes unchanged, above MAX_LSNR_DF it gets the band
# gains only. The export writes them into the archive's config.ini, from which
# the runtime takes them.
MIN_LSNR, MAX_LSNR_ERB, MAX_LSNR_DF = -10.0, 30.0, 20.0
STAGE_BOUNDS = {"min_lsnr_db": MIN_LSNR, "max_lsnr_erb_db": MAX_LSNR_ERB, "max_lsnr_df_db": MAX_LSNR_DF}


def apply(spec, m, coefs, lsnr=None, df_order=5):
    """spec [B,T,F] complex noisy; m [B,1,T,E]; coefs [B,T,D,2*order]; lsnr [B,T,1] or None.

    Returns the enhanced spectrum [B,T,F]: frame s is what the runtime
    synthesises two calls after analysing frame s; the last two frames, whose
    outputs come from frames not yet seen, are left as the noisy input.
    With `lsnr` the stage choice follows it; without, both stages always run.
    """
    b, t, f = spec.shape
    nb_df = coefs.shape[2]
    gains = m[:, 0, LOOKAHEAD:, :][..., tf.BAND_INDEX.to(m.device)]        # acts on frames 0..T-3
    target = spec[:, : t - LOOKAHEAD]
    gained = target * gains
    c = torch.view_as_complex(coefs[:, LOOKAHEAD:].reshape(b, t - LOOKAHEAD, nb_df, df_order, 2).contiguous())
    low = torch.cat([spec.new_zeros(b, df_order - 1 - LOOKAHEAD, nb_df), spec[..., :nb_df]], dim=1)
    window = low.unfold(1, df_order, 1)[:, : t - LOOKAHEAD]                # [B, T-2, D, order], oldest first
    filtered = (window * c).sum(-1)
    if lsnr is None:
        out = torch.cat([filtered, gained[..., nb_df:]], dim=-1)
    else:
        l = lsnr[:, LOOKAHEAD:].detach()
        silence = l < MIN_LSNR
        stage1 = (~silence) & (l <= MAX_LSNR_ERB)
        stage2 = stage1 & (l <= MAX_LSNR_DF)
        both = torch.cat([filtered, gained[..., nb_df:]], dim=-1)
        out = torch.where(stage2, both, torch.where(stage1, gained, torch.where(silence, torch.zeros_like(target), target)))
    return torch.cat([out, spec[:, t - LOOKAHEAD:]], dim=1)
