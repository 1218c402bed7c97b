// The official TypeScript client library through the built proxy and directly against the
// same scripted upstream: whatever the upstream sends (large events, error statuses with
// their retry advice, a stream that breaks off, any valid request shape) the library must
// behave as it does without the proxy.
//
// Run with: node --test tests/js/faithful.test.mjs   (TAPWISE_BINARY overrides build/tapwise)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import Anthropic from '@anthropic-ai/sdk';

import { makeWorkDir, startProxy } from './helpers/proxy.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');
const MODEL = 'claude-sonnet-4-5';

function sse(res, event, data) {
  res.write('event: ' + event + '\ndata: ' + JSON.stringify(data) + '\n\n');
}

function messageStart(id) {
  return {
    type: 'message_start',
    message: {
      id, type: 'message', role: 'assistant', model: MODEL, content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 7, output_tokens: 1 },
    },
  };
}

// A web search result of about 100 KB arrives whole in its content_block_start; a tool call
// of about 1 MB arrives as one input_json_delta.
function streamLargeEvents(res) {
  const results = [];
  for (let i = 0; results.length < 100; i++) {
    results.push({
      type: 'web_search_result', url: 'https://example.com/' + i, title: 'Result ' + i,
      encrypted_content: 'e'.repeat(1000), page_age: null,
    });
  }
  const input = JSON.stringify({ path: 'notes.txt', content: 'x'.repeat(1024 * 1024) });
  sse(res, 'message_start', messageStart('msg_large'));
  sse(res, 'content_block_start', {
    type: 'content_block_start', index: 0,
    content_block: { type: 'web_search_tool_result', tool_use_id: 'srvtoolu_1', content: results },
  });
  sse(res, 'content_block_stop', { type: 'content_block_stop', index: 0 });
  sse(res, 'content_block_start', {
    type: 'content_block_start', index: 1,
    content_block: { type: 'tool_use', id: 'toolu_1', name: 'write_file', input: {} },
  });
  sse(res, 'content_block_delta', {
    type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: input },
  });
  sse(res, 'content_block_stop', { type: 'content_block_stop', index: 1 });
  sse(res, 'message_delta', {
    type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null },
    usage: { output_tokens: 42 },
  });
  sse(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

// Two events, then the connection is cut without the end of the body.
function streamThenReset(res) {
  sse(res, 'message_start', messageStart('msg_cut'));
  sse(res, 'content_block_start', {
    type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' },
  });
  setTimeout(() => res.socket.destroy(), 50);
}

// The upstream: the scenario is named by the last user message. Every request is kept with
// its raw body and arrival time.
async function startUpstream() {
  const received = [];
  let rateLimited = 0;
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts).toString('utf8');
      received.push({ at: Date.now(), raw, headers: req.headers });
      const body = JSON.parse(raw);
      const last = body.messages.at(-1).content;
      const scenario = typeof last === 'string' ? last : last[0].text;
      res.setHeader('request-id', 'req_' + received.length);
      if (scenario === 'rate limit' && rateLimited++ % 2 === 0) {
        res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '2', 'x-should-retry': 'true' });
        res.end(JSON.stringify({ type: 'error', error: { type: 'rate_limit_error', message: 'slow down' } }));
        return;
      }
      if (body.stream) {
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        if (scenario === 'large events') return streamLargeEvents(res);
        if (scenario === 'reset') return streamThenReset(res);
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        id: 'msg_whole', type: 'message', role: 'assistant', model: body.model,
        content: [{ type: 'text', text: 'ok' }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 3, output_tokens: 1 },
      }));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    received,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

let upstream;
let proxy;
let work;
let viaProxy;
let direct;

function clients(options) {
  const common = { apiKey: 'sk-ant-test', maxRetries: 0, timeout: 30000, ...options };
  return [
    new Anthropic({ ...common, baseURL: proxy.base }),
    new Anthropic({ ...common, baseURL: upstream.url }),
  ];
}

before(async () => {
  upstream = await startUpstream();
  work = makeWorkDir({ repoRoot, conversations: {} });
  proxy = await startProxy({ binary, workDir: work.dir, home: work.home, upstreamUrl: upstream.url });
  [viaProxy, direct] = clients();
});

after(async () => {
  if (proxy) await proxy.stop();
  if (upstream) await upstream.close();
  if (work) fs.rmSync(work.dir, { recursive: true, force: true });
});

const ask = (content, extra = {}) => ({
  model: MODEL, max_tokens: 1024, messages: [{ role: 'user', content }], ...extra,
});

test('a stream with a 100 KB block start and a 1 MB tool input gives the same final message', async () => {
  const finals = [];
  for (const client of [viaProxy, direct]) {
    finals.push(await client.messages.stream(ask('large events')).finalMessage());
  }
  const [proxied, straight] = finals;
  assert.equal(proxied.content.length, 2);
  assert.equal(proxied.content[0].content.length, 100);
  assert.equal(proxied.content[1].input.content.length, 1024 * 1024);
  assert.deepEqual(proxied, straight);
});

test('a 429 with retry-after: 2 is retried after about two seconds, as directly', async () => {
  for (const client of clients({ maxRetries: 1 })) {
    const before = upstream.received.length;
    const message = await client.messages.create(ask('rate limit'));
    assert.equal(message.content[0].text, 'ok');
    const [first, second] = upstream.received.slice(before);
    assert.ok(second, 'the library retried');
    assert.ok(second.at - first.at >= 1800, 'retried after ' + (second.at - first.at) + ' ms');
    // The upstream's request id reaches the library too.
    assert.equal(message._request_id, 'req_' + (before + 2));
  }
});

test('an upstream reset mid-stream makes the library throw an error that names it', async () => {
  const stream = viaProxy.messages.stream(ask('reset'));
  await assert.rejects(stream.finalMessage(), (err) => {
    assert.match(String(err.message), /upstream stream broke off/);
    return true;
  });
  // The proxy logs the cut once it has sent it.
  for (let i = 0; i < 50 && !/❌ Streaming error: upstream stream broke off/.test(proxy.log()); i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.match(proxy.log(), /❌ Streaming error: upstream stream broke off/);
});

test('system as a text and content of any block type reach the upstream byte for byte', async () => {
  const request = ask([
    { type: 'text', text: 'Look at this', cache_control: { type: 'ephemeral', ttl: '1h' } },
    { type: 'future_block', payload: { nested: [1, 2.50, 'x'] } },
  ], {
    system: 'Be brief.',
    metadata: { user_id: 'u-1' },
    thinking: { type: 'enabled', budget_tokens: 512 },
    stop_sequences: ['END'],
    top_k: 5,
  });
  const bodies = [];
  for (const client of [viaProxy, direct]) {
    const message = await client.messages.create(request);
    assert.equal(message.content[0].text, 'ok');
    bodies.push(upstream.received.at(-1).raw);
  }
  assert.equal(bodies[0], bodies[1]);

  const history = await (await fetch(proxy.base + '/api/requests?limit=1')).json();
  const recorded = history.requests[0].body;
  assert.equal(recorded.system, 'Be brief.');
  assert.deepEqual(recorded.thinking, request.thinking);
  assert.deepEqual(recorded.messages, request.messages);
  assert.equal(recorded.top_k, 5);
});
