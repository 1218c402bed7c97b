// The OpenAI path through the built proxy with the official client library, against an
// OpenAI stand-in that checks every request as the real API does: a tool conversation of
// three steps (parallel calls, an error result) on the library's message streams, an image,
// a refusal, cached-token usage, an error inside the stream and a rate limit.
//
// Run with: node --test tests/js/openai.test.mjs   (TAPWISE_BINARY overrides build/tapwise)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import Anthropic from '@anthropic-ai/sdk';

import { chunk, startOpenAIStandIn, textStream, toolCallStream, usageChunk } from './helpers/openai_standin.mjs';
import { startProxy } from './helpers/proxy.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');

const CLAUDE_CODE_BLOCK = "You are Claude Code, Anthropic's official CLI for Claude.";
const HELPER_PROMPT = 'You are a helper that looks into files and reports briefly.';
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// A 429 with retry-after for the first request, a text answer for every later one.
function rateLimitedOnce() {
  let calls = 0;
  return (body) => {
    calls += 1;
    if (calls === 1) {
      return { status: 429, headers: { 'retry-after': '2', 'x-request-id': 'req_limited' },
        json: { error: { message: 'Rate limit reached for gpt-4o on tokens per min (TPM)', type: 'tokens', code: 'rate_limit_exceeded' } } };
    }
    return body.stream ? { chunks: textStream(['After the wait.']) } : { json: {
      id: 'chatcmpl-later', object: 'chat.completion', model: 'gpt-4o-2024-08-06',
      choices: [{ index: 0, message: { role: 'assistant', content: 'After the wait.' }, finish_reason: 'stop' }],
    } };
  };
}

// What the stand-in answers, chosen by a marker in the first user text.
const scripts = {
  // Step 1: two reads at once; step 2: a listing; step 3: the summary, built from the tool
  // messages it received so the test sees what arrived.
  tools(body) {
    const tools = body.messages.filter((m) => m.role === 'tool');
    if (tools.length === 0) {
      return { chunks: toolCallStream([
        { id: 'call_read_a', name: 'read_file', input: { path: 'a.txt' } },
        { id: 'call_read_b', name: 'read_file', input: { path: 'missing.txt' } },
      ]) };
    }
    if (tools.length === 2) return { chunks: toolCallStream([{ id: 'call_list', name: 'list_dir', input: { path: '.' } }]) };
    return { chunks: textStream(['Summary: ', tools.map((t) => t.tool_call_id + '=' + t.content).join(' | ')]) };
  },
  image(body) {
    const parts = body.messages.at(-1).content;
    const image = Array.isArray(parts) ? parts.find((p) => p.type === 'image_url') : undefined;
    return { chunks: textStream(['I see ', image ? image.image_url.url.slice(0, 21) : 'nothing']) };
  },
  refusal(body) {
    if (!body.stream) {
      return { json: {
        id: 'chatcmpl-refused', object: 'chat.completion', model: 'gpt-4o-2024-08-06',
        choices: [{ index: 0, message: { role: 'assistant', content: null, refusal: "I can't help with that." }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 9, completion_tokens: 6, total_tokens: 15 },
      } };
    }
    return { chunks: [chunk({ role: 'assistant', content: null, refusal: '' }), chunk({ refusal: "I can't " }),
      chunk({ refusal: 'help with that.' }), chunk({}, 'stop'), usageChunk(9, 6)] };
  },
  cached() {
    return { chunks: [...textStream(['Cached.']).slice(0, -1), usageChunk(2048, 40, 1536)] };
  },
  broken() {
    return { chunks: [chunk({ role: 'assistant', content: '' }), chunk({ content: 'Half an ans' })],
      raw: ['data: ' + JSON.stringify({ error: { message: 'The server had an error while processing your request.', type: 'server_error', code: null } }) + '\n\n'] };
  },
  limited: rateLimitedOnce(),
  patient: rateLimitedOnce(),
};

function firstUserText(body) {
  for (const m of body.messages) {
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    const text = m.content.find((p) => p.type === 'text');
    if (text) return text.text;
  }
  return '';
}

let openai;
let proxy;
let client;
let workDir;

before(async () => {
  openai = await startOpenAIStandIn((body) => {
    const marker = /\[(\w+)\]/.exec(firstUserText(body))?.[1];
    const script = scripts[marker];
    return script ? script(body) : { status: 500, json: { error: { message: 'no script for ' + marker } } };
  });
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-openai-'));
  const home = path.join(workDir, 'home');
  fs.mkdirSync(path.join(workDir, '.claude', 'agents'), { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(workDir, 'config.yaml'), 'subagents:\n  mappings:\n    helper: gpt-4o\n');
  fs.writeFileSync(path.join(workDir, '.claude', 'agents', 'helper.md'), '---\nname: helper\n---\n' + HELPER_PROMPT + '\n');
  proxy = await startProxy({
    binary, workDir, home, upstreamUrl: 'http://127.0.0.1:9',
    env: { OPENAI_BASE_URL: openai.url, OPENAI_API_KEY: 'sk-openai-test' },
  });
  client = new Anthropic({ baseURL: proxy.base, apiKey: 'sk-ant-test', maxRetries: 0, timeout: 20000 });
});

after(async () => {
  await proxy?.stop();
  await openai?.close();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// A subagent request: the client's system blocks with the helper's prompt.
function params(prompt, extra = {}) {
  return {
    model: 'claude-sonnet-4-5',
    max_tokens: 1024,
    system: [{ type: 'text', text: CLAUDE_CODE_BLOCK }, { type: 'text', text: HELPER_PROMPT }],
    messages: [{ role: 'user', content: prompt }],
    ...extra,
  };
}

// Every request the stand-in received passed the checks of the real API.
function assertAllValid() {
  for (const r of openai.received) assert.equal(r.error, '', 'the stand-in refused: ' + JSON.stringify(r.body));
}

// Runs the tools of the library's assembled message the way an agent loop does, answering
// each call with a tool_result (is_error when the tool threw) until the model stops asking.
async function runAgentLoop(request, tools) {
  const messages = [...request.messages];
  for (let step = 0; step < 5; step++) {
    const message = await client.messages.stream({ ...request, messages }).finalMessage();
    if (message.stop_reason !== 'tool_use') return message;
    messages.push({ role: 'assistant', content: message.content });
    const results = [];
    for (const use of message.content.filter((b) => b.type === 'tool_use')) {
      try {
        results.push({ type: 'tool_result', tool_use_id: use.id, content: await tools[use.name](use.input) });
      } catch (err) {
        results.push({ type: 'tool_result', tool_use_id: use.id, content: String(err.message), is_error: true });
      }
    }
    messages.push({ role: 'user', content: results });
  }
  throw new Error('the conversation did not end');
}

test('a three-step tool conversation with parallel calls and an error result', async () => {
  const start = openai.received.length;
  const runs = [];
  const tools = {
    read_file: async ({ path: file }) => {
      runs.push('read ' + file);
      if (file === 'missing.txt') throw new Error('ENOENT: no such file ' + file);
      return 'alpha <contents>';
    },
    list_dir: async () => { runs.push('list'); return 'a.txt\nb.txt'; },
  };
  const schema = { type: 'object', properties: { path: { type: 'string' } }, required: ['path'] };
  const final = await runAgentLoop({
    ...params('[tools] Look into a.txt and missing.txt'),
    tools: [
      { name: 'read_file', description: 'Reads a file', input_schema: schema },
      { name: 'list_dir', description: 'Lists a directory', input_schema: schema },
    ],
  }, tools);

  assert.deepEqual(runs.sort(), ['list', 'read a.txt', 'read missing.txt']);
  assert.equal(final.stop_reason, 'end_turn');
  assert.equal(final.content.length, 1);
  assert.equal(final.content[0].type, 'text');
  const summary = final.content[0].text;
  assert.match(summary, /^Summary: /);
  assert.match(summary, /call_read_a=alpha <contents>/);
  assert.match(summary, /call_read_b=Error: .*ENOENT: no such file missing\.txt/);
  assert.match(summary, /call_list=a\.txt\nb\.txt/);

  // Three requests; the last holds the whole history in the shape OpenAI takes.
  const sent = openai.received.slice(start);
  assert.equal(sent.length, 3);
  assertAllValid();
  const roles = sent[2].body.messages.map((m) => m.role + (m.tool_call_id ? ':' + m.tool_call_id : ''));
  assert.deepEqual(roles, ['system', 'user', 'assistant', 'tool:call_read_a', 'tool:call_read_b', 'assistant', 'tool:call_list']);
  const firstCalls = sent[2].body.messages[2];
  assert.equal(firstCalls.content, null);
  assert.deepEqual(firstCalls.tool_calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]), [
    ['call_read_a', 'read_file', { path: 'a.txt' }],
    ['call_read_b', 'read_file', { path: 'missing.txt' }],
  ]);
  assert.deepEqual(sent[0].body.tools.map((t) => t.function.name), ['read_file', 'list_dir']);
  for (const r of sent) {
    assert.equal(r.headers.authorization, 'Bearer sk-openai-test');
    assert.equal(r.headers['x-api-key'], undefined);
    assert.equal(r.headers['anthropic-version'], undefined);
    assert.equal(Object.keys(r.headers).some((h) => h.startsWith('x-stainless') || h.startsWith('anthropic-')), false);
    assert.equal(r.headers['user-agent'], 'tapwise/1.0');
  }
});

test('an image in the prompt arrives as a data URL', async () => {
  const message = await client.messages.stream(params('', {
    messages: [{ role: 'user', content: [
      { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } },
      { type: 'text', text: '[image] What is in the picture?' },
    ] }],
  })).finalMessage();
  assert.deepEqual(message.content, [{ type: 'text', text: 'I see data:image/png;base64' }]);
  const sent = openai.received.at(-1).body.messages.at(-1);
  assert.deepEqual(sent.content, [
    { type: 'image_url', image_url: { url: 'data:image/png;base64,' + PNG } },
    { type: 'text', text: '[image] What is in the picture?' },
  ]);
  assertAllValid();
});

test('a refusal keeps its text and stops with refusal, streamed and whole', async () => {
  const streamed = await client.messages.stream(params('[refusal] Do something bad.')).finalMessage();
  assert.deepEqual(streamed.content, [{ type: 'text', text: "I can't help with that." }]);
  assert.equal(streamed.stop_reason, 'refusal');

  const whole = await client.messages.create(params('[refusal] Do something bad.'));
  assert.deepEqual(whole.content, [{ type: 'text', text: "I can't help with that." }]);
  assert.equal(whole.stop_reason, 'refusal');
  assert.equal(whole.usage.input_tokens, 9);
  assert.equal(whole.usage.output_tokens, 6);
});

test('cached prompt tokens are reported as read from the cache', async () => {
  const message = await client.messages.stream(params('[cached] Again, please.')).finalMessage();
  assert.equal(message.usage.input_tokens, 512);
  assert.equal(message.usage.cache_read_input_tokens, 1536);
  assert.equal(message.usage.output_tokens, 40);
  assert.equal(message.stop_reason, 'end_turn');
});

test('an error inside the stream reaches the library as an API error', async () => {
  const stream = client.messages.stream(params('[broken] Tell me everything.'));
  const texts = [];
  stream.on('text', (t) => texts.push(t));
  await assert.rejects(stream.finalMessage(), (err) => {
    assert.ok(err instanceof Anthropic.APIError, String(err));
    assert.equal(err.error?.error?.type, 'api_error');
    assert.equal(err.error?.error?.message, 'The server had an error while processing your request.');
    return true;
  });
  assert.deepEqual(texts, ['Half an ans']);
  // The proxy logs a streaming error, not a completed stream.
  const until = Date.now() + 3000;
  while (!/❌ Streaming error: .*The server had an error/.test(proxy.log()) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.match(proxy.log(), /❌ Streaming error: .*The server had an error while processing your request\./);
});

test('a rate limit arrives as rate_limit_error with its message', async () => {
  await assert.rejects(client.messages.create(params('[limited] Quick question.')), (err) => {
    assert.ok(err instanceof Anthropic.RateLimitError, String(err));
    assert.equal(err.status, 429);
    assert.equal(err.error?.error?.type, 'rate_limit_error');
    assert.equal(err.error?.error?.message, 'Rate limit reached for gpt-4o on tokens per min (TPM)');
    return true;
  });
});

test('the library waits the retry-after the proxy relays, then succeeds', async () => {
  const patient = new Anthropic({ baseURL: proxy.base, apiKey: 'sk-ant-test', maxRetries: 1, timeout: 20000 });
  const started = Date.now();
  const response = await patient.messages.create(params('[patient] Quick question.')).withResponse();
  assert.ok(Date.now() - started >= 1800, 'the library did not wait the two seconds of retry-after');
  assert.deepEqual(response.data.content, [{ type: 'text', text: 'After the wait.' }]);
});
