#!/usr/bin/env python3
"""Times short commands several times and prints, one line per command, its
median, fastest and slowest wall time in milliseconds. One run of a fast
command is too noisy on a shared machine; the commands take turns, so a
change in the machine's load falls on all of them alike.

Usage: scan_timing.py RUNS [--before SHELL_COMMAND] -- COMMAND... [[--before ...] -- COMMAND...]...
--before runs (untimed) ahead of every timed run of the command after it,
e.g. to append to a log first.
"""
import statistics, subprocess, sys, time

def parse(args):
    commands = []
    while args:
        before = None
        if args[0] == "--before":
            before, args = args[1], args[2:]
        if not args or args[0] != "--":
            sys.exit("expected -- before each command")
        args = args[1:]
        end = next((i for i, a in enumerate(args) if a in ("--", "--before")), len(args))
        commands.append((before, args[:end]))
        args = args[end:]
    return commands

def main():
    runs = int(sys.argv[1])
    commands = parse(sys.argv[2:])
    times = [[] for _ in commands]
    for _ in range(runs):
        for (before, command), spent in zip(commands, times):
            if before:
                subprocess.run(before, shell=True, check=True, stdout=subprocess.DEVNULL)
            start = time.perf_counter()
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            spent.append((time.perf_counter() - start) * 1000)
    for spent in times:
        print("%.1f %.1f %.1f" % (statistics.median(spent), min(spent), max(spent)))

if __name__ == "__main__":
    main()
