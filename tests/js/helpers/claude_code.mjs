// The real client against the built proxy, shared by the client tests: the Anthropic
// stand-in whose main agent hands a task to the "helper" subagent, the OpenAI side of that
// subagent, and a print-mode run of the client with no traffic beyond loopback.
import { spawn } from 'node:child_process';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { chunk, textStream, usageChunk } from './openai_standin.mjs';

export const HELPER_PROMPT = 'You are a file inspector. Read the files you are asked about and report their first lines.';
export const FIRST_NOTE = 'apples are red';
export const SECOND_NOTE = 'the sky is blue';
export const CONCLUSION = 'Both files read';

// The native client from the platform package that @anthropic-ai/claude-code depends on.
export function claudeBinary() {
  const require = createRequire(import.meta.url);
  const pkg = `@anthropic-ai/claude-code-${process.platform}-${os.arch()}`;
  try {
    return path.join(path.dirname(require.resolve(pkg + '/package.json')), 'claude');
  } catch (_) {
    return null;
  }
}

function sse(res, event, data) {
  res.write('event: ' + event + '\ndata: ' + JSON.stringify(data) + '\n\n');
}

// Sends an Anthropic message, streamed when the request asked for it.
function sendMessage(res, body, content, stopReason) {
  const message = {
    id: 'msg_standin_' + Math.random().toString(36).slice(2, 10), type: 'message', role: 'assistant',
    model: body.model, content, stop_reason: stopReason, stop_sequence: null,
    usage: { input_tokens: 50, output_tokens: 20, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  };
  if (!body.stream) {
    res.writeHead(200, { 'Content-Type': 'application/json', 'request-id': 'req_anthropic' });
    res.end(JSON.stringify(message));
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'request-id': 'req_anthropic' });
  sse(res, 'message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, usage: { ...message.usage, output_tokens: 1 } } });
  content.forEach((block, index) => {
    if (block.type === 'text') {
      sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } });
      sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: block.text } });
    } else {
      sse(res, 'content_block_start', { type: 'content_block_start', index, content_block: { ...block, input: {} } });
      sse(res, 'content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
    }
    sse(res, 'content_block_stop', { type: 'content_block_stop', index });
  });
  sse(res, 'message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 20 } });
  sse(res, 'message_stop', { type: 'message_stop' });
  res.end();
}

function toolResults(body) {
  const results = [];
  for (const m of body.messages || []) {
    if (m.role !== 'user' || !Array.isArray(m.content)) continue;
    for (const b of m.content) if (b.type === 'tool_result') results.push(b);
  }
  return results;
}

function resultText(result) {
  if (typeof result.content === 'string') return result.content;
  return (result.content || []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
}

// The Anthropic stand-in. The main agent (the request offering the tool that starts
// subagents) first calls that tool for "helper", then closes with what the subagent
// reported. Every other request of the client (titles, quota checks) gets a short text.
export async function startAnthropicStandIn() {
  const received = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch (_) { /* left empty */ }
      received.push({ url: req.url, body });
      const route = req.url.split('?')[0];
      if (route === '/v1/messages/count_tokens') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"input_tokens":42}');
        return;
      }
      if (route !== '/v1/messages') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"type":"error","error":{"type":"not_found_error","message":"no route"}}');
        return;
      }
      const launcher = (body.tools || []).find((t) => t.input_schema?.properties?.subagent_type);
      if (!launcher) {
        sendMessage(res, body, [{ type: 'text', text: 'Inspecting notes' }], 'end_turn');
        return;
      }
      const done = toolResults(body).find((r) => r.tool_use_id === 'toolu_launch_helper');
      if (done) {
        sendMessage(res, body, [{ type: 'text', text: 'The helper says: ' + resultText(done) }], 'end_turn');
        return;
      }
      sendMessage(res, body, [
        { type: 'text', text: 'I will ask the helper.' },
        { type: 'tool_use', id: 'toolu_launch_helper', name: launcher.name, input: {
          subagent_type: 'helper', description: 'Inspect the notes',
          prompt: 'Read notes/first.txt and notes/second.txt and report their first lines.',
          // The main agent waits for the answer (clients that run subagents in the
          // background by default take this member).
          ...(launcher.input_schema.properties.run_in_background ? { run_in_background: false } : {}),
        } },
      ], 'tool_use');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    received,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The OpenAI side of the helper: reads the first file, then the second, then answers with
// what the two tool messages held.
export function helperAnswer(workDir) {
  return (body) => {
    const read = (body.tools || []).find((t) => t.function.name === 'Read');
    const results = body.messages.filter((m) => m.role === 'tool');
    if (!read) return { chunks: textStream(['No Read tool was offered.']) };
    if (results.length < 2) {
      const file = path.join(workDir, 'notes', results.length === 0 ? 'first.txt' : 'second.txt');
      const id = 'call_read_' + results.length;
      return { chunks: [
        chunk({ role: 'assistant', content: null }),
        chunk({ tool_calls: [{ index: 0, id, type: 'function', function: { name: 'Read', arguments: '' } }] }),
        chunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify({ file_path: file }) } }] }),
        chunk({}, 'tool_calls'), usageChunk(300, 20, 256),
      ] };
    }
    const lines = results.map((r) => (typeof r.content === 'string' ? r.content : JSON.stringify(r.content)));
    return { chunks: textStream([CONCLUSION + ': ', lines.join(' / ')]) };
  };
}

// Runs the client in print mode in `cwd` with `home` as HOME, pointed at the proxy at `base`;
// its output, exit code and whether it had to be killed.
export function runClaude({ prompt, timeoutMs, cwd, home, tmp, base }) {
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: home,
    TMPDIR: tmp,
    ANTHROPIC_BASE_URL: base,
    ANTHROPIC_API_KEY: 'sk-ant-test-key',
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
    // Nothing but the model requests: no telemetry, error reports, update checks, feedback
    // surveys or other background traffic to outside hosts.
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_BUG_COMMAND: '1',
    CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY: '1',
    DISABLE_COST_WARNINGS: '1',
    CLAUDE_CODE_DISABLE_TERMINAL_TITLE: '1',
    IS_SANDBOX: '1',
  };
  return new Promise((resolve) => {
    const child = spawn(claudeBinary(), ['-p', prompt, '--output-format', 'json', '--allowedTools', 'Read,Task,Agent'],
      { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    let killed = false;
    const timer = setTimeout(() => { killed = true; child.kill('SIGKILL'); }, timeoutMs);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr, killed }); });
  });
}

