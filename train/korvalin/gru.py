"""A single-layer GRU for training on the CPU, with the weights of an `nn.GRU`.

PyTorch's own CPU GRU records every time step in autograd: its backward
forms a full weight gradient per step and adds it up, hundreds of megabytes
of memory traffic per sequence: a step took 1.2 times as long (step_bench). Here
the recurrence has a hand-written backward that keeps the per-step gate
gradients and forms the weight gradient in one product at the end; the input
projection of all steps is one product too. Same arithmetic, same results.
"""
import torch
import torch.nn.functional as F


class _Recurrence(torch.autograd.Function):
    """hs[t] from the input projections xp [T, B, 3H] and h0 [B, H] (gate order r, z, n)."""

    @staticmethod
    def forward(ctx, xp, h0, w_hh, b_hh):
        steps, rows, _ = xp.shape
        size = h0.shape[1]
        hs = xp.new_empty(steps, rows, size)
        gates = xp.new_empty(steps, rows, 3 * size)   # r, z, n after their nonlinearities
        hn_all = xp.new_empty(steps, rows, size)      # recurrent part of n before the reset gate
        h = h0
        w_t = w_hh.t()
        for t in range(steps):
            gh = torch.addmm(b_hh, h, w_t)
            rz = torch.sigmoid(xp[t, :, : 2 * size] + gh[:, : 2 * size])
            hn = gh[:, 2 * size:]
            n = torch.tanh(torch.addcmul(xp[t, :, 2 * size:], rz[:, :size], hn))
            h = torch.addcmul(n, rz[:, size:], h - n)
            hs[t] = h
            gates[t, :, : 2 * size] = rz
            gates[t, :, 2 * size:] = n
            hn_all[t] = hn
        ctx.save_for_backward(h0, w_hh, hs, gates, hn_all)
        return hs

    @staticmethod
    def backward(ctx, d_hs):
        h0, w_hh, hs, gates, hn_all = ctx.saved_tensors
        steps, rows, size = hs.shape
        d_xp = d_hs.new_empty(steps, rows, 3 * size)
        d_gh = d_hs.new_empty(steps, rows, 3 * size)
        dh = d_hs.new_zeros(rows, size)
        for t in range(steps - 1, -1, -1):
            dh = dh + d_hs[t]
            h_prev = hs[t - 1] if t else h0
            r, z, n = gates[t, :, :size], gates[t, :, size: 2 * size], gates[t, :, 2 * size:]
            d_npre = dh * (1 - z) * (1 - n * n)
            d_rpre = d_npre * hn_all[t] * r * (1 - r)
            d_zpre = dh * (h_prev - n) * z * (1 - z)
            d_xp[t, :, :size] = d_rpre
            d_xp[t, :, size: 2 * size] = d_zpre
            d_xp[t, :, 2 * size:] = d_npre
            d_gh[t, :, : 2 * size] = d_xp[t, :, : 2 * size]
            d_gh[t, :, 2 * size:] = d_npre * r
            dh = torch.addmm(dh * z, d_gh[t], w_hh)
        h_prev_all = torch.cat([h0.unsqueeze(0), hs[:-1]])
        d_w = d_gh.reshape(-1, 3 * size).t() @ h_prev_all.reshape(-1, size)
        return d_xp, dh, d_w, d_gh.sum((0, 1))


def gru(module, x):
    """Output sequence of `module` (one layer, batch first, zero initial state) on x [B, T, I].

    Outside autograd (inference, export) the module itself runs."""
    if not torch.is_grad_enabled() or torch.onnx.is_in_onnx_export():
        return module(x)[0]
    xp = F.linear(x, module.weight_ih_l0, module.bias_ih_l0).transpose(0, 1).contiguous()
    h0 = x.new_zeros(x.shape[0], module.hidden_size)
    hs = _Recurrence.apply(xp, h0, module.weight_hh_l0, module.bias_hh_l0)
    return hs.transpose(0, 1)
