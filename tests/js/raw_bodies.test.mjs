// The request bodies of a real client session, as the proxy gives them back: Claude Code in
// print mode reads three files one after another, so each of its requests repeats the whole
// conversation before it and the store keeps most of them as the prefix they share with an
// earlier one. For every request the stand-in received, GET /api/requests/{id}/raw gives
// bytes with the same SHA-256, and the Content-Type the client sent.
//
// Run with: node --test tests/js/raw_bodies.test.mjs
// Needs @anthropic-ai/claude-code from tests/js/package-lock.json. Nothing leaves loopback.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { claudeBinary, runClaude as runClaudeCode, sendAnthropicMessage as sendMessage } from './helpers/claude_code.mjs';
import { startProxy } from './helpers/proxy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');
const NOTES = ['first.txt', 'second.txt', 'third.txt'];

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The stand-in keeps the exact bytes of every Messages request. A request offering the Read
// tool reads the next note until all three are read; every other one gets a short text.
async function startStandIn(workDir) {
  const received = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const bytes = Buffer.concat(parts);
      let body = {};
      try { body = JSON.parse(bytes.toString('utf8')); } catch (_) { /* left empty */ }
      if (req.url.split('?')[0] !== '/v1/messages') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"input_tokens":42}');
        return;
      }
      received.push(bytes);
      const read = (body.tools || []).find((t) => t.name === 'Read');
      const results = (body.messages || []).flatMap((m) =>
        Array.isArray(m.content) ? m.content.filter((b) => b.type === 'tool_result') : []);
      if (!read || results.length >= NOTES.length) {
        sendMessage(res, body, [{ type: 'text', text: read ? 'All notes read' : 'Notes' }], 'end_turn');
        return;
      }
      sendMessage(res, body, [{
        type: 'tool_use', id: 'toolu_read_' + results.length, name: 'Read',
        input: { file_path: path.join(workDir, 'notes', NOTES[results.length]) },
      }], 'tool_use');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    received,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const claude = claudeBinary();
let standIn;
let proxy;
let workDir;

before(async () => {
  if (!claude || !fs.existsSync(claude)) return;
  workDir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-raw-')));
  for (const dir of ['notes', 'home', 'tmp']) fs.mkdirSync(path.join(workDir, dir), { recursive: true });
  NOTES.forEach((name, i) => fs.writeFileSync(path.join(workDir, 'notes', name), `note ${i}: ` + 'x'.repeat(3000) + '\n'));
  standIn = await startStandIn(workDir);
  proxy = await startProxy({ binary, workDir, home: path.join(workDir, 'home'), upstreamUrl: standIn.url });
});

after(async () => {
  await proxy?.stop();
  await standIn?.close();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

function runClaude(prompt, timeoutMs) {
  return runClaudeCode({ claude, workDir, base: proxy.base, prompt, allowedTools: 'Read', timeoutMs });
}

test('the raw bodies of a Claude Code session have the SHA-256 of the bytes it sent',
  { skip: claude && fs.existsSync(claude) ? false : 'the Claude Code client is not installed in tests/js' }, async () => {
    const run = await runClaude('Read the three files in notes/ one after another.', 120000);
    const context = `\nexit ${run.code}${run.killed ? ' (killed)' : ''}\nstdout: ${run.stdout}\nstderr: ${run.stderr}\nproxy:\n${proxy.log()}`;
    assert.equal(run.code, 0, context);
    assert.ok(standIn.received.length >= NOTES.length + 1, 'requests: ' + standIn.received.length + context);

    const listing = await (await fetch(proxy.base + '/api/requests?limit=100')).json();
    const served = [];
    for (const record of listing.requests) {
      const res = await fetch(proxy.base + '/api/requests/' + record.requestId + '/raw');
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), record.contentType || 'application/octet-stream');
      served.push(sha256(Buffer.from(await res.arrayBuffer())));
    }
    assert.deepEqual(served.sort(), standIn.received.map(sha256).sort());

    // The session's later bodies were kept as what they add to an earlier one: the file
    // holds a fraction of the bytes sent.
    const stored = spawnSync('sqlite3', ['-readonly', path.join(workDir, 'requests.db'),
      "SELECT count(*) || ' ' || sum(length(CAST(body AS BLOB))) FROM requests WHERE body_base IS NOT NULL"],
    { encoding: 'utf8' });
    if (stored.status === 0) {
      const [built, kept] = stored.stdout.trim().split(' ').map(Number);
      const sent = standIn.received.reduce((n, b) => n + b.length, 0);
      assert.ok(built >= NOTES.length - 1, stored.stdout);
      assert.ok(kept * 10 < sent, `${kept} bytes kept of the ${sent} sent`);
    }

    const missing = await fetch(proxy.base + '/api/requests/0123456789abcdef/raw');
    assert.equal(missing.status, 404);
  });
