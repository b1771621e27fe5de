"""Walking nested containers: visit order, rebuilding, and the three helpers built on the walk."""
from collections import OrderedDict, defaultdict, deque, namedtuple

import pytest
import torch

from kivo.utils import nestwalker as nw
from kivo.utils.nestwalker import (
    apply_to_containers_recursively,
    apply_to_non_containers,
    apply_to_types,
    collect_instances,
)

Pair = namedtuple("Pair", "a b")
Single = namedtuple("Single", "a")


class Recorder:
    """Identity function that remembers what it was handed, in order."""

    def __init__(self):
        self.seen = []

    def __call__(self, obj):
        self.seen.append(obj)
        return obj


def inc_ints(obj):
    return obj + 1 if type(obj) is int else obj


def test_supported_containers_table():
    assert nw.SUPPORTED_CONTAINERS == (dict, OrderedDict, list, tuple, set, frozenset)


# --- the walk ---------------------------------------------------------------------------------


def test_rebuild_applies_fn_to_keys_and_values():
    inner = [1, (2, 3)]
    src = {"a": inner, 4: {5}}
    out = apply_to_containers_recursively(src, inc_ints)
    assert out == {"a": [2, (3, 4)], 5: {6}}
    assert list(out) == ["a", 5]
    # The caller's containers are left alone.
    assert src == {"a": [1, (2, 3)], 4: {5}} and src["a"] is inner


def test_visit_order_is_pre_order_key_before_value():
    d = {"b": 1, "a": 2}
    root = [d, 3]
    rec = Recorder()
    apply_to_containers_recursively(root, rec)
    assert rec.seen == [root, d, "b", 1, "a", 2, 3]
    assert rec.seen[0] is root and rec.seen[1] is d


def test_key_contents_visited_before_value_contents():
    rec = Recorder()
    apply_to_containers_recursively({(1, 2): [3, 4], (5,): 6}, rec)
    assert rec.seen[1:] == [(1, 2), 1, 2, [3, 4], 3, 4, (5,), 5, 6]


def test_keys_merging_after_fn_keep_first_position_and_last_value():
    out = apply_to_containers_recursively(
        {"a": 1, "c": 2, "b": 3}, lambda o: "x" if o in ("a", "b") else o
    )
    assert list(out.items()) == [("x", 3), ("c", 2)]


def test_set_items_merging_after_fn():
    assert apply_to_containers_recursively({1, 2, 3}, lambda o: 0 if type(o) is int else o) == {0}


@pytest.mark.parametrize(
    "root, expect_seen",
    [
        (5, []),
        ("text", []),
        ([1, [2]], [1, [2], 2]),
        ({"k": 1}, ["k", 1]),
    ],
)
def test_false_root_flag_skips_only_the_root(root, expect_seen):
    rec = Recorder()
    out = apply_to_containers_recursively(root, rec, apply_to_self=False)
    assert rec.seen == expect_seen
    assert out == root
    if not isinstance(root, (list, dict)):
        assert out is root


@pytest.mark.parametrize("flag, called", [(0, False), ("", False), ([], False), (None, False), ("yes", True), ([0], True)])
def test_root_flag_uses_truth_test(flag, called):
    rec = Recorder()
    apply_to_containers_recursively(7, rec, flag)
    assert (rec.seen == [7]) is called


@pytest.mark.parametrize("make", [list, dict, set, OrderedDict])
def test_empty_containers_are_rebuilt_as_new_objects(make):
    src = make()
    out = apply_to_containers_recursively(src, lambda o: o)
    assert type(out) is type(src) and out == src
    assert out is not src


@pytest.mark.parametrize("src", [(), frozenset()])
def test_empty_immutable_containers_keep_type(src):
    out = apply_to_containers_recursively(src, lambda o: o)
    assert type(out) is type(src) and out == src


def test_same_list_twice_yields_two_new_lists():
    shared = [1]
    rec = Recorder()
    out = apply_to_containers_recursively([shared, shared], rec)
    assert out == [[1], [1]]
    assert out[0] is not out[1] and out[0] is not shared
    # Every occurrence is visited.
    assert sum(o is shared for o in rec.seen) == 2


def test_subclasses_are_walked_and_rebuilt_through_their_own_class():
    class MyList(list):
        pass

    class MyDict(dict):
        pass

    src = {
        "size": torch.Size([2, 3]),
        "od": OrderedDict([("z", 1), ("y", 2)]),
        "ml": MyList([1]),
        "md": MyDict(q=1),
        "single": Single(1),
    }
    out = apply_to_containers_recursively(src, inc_ints)
    assert type(out["size"]) is torch.Size and out["size"] == torch.Size([3, 4])
    assert type(out["od"]) is OrderedDict and list(out["od"].items()) == [("z", 2), ("y", 3)]
    assert type(out["ml"]) is MyList and out["ml"] == [2]
    assert type(out["md"]) is MyDict and out["md"] == {"q": 2}
    # A one-field named tuple is built from the one list, not from its items.
    assert type(out["single"]) is Single and out["single"].a == [2]


def test_dict_subclass_entries_come_from_its_items_method():
    class Renaming(dict):
        def items(self):
            return [("from_items", v) for v in self.values()]

    out = apply_to_containers_recursively(Renaming(k=1), lambda o: o)
    assert type(out) is Renaming and dict(out) == {"from_items": 1}


@pytest.mark.parametrize(
    "leaf",
    ["abc", b"abc", range(3), deque([1]), iter([1]), dict, torch.zeros(2), torch.nn.Linear(1, 1)],
    ids=["str", "bytes", "range", "deque", "iterator", "class", "tensor", "module"],
)
def test_leaves_are_not_descended(leaf):
    rec = Recorder()
    assert apply_to_containers_recursively(leaf, rec) is leaf
    assert rec.seen == [leaf]


def test_fn_replacing_container_by_leaf_stops_descent():
    rec = Recorder()
    out = apply_to_containers_recursively([[1, 2], 3], lambda o: rec(o) if o != [1, 2] else "gone")
    assert out == ["gone", 3]
    assert 1 not in rec.seen


def test_fn_replacing_leaf_by_container_descends_without_revisiting_it():
    rec = Recorder()

    def fn(o):
        rec(o)
        return [o + 1, o + 10] if o == 1 else o

    out = apply_to_containers_recursively((1,), fn)
    assert out == ([2, 11],)
    # The new list is not handed to fn; its items are.
    assert rec.seen == [(1,), 1, 2, 11]


def test_fn_may_call_the_walk_reentrantly():
    def fn(o):
        if isinstance(o, tuple):
            return tuple(collect_instances(o, int))
        return inc_ints(o)

    assert apply_to_containers_recursively([((1, 2), 3)], fn) == [(2, 3, 4)]


def test_parameters_by_keyword_and_bad_arity():
    assert apply_to_containers_recursively(obj=[1], fn=inc_ints, apply_to_self=True) == [2]
    assert apply_to_types(obj=[1], fn=inc_ints, types=int, apply_to_self=False) == [2]
    assert apply_to_non_containers(obj=[1], fn=inc_ints, apply_to_self=True) == [2]
    assert collect_instances(obj=[1], types=int, include_self=False) == [1]
    with pytest.raises(TypeError):
        apply_to_containers_recursively([1])
    with pytest.raises(TypeError):
        collect_instances([1], int, True, None)
    with pytest.raises(TypeError):
        apply_to_types([1], inc_ints, types=int, include_self=True)


# --- failures ----------------------------------------------------------------------------------


def test_exception_from_fn_propagates_unchanged():
    class Boom(Exception):
        pass

    def fn(o):
        if o == 2:
            raise Boom("two")
        return o

    with pytest.raises(Boom, match="two"):
        apply_to_containers_recursively([1, [2]], fn)


def test_dict_changing_size_during_walk():
    d = {"a": 1}

    def fn(o):
        if o == "a":
            d["b"] = 2
        return o

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        apply_to_containers_recursively(d, fn)


@pytest.mark.parametrize("entries", [[(1, 2, 3)], [(1,)]])
def test_dict_subclass_items_not_pairs(entries):
    class Bad(dict):
        def items(self):
            return iter(entries)

    with pytest.raises(ValueError, match="values to unpack"):
        apply_to_containers_recursively(Bad(k=1), lambda o: o)


@pytest.mark.parametrize(
    "obj", [Pair(1, 2), defaultdict(list, k=1)], ids=["two-field namedtuple", "defaultdict"]
)
def test_container_class_not_built_from_one_list(obj):
    with pytest.raises(TypeError):
        apply_to_containers_recursively(obj, lambda o: o)
    # Collecting rebuilds too, even though nothing changes.
    with pytest.raises(TypeError):
        collect_instances(obj, int)


@pytest.mark.parametrize("src", [{1}, {1: "v"}], ids=["set element", "dict key"])
def test_unhashable_result_when_rebuilding(src):
    with pytest.raises(TypeError, match="unhashable"):
        apply_to_containers_recursively(src, lambda o: [] if o == 1 else o)


def test_bad_types_raises_at_first_test_only():
    with pytest.raises(TypeError):
        apply_to_types([1], inc_ints, 5)
    with pytest.raises(TypeError):
        collect_instances([1], "int")
    # Nothing is tested: a leaf root with a false root flag.
    assert collect_instances(1, 5, include_self=False) == []
    assert apply_to_types(1, inc_ints, 5, apply_to_self=False) == 1


def test_self_containing_container_hits_recursion_limit():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        apply_to_containers_recursively(loop, lambda o: o)
    with pytest.raises(RecursionError):
        collect_instances(loop, int)


# --- apply_to_types ----------------------------------------------------------------------------


def test_apply_to_types_hands_whole_string_once():
    rec = Recorder()
    assert apply_to_types("abc", rec, str) == "abc"
    assert rec.seen == ["abc"]


def test_apply_to_types_only_matching_objects_and_still_rebuilds_others():
    t = torch.ones(2)
    src = {"x": [t, 1], "y": (t, "s")}
    out = apply_to_types(src, lambda o: o * 2, torch.Tensor)
    assert out["x"][1] == 1 and out["y"][1] == "s"
    assert torch.equal(out["x"][0], torch.full((2,), 2.0))
    assert out["x"] is not src["x"] and torch.equal(t, torch.ones(2))


def test_apply_to_types_matching_container_is_handed_first_then_walked():
    rec = Recorder()

    def to_list(o):
        rec(o)
        return list(o)

    # The inner tuple is reached only through the list fn made of the outer one.
    assert apply_to_types(((1,), 2), to_list, tuple) == [[1], 2]
    assert rec.seen == [((1,), 2), (1,)]


def test_apply_to_types_with_tuple_of_types_and_false_root():
    out = apply_to_types([1, "a", 2.5], lambda o: o * 2, (int, float), apply_to_self=False)
    assert out == [2, "a", 5.0]
    # The root would match `list` but is skipped.
    assert apply_to_types([1], lambda o: "hit", list, False) == [1]


# --- apply_to_non_containers -------------------------------------------------------------------


def test_non_containers_fn_sees_leaves_only():
    rec = Recorder()
    out = apply_to_non_containers([1, {"k": 2}], lambda o: inc_ints(rec(o)))
    assert rec.seen == [1, "k", 2]
    assert out == [2, {"k": 3}]


def test_non_containers_uses_exact_type_membership():
    class MyList(list):
        pass

    od = OrderedDict(a=1)
    ml = MyList([3])
    single = Single(4)
    rec = Recorder()
    out = apply_to_non_containers([od, ml, single, frozenset({5})], rec)
    # OrderedDict has its own entry; other subclasses are handed over (and then walked).
    assert all(type(o) not in nw.SUPPORTED_CONTAINERS for o in rec.seen)
    assert any(o is ml for o in rec.seen) and any(o is single for o in rec.seen)
    assert [o for o in rec.seen if type(o) is int] == [1, 3, 4, 5]
    assert type(out[2]) is Single


def test_non_containers_descends_into_what_fn_returns():
    out = apply_to_non_containers(["x"], lambda o: ["y", "z"] if o == "x" else o + "!")
    assert out == [["y!", "z!"]]


def test_non_containers_leaf_root_false_flag():
    rec = Recorder()
    assert apply_to_non_containers(3, rec, apply_to_self=False) == 3
    assert rec.seen == []


# --- collect_instances -------------------------------------------------------------------------


def test_collect_tensors_in_visit_order_with_duplicates():
    t1, t2 = torch.zeros(1), torch.ones(1)
    found = collect_instances([t1, {"k": t1}, (t2,)], torch.Tensor)
    assert len(found) == 3
    assert found[0] is t1 and found[1] is t1 and found[2] is t2
    assert collect_instances(t1, torch.Tensor, include_self=False) == []
    assert collect_instances(t1, torch.Tensor)[0] is t1


def test_collect_returns_input_objects_container_before_contents():
    inner = [2]
    found = collect_instances((1, inner), (list, int))
    assert found == [1, inner, 2]
    assert found[1] is inner


def test_collect_root_flag_and_keys():
    root = [{"k": 1}]
    assert collect_instances(root, (list, dict), include_self=False) == [{"k": 1}]
    assert collect_instances(root, (list, dict))[0] is root
    # Keys are visited like values.
    assert collect_instances({1: "a", "b": 2}, int) == [1, 2]


def test_collect_returns_a_new_list_each_call():
    src = [1]
    a, b = collect_instances(src, int), collect_instances(src, int)
    assert a == b == [1] and a is not b
