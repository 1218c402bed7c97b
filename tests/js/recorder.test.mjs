// What the proxy records of a streamed answer against what the official client library makes
// of the same events: for every event sequence of the table, the fake upstream streams it
// through the built proxy to the library's message stream, and the recorded message must be
// the library's final message (for a stream that ends in an error event, the message it had
// when the error came), with the error kept beside it.
//
// Run with: node --test tests/js/recorder.test.mjs   (TAPWISE_BINARY overrides build/tapwise)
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

function start(extra = {}) {
  return {
    type: 'message_start',
    message: {
      id: 'msg_rec1', type: 'message', role: 'assistant', model: MODEL, content: [],
      stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 377, output_tokens: 1, ...extra },
    },
  };
}
const blockStart = (index, content_block) => ({ type: 'content_block_start', index, content_block });
const delta = (index, d) => ({ type: 'content_block_delta', index, delta: d });
const text = (index, t) => delta(index, { type: 'text_delta', text: t });
const json = (index, partial_json) => delta(index, { type: 'input_json_delta', partial_json });
const stop = (index) => ({ type: 'content_block_stop', index });
const messageDelta = (stop_reason, usage, extra = {}) => ({
  type: 'message_delta', delta: { stop_reason, stop_sequence: null, ...extra }, usage,
});
const PING = { type: 'ping' };
// An event's `event:` name when it is not its type.
const NAME = Symbol('event name');

const MESSAGE_STOP = { type: 'message_stop' };

const LARGE_RESULT = Array.from({ length: 400 }, (_, i) => ({
  type: 'web_search_result', url: 'https://example.com/page/' + i, title: 'Result ' + i,
  encrypted_content: 'e'.repeat(200) + i, page_age: null,
}));

// name → events, in order.
const CASES = {
  'text with ping': [
    start(), blockStart(0, { type: 'text', text: '' }), PING, text(0, 'Hello'), PING,
    text(0, ', world'), stop(0), messageDelta('end_turn', { output_tokens: 4 }), MESSAGE_STOP,
  ],
  'two text blocks': [
    start(), blockStart(0, { type: 'text', text: '' }), text(0, 'First.'), stop(0),
    blockStart(1, { type: 'text', text: '' }), text(1, 'Second'), text(1, ' block.'), stop(1),
    messageDelta('end_turn', { output_tokens: 6 }), MESSAGE_STOP,
  ],
  'tool_use with split JSON': [
    start(), blockStart(0, { type: 'tool_use', id: 'toolu_1', name: 'read_file', input: {} }),
    json(0, ''), json(0, '{"pa'), json(0, 'th": "/tmp/no'), json(0, 'tes.txt", "lines": [1, 2'),
    json(0, ']}'), stop(0), messageDelta('tool_use', { output_tokens: 20 }), MESSAGE_STOP,
  ],
  'parallel tool_use': [
    start(), blockStart(0, { type: 'text', text: '' }), text(0, 'Reading both.'), stop(0),
    blockStart(1, { type: 'tool_use', id: 'toolu_a', name: 'read_file', input: {} }),
    json(1, '{"path":'), blockStart(2, { type: 'tool_use', id: 'toolu_b', name: 'read_file', input: {} }),
    json(2, '{"path": "/b"}'), json(1, ' "/a"}'), stop(1), stop(2),
    blockStart(3, { type: 'tool_use', id: 'toolu_c', name: 'list_dir', input: {} }), stop(3),
    messageDelta('tool_use', { output_tokens: 31 }), MESSAGE_STOP,
  ],
  'thinking with signature_delta': [
    start(), blockStart(0, { type: 'thinking', thinking: '', signature: '' }),
    delta(0, { type: 'thinking_delta', thinking: 'Let me think' }),
    delta(0, { type: 'thinking_delta', thinking: ' about it.' }),
    delta(0, { type: 'signature_delta', signature: 'EqQBCgIYAhIM1gbcDa9GJwZA2b3h' }), stop(0),
    blockStart(1, { type: 'redacted_thinking', data: 'EmwKAhgBEgy3va3pzix/LafPsn4a' }), stop(1),
    blockStart(2, { type: 'text', text: '' }), text(2, 'Done.'), stop(2),
    messageDelta('end_turn', { output_tokens: 12 }), MESSAGE_STOP,
  ],
  'server tool use with a large result': [
    start(), blockStart(0, { type: 'text', text: '' }), text(0, 'Searching.'), stop(0),
    blockStart(1, { type: 'server_tool_use', id: 'srvtoolu_1', name: 'web_search', input: {} }),
    json(1, '{"query": "tapwise'), json(1, ' recorder"}'), stop(1),
    blockStart(2, { type: 'web_search_tool_result', tool_use_id: 'srvtoolu_1', content: LARGE_RESULT }),
    stop(2), blockStart(3, { type: 'text', text: '', citations: null }),
    delta(3, {
      type: 'citations_delta',
      citation: {
        type: 'web_search_result_location', url: 'https://example.com/page/1', title: 'Result 1',
        encrypted_index: 'Eo8BCioI', cited_text: 'a quote',
      },
    }),
    text(3, 'Found it.'), stop(3),
    messageDelta('end_turn', { output_tokens: 90, server_tool_use: { web_search_requests: 1 } }),
    MESSAGE_STOP,
  ],
  'message_delta with input and cache tokens': [
    start({ cache_creation_input_tokens: 0, cache_read_input_tokens: 0 }),
    blockStart(0, { type: 'text', text: '' }), text(0, 'Cached.'), stop(0),
    messageDelta('end_turn', {
      input_tokens: 2095, output_tokens: 503, cache_creation_input_tokens: 2051,
      cache_read_input_tokens: 812,
    }),
    MESSAGE_STOP,
  ],
  'error event mid-stream': [
    start(), blockStart(0, { type: 'text', text: '' }), text(0, 'Partial'),
    { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } },
  ],
  'error event known by its name alone': [
    start(), blockStart(0, { type: 'text', text: '' }), text(0, 'Partial'),
    { [NAME]: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } },
  ],
  'max_tokens': [
    start(), blockStart(0, { type: 'text', text: '' }), text(0, 'This answer is cut'), stop(0),
    messageDelta('max_tokens', { output_tokens: 16 }), MESSAGE_STOP,
  ],
};

function lastUserText(body) {
  const last = (body?.messages || []).filter((m) => m.role === 'user').at(-1);
  return typeof last?.content === 'string' ? last.content : '';
}

let upstream;
let proxy;
let workDir;

before(async () => {
  upstream = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', async () => {
      const events = CASES[lastUserText(JSON.parse(Buffer.concat(parts).toString('utf8')))];
      if (!events) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"type":"error","error":{"type":"not_found_error","message":"no such case"}}');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      for (const event of events) {
        res.write('event: ' + (event[NAME] ?? event.type) + '\ndata: ' + JSON.stringify(event) + '\n\n');
        await new Promise((r) => setTimeout(r, 2));
      }
      res.end();
    });
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  const made = makeWorkDir({ repoRoot, conversations: {} });
  workDir = made.dir;
  proxy = await startProxy({
    binary, workDir, home: made.home, upstreamUrl: 'http://127.0.0.1:' + upstream.address().port,
  });
});

after(async () => {
  if (proxy) await proxy.stop();
  if (upstream) await new Promise((resolve) => { upstream.closeAllConnections(); upstream.close(resolve); });
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// The newest record of the history whose request asked for `name`, once it has its
// response: a client that stops at an error event may be quicker than the relay's end.
async function recordOf(name) {
  let found;
  for (let attempt = 0; attempt < 50; attempt++) {
    const res = await fetch(proxy.base + '/api/requests?limit=20');
    const { requests } = await res.json();
    found = requests.find((r) => lastUserText(r.body) === name);
    if (found?.response) return found;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.ok(found, 'no record for ' + name);
  return found;
}

// The message as JSON carries it (members without a value are left out), without the
// library's own `parsed_output` (its structured-output helper; no event carries it).
function plain(message) {
  const copy = JSON.parse(JSON.stringify(message));
  if (copy.parsed_output === null) delete copy.parsed_output;
  return copy;
}

for (const [name, events] of Object.entries(CASES)) {
  test('recorded stream equals the library\'s message: ' + name, async () => {
    const client = new Anthropic({ baseURL: proxy.base, apiKey: 'sk-ant-test', maxRetries: 0 });
    const stream = client.messages.stream({
      model: MODEL, max_tokens: 1024, messages: [{ role: 'user', content: name }],
    });
    let expected;
    let streamError = null;
    try {
      expected = await stream.finalMessage();
    } catch (err) {
      streamError = err;
      expected = stream.currentMessage;
    }
    const errorEvent = events.find((e) => (e[NAME] ?? e.type) === 'error');
    assert.equal(streamError !== null, errorEvent !== undefined, String(streamError));

    const record = await recordOf(name);
    const response = record.response;
    assert.ok(response, 'recorded without a response');
    assert.equal(response.isStreaming, true);
    assert.deepEqual(response.body, plain(expected));
    assert.equal(response.streamingChunks.length, events.length);
    assert.equal(response.truncated, undefined);
    if (errorEvent) {
      assert.deepEqual(response.failure, { reason: 'error_event', error: errorEvent.error });
      // The client library stops reading at the error event, which may end the relay first.
      assert.match(proxy.log(), /❌ Streaming error: .*overloaded_error: Overloaded/);
    } else {
      assert.equal(response.failure, undefined);
    }
  });
}
