#!/usr/bin/env python3
"""Writes a synthetic home directory with Claude Code, Codex and Pi session logs
in their real formats and places, sized like a heavy user.

Usage: scan_generator.py OUT_HOME [--scale S] [--files N] [--seed N]
At scale 1: about 3,100 Claude Code files / 1.2 GB (median ~110 KB, p99 ~5.4 MB,
largest ~87 MB), about 1 GB of Codex rollouts, and Pi sessions. Every assistant
message id is unique so totals compare with a peer that de-duplicates.
--files N sets the number of files (split between the agents as at scale 1)
while --scale still sets the bytes, e.g. a many-file tree of small logs.
"""
import argparse, json, math, os, random, sqlite3, time, uuid

def lognormal_sizes(rng, count, median, p99, largest, total):
    sigma = (math.log(p99) - math.log(median)) / 2.326
    sizes = [min(largest, rng.lognormvariate(math.log(median), sigma)) for _ in range(count)]
    sizes[0] = largest
    scale = total / sum(sizes)
    return [max(2_000, int(s * scale)) for s in sizes]

def iso(ts):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ts)) + ".000Z"

def write_claude(path, rng, target, counter, start):
    sid = str(uuid.UUID(int=rng.getrandbits(128)))
    out, size, i = [], 0, 0
    with open(path, "w") as f:
        while size < target:
            ts = start + i * 7
            counter[0] += 1
            user = {"parentUuid": None, "isSidechain": False, "userType": "external", "cwd": "/work/project",
                    "sessionId": sid, "version": "1.0.0", "type": "user",
                    "message": {"role": "user", "content": "please refactor module %d and add tests" % i},
                    "uuid": str(uuid.UUID(int=rng.getrandbits(128))), "timestamp": iso(ts)}
            asst = {"parentUuid": user["uuid"], "isSidechain": False, "userType": "external", "cwd": "/work/project",
                    "sessionId": sid, "version": "1.0.0", "type": "assistant", "requestId": "req_%012d" % counter[0],
                    "message": {"id": "msg_%016d" % counter[0], "type": "message", "role": "assistant",
                                "model": "claude-sonnet-4-20250514",
                                "content": [{"type": "text", "text": "Done. " + "x" * rng.randint(200, 1800)}],
                                "usage": {"input_tokens": rng.randint(1, 50), "output_tokens": rng.randint(10, 900),
                                          "cache_creation_input_tokens": rng.randint(0, 4000),
                                          "cache_read_input_tokens": rng.randint(0, 90000),
                                          "cache_creation": {"ephemeral_5m_input_tokens": 0, "ephemeral_1h_input_tokens": 0},
                                          "service_tier": "standard"}},
                    "uuid": str(uuid.UUID(int=rng.getrandbits(128))), "timestamp": iso(ts + 3)}
            for rec in (user, asst):
                line = json.dumps(rec, separators=(",", ":")) + "\n"
                f.write(line)
                size += len(line)
            i += 1

def write_codex(path, rng, target, start):
    sid = str(uuid.UUID(int=rng.getrandbits(128)))
    size, i = 0, 0
    tot = {"input_tokens": 0, "cached_input_tokens": 0, "output_tokens": 0, "reasoning_output_tokens": 0, "total_tokens": 0}
    with open(path, "w") as f:
        def put(rec):
            nonlocal size
            line = json.dumps(rec, separators=(",", ":")) + "\n"
            f.write(line)
            size += len(line)
        put({"timestamp": iso(start), "type": "session_meta", "payload": {"id": sid, "timestamp": iso(start), "cwd": "/work/p",
             "originator": "codex_cli_rs", "cli_version": "0.50.0", "source": "cli", "model_provider": "openai"}})
        put({"timestamp": iso(start), "type": "turn_context", "payload": {"cwd": "/work/p", "model": "gpt-5-codex", "effort": "medium"}})
        while size < target:
            ts = start + 5 + i * 11
            put({"timestamp": iso(ts), "type": "response_item", "payload": {"type": "message", "role": "assistant",
                 "content": [{"type": "output_text", "text": "y" * rng.randint(300, 2500)}]}})
            for k, lo, hi in (("input_tokens", 500, 9000), ("cached_input_tokens", 0, 8000), ("output_tokens", 10, 800),
                              ("reasoning_output_tokens", 0, 300)):
                tot[k] += rng.randint(lo, hi)
            tot["total_tokens"] = tot["input_tokens"] + tot["output_tokens"]
            put({"timestamp": iso(ts + 1), "type": "event_msg", "payload": {"type": "token_count",
                 "info": {"total_token_usage": dict(tot), "last_token_usage": dict(tot), "model_context_window": 272000},
                 "rate_limits": {"primary": {"used_percent": 5.0, "window_minutes": 300, "resets_at": 1767225600},
                                 "secondary": {"used_percent": 9.0, "window_minutes": 10080, "resets_at": 1767600000}}}})
            i += 1
    return sid

def write_codex_side_files(codex_dir, sessions, rng):
    """The state database and session index a scan reads beside the rollouts:
    a thread per session (titles, token totals) and some threads without a
    rollout, which become items of their own."""
    db = sqlite3.connect(os.path.join(codex_dir, "state_5.sqlite"))
    db.execute("CREATE TABLE threads (id TEXT PRIMARY KEY, title TEXT, tokens_used INTEGER, archived INTEGER,"
               " created_at INTEGER, updated_at INTEGER, model TEXT)")
    extra = [(str(uuid.UUID(int=rng.getrandbits(128))), sessions[0][1] if sessions else 0) for _ in range(100)]
    rows = [(sid, "Session %d" % k, rng.randint(1_000, 5_000_000), int(k % 10 == 0), ts, ts + 600, "gpt-5-codex")
            for k, (sid, ts) in enumerate(sessions + extra)]
    db.executemany("INSERT INTO threads VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()
    with open(os.path.join(codex_dir, "session_index.jsonl"), "w") as f:
        for k, (sid, _) in enumerate(sessions):
            f.write(json.dumps({"id": sid, "thread_name": "Indexed session %d" % k}) + "\n")

def write_pi(path, rng, target, start, counter):
    sid = str(uuid.UUID(int=rng.getrandbits(128)))
    size, i = 0, 0
    with open(path, "w") as f:
        def put(rec):
            nonlocal size
            line = json.dumps(rec, separators=(",", ":")) + "\n"
            f.write(line)
            size += len(line)
        put({"type": "session", "version": 3, "id": sid, "timestamp": iso(start), "cwd": "/work/pi"})
        while size < target:
            ms = (start + i * 9) * 1000
            put({"type": "message", "id": "u%d" % i, "timestamp": iso(ms // 1000),
                 "message": {"role": "user", "content": [{"type": "text", "text": "task %d" % i}], "timestamp": ms}})
            counter[0] += 1
            put({"type": "message", "id": "a%d" % counter[0], "timestamp": iso(ms // 1000 + 2),
                 "message": {"role": "assistant", "content": [{"type": "text", "text": "z" * rng.randint(100, 1500)}],
                             "api": "anthropic-messages", "provider": "anthropic", "model": "claude-sonnet-4",
                             "usage": {"input": rng.randint(1, 40), "output": rng.randint(5, 700),
                                       "cacheRead": rng.randint(0, 50000), "cacheWrite": rng.randint(0, 3000)},
                             "timestamp": ms + 2000}})
            i += 1

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--files", type=int, default=0)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    now = int(time.time())
    counter = [0]
    def count(at_scale_one, least):
        if a.files > 0:
            return max(1, round(a.files * at_scale_one / 4900))
        return max(least, int(at_scale_one * a.scale))
    n_claude = count(3100, 20)
    sizes = lognormal_sizes(rng, n_claude, 110_000, 5_400_000, int(87_000_000 * max(a.scale, 0.02)),
                            int(1.2e9 * a.scale))
    for k, s in enumerate(sizes):
        d = os.path.join(a.home, ".claude", "projects", "-work-project-%d" % (k % 40))
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "%s.jsonl" % uuid.UUID(int=rng.getrandbits(128)))
        write_claude(path, rng, s, counter, now - 86400 * 30 + k * 60)
        os.utime(path, (now - k * 120, now - k * 120))
    n_codex = count(1500, 10)
    sessions = []
    csizes = lognormal_sizes(rng, n_codex, 300_000, 6_000_000, int(40_000_000 * max(a.scale, 0.02)), int(1.0e9 * a.scale))
    for k, s in enumerate(csizes):
        ts = now - 86400 * 20 + k * 90
        d = os.path.join(a.home, ".codex", "sessions", time.strftime("%Y/%m/%d", time.gmtime(ts)))
        os.makedirs(d, exist_ok=True)
        rng.getrandbits(128)  # keeps the rest of the tree as it was when names took a draw of their own
        # Named after the session id in its first line, as Codex names its rollouts.
        draft = os.path.join(d, "rollout-draft.jsonl")
        sid = write_codex(draft, rng, s, ts)
        path = os.path.join(d, "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(ts)), sid))
        os.rename(draft, path)
        sessions.append((sid, ts))
        os.utime(path, (now - k * 100, now - k * 100))
    with open(os.path.join(a.home, ".codex", "config.toml"), "w") as f:
        f.write('model = "gpt-5-codex"\nservice_tier = "flex"\n')
    write_codex_side_files(os.path.join(a.home, ".codex"), sessions, random.Random(a.seed + 1))
    n_pi = count(300, 5)
    for k in range(n_pi):
        d = os.path.join(a.home, ".pi", "agent", "sessions", "--work-pi--")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "2025-01-01T00-00-00-000Z_%s.jsonl" % uuid.UUID(int=rng.getrandbits(128)))
        write_pi(path, rng, max(2_000, int(rng.randint(20_000, 400_000) * min(1.0, a.scale))), now - 86400 * 10 + k * 30,
                 counter)
    print("claude files %d, codex files %d, pi files %d" % (n_claude, n_codex, n_pi))

if __name__ == "__main__":
    main()
