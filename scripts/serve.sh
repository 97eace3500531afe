# Sourced by scripts/load only, until the load run sources scripts/lib.sh
# itself; then this file goes.
. scripts/lib.sh
