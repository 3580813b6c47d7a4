#!/usr/bin/env python3
"""Writes a synthetic home directory with Claude Code, Codex and Pi session logs
in their real formats and places, sized like a heavy user.

Usage: scan_generator.py OUT_HOME [--scale S] [--files N] [--seed N] [--record FILE]
       scan_generator.py OUT_HOME --element-lines SHAPE [--logs N] [--line-bytes N] [--record FILE]
At scale 1: about 3,100 Claude Code files / 1.2 GB (median ~110 KB, p99 ~5.4 MB,
largest ~87 MB), about 1 GB of Codex rollouts, and Pi sessions. Every assistant
message id is unique so totals compare with a peer that de-duplicates.
--files N sets the number of files (split between the agents as at scale 1)
while --scale still sets the bytes, e.g. a many-file tree of small logs.
--element-lines SHAPE writes instead N logs (8 by default) of one agent, each
holding one line of --line-bytes (16 MiB by default) whose array of many tiny
elements stands where the parser reads text (see ELEMENT_SHAPES), between
ordinary lines with usage.
--record FILE writes what was generated as JSON: per source the files and the
distinct session ids written (for Codex, those of the rollouts and of the
state database's threads together).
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
    return sid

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
    return [row[0] for row in rows]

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
    return sid

# Where the array stands, and its element: "objects" is [{},{},...],
# "strings" ["","",...], "arrays" [[],[],...]; a "deep" shape puts the array
# inside 100 objects nested in the member a parser walks through.
ELEMENT_SHAPES = {
    "claude-tool-result-deep": ("claude_code", "toolUseResult", "[]", "content"),
    "claude-selectors-deep": ("claude_code", "message.usage.selector", "[]", "selector"),
    "claude-tool-result-objects": ("claude_code", "toolUseResult", "{}"),
    "claude-tool-result-strings": ("claude_code", "toolUseResult", '""'),
    "claude-tool-result-arrays": ("claude_code", "toolUseResult", "[]"),
    "claude-content-objects": ("claude_code", "message.content", "{}"),
    "claude-content-strings": ("claude_code", "message.content", '""'),
    "claude-content-arrays": ("claude_code", "message.content", "[]"),
    "codex-content-strings": ("codex", "payload.content", '""'),
    "codex-content-objects": ("codex", "payload.content", "{}"),
    "pi-content-strings": ("pi", "message.content", '""'),
}

def element_line(head, tail, element, size):
    """head + [element,element,...] + tail, exactly `size` bytes long."""
    room = size - len(head) - len(tail) - 2
    count = (room + 1) // (len(element) + 1)
    body = ",".join([element] * count)
    pad = room - len(body)
    return head + "[" + body + "]" + " " * pad + tail

def write_element_logs(home, shape, logs, line_bytes, record):
    source, place, element, *nest = ELEMENT_SHAPES[shape]
    # The deep shapes: the array as the last member of 100 nested objects.
    opening = ('{"%s":' % nest[0]) * 100 if nest else ""
    closing = "}" * 100 if nest else ""
    now = int(time.time())
    for k in range(logs):
        # Ids (and so file names) differ from shape to shape: the trees of
        # several shapes can be laid into one home.
        sid = str(uuid.UUID(int=(sorted(ELEMENT_SHAPES).index(shape) + 1) << 64 | (k + 1)))
        ts = now - 3600 + k
        if source == "claude_code":
            d = os.path.join(home, ".claude", "projects", "-work-long-lines")
            path = os.path.join(d, "%s.jsonl" % sid)
            usage = lambda n: json.dumps({"sessionId": sid, "timestamp": iso(ts + n), "type": "assistant",
                                          "requestId": "req_%d_%d" % (k, n), "message": {
                                              "id": "msg_%d_%d" % (k, n), "model": "claude-sonnet-4-20250514",
                                              "role": "assistant", "usage": {"input_tokens": 10 + n,
                                                                             "output_tokens": 5}}},
                                         separators=(",", ":"))
            if place == "toolUseResult":
                head = '{"sessionId":"%s","timestamp":"%s","type":"user","message":{"role":"user","content":"x"},' \
                       '"toolUseResult":' % (sid, iso(ts + 1))
                tail = "}"
            elif place == "message.usage.selector":
                head = '{"sessionId":"%s","timestamp":"%s","type":"assistant","requestId":"req_%d_1","message":' \
                       '{"id":"msg_%d_1","role":"assistant","usage":{"input_tokens":3,"selector":' % (sid, iso(ts + 1), k, k)
                tail = "}}}"
            else:
                head = '{"sessionId":"%s","timestamp":"%s","type":"user","message":{"role":"user","content":' % (
                    sid, iso(ts + 1))
                tail = "}}"
            lines = [usage(0), element_line(head + opening, closing + tail, element, line_bytes), usage(2)]
        elif source == "codex":
            d = os.path.join(home, ".codex", "sessions", time.strftime("%Y/%m/%d", time.gmtime(ts)))
            path = os.path.join(d, "rollout-%s-%s.jsonl" % (time.strftime("%Y-%m-%dT%H-%M-%S", time.gmtime(ts)), sid))
            total = lambda n: json.dumps({"timestamp": iso(ts + n), "type": "event_msg", "payload": {
                "type": "token_count", "info": {"total_token_usage": {"input_tokens": 100 * n, "output_tokens": 7 * n}}}},
                separators=(",", ":"))
            meta = json.dumps({"timestamp": iso(ts), "type": "session_meta", "payload": {"id": sid, "cwd": "/work/p"}},
                              separators=(",", ":"))
            head = '{"timestamp":"%s","type":"response_item","payload":{"type":"message","role":"user","content":' % iso(
                ts + 1)
            lines = [meta, total(1), element_line(head, "}}", element, line_bytes), total(2)]
        else:
            d = os.path.join(home, ".pi", "agent", "sessions", "--work-pi--")
            path = os.path.join(d, "2025-01-01T00-00-00-000Z_%s.jsonl" % sid)
            header = json.dumps({"type": "session", "id": sid, "timestamp": iso(ts), "cwd": "/work/pi"},
                                separators=(",", ":"))
            reply = json.dumps({"type": "message", "timestamp": iso(ts + 2), "message": {
                "role": "assistant", "model": "claude-sonnet-4", "usage": {"input": 3, "output": 4}}},
                separators=(",", ":"))
            head = '{"type":"message","timestamp":"%s","message":{"role":"user","content":' % iso(ts + 1)
            lines = [header, element_line(head, "}}", element, line_bytes), reply]
        os.makedirs(d, exist_ok=True)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        record[source]["files"] += 1
        record[source]["session_ids"].add(sid)

def write_record(path, record):
    with open(path, "w") as f:
        json.dump({source: {"files": r["files"], "sessions": len(r["session_ids"])} for source, r in record.items()},
                  f, indent=1, sort_keys=True)
        f.write("\n")

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--files", type=int, default=0)
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--element-lines", choices=sorted(ELEMENT_SHAPES))
    ap.add_argument("--logs", type=int, default=8)
    ap.add_argument("--line-bytes", type=int, default=16 * 1024 * 1024)
    ap.add_argument("--record")
    a = ap.parse_args()
    record = {source: {"files": 0, "session_ids": set()} for source in ("codex", "claude_code", "pi")}
    if a.element_lines:
        write_element_logs(a.home, a.element_lines, a.logs, a.line_bytes, record)
        if a.record:
            write_record(a.record, record)
        print("%d logs of %s" % (a.logs, a.element_lines))
        return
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
        record["claude_code"]["session_ids"].add(write_claude(path, rng, s, counter, now - 86400 * 30 + k * 60))
        record["claude_code"]["files"] += 1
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
    threads = write_codex_side_files(os.path.join(a.home, ".codex"), sessions, random.Random(a.seed + 1))
    record["codex"]["files"] = len(sessions)
    record["codex"]["session_ids"] = {sid for sid, _ in sessions} | set(threads)
    n_pi = count(300, 5)
    for k in range(n_pi):
        d = os.path.join(a.home, ".pi", "agent", "sessions", "--work-pi--")
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "2025-01-01T00-00-00-000Z_%s.jsonl" % uuid.UUID(int=rng.getrandbits(128)))
        sid = write_pi(path, rng, max(2_000, int(rng.randint(20_000, 400_000) * min(1.0, a.scale))),
                       now - 86400 * 10 + k * 30, counter)
        record["pi"]["session_ids"].add(sid)
        record["pi"]["files"] += 1
    if a.record:
        write_record(a.record, record)
    print("claude files %d, codex files %d, pi files %d" % (n_claude, n_codex, n_pi))

if __name__ == "__main__":
    main()
