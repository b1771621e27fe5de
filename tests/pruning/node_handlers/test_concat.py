import pytest
import torch


def prunable(parsed, labels):
    return [parsed.state.is_prunable[label] for label in labels]


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x: torch.cat([m.a, m.b], 1),
        lambda m, x: torch.cat((m.a, m.b), dim=-1),
        lambda m, x: torch.concat(tensors=[m.a, m.b], dim=1),
        lambda m, x: torch.cat([m.a, m.b, m.empty], 1),  # an empty one-dimensional input is skipped
    ],
    ids=["list", "negative-dim", "concat-keywords", "legacy-empty"],
)
def test_joined_dimension_is_the_inputs_labels_in_order(parse, consistent, records_agree, call):
    parsed = parse(call, torch.randn(1), params={"a": torch.randn(3, 4), "b": torch.randn(3, 5)},
                   buffers={"empty": torch.zeros(0)})
    node = parsed.ops[-1]
    a, b = node.collect_all_input_nodes()[:2]
    out = parsed.labels(node)
    assert out[1] == parsed.labels(a)[1] + parsed.labels(b)[1]
    assert out[0] == parsed.labels(a)[0] == parsed.labels(b)[0] and len(set(out[0])) == 3
    assert all(prunable(parsed, out[0] + out[1]))
    consistent(parsed)
    records_agree(parsed.state)


def test_a_tensor_joined_with_itself_carries_its_labels_twice(parse, consistent):
    parsed = parse(lambda m, x: torch.cat([m.a, m.a], 0), torch.randn(1), params={"a": torch.randn(3, 4)})
    node = parsed.op("cat")
    a = node.args[0][0]
    assert parsed.labels(node) == [parsed.labels(a)[0] * 2, parsed.labels(a)[1]]
    consistent(parsed)


def test_an_unlabelled_input_gets_fixed_labels_in_the_joined_dimension(parse, consistent, records_agree):
    # the second input's channel dimension has one entry and so no labels
    parsed = parse(lambda m, x: torch.cat([m.a, m.c], 1), torch.randn(1), params={"a": torch.randn(3, 4),
                                                                                 "c": torch.randn(3, 1)})
    node = parsed.op("cat")
    a = node.args[0][0]
    out = parsed.labels(node)[1]
    assert out[:4] == parsed.labels(a)[1] and all(prunable(parsed, out[:4]))
    assert len(out) == 5 and not prunable(parsed, out[4:])[0]
    consistent(parsed)
    records_agree(parsed.state)


def test_stack_adds_an_unlabelled_dimension(parse, consistent):
    parsed = parse(lambda m, x: torch.stack([m.a, m.b], dim=1), torch.randn(1), params={"a": torch.randn(3, 4),
                                                                                       "b": torch.randn(3, 4)})
    node = parsed.op("stack")
    a, b = node.args[0]
    out = parsed.labels(node)
    assert out[1] is None
    assert out[0] == parsed.labels(a)[0] == parsed.labels(b)[0]
    assert out[2] == parsed.labels(a)[1] == parsed.labels(b)[1]
    consistent(parsed)
