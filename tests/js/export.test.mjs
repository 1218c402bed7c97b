// The history exported through the built proxy: a session with a plain answer, a stream, a
// rerouted request and an upstream error, as HAR 1.2 (checked against the HAR schema of
// har-validator, and for what Chromium's DevTools HAR importer reads) and as JSON lines.
//
// Run with: node --test tests/js/export.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import validate from 'har-validator';

import { startFakeUpstream } from './helpers/fake_upstream.mjs';
import { REVIEWER_MODEL, REVIEWER_PROMPT, makeWorkDir, sendMessage, startProxy } from './helpers/proxy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');
const SESSION = 'sess-export-1';

let upstream;
let proxy;
let work;

before(async () => {
  upstream = await startFakeUpstream();
  work = makeWorkDir({ repoRoot, conversations: {} });
  proxy = await startProxy({ binary, workDir: work.dir, home: work.home, upstreamUrl: upstream.url });
  const session = { 'X-Claude-Code-Session-Id': SESSION };
  const user = (text) => [{ role: 'user', content: text }];
  await sendMessage(proxy.base, { model: 'claude-sonnet-4', max_tokens: 8, messages: user('plain one') }, session);
  await sendMessage(proxy.base, { model: 'claude-sonnet-4', max_tokens: 8, stream: true, messages: user('streamed one') }, session);
  await sendMessage(proxy.base, {
    model: 'claude-sonnet-4', max_tokens: 8,
    system: [{ type: 'text', text: "You are Claude Code, Anthropic's official CLI for Claude." }, { type: 'text', text: REVIEWER_PROMPT }],
    messages: user('rerouted one'),
  }, session);
  await sendMessage(proxy.base, { model: 'claude-opus-4', max_tokens: 8, messages: user('limited one') }, session);
  await sendMessage(proxy.base, { model: 'claude-sonnet-4', max_tokens: 8, messages: user('other session') });
});

after(async () => {
  await proxy?.stop();
  await upstream?.close();
  if (work) fs.rmSync(work.dir, { recursive: true, force: true });
});

function promptOf(entry) {
  return JSON.parse(entry.request.postData.text).messages[0].content;
}

test('a session exports as a HAR 1.2 log that the schema and the DevTools importer accept', async () => {
  const res = await fetch(proxy.base + '/api/export?format=har&session=' + SESSION);
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-disposition'), /attachment; filename="tapwise.har"/);
  const har = await res.json();
  await validate.har(har);  // throws with the schema's errors

  const entries = har.log.entries;
  assert.deepEqual(entries.map(promptOf).sort(), ['limited one', 'plain one', 'rerouted one', 'streamed one']);
  for (const e of entries) {
    // What the DevTools importer reads of every entry.
    assert.ok(!Number.isNaN(Date.parse(e.startedDateTime)), e.startedDateTime);
    assert.match(e.request.url, /^http:\/\/127\.0\.0\.1:\d+\/v1\/messages$/);
    assert.equal(typeof e.response.content.mimeType, 'string');
    for (const part of ['send', 'wait', 'receive']) assert.ok(e.timings[part] >= 0, part);
    assert.equal(e.time, e.timings.send + e.timings.wait + e.timings.receive);
    assert.equal(e.request.headers.find((h) => h.name.toLowerCase() === 'x-api-key').value, '[REDACTED]');
  }
  const byPrompt = Object.fromEntries(entries.map((e) => [promptOf(e), e]));
  const streamed = byPrompt['streamed one'].response;
  assert.equal(streamed.content.mimeType.split(';')[0], 'text/event-stream');
  assert.match(streamed.content.text, /^data: \{"type":"message_start"/);
  assert.match(streamed.content.text, /data: {"type":"message_stop"}\n\n$/);
  const limited = byPrompt['limited one'].response;
  assert.equal(limited.status, 429);
  assert.equal(JSON.parse(limited.content.text).error.type, 'rate_limit_error');
  // The rerouted request is exported as the client sent it; the upstream got the mapped model.
  assert.equal(JSON.parse(byPrompt['rerouted one'].request.postData.text).model, 'claude-sonnet-4');
  assert.ok(upstream.received.some((r) => r.body.model === REVIEWER_MODEL));
  assert.equal(byPrompt['plain one'].response.status, 200);
});

test('JSON lines: one whole record per line, filtered like the listing', async () => {
  const cases = [
    ['session=' + SESSION, 4],
    ['status=error', 1],
    ['q=' + encodeURIComponent('other'), 1],
    ['', 5],
  ];
  for (const [query, count] of cases) {
    const res = await fetch(proxy.base + '/api/export?format=jsonl&' + query);
    assert.equal(res.status, 200, query);
    assert.equal(res.headers.get('content-type'), 'application/x-ndjson');
    const lines = (await res.text()).split('\n').filter((l) => l !== '');
    assert.equal(lines.length, count, query);
    for (const line of lines) assert.ok(JSON.parse(line).requestId, line);
  }
  assert.equal((await fetch(proxy.base + '/api/export?format=xml')).status, 400);
});
