"""Validated registries: a dict that checks item assignment, with a registering decorator."""
import typing

import pytest

from kivo.utils import registry as registry_module
from kivo.utils.registry import Registry, RegistryWithStrKeys

KEY_REFUSED = "Validation of key is failed."
VALUE_REFUSED = "Validation of value is failed."


def test_module_surface():
    assert registry_module.__all__ == ["TRegistryValidator", "Registry", "RegistryWithStrKeys"]
    assert registry_module.TRegistryValidator == typing.Callable[[typing.Any], bool]
    assert Registry.__doc__ == "Implement registry pattern logic with specified validators for key/value."
    assert RegistryWithStrKeys.__doc__ == "Registry with str keys."


def test_registry_is_a_real_dict():
    assert issubclass(Registry, dict) and issubclass(RegistryWithStrKeys, Registry)
    reg = Registry()
    assert isinstance(reg, dict) and reg == {} and len(reg) == 0
    reg["b"] = 1
    reg["a"] = 2
    assert list(reg) == ["b", "a"] and list(reg.items()) == [("b", 1), ("a", 2)]
    assert reg["b"] == 1 and reg.get("zz") is None and "a" in reg
    with pytest.raises(KeyError):
        reg["missing"]
    assert reg._key_validator is None and reg._value_validator is None


def test_plain_registry_accepts_any_hashable_key_and_any_value():
    reg = Registry()
    for key in (1, None, b"x", (1, "t"), frozenset(), 2.5):
        reg[key] = [key]
    assert len(reg) == 6
    with pytest.raises(TypeError, match="unhashable"):
        reg[[1]] = 1
    assert len(reg) == 6


@pytest.mark.parametrize(
    "verdict, accepted",
    [(0, False), ("", False), ([], False), ({}, False), (None, False), (False, False),
     (1, True), ("no", True), ([0], True), (object(), True)],
)
@pytest.mark.parametrize("side", ["key", "value"])
def test_validator_result_is_read_by_truth_test(side, verdict, accepted):
    validator = lambda _x: verdict  # noqa: E731
    reg = Registry(**{f"{side}_validator": validator})
    if accepted:
        reg["k"] = "v"
        assert reg == {"k": "v"}
    else:
        with pytest.raises(ValueError) as err:
            reg["k"] = "v"
        assert str(err.value) == (KEY_REFUSED if side == "key" else VALUE_REFUSED)
        assert reg == {}


def test_validators_see_key_and_value_in_that_order():
    calls = []
    reg = Registry(lambda k: calls.append(("key", k)) or True, lambda v: calls.append(("value", v)) or True)
    reg["k"] = "v"
    assert calls == [("key", "k"), ("value", "v")]


def test_refused_key_skips_value_validator():
    value_calls = []
    reg = Registry(key_validator=lambda k: False, value_validator=lambda v: value_calls.append(v))
    with pytest.raises(ValueError, match=f"^{KEY_REFUSED}$"):
        reg["k"] = "v"
    assert value_calls == [] and reg == {}


def test_validator_errors_propagate_and_store_nothing():
    class Boom(Exception):
        pass

    class BadBool:
        def __bool__(self):
            raise Boom("bool")

    def raising(_x):
        raise Boom("validator")

    for reg in (Registry(key_validator=raising), Registry(value_validator=lambda v: BadBool())):
        with pytest.raises(Boom):
            reg["k"] = 1
        assert reg == {}


def test_validators_are_read_at_every_assignment():
    reg = Registry()
    reg["a"] = 1
    reg._key_validator = lambda k: k != "b"
    with pytest.raises(ValueError, match=KEY_REFUSED):
        reg["b"] = 2
    reg._value_validator = lambda v: v > 0
    with pytest.raises(ValueError, match=VALUE_REFUSED):
        reg["c"] = 0
    reg._key_validator = reg._value_validator = None
    reg["b"] = 0
    assert reg == {"a": 1, "b": 0}


def test_reassigning_a_key_replaces_value_in_place():
    reg = RegistryWithStrKeys()
    reg["a"], reg["b"], reg["c"] = 1, 2, 3
    reg["a"] = 10
    assert list(reg.items()) == [("a", 10), ("b", 2), ("c", 3)]
    assert len(reg) == 3


@pytest.mark.parametrize("key", [1, None, b"name"])
def test_str_registry_refuses_non_str_keys(key):
    reg = RegistryWithStrKeys()
    with pytest.raises(ValueError, match=f"^{KEY_REFUSED}$"):
        reg[key] = object
    assert reg == {}


def test_str_registry_accepts_str_subclass_and_checks_values():
    class Name(str):
        pass

    reg = RegistryWithStrKeys(value_validator=callable)
    reg[Name("n")] = len
    assert reg["n"] is len
    with pytest.raises(ValueError, match=VALUE_REFUSED):
        reg["x"] = 5
    assert RegistryWithStrKeys(callable)._value_validator is callable


def test_str_registries_get_their_own_key_validator():
    a, b = RegistryWithStrKeys(), RegistryWithStrKeys()
    assert a._key_validator is not b._key_validator
    for validator in (a._key_validator, b._key_validator):
        assert validator("s") is True and validator(1) is False


def test_other_dict_insertions_are_not_validated():
    # Only item assignment and add_item check; update stays the dict's own.
    reg = RegistryWithStrKeys()
    reg.update({1: "one"})
    assert reg == {1: "one"}


def test_add_item_decorator_returns_the_item_and_registers_it():
    reg = RegistryWithStrKeys()
    decorator = reg.add_item("calc")
    assert callable(decorator) and decorator.__name__ == "add_item"
    assert reg == {}  # nothing stored until applied

    @reg.add_item("calc")
    class Calc:
        pass

    assert isinstance(Calc, type) and Calc.__name__ == "Calc"
    assert reg["calc"] is Calc

    def fn():
        return 1

    assert decorator(item=fn) is fn
    assert reg["calc"] is fn and len(reg) == 1


def test_add_item_validates_when_applied_not_when_created():
    reg = RegistryWithStrKeys(value_validator=lambda v: isinstance(v, type))
    decorator = reg.add_item(1)
    with pytest.raises(ValueError, match=KEY_REFUSED):
        decorator(int)
    with pytest.raises(ValueError, match=VALUE_REFUSED):
        reg.add_item("f")(len)
    assert reg == {}


def test_add_item_goes_through_subclass_setitem():
    class Counting(Registry):
        def __setitem__(self, key, value):
            self.count = getattr(self, "count", 0) + 1
            super().__setitem__(key, value)

    reg = Counting()
    reg.add_item("k")(1)
    assert reg == {"k": 1} and reg.count == 1


@pytest.mark.parametrize(
    "build",
    [
        lambda: Registry(None, None, None),
        lambda: Registry(items={"a": 1}),
        lambda: RegistryWithStrKeys(None, None),
        lambda: RegistryWithStrKeys(key_validator=None),
        lambda: Registry().add_item(),
        lambda: Registry().add_item("k")(),
        lambda: Registry().add_item("k")(1, 2),
    ],
)
def test_wrong_arguments_raise_type_error(build):
    with pytest.raises(TypeError):
        build()
