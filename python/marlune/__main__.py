"""`python -m marlune`: the same as the `marlune` command."""

import sys

from marlune.cli import main

sys.exit(main())
