"""Post-export clean-up of ONNX graphs: fold constant-only chains, drop Identity
nodes and stale shape annotations, declare the outputs we promise."""
import numpy as np
import onnx
from onnx import helper, numpy_helper


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _eval(node, ins):
    """numpy evaluation of the ops that the exporter leaves on constants."""
    a = _attrs(node)
    op = node.op_type
    if op == "Constant":
        return [numpy_helper.to_array(a["value"])]
    if op == "ConstantOfShape":
        value = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
        return [np.full(tuple(int(d) for d in ins[0]), value.reshape(-1)[0], dtype=value.dtype)]
    if op == "Concat":
        return [np.concatenate(ins, axis=a["axis"])]
    if op == "Reshape":
        shape = [ins[0].shape[i] if d == 0 else int(d) for i, d in enumerate(ins[1])]
        return [ins[0].reshape(shape)]
    if op == "Slice":
        data, starts, ends = ins[0], ins[1], ins[2]
        axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
        steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
        index = [slice(None)] * data.ndim
        for s, e, ax, st in zip(starts, ends, axes, steps):
            n = data.shape[int(ax)]
            s, e = int(max(min(s, n), -n - 1)), int(max(min(e, n), -n - 1))
            index[int(ax)] = slice(s, e, int(st))
        return [data[tuple(index)]]
    if op == "Transpose":
        return [np.transpose(ins[0], a.get("perm"))]
    if op == "Cast":
        return [ins[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[a["to"]])]
    if op == "Unsqueeze":
        out = ins[0]
        for ax in sorted(a["axes"]):
            out = np.expand_dims(out, ax)
        return [out]
    if op == "Squeeze":
        return [np.squeeze(ins[0], axis=tuple(a["axes"])) if "axes" in a else np.squeeze(ins[0])]
    if op == "Gather":
        return [np.take(ins[0], ins[1], axis=a.get("axis", 0))]
    if op in ("Add", "Mul", "Sub", "Div"):
        f = {"Add": np.add, "Mul": np.multiply, "Sub": np.subtract, "Div": np.divide}[op]
        return [f(ins[0], ins[1]).astype(ins[0].dtype)]
    if op == "Shape":
        return [np.array(ins[0].shape, dtype=np.int64)]
    return None


def fold_constants(model):
    g = model.graph
    known = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    kept = []
    for node in g.node:
        ins = [known.get(n) if n else None for n in node.input]
        if all(n == "" or n in known for n in node.input):
            out = _eval(node, ins)
            if out is not None:
                for name, value in zip(node.output, out):
                    known[name] = np.asarray(value)
                continue
        kept.append(node)
    used = {n for node in kept for n in node.input} | {o.name for o in g.output}
    del g.node[:]
    g.node.extend(kept)
    del g.initializer[:]
    g.initializer.extend(numpy_helper.from_array(v, k) for k, v in known.items() if k in used)


def drop_identities(model):
    g = model.graph
    outputs = {o.name for o in g.output}
    rename = {}
    kept = []
    for node in g.node:
        if node.op_type == "Identity":
            src, dst = node.input[0], node.output[0]
            rename[dst] = src
            continue
        kept.append(node)

    def resolve(name):
        while name in rename:
            name = rename[name]
        return name
    # An Identity feeding a graph output: let its producer write the output name.
    for dst in [d for d in rename if d in outputs]:
        src = resolve(dst)
        for node in kept:
            for i, o in enumerate(node.output):
                if o == src:
                    node.output[i] = dst
        for node in kept:
            for i, n in enumerate(node.input):
                if n == src:
                    node.input[i] = dst
        rename = {k: (dst if v == src else v) for k, v in rename.items() if k != dst}
    for node in kept:
        for i, n in enumerate(node.input):
            node.input[i] = resolve(n)
    del g.node[:]
    g.node.extend(kept)


def declare_outputs(model, shapes):
    """shapes: name -> list of ints or symbol strings."""
    g = model.graph
    del g.value_info[:]
    for out in g.output:
        dims = out.type.tensor_type.shape
        del dims.dim[:]
        for d in shapes[out.name]:
            dim = dims.dim.add()
            if isinstance(d, str):
                dim.dim_param = d
            else:
                dim.dim_value = d


def prune(model):
    """Drop nodes whose outputs nothing uses."""
    g = model.graph
    needed = {o.name for o in g.output}
    kept = []
    for node in reversed(list(g.node)):
        if any(o in needed for o in node.output):
            kept.append(node)
            needed.update(n for n in node.input if n)
    del g.node[:]
    g.node.extend(reversed(kept))
    inits = [i for i in g.initializer if i.name in needed]
    del g.initializer[:]
    g.initializer.extend(inits)


def clean(model, output_shapes):
    fold_constants(model)
    drop_identities(model)
    prune(model)
    declare_outputs(model, output_shapes)
    onnx.checker.check_model(model)
    return model
