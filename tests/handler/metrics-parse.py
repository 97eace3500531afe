#!/usr/bin/env python3
"""Reads a metrics page on stdin with the Prometheus client's own parser
and prints each sample as 'name{label="value",...} value', one a line, so
that shell tests can read them; exits 1 when the page does not parse or a
family has no help or type."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    try:
        families = list(text_string_to_metric_families(sys.stdin.read()))
    except Exception as error:  # the parser raises several kinds
        print(f"the page does not parse: {error}", file=sys.stderr)
        return 1
    for family in families:
        if not family.documentation or family.type == "unknown":
            print(f"{family.name} has no help or type", file=sys.stderr)
            return 1
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            print(f"{sample.name}{{{labels}}} {int(sample.value)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
