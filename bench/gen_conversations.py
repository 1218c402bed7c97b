#!/usr/bin/env python3
"""Writes a synthetic tree of assistant-client conversation logs for the listing benchmark.

  gen_conversations.py ROOT [--files 500] [--megabytes 500] [--big 4] [--seed 1]

ROOT/<project>/<session>.jsonl holds one JSON object per line: user and assistant records
with text, tool_use and tool_result content of 1-50 KB, now and then a line of about 1 MB.
A few files are over 50 MB; about one file in eight is a subagent log under
ROOT/<project>/<session>/subagents/. Only the Python standard library is used.
"""

import argparse
import datetime
import json
import os
import random
import uuid

WORDS = (
    "the of and to in is that for it as with was on be by this are from or have an not "
    "function return const let var if else for while class import export async await "
    "error value result config server request response handler stream token model "
    "conversation message content tool_use tool_result assistant user file path line"
).split()
CODE = [
    'def handle(request):\n    return {"status": "ok", "items": [1, 2, 3]}\n',
    'if (x < y && y > z) { console.log("a \\"quoted\\" value"); }\n',
    "SELECT id, name FROM users WHERE name LIKE '%\u00e9t\u00e9%';\n",
    "\tpath = C:\\\\Users\\\\dev\\\\project\\\\main.go\n",
    "// \u65e5\u672c\u8a9e\u306e\u30b3\u30e1\u30f3\u30c8 \u2014 emoji \U0001f680 done\n",
]


def make_pool(rng, size):
    parts, total = [], 0
    while total < size:
        if rng.random() < 0.3:
            piece = rng.choice(CODE)
        else:
            piece = " ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 25))) + ".\n"
        parts.append(piece)
        total += len(piece)
    return "".join(parts)


class Writer:
    def __init__(self, rng, pool):
        self.rng = rng
        self.pool = pool

    def text(self, size):
        start = self.rng.randrange(0, len(self.pool) - size - 1)
        return self.pool[start:start + size]

    def content_size(self):
        if self.rng.random() < 0.004:
            return self.rng.randint(900_000, 1_100_000)
        return self.rng.randint(1_000, 50_000)

    def record(self, kind, session, parent, when, message):
        return {
            "parentUuid": parent,
            "isSidechain": False,
            "userType": "external",
            "cwd": "/home/dev/project",
            "sessionId": session,
            "version": "1.0.51",
            "type": kind,
            "message": message,
            "uuid": str(uuid.UUID(int=self.rng.getrandbits(128))),
            "timestamp": when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z",
            "requestId": "req_" + str(self.rng.getrandbits(64)),
        }

    def exchange(self, session, parent, when, first):
        """One user turn and the assistant's answer, as lines."""
        rng = self.rng
        lines = []
        if first or rng.random() < 0.3:
            msg = {"role": "user", "content": self.text(rng.randint(40, 2_000))}
        else:
            msg = {"role": "user", "content": [{
                "tool_use_id": "toolu_" + str(rng.getrandbits(48)),
                "type": "tool_result",
                "content": self.text(self.content_size()),
            }]}
        rec = self.record("user", session, parent, when, msg)
        lines.append(rec)
        when += datetime.timedelta(seconds=rng.randint(1, 30))
        answer = {
            "id": "msg_" + str(rng.getrandbits(64)),
            "type": "message",
            "role": "assistant",
            "model": "claude-sonnet-4-20250514",
            "content": [
                {"type": "text", "text": self.text(rng.randint(100, 4_000))},
                {"type": "tool_use", "id": "toolu_" + str(rng.getrandbits(48)), "name": "Edit",
                 "input": {"file_path": "/home/dev/project/main.py",
                           "new_string": self.text(self.content_size() // 2)}},
            ],
            "usage": {"input_tokens": rng.randint(10, 9000), "output_tokens": rng.randint(10, 900)},
        }
        lines.append(self.record("assistant", session, rec["uuid"], when, answer))
        return lines, lines[-1]["uuid"], when

    def write_file(self, path, session, size):
        rng = self.rng
        when = datetime.datetime(2025, 1, 1) + datetime.timedelta(minutes=rng.randint(0, 400_000))
        parent, written, first = None, 0, True
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8", newline="\n") as out:
            while written < size:
                lines, parent, when = self.exchange(session, parent, when, first)
                first = False
                for rec in lines:
                    data = json.dumps(rec, ensure_ascii=False, separators=(",", ":")) + "\n"
                    out.write(data)
                    written += len(data)  # characters; the text is nearly all ASCII
                when += datetime.timedelta(seconds=rng.randint(5, 600))
        return written


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root")
    ap.add_argument("--files", type=int, default=500)
    ap.add_argument("--megabytes", type=int, default=500)
    ap.add_argument("--big", type=int, default=4, help="files of 55-70 MB")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    writer = Writer(rng, make_pool(rng, 4_000_000))
    total = args.megabytes * 1_000_000
    big_sizes = [rng.randint(55_000_000, 70_000_000) for _ in range(min(args.big, args.files))]
    rest = max(0, total - sum(big_sizes))
    small = args.files - len(big_sizes)
    weights = [rng.expovariate(1.0) for _ in range(small)]
    scale = rest / sum(weights) if weights else 0
    sizes = big_sizes + [max(2_000, int(w * scale)) for w in weights]
    rng.shuffle(sizes)

    projects = [f"-home-dev-src-project-{i:02d}" for i in range(24)]
    sessions = []
    written = 0
    for i, size in enumerate(sizes):
        project = rng.choice(projects)
        session = str(uuid.UUID(int=rng.getrandbits(128)))
        if sessions and i % 8 == 7:
            parent_project, parent_session = rng.choice(sessions)
            path = os.path.join(args.root, parent_project, parent_session, "subagents",
                                f"agent-{session[:8]}.jsonl")
        else:
            path = os.path.join(args.root, project, session + ".jsonl")
            sessions.append((project, session))
        written += writer.write_file(path, session, size)
    print(f"wrote {len(sizes)} files, about {written / 1e6:.0f} MB, under {args.root}")


if __name__ == "__main__":
    main()
