// The official TypeScript client library against the built proxy: its message-stream helper
// must assemble the same final message from the proxy's streams as from the API itself, on
// the OpenAI path (a subagent routed to gpt-4o, answered by a fake Chat Completions server)
// and on the Anthropic path (a fake Messages server).
//
// Run with: node --test tests/js/sdk.test.mjs   (TAPWISE_BINARY overrides build/tapwise)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import Anthropic from '@anthropic-ai/sdk';

import { freePort } from './helpers/proxy.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');

const CLAUDE_CODE_BLOCK = "You are Claude Code, Anthropic's official CLI for Claude.";
const HELPER_PROMPT = 'You are a helper that reads files and reports briefly.';
const CLIENT_MODEL = 'claude-sonnet-4-5';
const TOOL_PROMPT = 'Please read the notes file.';

const READ_FILE_TOOL = {
  name: 'read_file',
  description: 'Reads a file from disk',
  input_schema: { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] },
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Collects a request body and hands it over decoded, with the request's details.
function readJson(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      let body = null;
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch (_) { /* kept null */ }
      resolve({ method: req.method, url: req.url, headers: req.headers, body });
    });
  });
}

function lastUserText(body) {
  const last = (body?.messages || []).filter((m) => m.role === 'user').at(-1);
  return typeof last?.content === 'string' ? last.content : '';
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return 'http://127.0.0.1:' + server.address().port;
}

function closeServer(server) {
  return new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
}

// The OpenAI stand-in: a Chat Completions stream in small pieces, a little apart. A prompt
// asking to read a file is answered with text and a tool call whose arguments come in
// fragments; any other prompt with text only.
const OPENAI_ID = 'chatcmpl-sdk1';
const TOOL_CALL_ARGS = ['{"pa', 'th": "/tmp/no', 'tes.txt"}'];

function openAIChunks(prompt) {
  const chunk = (delta, finish = null) => ({
    id: OPENAI_ID, object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-4o-2024-08-06',
    choices: [{ index: 0, delta, finish_reason: finish }],
  });
  const usage = (prompt_tokens, completion_tokens) => ({
    id: OPENAI_ID, object: 'chat.completion.chunk', model: 'gpt-4o-2024-08-06', choices: [],
    usage: { prompt_tokens, completion_tokens, total_tokens: prompt_tokens + completion_tokens },
  });
  const chunks = [chunk({ role: 'assistant', content: '' })];
  if (prompt === TOOL_PROMPT) {
    chunks.push(chunk({ content: 'Let me ' }), chunk({ content: 'check.' }));
    chunks.push(chunk({ tool_calls: [{ index: 0, id: 'call_abc', type: 'function', function: { name: 'read_file', arguments: '' } }] }));
    for (const piece of TOOL_CALL_ARGS) chunks.push(chunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] }));
    chunks.push(chunk({}, 'tool_calls'), usage(42, 17));
  } else {
    chunks.push(chunk({ content: 'Hello ' }), chunk({ content: 'from <GPT> & co.' }));
    chunks.push(chunk({}, 'stop'), usage(21, 5));
  }
  return chunks;
}

async function startFakeOpenAI() {
  const received = [];
  const server = http.createServer(async (req, res) => {
    const got = await readJson(req);
    received.push(got);
    if (got.method !== 'POST' || got.url.split('?')[0] !== '/v1/chat/completions') {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"error":{"message":"no route","type":"invalid_request_error"}}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    for (const c of openAIChunks(lastUserText(got.body))) {
      res.write('data: ' + JSON.stringify(c) + '\n\n');
      await sleep(5);
    }
    res.end('data: [DONE]\n\n');
  });
  return { url: await listen(server), received, close: () => closeServer(server) };
}

// The Anthropic stand-in: a Messages stream with "event:" lines and a ping, holding a text
// block and a tool use block.
const ANTHROPIC_MESSAGE = {
  id: 'msg_sdk_direct',
  type: 'message',
  role: 'assistant',
  model: CLIENT_MODEL,
  content: [
    { type: 'text', text: 'Reading it now.' },
    { type: 'tool_use', id: 'toolu_direct', name: 'read_file', input: { path: '/tmp/notes.txt' } },
  ],
  stop_reason: 'tool_use',
  stop_sequence: null,
  usage: { input_tokens: 120, output_tokens: 33 },
};

function anthropicEvents() {
  const m = ANTHROPIC_MESSAGE;
  return [
    ['message_start', { type: 'message_start', message: { ...m, content: [], stop_reason: null, usage: { input_tokens: 120, output_tokens: 1 } } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
    ['ping', { type: 'ping' }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Reading ' } }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'it now.' } }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['content_block_start', { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_direct', name: 'read_file', input: {} } }],
    ['content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: '{"path":' } }],
    ['content_block_delta', { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: ' "/tmp/notes.txt"}' } }],
    ['content_block_stop', { type: 'content_block_stop', index: 1 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 33 } }],
    ['message_stop', { type: 'message_stop' }],
  ];
}

async function startFakeAnthropic() {
  const received = [];
  const server = http.createServer(async (req, res) => {
    const got = await readJson(req);
    received.push(got);
    if (got.method !== 'POST' || got.url.split('?')[0] !== '/v1/messages' || !got.body?.stream) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{"type":"error","error":{"type":"not_found_error","message":"no route"}}');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    for (const [name, data] of anthropicEvents()) {
      res.write('event: ' + name + '\ndata: ' + JSON.stringify(data) + '\n\n');
      await sleep(5);
    }
    res.end();
  });
  return { url: await listen(server), received, close: () => closeServer(server) };
}

// The proxy in a temporary directory reached through <dir>/bin/tapwise, so that
// <dir>/config.yaml is the configuration it reads.
async function startProxy({ openaiUrl, anthropicUrl }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-sdk-'));
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(dir, '.claude', 'agents'), { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(dir, 'config.yaml'), 'subagents:\n  mappings:\n    helper: gpt-4o\n');
  fs.writeFileSync(path.join(dir, '.claude', 'agents', 'helper.md'),
    '---\nname: helper\ndescription: Reads files\ntools: Read\n---\n' + HELPER_PROMPT + '\n');
  const link = path.join(dir, 'bin', 'tapwise');
  fs.symlinkSync(path.resolve(binary), link);

  const port = await freePort();
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: home,
    PORT: String(port),
    DB_PATH: path.join(dir, 'requests.db'),
    ANTHROPIC_FORWARD_URL: anthropicUrl,
    OPENAI_BASE_URL: openaiUrl,
    OPENAI_API_KEY: 'test-key',
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
  };
  const child = spawn(link, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  let spawnError = null;
  child.once('error', (err) => { spawnError = err; });
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const base = 'http://127.0.0.1:' + port;

  const stop = async () => {
    if (spawnError) {
      fs.rmSync(dir, { recursive: true, force: true });
      return { code: null, signal: null };
    }
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
    const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
    const status = await exited;
    clearTimeout(timer);
    fs.rmSync(dir, { recursive: true, force: true });
    return status;
  };

  const until = Date.now() + 20000;
  for (;;) {
    if (spawnError) {
      await stop();
      throw new Error('cannot start ' + binary + ' (set TAPWISE_BINARY): ' + spawnError.message);
    }
    if (child.exitCode !== null) {
      await stop();
      throw new Error('proxy exited with ' + child.exitCode + ' before it was healthy:\n' + log);
    }
    try {
      const res = await fetch(base + '/health');
      if (res.ok && (await res.json()).status === 'healthy') break;
    } catch (_) { /* not listening yet */ }
    if (Date.now() > until) {
      await stop();
      throw new Error('proxy did not answer /health in time:\n' + log);
    }
    await sleep(100);
  }
  return { base, log: () => log, stop };
}

let openai;
let anthropic;
let proxy;
let client;

before(async () => {
  openai = await startFakeOpenAI();
  anthropic = await startFakeAnthropic();
  proxy = await startProxy({ openaiUrl: openai.url, anthropicUrl: anthropic.url });
  client = new Anthropic({ baseURL: proxy.base, apiKey: 'sk-test', maxRetries: 0, timeout: 20000 });
});

after(async () => {
  if (proxy) {
    const status = await proxy.stop();
    assert.deepEqual(status, { code: 0, signal: null }, 'the proxy did not stop cleanly on SIGINT:\n' + proxy.log());
  }
  await openai?.close();
  await anthropic?.close();
});

function subagentParams(prompt, extra = {}) {
  return {
    model: CLIENT_MODEL,
    max_tokens: 1024,
    system: [
      { type: 'text', text: CLAUDE_CODE_BLOCK },
      { type: 'text', text: HELPER_PROMPT },
    ],
    messages: [{ role: 'user', content: prompt }],
    ...extra,
  };
}

// The members of an API message; the library adds some of its own (a parsed output).
function messageFields(m) {
  const { id, type, role, model, content, stop_reason, stop_sequence, usage } = m;
  return { id, type, role, model, content, stop_reason, stop_sequence, usage };
}

// Streams with the message-stream helper; the final message and the texts of its text events.
async function streamWithHelper(params) {
  const stream = client.messages.stream(params);
  const texts = [];
  stream.on('text', (delta) => texts.push(delta));
  const message = await stream.finalMessage();
  return { message, texts };
}

test('a subagent stream routed to OpenAI ends in a tool call the client library assembles', async () => {
  const before = openai.received.length;
  const { message, texts } = await streamWithHelper(subagentParams(TOOL_PROMPT, { tools: [READ_FILE_TOOL] }));

  assert.equal(message.id, OPENAI_ID);
  assert.equal(message.model, 'gpt-4o-2024-08-06');
  assert.equal(message.role, 'assistant');
  assert.deepEqual(message.content, [
    { type: 'text', text: 'Let me check.' },
    { type: 'tool_use', id: 'call_abc', name: 'read_file', input: { path: '/tmp/notes.txt' } },
  ]);
  assert.equal(message.stop_reason, 'tool_use');
  assert.equal(message.stop_sequence, null);
  assert.equal(message.usage.input_tokens, 42);
  assert.equal(message.usage.output_tokens, 17);
  assert.deepEqual(texts, ['Let me ', 'check.']);

  // One translated request reached the OpenAI stand-in, with the configured key in place of
  // the client's ("Bearer sk-test").
  assert.equal(openai.received.length, before + 1);
  const got = openai.received.at(-1);
  assert.equal(got.url, '/v1/chat/completions');
  assert.equal(got.headers.authorization, 'Bearer test-key');
  assert.equal(got.headers['x-api-key'], undefined);
  assert.equal(got.headers['anthropic-version'], undefined);
  assert.equal(got.body.model, 'gpt-4o');
  assert.equal(got.body.stream, true);
  assert.deepEqual(got.body.stream_options, { include_usage: true });
  assert.deepEqual(got.body.messages, [
    { role: 'system', content: CLAUDE_CODE_BLOCK + '\n\n' + HELPER_PROMPT },
    { role: 'user', content: TOOL_PROMPT },
  ]);
  assert.equal(got.body.tools[0].function.name, 'read_file');
  assert.equal(anthropic.received.length, 0);
});

test('a plain text stream routed to OpenAI ends with end_turn and the whole text', async () => {
  const { message, texts } = await streamWithHelper(subagentParams('Say hello.'));
  assert.deepEqual(message.content, [{ type: 'text', text: 'Hello from <GPT> & co.' }]);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(message.usage.input_tokens, 21);
  assert.equal(message.usage.output_tokens, 5);
  assert.equal(texts.join(''), 'Hello from <GPT> & co.');
  assert.equal(anthropic.received.length, 0);
});

test('a stream on the Anthropic path ends with the upstream message', async () => {
  const before = openai.received.length;
  const { message, texts } = await streamWithHelper({
    model: CLIENT_MODEL,
    max_tokens: 512,
    system: [{ type: 'text', text: 'You are a plain assistant.' }],
    messages: [{ role: 'user', content: TOOL_PROMPT }],
    tools: [READ_FILE_TOOL],
  });
  assert.deepEqual(messageFields(message), ANTHROPIC_MESSAGE);
  assert.deepEqual(texts, ['Reading ', 'it now.']);

  assert.equal(openai.received.length, before);
  assert.equal(anthropic.received.length, 1);
  const got = anthropic.received[0];
  // This library sends its key as a bearer token; the Anthropic path passes it on.
  assert.equal(got.headers.authorization, 'Bearer sk-test');
  assert.equal(got.body.model, CLIENT_MODEL);
  assert.equal(got.body.stream, true);
});
