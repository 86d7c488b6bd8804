"""voskel: RNA-seq transcript analysis.

The Pythonic API: `preflight`, `classify`, `quantify`, `leak`, `structure`, `terminal` and
`orfs` take paths (str or os.PathLike), configuration as keyword arguments or a dict, samples as
a list of dicts or a sheet path, check the configuration and return the core's summary. The
compiled core stays available unchanged as `voskel._core`; its functions are also re-exported
here under their own names.
"""

import importlib

from voskel._core import *  # noqa: F401,F403
from voskel._core import VoskelError, core_version  # noqa: F401

__version__ = core_version()

# The Pythonic API loads on first use: a process that only calls the core (a worker, a
# benchmark's child) does not pay for its imports.
_LAZY = {name: "voskel.api" for name in (
    "ConfigError", "classify", "leak", "orfs", "preflight", "quantify", "structure", "terminal")}
_LAZY["SheetError"] = "voskel.sheets"


def __getattr__(name: str):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))
