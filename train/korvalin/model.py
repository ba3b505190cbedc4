"""The three streaming networks: encoder, ERB decoder and deep-filter decoder.

Every operation is frame-local except the convolutions with a time kernel,
which pad only the front of the time axis, and the GRUs: output frame t never
depends on a later input frame.
"""
import torch
from torch import nn
from torch.nn import functional as F

from .torch_features import BAND_INDEX
from .gru import gru

DEFAULTS = dict(nb_erb=32, nb_df=96, conv_ch=64, df_order=5, emb_dim=512,
                hidden=256, lsnr_min=-15.0, lsnr_max=35.0, df_bins=0)


class CausalConv(nn.Module):
    """Conv over [B, C, T, F]: `kt` frames back in time (front-padded), `kf` bins."""

    def __init__(self, cin, cout, kt, kf, stride_f=1, groups=1, act=True):
        super().__init__()
        self.kt = kt
        self.conv = nn.Conv2d(cin, cout, (kt, kf), stride=(1, stride_f),
                              padding=(0, kf // 2), groups=groups)
        self.act = act

    def forward(self, x):
        if self.kt > 1:
            x = F.pad(x, (0, 0, self.kt - 1, 0))
        x = self.conv(x)
        return F.relu(x) if self.act else x


class SepConv(nn.Module):
    """Depthwise conv along frequency, then a pointwise mix: cheap on wide maps."""

    def __init__(self, ch, kf, stride_f):
        super().__init__()
        self.depth = nn.Conv2d(ch, ch, (1, kf), stride=(1, stride_f),
                               padding=(0, kf // 2), groups=ch, bias=False)
        self.point = nn.Conv2d(ch, ch, 1)

    def forward(self, x):
        return F.relu(self.point(self.depth(x)))


class UpConv(nn.Module):
    """Frame-local transposed conv doubling the frequency axis."""

    def __init__(self, ch):
        super().__init__()
        self.up = nn.ConvTranspose2d(ch, ch, (1, 3), stride=(1, 2), padding=(0, 1),
                                     output_padding=(0, 1), groups=ch, bias=False)
        self.point = nn.Conv2d(ch, ch, 1)

    def forward(self, x):
        return F.relu(self.point(self.up(x)))


def skip_widths(nb_erb):
    """Frequency widths of e0, e1, e2, e3, in the order c0 carries them."""
    return (nb_erb, nb_erb // 2, nb_erb // 4, nb_erb // 4)


def bin_columns(df_bins, nb_df, conv_ch):
    """Columns of c0, after the skips, that carry `df_bins` features of each
    deep-filtered bin folded into the channel axis."""
    assert df_bins * nb_df % conv_ch == 0
    return df_bins * nb_df // conv_ch


class Encoder(nn.Module):
    def __init__(self, nb_erb, nb_df, conv_ch, emb_dim, hidden, lsnr_min, lsnr_max, df_bins=0, **_):
        super().__init__()
        assert emb_dim == nb_erb * conv_ch // 4
        assert nb_df >= sum(skip_widths(nb_erb)) + bin_columns(df_bins, nb_df, conv_ch), \
            "c0 carries the four skips and the folded bin features side by side"
        self.nb_erb, self.nb_df, self.df_bins = nb_erb, nb_df, df_bins
        if df_bins:
            self.df_bins_out = nn.Conv2d(conv_ch, df_bins, 1)
        self.erb0 = CausalConv(1, conv_ch, 3, 3)
        self.erb1 = SepConv(conv_ch, 3, 2)
        self.erb2 = SepConv(conv_ch, 3, 2)
        self.erb3 = SepConv(conv_ch, 3, 1)
        self.df0 = CausalConv(2, conv_ch, 3, 3)
        self.df_squeeze = nn.Conv2d(conv_ch, 8, 1)
        self.df_fc = nn.Linear(8 * nb_df, emb_dim)
        # Powers of the low bins at full resolution: the harmonic comb of voiced
        # speech, which the band energies blur and the complex convolution sees
        # only through the phase. Saturating copies at eight scales stand in for
        # a logarithm the networks' operator set lacks.
        self.register_buffer("power_scales", torch.logspace(0, 7, 8).view(1, 8, 1, 1), persistent=False)
        self.pow0 = CausalConv(8, conv_ch // 4, 3, 5)
        self.pow_squeeze = nn.Conv2d(conv_ch // 4, 8, 1)
        self.pow_fc = nn.Linear(8 * nb_df, emb_dim)
        # Zero: a model trained without this path goes on exactly as it was.
        with torch.no_grad():
            self.pow_fc.weight.zero_()
            self.pow_fc.bias.zero_()
        self.gru = nn.GRU(emb_dim, hidden, batch_first=True)
        self.emb_out = nn.Linear(hidden, emb_dim)
        self.lsnr_fc = nn.Linear(emb_dim, 1)
        self.lsnr_scale = lsnr_max - lsnr_min
        self.lsnr_offset = lsnr_min

    def forward(self, feat_erb, feat_spec):
        e0 = self.erb0(feat_erb)
        e1 = self.erb1(e0)
        e2 = self.erb2(e1)
        e3 = self.erb3(e2)
        spec_conv = self.df0(feat_spec)
        c1 = F.relu(self.df_squeeze(spec_conv))
        power = feat_spec[:, :1] * feat_spec[:, :1] + feat_spec[:, 1:] * feat_spec[:, 1:]
        p1 = F.relu(self.pow_squeeze(self.pow0(torch.tanh(power * self.power_scales))))
        b, _, t, _ = e3.shape
        erb_flat = e3.permute(0, 2, 1, 3).reshape(b, t, -1)
        df_flat = c1.permute(0, 2, 1, 3).reshape(b, t, -1)
        pow_flat = p1.permute(0, 2, 1, 3).reshape(b, t, -1)
        x = erb_flat + F.relu(self.df_fc(df_flat)) + self.pow_fc(pow_flat)
        h = gru(self.gru, x)
        emb = F.relu(self.emb_out(h))
        lsnr = torch.sigmoid(self.lsnr_fc(emb)) * self.lsnr_scale + self.lsnr_offset
        # The DF decoder sees the encoder only through emb and c0: c0 hands it
        # the skips its band gains need, side by side on the frequency axis,
        # and after them any features of the bins themselves.
        parts = [e0, e1, e2, e3]
        if self.df_bins:
            bins = F.relu(self.df_bins_out(spec_conv))                       # [B, K, T, D]
            ch = e0.shape[1]
            folded = bins.permute(0, 2, 1, 3).reshape(b, t, ch, -1).permute(0, 2, 1, 3)
            parts.append(folded)
        skips = torch.cat(parts, dim=-1)
        c0 = F.pad(skips, (0, self.nb_df - skips.shape[-1]))
        return e0, e1, e2, e3, emb, c0, lsnr


class ErbDecoder(nn.Module):
    def __init__(self, nb_erb, conv_ch, emb_dim, hidden, **_):
        super().__init__()
        self.conv_ch = conv_ch
        self.gru = nn.GRU(emb_dim, hidden, batch_first=True)
        self.fc = nn.Linear(hidden, emb_dim)
        self.skip3 = nn.Conv2d(conv_ch, conv_ch, 1)
        self.skip2 = nn.Conv2d(conv_ch, conv_ch, 1)
        self.skip1 = nn.Conv2d(conv_ch, conv_ch, 1)
        self.skip0 = nn.Conv2d(conv_ch, conv_ch, 1)
        self.conv3 = SepConv(conv_ch, 3, 1)
        self.up2 = UpConv(conv_ch)
        self.up1 = UpConv(conv_ch)
        self.out = nn.Conv2d(conv_ch, 1, (1, 3), padding=(0, 1))
        # Start near pass-through (gains about 0.95) so training begins from harmless output.
        with torch.no_grad():
            self.out.weight.mul_(0.1)
            self.out.bias.fill_(3.0)

    def forward(self, emb, e3, e2, e1, e0):
        return self.gains_and_state(emb, e3, e2, e1, e0)[0]

    def gains_and_state(self, emb, e3, e2, e1, e0):
        b, t, _ = emb.shape
        h = gru(self.gru, emb)
        x = F.relu(self.fc(h)).reshape(b, t, self.conv_ch, -1).permute(0, 2, 1, 3)
        x = self.conv3(x + self.skip3(e3))
        x = self.up2(x + self.skip2(e2))
        x = self.up1(x + self.skip1(e1))
        return torch.sigmoid(self.out(x + self.skip0(e0))), h


class DfDecoder(nn.Module):
    """Gains on the target frame from a band decoder of its own, the ERB
    decoder's twin. A free five-frame complex filter learnt from the spectral
    losses cut speech deeper than the band gains and left more noise (DNSMOS
    OVRL 2.44 against 2.52 with the ERB gains on all bins, same weights), and
    a filter merely trained towards the band gains never closed a band fully,
    so noise leaked through. Starting as an exact copy of the ERB decoder, the
    deep-filter stage is never worse than the band gains and trains on from
    there. The second output is its band gains.

    With `df_bins`, a free complex filter over the five frames is added to
    the gains, bin by bin, from the bins' own features (folded into c0) and
    the band decoder's state: band gains cannot reach between a voice's
    harmonics. Its last layer starts at zero, so a model gaining it goes on
    exactly as it was."""

    def __init__(self, nb_erb, nb_df, conv_ch, df_order, emb_dim, hidden, df_bins=0, **_):
        super().__init__()
        self.nb_erb, self.nb_df, self.df_bins = nb_erb, nb_df, df_bins
        if df_bins:
            self.bin_columns = bin_columns(df_bins, nb_df, conv_ch)
            width = 2 * df_bins
            self.res_state = nn.Linear(hidden, width)
            self.res_in = nn.Conv2d(df_bins, width, (1, 3), padding=(0, 1))
            self.res_mid = nn.Conv2d(width, width, (1, 3), padding=(0, 1))
            self.res_out = nn.Conv2d(width, 2 * df_order, 1)
            with torch.no_grad():
                self.res_out.weight.zero_()
                self.res_out.bias.zero_()
        self.bands = ErbDecoder(nb_erb=nb_erb, conv_ch=conv_ch, emb_dim=emb_dim, hidden=hidden)
        self.register_buffer("expand", F.one_hot(BAND_INDEX[:nb_df], nb_erb).t().float(), persistent=False)
        tap = torch.zeros(df_order * 2)
        tap[2 * (df_order // 2)] = 1.0                                       # real part, target frame
        self.register_buffer("target_tap", tap, persistent=False)

    def forward(self, emb, c0):
        skips, start = [], 0
        for width in skip_widths(self.nb_erb):                               # Slice ops: Split is outside the networks' operator set
            skips.append(c0[..., start:start + width])
            start += width
        e0, e1, e2, e3 = skips
        m, h = self.bands.gains_and_state(emb, e3, e2, e1, e0)
        gains = m[:, 0] @ self.expand                                        # [B, T, nb_df]
        coefs = gains.unsqueeze(-1) * self.target_tap
        if self.df_bins:
            b, _, t, _ = c0.shape
            folded = c0[..., start:start + self.bin_columns]
            bins = folded.permute(0, 2, 1, 3).reshape(b, t, self.df_bins, self.nb_df).permute(0, 2, 1, 3)
            state = self.res_state(h).permute(0, 2, 1).unsqueeze(-1)          # [B, W, T, 1]
            x = F.relu(self.res_in(bins) + state)
            x = F.relu(self.res_mid(x))
            coefs = coefs + self.res_out(x).permute(0, 2, 3, 1)               # [B, T, D, 2 * order]
        return coefs, m


class Korvalin(nn.Module):
    """The three networks together; `config` is kept so checkpoints rebuild it."""

    def __init__(self, **config):
        super().__init__()
        self.config = {**DEFAULTS, **config}
        self.enc = Encoder(**self.config)
        self.erb_dec = ErbDecoder(**self.config)
        self.df_dec = DfDecoder(**self.config)
        self.df_dec.bands.load_state_dict(self.erb_dec.state_dict())

    def forward(self, feat_erb, feat_spec, with_df_gains=False):
        e0, e1, e2, e3, emb, c0, lsnr = self.enc(feat_erb, feat_spec)
        m = self.erb_dec(emb, e3, e2, e1, e0)
        coefs, df_gains = self.df_dec(emb, c0)
        return (m, coefs, lsnr, df_gains) if with_df_gains else (m, coefs, lsnr)


def with_df_bins(model, df_bins):
    """`model` with the bin-wise filter of `df_bins` features added: its own
    weights kept, the filter adding nothing yet."""
    grown = Korvalin(**{**model.config, "df_bins": df_bins})
    missing, unexpected = grown.load_state_dict(model.state_dict(), strict=False)
    assert not unexpected and all(k.startswith(NEW_WITH_DF_BINS) for k in missing), (missing, unexpected)
    return grown


NEW_WITH_DF_BINS = ("enc.df_bins_out.", "df_dec.res_")
