import pytest
import torch
import torch.nn.functional as F


@pytest.mark.parametrize(
    "call, shape, leading",
    [
        (lambda m, x: F.linear(x, m.w, m.b), (2, 6), 1),
        (lambda m, x: F.linear(x, m.w), (2, 3, 6), 2),
        (lambda m, x: F.linear(x, m.w, bias=m.b), (6,), 0),
        (lambda m, x: F.linear(input=x, weight=m.w, bias=m.b), (3, 6), 1),
    ],
    ids=["matrix", "sequence-no-bias", "vector", "keywords"],
)
def test_features_tie_to_the_weight(parse, consistent, records_agree, call, shape, leading):
    parsed = parse(lambda m, x: call(m, m.p * x), torch.randn(shape),
                   params={"p": torch.randn(shape), "w": torch.randn(4, 6), "b": torch.randn(4)})
    node = parsed.op("linear")
    x, w = node.collect_all_input_nodes()[:2]
    out, w_labels, x_labels = parsed.labels(node), parsed.labels(w), parsed.labels(x)
    assert x_labels[-1] == w_labels[1]
    assert out[:leading] == x_labels[:leading] and all(a is b for a, b in zip(out[:leading], x_labels))
    assert out[-1] == w_labels[0] and all(parsed.state.is_prunable[label] for label in out[-1])
    if len(node.collect_all_input_nodes()) == 3:
        assert parsed.labels(node.collect_all_input_nodes()[2])[0] == out[-1]
    consistent(parsed)
    records_agree(parsed.state)


def test_vector_weight_gives_no_output_features(parse, consistent):
    parsed = parse(lambda m, x: F.linear(m.p * x, m.w), torch.randn(2, 6), params={"p": torch.randn(2, 6),
                                                                                   "w": torch.randn(6)})
    node = parsed.op("linear")
    x, w = node.collect_all_input_nodes()
    assert parsed.labels(node) == [parsed.labels(x)[0]] and parsed.labels(x)[1] == parsed.labels(w)[0]
    consistent(parsed)
