"""prune_model: small models for each behaviour, then the torchvision architectures."""
import copy
import io
import logging
import random
import warnings

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from kivo.pruning.graph_parsing.parser.trimweaver import LabelGroup
from kivo.pruning.prune import prune_model
from kivo.pruning.trimledger import get_trimledger
from kivo.tensor_trace.tracing import KivoParameterNode


pytestmark = pytest.mark.usefixtures("one_thread")


def zeroed(model, ledger, labels):
    """A copy of `model` whose recorded tensors hold zeros at every position of `labels` (running
    variances excepted: a zero there would divide by the bare epsilon)."""
    model = copy.deepcopy(model)
    named = dict(model.named_parameters()) | dict(model.named_buffers())
    with torch.no_grad():
        for node, record in ledger.channel_labels_by_nodes.items():
            if not isinstance(node, KivoParameterNode):
                continue
            name = node.links_to_tensor_in_model[0]
            if name.endswith("running_var"):
                continue
            for d, dim in enumerate(record):
                if dim is not None:
                    positions = [i for i, label in enumerate(dim) if label in labels]
                    if positions:
                        named[name].index_fill_(d, torch.tensor(positions), 0)
    return model


def n_params(model):
    return sum(p.numel() for p in model.parameters())


def third_of_every_group(ledger, seed):
    """A random third of every prunable group's labels (at least one, never all)."""
    rng = random.Random(seed)
    labels = []
    for group in ledger.prunable_groups:
        n = group.n_labels
        labels += rng.sample(list(group.labels), min(n - 1, max(1, n // 3)))
    return sorted(labels)


def state(model):
    return {k: v.clone() for k, v in model.state_dict().items()}


def same_state(model, before):
    after = model.state_dict()
    return after.keys() == before.keys() and all(torch.equal(after[k], before[k]) for k in before)


# -- small models ---------------------------------------------------------------------------------

class ConvNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1, self.bn1 = nn.Conv2d(3, 8, 3, padding=1), nn.BatchNorm2d(8)
        self.conv2, self.bn2 = nn.Conv2d(8, 6, 3, padding=1), nn.BatchNorm2d(6)
        self.fc = nn.Linear(6, 4)

    def forward(self, x):
        x = F.relu(self.bn1(self.conv1(x)))
        x = F.relu(self.bn2(self.conv2(x)))
        return self.fc(x.mean((2, 3)))


class Tied(nn.Module):
    """One weight used by two linears, and a frozen stem."""

    def __init__(self):
        super().__init__()
        self.stem, self.a, self.b, self.head = nn.Linear(3, 8), nn.Linear(8, 8), nn.Linear(8, 8), nn.Linear(8, 2)
        self.b.weight = self.a.weight
        self.stem.bias.requires_grad_(False)

    def forward(self, x):
        return self.head(F.relu(self.b(F.relu(self.a(F.relu(self.stem(x)))))))


class Flattened(nn.Module):
    """conv -> flatten -> linear, and conv -> cat of itself -> conv: labels repeated in a dimension."""

    def __init__(self):
        super().__init__()
        self.conv, self.fc = nn.Conv2d(3, 4, 3), nn.Linear(4 * 2 * 2, 5)
        self.conv2 = nn.Conv2d(3, 4, 1)
        self.conv3 = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        y = self.conv(x).flatten(1)
        z = F.relu(self.conv2(x))
        return self.fc(y), self.conv3(torch.cat([z, z], 1))


class Depthwise(nn.Module):
    def __init__(self):
        super().__init__()
        self.pw = nn.Conv2d(3, 8, 1)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.gn = nn.GroupNorm(8, 8)
        self.up = nn.ConvTranspose2d(8, 6, 2, stride=2)
        self.ln = nn.LayerNorm(6)
        self.out = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        x = self.gn(self.dw(F.relu(self.pw(x))))
        x = self.up(x).permute(0, 2, 3, 1)
        return self.out(self.ln(x).permute(0, 3, 1, 2))


class Embedded(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb, self.bn, self.fc = nn.Embedding(10, 8), nn.BatchNorm1d(8), nn.Linear(8, 3)

    def forward(self, idx):
        return self.fc(self.bn(self.emb(idx).transpose(1, 2)).transpose(1, 2))


class Recurrent(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc, self.lstm, self.out = nn.Linear(3, 6), nn.LSTM(6, 5, batch_first=True), nn.Linear(5, 2)

    def forward(self, x):
        return self.out(self.lstm(self.fc(x))[0])


@pytest.fixture
def build(with_statistics):
    """build(cls, x) -> (model in eval mode with norm statistics set, its pruning info for x)."""

    def run(cls, x):
        model = with_statistics(cls()).eval()
        with torch.no_grad():
            ledger = get_trimledger(model, (x,), {})
        return model, ledger

    return run


@pytest.fixture
def convnet(build):
    return build(ConvNet, torch.randn(2, 3, 6, 6)) + (torch.randn(2, 3, 6, 6),)


def test_prunes_a_copy_and_leaves_the_model_as_it_was(convnet):
    model, ledger, x = convnet
    before = state(model)
    labels = [g.labels[0] for g in ledger.prunable_groups]
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=labels, inplace=False)
    assert pruned is not model and same_state(model, before)
    assert (pruned.conv1.out_channels, pruned.bn1.num_features, pruned.conv2.in_channels) == (7, 7, 7)
    assert (pruned.conv2.out_channels, pruned.bn2.num_features, pruned.fc.in_features) == (5, 5, 5)
    assert pruned.conv1.weight.shape == (7, 3, 3, 3) and pruned.bn1.running_mean.shape == (7,)
    with torch.no_grad():
        torch.testing.assert_close(pruned(x), zeroed(model, ledger, set(labels))(x))


def test_inplace_prunes_the_model_itself(convnet):
    model, ledger, x = convnet
    expected = zeroed(model, ledger, {ledger.prunable_groups[0].labels[1]})
    pruned = prune_model(model, ledger, [ledger.prunable_groups[0].labels[1]], True)
    assert pruned is model and model.conv1.weight.shape[0] == 7
    with torch.no_grad():
        torch.testing.assert_close(model(x), expected(x))


@pytest.mark.parametrize("inplace", [False, True])
def test_no_labels_leave_the_model_unchanged(convnet, inplace):
    model, ledger, x = convnet
    before = state(model)
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=[], inplace=inplace)
    assert (pruned is model) == inplace and same_state(pruned, before) and same_state(model, before)


def _refusals(ledger):
    first = ledger.prunable_groups[0]
    unprunable = ledger.unprunable_groups[0].labels[0]
    return [
        ([10 ** 9], ValueError, "Label 1000000000 is not in the pruning info"),
        ([2 ** 70], ValueError, "is not in the pruning info"),
        ([first.labels[0], unprunable], ValueError, f"Label {unprunable} lies in unprunable group #0"),
        (list(first.labels), ValueError, "every channel of prunable group #0"),
        ([first.labels[0], "1"], TypeError, "must hold int labels"),
        ([True], TypeError, "must hold int labels"),
    ]


@pytest.mark.parametrize("case", range(6), ids=["unknown", "beyond-64-bits", "unprunable", "whole-group",
                                                "str", "bool"])
@pytest.mark.parametrize("inplace", [False, True])
def test_refused_labels_change_nothing(convnet, case, inplace):
    model, ledger, _ = convnet
    labels, error, message = _refusals(ledger)[case]
    before = state(model)
    with pytest.raises(error, match=message):
        prune_model(model=model, trimledger=ledger, prune_labels=labels, inplace=inplace)
    assert same_state(model, before) and model.conv1.out_channels == 8


def test_a_model_that_is_not_a_module_is_refused(convnet):
    _, ledger, _ = convnet
    with pytest.raises(TypeError, match="expects a torch.nn.Module"):
        prune_model(model=object(), trimledger=ledger, prune_labels=[], inplace=False)


def test_a_record_of_another_model_is_refused(convnet):
    model, ledger, _ = convnet
    other = ConvNet()
    other.conv1 = nn.Conv2d(3, 9, 3)
    with pytest.raises(ValueError, match="does not fit the model: conv1.weight has shape"):
        prune_model(model=other, trimledger=ledger, prune_labels=[ledger.prunable_groups[0].labels[0]], inplace=True)
    assert other.conv1.weight.shape[0] == 9


class RefusingConv(nn.Conv2d):
    """Fails when asked to store a new channel count, after its tensors were replaced."""

    def __setattr__(self, name, value):
        if name == "out_channels" and getattr(self, "refuse", False):
            raise RuntimeError("no")
        super().__setattr__(name, value)


def test_a_failure_while_storing_puts_everything_back(with_statistics):
    x = torch.randn(2, 3, 6, 6)
    model = with_statistics(ConvNet()).eval()
    model.conv2 = RefusingConv(8, 6, 3, padding=1)
    ledger = get_trimledger(model, (x,), {})
    model.conv2.refuse = True
    before = state(model)
    weights = dict(model.named_parameters())
    with pytest.raises(RuntimeError, match="no"):
        prune_model(model=model, trimledger=ledger, prune_labels=[g.labels[0] for g in ledger.prunable_groups],
                    inplace=True)
    assert same_state(model, before) and model.conv1.out_channels == 8 and model.conv2.in_channels == 8
    assert all(p is weights[name] for name, p in model.named_parameters())


def test_ties_parameters_buffers_and_gradient_flags_are_kept(build):
    x = torch.randn(4, 3)
    model, ledger = build(Tied, x)
    (group,) = ledger.prunable_groups
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=group.labels[:3], inplace=False)
    assert pruned.a.weight is pruned.b.weight and pruned.a.weight.shape == (5, 5)
    assert isinstance(pruned.a.weight, nn.Parameter) and pruned.a.weight.requires_grad
    assert isinstance(pruned.stem.bias, nn.Parameter) and not pruned.stem.bias.requires_grad
    assert (pruned.a.in_features, pruned.b.out_features, pruned.head.in_features) == (5, 5, 5)
    with torch.no_grad():
        torch.testing.assert_close(pruned(x), zeroed(model, ledger, set(group.labels[:3]))(x))

    convnet, ledger = build(ConvNet, torch.randn(1, 3, 6, 6))
    pruned = prune_model(model=convnet, trimledger=ledger, prune_labels=[ledger.prunable_groups[0].labels[0]])
    assert {n for n, _ in pruned.named_buffers()} == {n for n, _ in convnet.named_buffers()}
    assert {n for n, _ in pruned.named_parameters()} == {n for n, _ in convnet.named_parameters()}


def test_a_label_repeated_in_a_dimension_removes_every_position(build):
    x = torch.randn(2, 3, 4, 4)
    model, ledger = build(Flattened, x)
    labels = [g.labels[0] for g in ledger.prunable_groups]
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=labels)
    assert pruned.conv.out_channels == 3 and pruned.fc.weight.shape == (5, 12) and pruned.fc.in_features == 12
    assert pruned.conv2.out_channels == 3 and pruned.conv3.weight.shape == (2, 6, 1, 1)
    with torch.no_grad():
        for got, want in zip(pruned(x), zeroed(model, ledger, set(labels))(x)):
            torch.testing.assert_close(got, want)


def stated_counts(m):
    if isinstance(m, Depthwise):
        return [(m.dw.groups, m.dw.in_channels, m.dw.out_channels), (m.gn.num_groups, m.gn.num_channels),
                (m.up.in_channels, m.up.out_channels), m.ln.normalized_shape, m.out.in_channels]
    if isinstance(m, Recurrent):
        return [m.lstm.input_size, m.lstm.hidden_size, m.out.in_features]
    return [m.emb.embedding_dim, m.emb.num_embeddings, m.bn.num_features, m.fc.in_features]


def counts_of_shapes(m):
    if isinstance(m, Depthwise):
        c, e = m.dw.weight.shape[0], m.up.weight.shape[1]
        return [(c, c, c), (m.gn.weight.shape[0], c), (m.up.weight.shape[0], e), (e,), m.out.weight.shape[1]]
    if isinstance(m, Recurrent):  # four gates per hidden unit
        return [m.lstm.weight_ih_l0.shape[1], m.lstm.weight_ih_l0.shape[0] // 4, m.out.weight.shape[1]]
    return [m.emb.weight.shape[1], 10, m.bn.weight.shape[0], m.fc.weight.shape[1]]


@pytest.mark.parametrize("cls, x", [(Depthwise, torch.randn(2, 3, 5, 5)), (Embedded, torch.randint(0, 10, (2, 5))),
                                    (Recurrent, torch.randn(2, 4, 3))],
                         ids=["depthwise-groupnorm-transposed-layernorm", "embedding-batchnorm", "lstm"])
def test_module_attributes_follow_the_tensors(build, cls, x):
    model, ledger = build(cls, x)
    labels = third_of_every_group(ledger, 0)
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=labels)
    assert stated_counts(pruned) == counts_of_shapes(pruned) != stated_counts(model)
    assert repr(pruned)  # every extra_repr reads the new attributes
    with torch.no_grad():
        y = pruned(x)
        if cls is Depthwise:  # its layer norm normalises over pruned channels
            assert y.shape == model(x).shape
        else:
            torch.testing.assert_close(y, zeroed(model, ledger, set(labels))(x))


class WeightlessNorm(nn.Module):
    def __init__(self):
        super().__init__()
        self.a, self.ln, self.b = nn.Linear(3, 6), nn.LayerNorm(6, elementwise_affine=False), nn.Linear(6, 4)
        self.c = nn.Linear(4, 2)

    def forward(self, x):
        return self.c(F.relu(self.b(self.ln(self.a(x)))))


def test_a_layer_norm_without_weight_keeps_its_channels(build):
    # its normalized_shape is the only statement of the size, and it cannot follow a pruning
    x = torch.randn(2, 3)
    model, ledger = build(WeightlessNorm, x)
    (group,) = ledger.prunable_groups  # b's outputs only
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=group.labels[:1])
    assert (pruned.a.out_features, pruned.ln.normalized_shape, pruned.b.out_features) == (6, (6,), 3)
    with torch.no_grad():
        torch.testing.assert_close(pruned(x), zeroed(model, ledger, set(group.labels[:1]))(x))


def test_a_parent_label_prunes_its_children(convnet):
    model, ledger, x = convnet
    group = ledger.prunable_groups[0]
    first, second = group.labels[:4], group.labels[4:]
    parents = [10 ** 6, 10 ** 6 + 1]
    ledger.child_labels_by_parents.update({parents[0]: set(first), parents[1]: set(second)})
    ledger.prunable_groups[0] = LabelGroup(group.nodes, parents)
    pruned = prune_model(model=model, trimledger=ledger, prune_labels=[parents[0]])
    assert pruned.conv1.out_channels == 4
    with pytest.raises(ValueError, match="is not in the pruning info"):
        prune_model(model=model, trimledger=ledger, prune_labels=[first[0]])


def test_debug_log_names_the_sliced_tensors(convnet, caplog):
    model, ledger, _ = convnet
    with caplog.at_level(logging.DEBUG, logger="kivo.pruning.prune"):
        prune_model(model=model, trimledger=ledger, prune_labels=[ledger.prunable_groups[0].labels[0]])
    texts = [r.getMessage() for r in caplog.records if r.name == "kivo.pruning.prune"]
    assert "Sliced conv1.weight: (8, 3, 3, 3) -> (7, 3, 3, 3)" in texts
    assert "Set Conv2d.out_channels: 8 -> 7" in texts


# -- torchvision ----------------------------------------------------------------------------------

# Normalisations across a pruned dimension (layer norm over the channels) make a pruned model
# differ from the zeroed one: the mean and variance are taken over fewer channels. Those
# architectures are only checked to run with the expected shapes.
ACROSS_CHANNELS = {"convnext_tiny"}


def fx_traceable(model):
    try:
        torch.fx.symbolic_trace(model)
    except Exception:
        return False
    return True


def assert_prunes_to_the_zeroed_model(model, x, exact=True):
    """A third of every group pruned, twice: the pruned model equals the zeroed original, saves,
    loads and traces, and the original keeps its state."""
    with torch.no_grad():
        ledger = get_trimledger(model, (x,), {})
        assert ledger.prunable_groups
        before = state(model)
        results = []
        for seed in (0, 1):
            labels = third_of_every_group(ledger, seed)
            pruned = prune_model(model=model, trimledger=ledger, prune_labels=labels, inplace=False)
            assert n_params(pruned) < n_params(model)
            y = pruned(x)
            assert y.shape == model(x).shape
            if exact:
                expected = zeroed(model, ledger, set(labels))(x)
                torch.testing.assert_close(y, expected, rtol=1e-4, atol=1e-5 * float(expected.abs().max()))
            results.append(labels)
        assert results[0] != results[1] and same_state(model, before)

        # the pruned model saves and loads (state and whole module), and traces where the original does
        buffer = io.BytesIO()
        torch.save(pruned.state_dict(), buffer)
        buffer.seek(0)
        again = prune_model(model=model, trimledger=ledger, prune_labels=labels, inplace=False)
        again.load_state_dict(torch.load(buffer, weights_only=True))
        torch.testing.assert_close(again(x), y)
        buffer = io.BytesIO()
        torch.save(pruned, buffer)
        buffer.seek(0)
        torch.testing.assert_close(torch.load(buffer, weights_only=False)(x), y)  # our own file
        if fx_traceable(model):
            torch.testing.assert_close(torch.fx.symbolic_trace(pruned)(x), y)
    return ledger


def test_torchvision_architectures_prune_to_the_zeroed_model(torchvision_model, architecture):
    model, x = torchvision_model(architecture)
    assert_prunes_to_the_zeroed_model(model, x, exact=architecture not in ACROSS_CHANNELS)


# timm models hold channel counts in read-only properties, split channels by fixed sizes (mixed and
# cross-stage convolutions) and gate with squeeze-excitation; the prunable group counts at 64 px.
TIMM_GROUPS = {"cspdarknet53": 29, "resnet26d": 23, "efficientnet_b0": 40, "regnety_002": 44, "mixnet_s": 14}


@pytest.mark.parametrize("name", list(TIMM_GROUPS))
def test_timm_models_prune_to_the_zeroed_model(with_statistics, name):
    timm = pytest.importorskip("timm")
    model = with_statistics(timm.create_model(name, pretrained=False)).eval()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no word of read-only channel counts
        ledger = assert_prunes_to_the_zeroed_model(model, torch.randn(2, 3, 64, 64))
    assert len(ledger.prunable_groups) == TIMM_GROUPS[name]


# Every slice form on 8 channels: (model integers, the slice, whether its channels stay prunable).
# A bound that counts from the end moves with any pruned channel, so those keep their channels.
SLICE_FORMS = {
    "negative-start-step": ({}, lambda m: slice(-7, None, 2), False),
    "whole-negative-start-step": ({}, lambda m: slice(-8, None, 2), True),
    "traced-start": (dict(start=3), lambda m: slice(m.start, None), True),
    "traced-negative-start": (dict(start=-3), lambda m: slice(m.start, None), False),
    "traced-start-step": (dict(start=3), lambda m: slice(m.start, None, 2), True),
    "traced-stop": (dict(stop=5), lambda m: slice(None, m.stop), True),
    "traced-negative-stop": (dict(stop=-2), lambda m: slice(None, m.stop), False),
    "traced-start-stop-step": (dict(start=1, stop=7), lambda m: slice(m.start, m.stop, 2), True),
}


class Sliced(nn.Module):
    """conv -> slice of its 8 channels -> conv, beside a plain conv pair that always prunes."""

    def __init__(self, form):
        super().__init__()
        ints, index, _ = SLICE_FORMS[form]
        self.form = form
        for name, value in ints.items():
            setattr(self, name, value)
        self.a, self.bn = nn.Conv2d(3, 8, 1), nn.BatchNorm2d(8)
        self.b = nn.Conv2d(len(range(8)[index(self)]), 4, 1)
        self.c, self.d = nn.Conv2d(3, 6, 1), nn.Conv2d(6, 4, 1)

    def forward(self, x):
        h = F.relu(self.bn(self.a(x)))
        return self.b(h[:, SLICE_FORMS[self.form][1](self)]) + self.d(F.relu(self.c(x)))


class SharedBound(nn.Module):
    """One model integer bounds slices of two convolutions that prune apart."""

    def __init__(self):
        super().__init__()
        self.cut = 3
        self.a, self.c = nn.Conv2d(3, 8, 1), nn.Conv2d(3, 6, 1)
        self.b, self.d = nn.Conv2d(3, 4, 1), nn.Conv2d(3, 4, 1)

    def forward(self, x):
        return self.b(F.relu(self.a(x))[:, : self.cut]) + self.d(F.relu(self.c(x))[:, : self.cut])


def test_one_integer_bounding_two_slices_keeps_what_it_counts(with_statistics):
    model = with_statistics(SharedBound()).eval()
    ledger = assert_prunes_to_the_zeroed_model(model, torch.randn(2, 3, 5, 5))
    assert sorted(len(group.labels) for group in ledger.prunable_groups) == [3, 5]  # past the cut
    assert ledger.int_pruners["cut"].get_pruned_value({l for g in ledger.prunable_groups for l in g.labels}) == 3


class ConvNormAct(nn.Module):
    """A block whose channel counts are read-only properties of its convolution."""

    def __init__(self, cin, cout):
        super().__init__()
        self.conv, self.bn = nn.Conv2d(cin, cout, 3, padding=1), nn.BatchNorm2d(cout)

    @property
    def in_channels(self):
        return self.conv.in_channels

    @property
    def out_channels(self):
        return self.conv.out_channels

    def forward(self, x):
        return F.relu(self.bn(self.conv(x)))[:, : self.out_channels]


@pytest.mark.parametrize("form", list(SLICE_FORMS))
def test_every_slice_form_prunes_exactly_or_keeps_its_channels(with_statistics, form):
    model = with_statistics(Sliced(form)).eval()
    ledger = assert_prunes_to_the_zeroed_model(model, torch.randn(2, 3, 5, 5))
    sliced = {label for group in ledger.prunable_groups for label in group.labels
              if any(getattr(n, "links_to_tensor_in_model", [""])[0] == "a.weight" for n in group.nodes)}
    assert bool(sliced) == SLICE_FORMS[form][2]


def test_property_forwarding_blocks_prune_to_the_zeroed_model(with_statistics):
    model = with_statistics(nn.Sequential(ConvNormAct(3, 8), ConvNormAct(8, 6), nn.Conv2d(6, 2, 1))).eval()
    before = [dict(vars(m)) for m in model.modules()]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ledger = assert_prunes_to_the_zeroed_model(model, torch.randn(2, 3, 5, 5))
    assert len(ledger.prunable_groups) == 2
    assert all(all(now[k] is was[k] for k in was) for now, was in zip((vars(m) for m in model.modules()), before))


@pytest.mark.parametrize("name", ["resnet18", "mobilenet_v2"])
def test_pruned_models_export_to_onnx(torchvision_model, tmp_path, name):
    onnxruntime = pytest.importorskip("onnxruntime")
    model, x = torchvision_model(name)
    with torch.no_grad():
        ledger = get_trimledger(model, (x,), {})
        pruned = prune_model(model=model, trimledger=ledger, prune_labels=third_of_every_group(ledger, 0))
        path = tmp_path / f"{name}.onnx"
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.onnx.export(pruned, (x,), str(path), input_names=["x"], output_names=["y"], dynamo=False)
        session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        (got,) = session.run(None, {"x": x.numpy()})
        torch.testing.assert_close(torch.from_numpy(got), pruned(x), rtol=1e-4, atol=1e-4)
