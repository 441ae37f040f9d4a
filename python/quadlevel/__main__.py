"""Run the command line tool as ``python -m quadlevel``."""

import sys

from .cli import main

sys.exit(main())
