"""Every import line and every Python example of the README runs as written."""
import re
import warnings
from pathlib import Path

import pytest

README = (Path(__file__).resolve().parent.parent / "README.md").read_text()
EXAMPLES = re.findall(r"^```python\n(.*?)^```", README, re.S | re.M)
IMPORTS = sorted(set(re.findall(r"`((?:from kivo[\w.]* import [\w, ]+)|(?:import kivo[\w.]*))`", README)))


def test_the_readme_has_its_examples_and_module_map():
    assert len(EXAMPLES) == 4 and len(IMPORTS) >= 15


@pytest.mark.parametrize("line", IMPORTS)
def test_import_line(line):
    exec(line, {})


@pytest.mark.parametrize("example", EXAMPLES, ids=[f"example{i + 1}" for i in range(len(EXAMPLES))])
def test_example_runs_as_written(example, one_thread, capsys):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        exec(compile(example, "README.md", "exec"), {"__name__": "__readme__"})
    assert not [w for w in caught if "missed its target" in str(w.message)]
