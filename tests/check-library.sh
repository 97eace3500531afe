#!/bin/sh
# Checks the built shared object: its SONAME, that it needs no C++ runtime,
# and that its dynamic symbol table exports the library's functions and
# nothing else.
set -eu
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/../scripts/lib.sh"
lib=$1
readelf=${READELF:-readelf}

dynamic=$("$readelf" -d "$lib")
begin "SONAME libtarven.so.0, linked to the audit library"
printf '%s\n' "$dynamic" | grep -q 'Library soname: \[libtarven.so.0\]' || fail "SONAME is not libtarven.so.0"
printf '%s\n' "$dynamic" | grep -q 'NEEDED.*\[libzqauditlog.so.0\]' || fail "is not linked to the audit library"
done_case
begin "needs no C++ runtime"
if runtime=$(printf '%s\n' "$dynamic" | grep -E 'NEEDED.*(libstdc\+\+|libgcc_s)'); then
  fail "needs the C++ runtime: $runtime"
fi
done_case

expected='tarven_error_quark
conf_new
conf_free
conf_audio_read_boolean
conf_audio_read_int
conf_audio_read_string
conf_static_read_boolean
conf_static_read_int
conf_audio_update
log_init
log_access
log_audit_access
log_audit_active_streams
options_register_parser
options_get_boolean
options_get_boolean_with_default
options_get_int
options_get_int_with_default
options_get_uint
options_get_uint_with_default
options_get_unsigned_pair
options_get_fraction
options_get_string
options_get_enum
options_get_enum_with_default'

begin "exports the library's functions and nothing else"
# Defined, global symbols other than the version node itself.
exported=$("$readelf" --dyn-syms -W "$lib" |
  awk '$5 == "GLOBAL" && $7 != "UND" && $7 != "ABS" { sub(/@.*/, "", $8); print $8 }' | sort)
unexpected=$(printf '%s\n' "$exported" | grep -vxF "$expected" || true)
missing=$(printf '%s\n' "$expected" | grep -vxF "$exported" || true)
[ -z "$unexpected" ] || fail "exports symbols outside the library's functions: $unexpected"
[ -z "$missing" ] || fail "does not export: $missing"
done_case
finish
