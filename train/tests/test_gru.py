import torch

from korvalin.gru import _Recurrence, gru


def test_matches_torch_gru_in_outputs_and_every_gradient():
    torch.manual_seed(0)
    module = torch.nn.GRU(5, 4, batch_first=True).double()
    x = torch.randn(3, 9, 5, dtype=torch.double, requires_grad=True)
    weight = torch.randn(3, 9, 4, dtype=torch.double)

    def grads(run):
        module.zero_grad()
        x.grad = None
        out = run(x)
        (out * weight).sum().backward()
        return out.detach(), [x.grad.clone()] + [p.grad.clone() for p in module.parameters()]

    ours, ours_grads = grads(lambda v: gru(module, v))
    ref, ref_grads = grads(lambda v: module(v)[0])
    assert torch.allclose(ours, ref, atol=1e-12)
    for a, b in zip(ours_grads, ref_grads):
        assert torch.allclose(a, b, atol=1e-12)
    with torch.no_grad():
        assert torch.equal(gru(module, x), module(x)[0])


def test_recurrence_gradcheck_with_a_nonzero_initial_state():
    torch.manual_seed(1)
    args = (torch.randn(6, 2, 9), torch.randn(2, 3), torch.randn(9, 3) * 0.5, torch.randn(9))
    args = tuple(a.double().requires_grad_() for a in args)
    assert torch.autograd.gradcheck(_Recurrence.apply, args)
