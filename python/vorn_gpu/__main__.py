"""python3 -m vorn_gpu {info,recover,bench}"""

import sys

from ._cli import main

sys.exit(main())
