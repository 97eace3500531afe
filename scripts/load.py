#!/usr/bin/env python3
"""The load run's driver, which scripts/load runs; it is the loadrun
package beside this file."""

import sys

from loadrun.main import main

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
