// The real client, Claude Code, run in print mode against the proxy, and the Anthropic
// answers its stand-ins send. Nothing leaves loopback: the client's telemetry, error reports,
// update checks and other background traffic are off.
import { spawn } from 'node:child_process';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

// The native client from the platform package that @anthropic-ai/claude-code depends on;
// null when it is not installed.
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
export function sendAnthropicMessage(res, body, content, stopReason) {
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

// Runs the client in print mode in `workDir` (with its home and tmp folders) against the
// proxy at `base`; its output, exit code and whether it had to be killed.
export function runClaude({ claude, workDir, base, prompt, allowedTools, timeoutMs }) {
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: path.join(workDir, 'home'),
    TMPDIR: path.join(workDir, 'tmp'),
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
    const child = spawn(claude, ['-p', prompt, '--output-format', 'json', '--allowedTools', allowedTools],
      { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    let killed = false;
    const timer = setTimeout(() => { killed = true; child.kill('SIGKILL'); }, timeoutMs);
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, stdout, stderr, killed }); });
  });
}
