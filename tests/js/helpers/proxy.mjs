// Lays out a working directory for the proxy (page, config, agent file, fake HOME with
// conversation logs), starts the built binary there and stops it again.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const REVIEWER_MODEL = 'claude-3-haiku-20240307';
export const REVIEWER_PROMPT = 'You are a meticulous code reviewer.';

export async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve, reject) => { srv.once('error', reject); srv.listen(0, '127.0.0.1', resolve); });
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// conversations: { [project]: { [session]: [record, ...] } }, one JSON line per record.
export function makeWorkDir({ repoRoot, conversations }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-browser-'));
  fs.copyFileSync(path.join(repoRoot, 'index.html'), path.join(dir, 'index.html'));
  fs.copyFileSync(path.join(repoRoot, 'pricing.yaml'), path.join(dir, 'pricing.yaml'));
  writeFile(path.join(dir, 'config.yaml'), 'subagents:\n  mappings:\n    reviewer: ' + REVIEWER_MODEL + '\n');
  writeFile(path.join(dir, '.claude', 'agents', 'reviewer.md'), '---\nname: reviewer\n---\n' + REVIEWER_PROMPT + '\n');
  const home = path.join(dir, 'home');
  for (const [project, sessions] of Object.entries(conversations)) {
    for (const [session, records] of Object.entries(sessions)) {
      const lines = records.map((r) => JSON.stringify(r)).join('\n') + '\n';
      writeFile(path.join(home, '.claude', 'projects', project, session + '.jsonl'), lines);
    }
  }
  return { dir, home };
}

async function waitHealthy(base, child, output, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error('proxy exited with ' + child.exitCode + ' before it was healthy:\n' + output());
    try {
      const res = await fetch(base + '/health');
      if (res.ok) {
        const body = await res.json();
        if (body.status === 'healthy') return;
      }
    } catch (_) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('proxy did not answer /health in time:\n' + output());
}

// env: extra variables; host: the address the proxy listens on and is reached at.
export async function startProxy({ binary, workDir, home, upstreamUrl, env: extra, host }) {
  // The proxy looks for <dir of argv0>/../config.yaml first: a link in workDir/bin makes
  // that the config.yaml of the work directory.
  if (!fs.existsSync(binary)) throw new Error('proxy binary not found: ' + binary + ' (set TAPWISE_BINARY)');
  const link = path.join(workDir, 'bin', 'tapwise');
  fs.mkdirSync(path.dirname(link), { recursive: true });
  fs.rmSync(link, { force: true });  // a restart in the same directory
  fs.symlinkSync(path.resolve(binary), link);
  const port = await freePort();
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: home,
    PORT: String(port),
    ANTHROPIC_FORWARD_URL: upstreamUrl,
    DB_PATH: path.join(workDir, 'requests.db'),
    NO_PROXY: '127.0.0.1,localhost',
    no_proxy: '127.0.0.1,localhost',
  };
  if (process.env.TZ) env.TZ = process.env.TZ;
  if (host) env.HOST = host;
  Object.assign(env, extra || {});
  // A sanitizer build's settings (where its reports go) reach the proxy too.
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  const child = spawn(link, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.on('error', (err) => { log += 'spawn failed: ' + err.message + '\n'; });
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const base = 'http://' + (host || '127.0.0.1') + ':' + port;
  try {
    await waitHealthy(base, child, () => log, 20000);
  } catch (err) {
    child.kill('SIGKILL');
    throw err;
  }
  return {
    base,
    log: () => log,
    async stop() {
      if (child.exitCode !== null) return;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(timer);
    },
  };
}

export async function sendMessage(base, body, extraHeaders) {
  const res = await fetch(base + '/v1/messages', {
    method: 'POST',
    headers: Object.assign({
      'Content-Type': 'application/json',
      'X-Api-Key': 'sk-ant-test-secret',
      'Anthropic-Version': '2023-06-01',
      'User-Agent': 'tapwise-browser-test/1.0',
    }, extraHeaders || {}),
    body: JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, text };
}
