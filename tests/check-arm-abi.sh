#!/bin/sh
# On an ARM build, checks that the shared object is ARMv7-A code for the
# device's FPU (VFPv3 with 16 double registers, no NEON) that passes
# floating-point arguments in VFP registers, as every other armhf library
# of the device does. Other builds skip it.
set -eu
lib=$1
readelf=${READELF:-readelf}
status=0
fail () { echo "FAIL: $*"; status=1; }

if ! "$readelf" -h "$lib" | grep -qE 'Machine: +ARM$'; then
  echo "not an ARM build"
  exit 77
fi

attributes=$("$readelf" -A "$lib")
has () { printf '%s\n' "$attributes" | grep -qxE " *$1"; }
has 'Tag_CPU_arch: v7' || fail "not ARMv7 code"
has 'Tag_CPU_arch_profile: Application' || fail "not for the A profile"
has 'Tag_FP_arch: VFPv3-D16' || fail "not built for VFPv3-D16"
if printf '%s\n' "$attributes" | grep 'Tag_Advanced_SIMD_arch'; then
  fail "uses NEON, which the device's FPU does not have"
fi
has 'Tag_ABI_VFP_args: VFP registers' ||
  fail "does not pass floating-point arguments in VFP registers (not hard-float)"
[ $status -eq 0 ] && echo "ok: ARMv7-A, VFPv3-D16, hard-float arguments in VFP registers"
exit $status
