// Records the fixture of the prompt-cache diff: five turns of one real Claude Code session
// through the built proxy against a local stand-in of the Anthropic API, the fourth turn
// with an extra system prompt. Writes the main agent's request bodies, exactly as the
// proxy stored them, with the stand-in's cache figures, to
// tests/fixtures/cache_session.json.
//
// Run with: node scripts/record_cache_session.mjs [path/to/tapwise]
// Needs @anthropic-ai/claude-code installed in tests/js (see tests/js/package-lock.json).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..');
const { startProxy } = await import(path.join(repoRoot, 'tests', 'js', 'helpers', 'proxy.mjs'));
const binary = process.argv[2] || path.join(repoRoot, 'build', 'tapwise');
const EXTRA_SYSTEM = 'From now on, answer in one short sentence.';

function claudeBinary() {
  const require = createRequire(path.join(repoRoot, 'tests', 'js', 'package.json'));
  const pkg = `@anthropic-ai/claude-code-${process.platform}-${os.arch()}`;
  return path.join(path.dirname(require.resolve(pkg + '/package.json')), 'claude');
}

// A stand-in whose cache figures follow the prompt: the bytes a request shares with the
// previous main request count as read from the cache, the rest as written to it (a token
// taken as four bytes).
async function startStandIn() {
  let previous = '';
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts).toString('utf8');
      let body = {};
      try { body = JSON.parse(raw); } catch (_) { /* left empty */ }
      if (req.url.split('?')[0] !== '/v1/messages') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"input_tokens":42}');
        return;
      }
      const main = Array.isArray(body.tools) && body.tools.length > 0;
      let usage = { input_tokens: 10, output_tokens: 5, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 };
      if (main) {
        const prefix = sharedSystemPrefix(previous, body);
        usage = { ...usage, cache_read_input_tokens: Math.floor(prefix / 4),
          cache_creation_input_tokens: Math.floor((raw.length - prefix) / 4) };
        previous = JSON.stringify({ system: body.system, tools: body.tools, messages: body.messages });
      }
      const message = { id: 'msg_' + Math.random().toString(36).slice(2, 10), type: 'message', role: 'assistant',
        model: body.model, content: [{ type: 'text', text: 'Noted.' }], stop_reason: 'end_turn', stop_sequence: null, usage };
      if (!body.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(message));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const send = (event, data) => res.write('event: ' + event + '\ndata: ' + JSON.stringify(data) + '\n\n');
      send('message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null } });
      send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
      send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Noted.' } });
      send('content_block_stop', { type: 'content_block_stop', index: 0 });
      send('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 5 } });
      send('message_stop', { type: 'message_stop' });
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: 'http://127.0.0.1:' + server.address().port, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}

// How much of the cached order (tools, system, messages) the two prompts share, in bytes.
function sharedSystemPrefix(previous, body) {
  if (!previous) return 0;
  const now = JSON.stringify({ system: body.system, tools: body.tools, messages: body.messages });
  const old = JSON.parse(previous);
  if (JSON.stringify(old.system) !== JSON.stringify(body.system)) return 0;
  let n = 0;
  while (n < now.length && n < previous.length && now[n] === previous[n]) n++;
  return n;
}

// The usage of an answer: a whole message's, or a stream's message_start.
function usageOf(text) {
  if (!text.startsWith('data:')) return JSON.parse(text).usage ?? null;
  for (const line of text.split('\n')) {
    if (!line.startsWith('data:')) continue;
    const event = JSON.parse(line.slice(5));
    if (event.type === 'message_start') return event.message.usage;
  }
  return null;
}

function runClaude(workDir, proxy, args) {
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin', HOME: path.join(workDir, 'home'), TMPDIR: path.join(workDir, 'tmp'),
    ANTHROPIC_BASE_URL: proxy.base, ANTHROPIC_API_KEY: 'sk-ant-fixture-key',
    NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_TELEMETRY: '1', DISABLE_ERROR_REPORTING: '1',
    DISABLE_AUTOUPDATER: '1', DISABLE_BUG_COMMAND: '1', CLAUDE_CODE_DISABLE_FEEDBACK_SURVEY: '1',
    DISABLE_COST_WARNINGS: '1', CLAUDE_CODE_DISABLE_TERMINAL_TITLE: '1', IS_SANDBOX: '1',
  };
  return new Promise((resolve, reject) => {
    const child = spawn(claudeBinary(), args, { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 120000);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error('claude exited ' + code + ': ' + out + err));
      else resolve(JSON.parse(out));
    });
  });
}

const workDir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-cache-session-')));
for (const dir of ['home', 'tmp']) fs.mkdirSync(path.join(workDir, dir), { recursive: true });
const standIn = await startStandIn();
const proxy = await startProxy({ binary, workDir, home: path.join(workDir, 'home'), upstreamUrl: standIn.url });
try {
  const prompts = ['Remember the number 7.', 'Remember the colour green.', 'Remember the city Lyon.',
    'Remember the fruit plum.', 'What did I ask you to remember?'];
  let session = '';
  for (let i = 0; i < prompts.length; i++) {
    // Without the snapshot the client renders its system prompt on every request, so an
    // extra system prompt given on a later turn changes it.
    const args = ['-p', prompts[i], '--output-format', 'json', '--system-prompt-snapshot', 'off'];
    if (session) args.push('--resume', session);
    if (i >= 3) args.push('--append-system-prompt', EXTRA_SYSTEM);
    const result = await runClaude(workDir, proxy, args);
    session = result.session_id;
  }
  const exported = await (await fetch(proxy.base + '/api/export?format=har')).json();
  const turns = exported.log.entries
    .filter((e) => JSON.parse(e.request.postData.text).tools?.length > 0)
    .reverse()  // the export comes newest first
    .map((e) => ({ body: e.request.postData.text, usage: usageOf(e.response.content.text) }));
  const out = path.join(repoRoot, 'tests', 'fixtures', 'cache_session.json');
  fs.writeFileSync(out, JSON.stringify({ client: 'claude-code', extraSystemFromTurn: 4, turns }, null, 1) + '\n');
  console.log('wrote', out, turns.length, 'main requests');
} finally {
  await proxy.stop();
  await standIn.close();
  fs.rmSync(workDir, { recursive: true, force: true });
}
