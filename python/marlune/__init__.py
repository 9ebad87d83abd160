"""marlune: the command line and helpers around the `marlune_py.Pelmora` terminal video viewer.

The viewer itself is the extension module `marlune_py`; this package adds the `marlune`
command (view, record, play, info, export, demo), `record`, which turns numpy frames into a
recording without a terminal, a pure-Python reader of LZDX recordings (`marlune.lzdx`), the
exports of recordings to video, GIF, PNG and a web player page (`marlune.export`,
`marlune.web_page`), `show`, which shows a recording or frames as that player inline in a Jupyter
notebook (`marlune.notebook`), `fit_frame`, which pads a frame with black bars so that it keeps
its shape on the terminal, and the helpers that keep the terminal usable around drawing and pace
frames (`marlune.terminal`).
"""

from pkgutil import extend_path

# The package's internal extension module (marlune._native) is built into <build>/marlune/ when
# running from a checkout: every marlune/ folder on sys.path is part of the package.
__path__ = extend_path(__path__, __name__)

from .fit import fit_frame  # noqa: E402
from .notebook import show  # noqa: E402
from .recording import record  # noqa: E402

__all__ = ["fit_frame", "record", "show"]
__version__ = "0.1.0"
