// The real client in a project folder whose own .claude/agents defines the subagent, while
// Tapwise runs from another folder: the proxy learns the project folder from the working
// directory the client states in its requests (and, for later starts, from the client's
// conversation logs) and routes the subagent to its OpenAI model from the session's first
// request on, with no agent file copied by hand. The stand-ins are those of
// openai_claude_code.test.mjs (helpers/helper_subagent.mjs).
//
// Run with: node --test tests/js/project_agents_claude_code.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { claudeBinary, runClaude } from './helpers/claude_code.mjs';
import { CONCLUSION, FIRST_NOTE, HELPER_PROMPT, helperAnswer, startAnthropicStandIn } from './helpers/helper_subagent.mjs';
import { startOpenAIStandIn } from './helpers/openai_standin.mjs';
import { sendMessage, startProxy } from './helpers/proxy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');

const claude = claudeBinary();
let anthropic;
let openai;
let proxy;
let root;
let project;

before(async () => {
  if (!claude || !fs.existsSync(claude)) return;
  root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-project-agents-')));
  // The client runs in the project, with its home and tmp folders inside it.
  project = path.join(root, 'project');
  const proxyDir = path.join(root, 'tapwise');
  for (const dir of [path.join(project, '.claude', 'agents'), path.join(project, 'notes'),
    proxyDir, path.join(project, 'home'), path.join(project, 'tmp')]) {
    fs.mkdirSync(dir, { recursive: true });
  }
  fs.writeFileSync(path.join(project, 'notes', 'first.txt'), FIRST_NOTE + '\n');
  fs.writeFileSync(path.join(project, 'notes', 'second.txt'), 'second\n');
  fs.writeFileSync(path.join(project, '.claude', 'agents', 'helper.md'),
    '---\nname: helper\ndescription: Inspects files and reports their first lines\ntools: Read\n---\n\n' + HELPER_PROMPT + '\n');
  // The mapping lives with the proxy, which runs outside the project.
  fs.writeFileSync(path.join(proxyDir, 'config.yaml'), 'subagents:\n  mappings:\n    helper: gpt-4o\n');
  anthropic = await startAnthropicStandIn();
  openai = await startOpenAIStandIn(helperAnswer(project));
  proxy = await startProxy({
    binary, workDir: proxyDir, home: path.join(project, 'home'), upstreamUrl: anthropic.url,
    env: { OPENAI_BASE_URL: openai.url, OPENAI_API_KEY: 'sk-openai-test' },
  });
});

after(async () => {
  await proxy?.stop();
  await anthropic?.close();
  await openai?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a project-level agent is routed to OpenAI from the session\'s first request',
  { skip: claude && fs.existsSync(claude) ? false : 'the Claude Code client is not installed in tests/js' }, async () => {
    // Before the client ran, the proxy knew no definition and said so.
    assert.match(proxy.log(), /Subagent helper → gpt-4o: no helper\.md in/);
    const session = {
      claude, workDir: project, base: proxy.base, allowedTools: 'Read,Task,Agent', timeoutMs: 120000,
      prompt: 'Ask the helper subagent what notes/first.txt and notes/second.txt say.',
    };
    const before = anthropic.received.length;
    const run = await runClaude(session);
    const context = `\nexit ${run.code}${run.killed ? ' (killed)' : ''}\nstdout: ${run.stdout}\nstderr: ${run.stderr}\nproxy:\n${proxy.log()}`;
    assert.equal(run.killed, false, 'the client did not finish in time' + context);
    assert.equal(run.code, 0, context);
    // The definition was found in the project, and the table says where.
    assert.ok(proxy.log().includes(path.join(project, '.claude', 'agents', 'helper.md')), context);
    const result = JSON.parse(run.stdout);
    assert.match(result.result, new RegExp(CONCLUSION), context);
    assert.match(result.result, new RegExp(FIRST_NOTE), context);
    // The subagent's requests went to OpenAI, none to Anthropic.
    assert.equal(openai.received.length, 3, context);
    for (const r of anthropic.received.slice(before)) {
      assert.equal(JSON.stringify(r.body.system || '').includes(HELPER_PROMPT), false, 'a helper request went to Anthropic');
    }
  });
