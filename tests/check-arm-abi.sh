#!/bin/sh
# On an ARM build, checks that the shared object is ARMv7-A code for the
# device's FPU (VFPv3 with 16 double registers, no NEON) that passes
# floating-point arguments in VFP registers, as every other armhf library
# of the device does. Other builds skip it.
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
lib=$1
readelf=${READELF:-readelf}

"$readelf" -h "$lib" | grep -qE 'Machine: +ARM$' || skip_all "not an ARM build"

attributes=$("$readelf" -A "$lib")
has () { printf '%s\n' "$attributes" | grep -qxE " *$1"; }
begin "ARMv7-A code for VFPv3-D16 without NEON"
has 'Tag_CPU_arch: v7' || fail "not ARMv7 code"
has 'Tag_CPU_arch_profile: Application' || fail "not for the A profile"
has 'Tag_FP_arch: VFPv3-D16' || fail "not built for VFPv3-D16"
if neon=$(printf '%s\n' "$attributes" | grep 'Tag_Advanced_SIMD_arch'); then
  fail "uses NEON, which the device's FPU does not have: $neon"
fi
done_case
begin "hard-float: floating-point arguments in VFP registers"
has 'Tag_ABI_VFP_args: VFP registers' ||
  fail "does not pass floating-point arguments in VFP registers (not hard-float)"
done_case
finish
