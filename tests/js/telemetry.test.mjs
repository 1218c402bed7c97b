// The OpenTelemetry export against a receiver that decodes each export with the official
// OTLP definitions: a client session with a subagent goes through the real proxy to a fake
// upstream and arrives as one trace; the receiver goes away and comes back; the proxy
// restarts; content is captured only when asked for.
//
// TELEMETRY_DOWN_MS sets how long the receiver stays away (2500 ms by default; the exporter's
// back-off is capped at 500 ms here, so a longer outage only takes longer).
//
// Run from anywhere: TAPWISE_BINARY=/path/to/tapwise node --test tests/js/telemetry.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { startReceiver } from './helpers/otlp_receiver.mjs';
import { makeWorkDir, sendMessage, startProxy } from './helpers/proxy.mjs';

const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BINARY = process.env.TAPWISE_BINARY || path.join(REPO_ROOT, 'build', 'tapwise');
const DOWN_MS = Number(process.env.TELEMETRY_DOWN_MS || 2500);

const SESSION = '9d1c4e2a-0000-4aaa-8bbb-otel00000001';
const PROMPT = 'Find where the invoices are rounded';
const SUB_PROMPT = 'Search the billing code for rounding';
const SECRET = 'sk-ant-api03-abcdefghijklmnop';
const TOOLS = [{ name: 'Agent', description: 'Start a subagent', input_schema: { type: 'object' } }];

const mainBody = {
  model: 'claude-sonnet-4-5', max_tokens: 1024, stream: true, tools: TOOLS,
  system: [{ type: 'text', text: 'You are Claude Code. ' + 'Follow the rules. '.repeat(300) }],
  messages: [{ role: 'user', content: PROMPT }],
};
const subagentBody = {
  model: 'claude-haiku-4-5', max_tokens: 512, tools: TOOLS,
  system: [{ type: 'text', text: 'x-anthropic-billing-header: cc_is_subagent=true' }, { type: 'text', text: 'You are an agent.' }],
  messages: [{ role: 'user', content: [{ type: 'text', text: SUB_PROMPT }] }],
};
const limitedBody = { ...mainBody, stream: false, messages: [{ role: 'user', content: 'limited ' + SECRET }] };
const plainBody = (n) => ({ ...mainBody, stream: false, messages: [{ role: 'user', content: 'turn ' + n + ' with ' + SECRET }] });

function sse(res, data) {
  res.write('event: ' + data.type + '\ndata: ' + JSON.stringify(data) + '\n\n');
}

function startUpstream() {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts).toString();
      const json = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json', 'request-id': 'req_up' });
        res.end(JSON.stringify(value));
      };
      if (raw.includes('cc_is_subagent=true')) {
        return json(200, { id: 'msg_sub', type: 'message', role: 'assistant', model: 'claude-haiku-4-5-20251001', content: [{ type: 'text', text: 'rounding is in money.js' }], stop_reason: 'end_turn', usage: { input_tokens: 100, output_tokens: 20 } });
      }
      if (raw.includes('limited')) {
        return json(429, { type: 'error', error: { type: 'rate_limit_error', message: 'slow down' } });
      }
      if (JSON.parse(raw).stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        sse(res, { type: 'message_start', message: { id: 'msg_main', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [], usage: { input_tokens: 10, cache_read_input_tokens: 2000, cache_creation_input_tokens: 300, output_tokens: 1 } } });
        sse(res, { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'toolu_otel1', name: 'Agent', input: {} } });
        sse(res, { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ subagent_type: 'Explore', prompt: SUB_PROMPT }) } });
        sse(res, { type: 'content_block_stop', index: 0 });
        sse(res, { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 40 } });
        sse(res, { type: 'message_stop' });
        return res.end();
      }
      return json(200, { id: 'msg_plain', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [{ type: 'text', text: 'done' }], stop_reason: 'end_turn', usage: { input_tokens: 5, output_tokens: 2 } });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: 'http://127.0.0.1:' + server.address().port,
    close: () => new Promise((r) => server.close(r)),
  })));
}

// Resolves once `check` holds, polling what the receiver has; fails with `what` after 20 s.
async function until(what, check) {
  const deadline = Date.now() + 20000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function send(proxy, body) {
  const res = await sendMessage(proxy.base, body, { 'X-Claude-Code-Session-Id': SESSION });
  assert.ok(res.status === 200 || res.status === 429, res.status + ' ' + res.text);
}

async function health(proxy) {
  return (await fetch(proxy.base + '/health')).json();
}

// The proxy's /health once `check` holds for its telemetry part; fails after 20 s.
async function healthWhen(proxy, what, check) {
  const deadline = Date.now() + 20000;
  for (;;) {
    const h = await health(proxy);
    if (check(h.telemetry)) return h;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what + ': ' + JSON.stringify(h.telemetry));
    await new Promise((r) => setTimeout(r, 25));
  }
}

let upstream;
let receiver;
const proxies = [];

function exportEnv(extra) {
  return Object.assign({
    OTEL_EXPORTER_OTLP_ENDPOINT: receiver.url(),
    OTEL_SERVICE_NAME: 'tapwise-test',
    OTEL_BSP_SCHEDULE_DELAY: '50',
    TAPWISE_OTLP_MAX_BACKOFF: '500ms',
  }, extra || {});
}

async function proxyIn(work, extra) {
  const proxy = await startProxy({ binary: BINARY, workDir: work.dir, home: work.home, upstreamUrl: upstream.url, env: exportEnv(extra) });
  proxies.push(proxy);
  return proxy;
}

before(async () => {
  upstream = await startUpstream();
  receiver = await startReceiver();
});

after(async () => {
  for (const p of proxies) await p.stop();
  await receiver.close();
  await upstream.close();
});

describe('OpenTelemetry export', () => {
  const work = makeWorkDir({ repoRoot: REPO_ROOT, conversations: {} });
  let proxy;

  test('a session with a subagent is one trace with the subagent under its Agent call', async () => {
    proxy = await proxyIn(work);
    await send(proxy, mainBody);
    await send(proxy, subagentBody);
    await send(proxy, limitedBody);
    await until('three spans', () => receiver.received.length >= 3);
    assert.deepEqual(receiver.errors, []);

    const [main, sub, limited] = receiver.received;
    assert.equal(new Set(receiver.received.map((s) => s.traceId)).size, 1, 'one trace for the session');
    assert.equal(main.parentSpanId, undefined);
    assert.equal(sub.parentSpanId, main.spanId, 'the subagent is a child of the request whose Agent call started it');
    assert.equal(limited.parentSpanId, undefined);
    assert.equal(main.resource['service.name'], 'tapwise-test');

    assert.equal(main.name, 'chat claude-sonnet-4-5');
    assert.equal(main.kind, 3);
    assert.deepEqual({
      op: main.attrs['gen_ai.operation.name'], provider: main.attrs['gen_ai.provider.name'], system: main.attrs['gen_ai.system'],
      request: main.attrs['gen_ai.request.model'], response: main.attrs['gen_ai.response.model'], max: main.attrs['gen_ai.request.max_tokens'],
      id: main.attrs['gen_ai.response.id'], reasons: main.attrs['gen_ai.response.finish_reasons'],
      input: main.attrs['gen_ai.usage.input_tokens'], output: main.attrs['gen_ai.usage.output_tokens'],
      cacheRead: main.attrs['gen_ai.usage.cache_read.input_tokens'], cacheWrite: main.attrs['gen_ai.usage.cache_creation.input_tokens'],
      session: main.attrs['gen_ai.conversation.id'], agent: main.attrs['gen_ai.agent.name'], status: main.attrs['http.response.status_code'],
    }, {
      op: 'chat', provider: 'anthropic', system: 'anthropic', request: 'claude-sonnet-4-5', response: 'claude-sonnet-4-5-20250929', max: 1024,
      id: 'msg_main', reasons: ['tool_use'], input: 2310, output: 40, cacheRead: 2000, cacheWrite: 300,
      session: SESSION, agent: 'main', status: 200,
    });
    assert.equal(typeof main.attrs['tapwise.cost_usd'], 'number');
    assert.equal(main.attrs['tapwise.cost_estimated'], false);
    assert.equal(sub.attrs['gen_ai.agent.name'], 'Explore');
    assert.equal(sub.attrs['gen_ai.response.model'], 'claude-haiku-4-5-20251001');
    assert.equal(main.status.code, 0);
    assert.equal(limited.status.code, 2);
    assert.equal(limited.attrs['error.type'], 'rate_limit_error');
    assert.equal(limited.attrs['http.response.status_code'], 429);
    assert.ok(main.events.some((e) => e.name === 'tapwise.first_byte'), 'time to first byte as an event');

    // Content is not exported by default.
    for (const span of receiver.received) {
      assert.ok(!span.events.some((e) => e.name === 'gen_ai.client.inference.operation.details'));
      assert.ok(!JSON.stringify(span).includes(PROMPT));
    }
    const h = await healthWhen(proxy, 'three spans sent', (t) => t.sent >= 3 && t.queued === 0);
    assert.deepEqual(h.telemetry, { queued: 0, sent: 3, dropped: 0, last_error: null });
  });

  test('the receiver away for a while loses nothing', async () => {
    await receiver.close();
    for (let i = 0; i < 3; i++) await send(proxy, plainBody(i));
    const deadline = Date.now() + DOWN_MS;
    let sawError = false;
    while (Date.now() < deadline) {
      const h = await health(proxy);
      if (h.telemetry.last_error) sawError = true;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(sawError, '/health shows the failing export');
    await receiver.listen();
    await until('the spans sent while away', () => receiver.received.length >= 6);
    const h = await healthWhen(proxy, 'the export to recover',
      (t) => t.sent >= 6 && t.queued === 0 && t.last_error === null);
    assert.deepEqual(h.telemetry, { queued: 0, sent: 6, dropped: 0, last_error: null });
    assert.deepEqual([...receiver.arrivals.values()].filter((n) => n > 1), []);
  });

  test('a restart sends nothing twice and goes on where it stopped', async () => {
    await proxy.stop();
    proxy = await proxyIn(work);
    await send(proxy, plainBody('after restart'));
    await until('the span recorded after the restart', () => receiver.received.length >= 7);
    // The export goes in stored order: anything sent again would have come first.
    assert.equal(receiver.received.length, 7);
    assert.deepEqual([...receiver.arrivals.values()].filter((n) => n > 1), []);
    assert.equal(new Set(receiver.received.map((s) => s.spanId)).size, 7);
    assert.deepEqual(receiver.errors, []);
  });
});

describe('OpenTelemetry export with content capture', () => {
  test('messages and answers go as the conventions\' event, secrets redacted', async () => {
    const work = makeWorkDir({ repoRoot: REPO_ROOT, conversations: {} });
    const before = receiver.received.length;
    const proxy = await proxyIn(work, { OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT: 'true' });
    await send(proxy, plainBody('captured'));
    await until('the captured span', () => receiver.received.length > before);
    const span = receiver.received[receiver.received.length - 1];
    const event = span.events.find((e) => e.name === 'gen_ai.client.inference.operation.details');
    assert.ok(event, JSON.stringify(span.events));
    const attrs = Object.fromEntries(event.attributes.map((a) => [a.key, a.value.stringValue]));
    assert.deepEqual(JSON.parse(attrs['gen_ai.input.messages']), [{ role: 'user', parts: [{ type: 'text', content: 'turn captured with [REDACTED]' }] }]);
    assert.deepEqual(JSON.parse(attrs['gen_ai.output.messages']), [{ role: 'assistant', parts: [{ type: 'text', content: 'done' }], finish_reason: 'end_turn' }]);
    assert.ok(JSON.parse(attrs['gen_ai.system_instructions'])[0].content.startsWith('You are Claude Code.'));
    assert.ok(!JSON.stringify(span).includes(SECRET));
    fs.rmSync(work.dir, { recursive: true, force: true });
  });
});
