#!/usr/bin/env python3
"""Runs commands taking turns, RUNS rounds, and prints one line per command:
the least wall time, the least user + system CPU time and the least system
time in seconds over the rounds, and the largest peak resident size in KiB.
Taking turns lets a change in the machine's load fall on every command
alike, and the least of several runs is the one least disturbed by the
other work on a shared machine.

Usage: scan_pairs.py RUNS -- COMMAND... [-- COMMAND...]...
"""
import os, subprocess, sys, time

def parse(args):
    commands = []
    while args:
        if args[0] != "--":
            sys.exit("expected -- before each command")
        args = args[1:]
        end = args.index("--") if "--" in args else len(args)
        commands.append(args[:end])
        args = args[end:]
    return commands

def measure(command):
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_stime, usage.ru_maxrss

def main():
    runs = int(sys.argv[1])
    commands = parse(sys.argv[2:])
    results = [[] for _ in commands]
    for _ in range(runs):
        for command, seen in zip(commands, results):
            seen.append(measure(command))
    for seen in results:
        print("%.3f %.3f %.3f %d" % (min(s[0] for s in seen), min(s[1] for s in seen), min(s[2] for s in seen),
                                     max(s[3] for s in seen)))

if __name__ == "__main__":
    main()
