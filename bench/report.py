#!/usr/bin/env python3
"""Runs the benchmarks of a build made with -Dbench=true and prints one
table: time and instructions per call of each library call next to its
hand-written twin, contention on the configuration lock, a handler's start
and the shared object's footprint.

usage: report.py BUILD_DIR [ARM_BUILD_DIR]
"""

import atexit
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Calls per instruction count; the count of zero calls is subtracted.
K = 10000
# Each timing is the median of this many short runs, lib and hand
# interleaved at random.
REPETITIONS = 9
MIN_TIME = 0.2

build = sys.argv[1]
arm_build = sys.argv[2] if len(sys.argv) > 2 else None
bench = os.path.join(build, 'bench', 'tarven-bench')
tmp = tempfile.mkdtemp(prefix='tarven-bench-')
atexit.register(shutil.rmtree, tmp, True)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def listed(*extra):
    # The binary shows its own output on standard error.
    return subprocess.run([bench, '--benchmark_list_tests=true', *extra], check=True,
                          capture_output=True, text=True).stderr.split()


def timings(*extra):
    """Median CPU ns/op and items/s of each benchmark, by name."""
    out = os.path.join(tmp, 'timings.json')
    run([bench, *extra, '--benchmark_repetitions=%d' % REPETITIONS,
         '--benchmark_min_time=%g' % MIN_TIME,
         '--benchmark_report_aggregates_only=true',
         '--benchmark_enable_random_interleaving=true',
         '--benchmark_out_format=json', '--benchmark_out=' + out])
    with open(out) as f:
        runs = json.load(f)['benchmarks']
    return {r['run_name']: r for r in runs if r.get('aggregate_name') == 'median'}


def callgrind(args, collect_atstart, env=None):
    """callgrind's output file of one run."""
    fd, out = tempfile.mkstemp(dir=tmp, suffix='.callgrind')
    os.close(fd)
    run(['valgrind', '--tool=callgrind', '--callgrind-out-file=' + out,
         '--collect-atstart=' + ('yes' if collect_atstart else 'no'), *args],
        env=env)
    return out


def total(out):
    with open(out) as f:
        return int(re.search(r'^totals: (\d+)', f.read(), re.M).group(1))


def per_call(name, side):
    runs = [total(callgrind([bench, '--count', name, side, str(k)], False))
            for k in (K, 0)]
    return (runs[0] - runs[1]) / K


def self_cost_by_object(out):
    """Instructions executed in each shared object itself (calls made from
    it into other objects are not counted)."""
    names, costs, ob, call_cost_next = {}, {}, None, False
    with open(out) as f:
        for line in f:
            m = re.match(r'(c?)ob=\((\d+)\)(?: (.*))?', line)
            if m:
                if m.group(3):
                    names[m.group(2)] = m.group(3).strip()
                if not m.group(1):
                    ob = names[m.group(2)]
            elif line.startswith('calls='):
                call_cost_next = True  # its cost line is the callee's inclusive cost
            elif line[:1] in '0123456789+-*' and line.strip():
                if not call_cost_next and ob is not None:
                    costs[ob] = costs.get(ob, 0) + int(line.split()[1])
                call_cost_next = False
    return costs


def ratio(a, b):
    return a / b if b else float('nan')


# --- calls -----------------------------------------------------------------
all_names = listed()
hand_only = [n for n in listed('--side=hand') if n not in all_names]
calls = [n for n in all_names if not n.startswith('contention/')]
cases = list(dict.fromkeys(n.rsplit('/', 1)[0] for n in calls + hand_only))

times = timings()
if hand_only:
    times.update(timings('--side=hand', '--benchmark_filter=^(%s)$' % '|'.join(hand_only)))

with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
    counts = {(c, s): pool.submit(per_call, c, s) for c in cases for s in ('lib', 'hand')}
    counts = {key: f.result() for key, f in counts.items()}

GOAL = 1.05
misses = []
print('Calls: library function vs hand-written GLib twin (median ns/op of %d runs;'
      ' instructions per call by callgrind, %d calls minus none)' % (REPETITIONS, K))
print('%-28s %10s %10s %7s %11s %11s %7s' % ('call', 'lib ns', 'hand ns', 'ratio',
                                            'lib instr', 'hand instr', 'ratio'))
for c in cases:
    lt, ht = times[c + '/lib']['cpu_time'], times[c + '/hand']['cpu_time']
    li, hi = counts[(c, 'lib')], counts[(c, 'hand')]
    r = ratio(li, hi)
    mark = '' if r <= GOAL else '  MISS'
    if mark:
        misses.append(c)
    print('%-28s %10.1f %10.1f %7.3f %11.1f %11.1f %7.3f%s' % (c, lt, ht, ratio(lt, ht),
                                                             li, hi, r, mark))

# --- contention --------------------------------------------------------------
print()
print('Contention: conf_audio_read_int from N threads on one Conf (one lock by design),'
      ' total reads/s; hand: the twin with its own single lock')
print('%-8s %14s %14s' % ('threads', 'lib reads/s', 'hand reads/s'))
for n in (1, 2, 4):
    lib = times['contention/lib/real_time/threads:%d' % n]['items_per_second']
    hand = times['contention/hand/real_time/threads:%d' % n]['items_per_second']
    print('%-8d %14.3g %14.3g' % (n, lib, hand))

# --- a handler's start -----------------------------------------------------


def staged_start():
    """The start programs and the built libraries in one directory without
    their build-tree RUNPATHs, so the dynamic linker finds each library at
    the first try, as in an installed system. start-hand-audit is
    start-hand that also needs the audit library, placed after the others
    as libtarven's dependencies are, to tell that library's load from
    libtarven's own."""
    d = os.path.join(tmp, 'start')
    os.makedirs(d)
    files = [os.path.join(build, 'src', 'libtarven.so.0')]
    files += glob.glob(os.path.join(build, 'platform', '*', 'lib*.so.0'))
    files += [os.path.join(build, 'bench', p) for p in ('start-lib', 'start-hand')]
    for f in files:
        copy = shutil.copy(f, d)
        run(['patchelf', '--remove-rpath', copy])
    audit = shutil.copy(os.path.join(d, 'start-hand'), os.path.join(d, 'start-hand-audit'))
    needed = run(['patchelf', '--print-needed', audit]).split()
    for lib in needed:
        run(['patchelf', '--remove-needed', lib, audit])
    for lib in reversed(needed + ['libzqauditlog.so.0']):  # each goes first
        run(['patchelf', '--add-needed', lib, audit])
    return d


START_PROGRAMS = ('start-lib', 'start-hand', 'start-hand-audit')
print()
here = os.path.dirname(os.path.abspath(__file__))
start_dir = staged_start()
env = dict(os.environ, QUERY_STRING='id=7&fps=30/1', LD_LIBRARY_PATH=start_dir)
outs = {p: callgrind([os.path.join(start_dir, p), os.path.join(here, 'audio.conf'),
                      os.path.join(here, 'static.conf')], True, env)
        for p in START_PROGRAMS}
lib_total, hand_total, audit_total = (total(outs[p]) for p in START_PROGRAMS)
own = sum(v for k, v in self_cost_by_object(outs['start-lib']).items()
          if os.path.basename(k).startswith('libtarven.so'))
r = ratio(lib_total, hand_total)
if r > 1.02:
    misses.append("handler's start")


def share(n):
    return '%12d  (%5.2f %% of the GLib-alone start)' % (n, 100.0 * n / hand_total)


print("A handler's start: callgrind instructions from exec to exit (log_init, two key files,"
      ' one value, one option)')
print('%-46s %12d' % ('with libtarven', lib_total))
print('%-46s %12d' % ('GLib and the platform libraries alone', hand_total))
print('%-46s %12.4f%s' % ('ratio', r, '' if r <= 1.02 else '  MISS'))
print('%-46s %s' % ('difference', share(lib_total - hand_total)))
print('%-46s %s' % ('  libzqauditlog.so.0, which libtarven needs', share(audit_total - hand_total)))
print('%-46s %s' % ('  libtarven.so.0 (dynamic linker + own code)', share(lib_total - audit_total)))
print('%-46s %s' % ("    its own code", share(own)))

# --- footprint ---------------------------------------------------------------


def footprint(lib, strip):
    stripped = os.path.join(tmp, os.path.basename(lib) + '.stripped')
    run([strip, '--strip-all', '-o', stripped, lib])
    relocs = sum(int(n) for n in re.findall(r'contains (\d+) entr',
                                            run(['readelf', '-rW', lib])))
    dyn_syms = run(['readelf', '--dyn-syms', '-W', lib]).splitlines()
    exported = sum(1 for l in dyn_syms
                   if len(l.split()) >= 8 and l.split()[4] == 'GLOBAL'
                   and l.split()[6] not in ('UND', 'ABS'))
    needed = re.findall(r'\(NEEDED\).*\[(.*)\]', run(['readelf', '-d', lib]))
    return [os.path.getsize(stripped), relocs, exported, len(needed), needed]


def built_lib(d):
    return os.path.join(d, 'src', 'libtarven.so.0')


print()
columns = [('x86-64', footprint(built_lib(build), 'strip'))]
if arm_build and os.path.exists(built_lib(arm_build)):
    columns.append(('ARM', footprint(built_lib(arm_build), 'arm-linux-gnueabihf-strip')))
print('Footprint of libtarven.so.0 (release build)')
rows = ['stripped size (bytes)', 'dynamic relocations', 'exported symbols', 'NEEDED entries']
print('%-24s' % '' + ''.join(' %10s' % col[0] for col in columns))
for i, row in enumerate(rows):
    print('%-24s' % row + ''.join(' %10s' % col[1][i] for col in columns))
for name, figures in columns:
    print('NEEDED on %s: %s' % (name, ' '.join(figures[4])))
if len(columns) == 1:
    print('(ARM not measured: no ARM cross build)')

print()
print('Misses: ' + (', '.join(misses) if misses else 'none'))
