// The real client, as a user would run it: Claude Code in print mode against the built
// proxy, with a project subagent mapped to an OpenAI model. The Anthropic stand-in has the
// main agent hand the task to the subagent; the subagent's requests go through the
// translation to an OpenAI stand-in that checks them as the real API does and calls a tool
// twice (reading two files) before it answers. The task is done when the client prints the
// main agent's closing answer, which quotes both files as the subagent reported them.
//
// Run with: node --test tests/js/openai_claude_code.test.mjs
// Needs @anthropic-ai/claude-code from tests/js/package-lock.json. Nothing leaves loopback:
// the client's telemetry, error reports, update checks and other background traffic are off.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { claudeBinary, runClaude as runClaudeCode } from './helpers/claude_code.mjs';
import {
  CONCLUSION, FIRST_NOTE, HELPER_PROMPT, SECOND_NOTE, helperAnswer, startAnthropicStandIn,
} from './helpers/helper_subagent.mjs';
import { startOpenAIStandIn } from './helpers/openai_standin.mjs';
import { startProxy } from './helpers/proxy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');

const claude = claudeBinary();
let anthropic;
let openai;
let proxy;
let workDir;

before(async () => {
  if (!claude || !fs.existsSync(claude)) return;
  workDir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-claude-code-')));
  fs.mkdirSync(path.join(workDir, '.claude', 'agents'), { recursive: true });
  fs.mkdirSync(path.join(workDir, 'notes'), { recursive: true });
  fs.mkdirSync(path.join(workDir, 'home'), { recursive: true });
  fs.mkdirSync(path.join(workDir, 'tmp'), { recursive: true });
  fs.writeFileSync(path.join(workDir, 'notes', 'first.txt'), FIRST_NOTE + '\n');
  fs.writeFileSync(path.join(workDir, 'notes', 'second.txt'), SECOND_NOTE + '\n');
  fs.writeFileSync(path.join(workDir, 'config.yaml'), 'subagents:\n  mappings:\n    helper: gpt-4o\n');
  fs.writeFileSync(path.join(workDir, '.claude', 'agents', 'helper.md'),
    '---\nname: helper\ndescription: Inspects files and reports their first lines\ntools: Read\n---\n\n' + HELPER_PROMPT + '\n');
  anthropic = await startAnthropicStandIn();
  openai = await startOpenAIStandIn(helperAnswer(workDir));
  proxy = await startProxy({
    binary, workDir, home: path.join(workDir, 'home'), upstreamUrl: anthropic.url,
    env: { OPENAI_BASE_URL: openai.url, OPENAI_API_KEY: 'sk-openai-test' },
  });
});

after(async () => {
  await proxy?.stop();
  await anthropic?.close();
  await openai?.close();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

function runClaude(prompt, timeoutMs) {
  return runClaudeCode({ claude, workDir, base: proxy.base, prompt, allowedTools: 'Read,Task,Agent', timeoutMs });
}

test('Claude Code finishes a task its OpenAI-mapped subagent does with two tool calls',
  { skip: claude && fs.existsSync(claude) ? false : 'the Claude Code client is not installed in tests/js' }, async () => {
    const run = await runClaude('Ask the helper subagent what notes/first.txt and notes/second.txt say.', 120000);
    const context = `\nexit ${run.code}${run.killed ? ' (killed)' : ''}\nstdout: ${run.stdout}\nstderr: ${run.stderr}\nproxy:\n${proxy.log()}`;
    assert.equal(run.killed, false, 'the client did not finish in time' + context);
    assert.equal(run.code, 0, context);
    const result = JSON.parse(run.stdout);
    assert.equal(result.is_error, false, context);
    assert.match(result.result, new RegExp(CONCLUSION), context);
    assert.match(result.result, new RegExp(FIRST_NOTE), context);
    assert.match(result.result, new RegExp(SECOND_NOTE), context);

    // The subagent's three steps went to OpenAI, each accepted by the checks of the real API,
    // the last one holding both tool calls with their results.
    assert.equal(openai.received.length, 3, context);
    for (const r of openai.received) assert.equal(r.error, '', 'refused: ' + JSON.stringify(r.body));
    const last = openai.received[2].body.messages;
    assert.deepEqual(last.filter((m) => m.role === 'tool').map((m) => m.tool_call_id), ['call_read_0', 'call_read_1']);
    assert.ok(last.find((m) => m.role === 'tool' && m.content.includes(FIRST_NOTE)), JSON.stringify(last));
    // No request of the subagent reached the Anthropic stand-in.
    for (const r of anthropic.received) {
      const system = JSON.stringify(r.body.system || '');
      assert.equal(system.includes(HELPER_PROMPT), false, 'a helper request went to Anthropic');
    }
  });
