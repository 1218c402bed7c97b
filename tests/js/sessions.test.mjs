// Browser tests of the sessions, search and spend parts of the page, at a desktop width and
// at a phone width: a client session (main agent, a subagent started by an Agent call, a
// title request, a 429) goes through the real proxy to a fake upstream, the client's own
// log of it lies under HOME, and headless Chromium checks what the page shows.
//
// Run from anywhere: TAPWISE_BINARY=/path/to/tapwise node --test tests/js/sessions.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './helpers/browser.mjs';
import { assertFits } from './helpers/page.mjs';
import { makeWorkDir, sendMessage, startProxy } from './helpers/proxy.mjs';

const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SCREENSHOTS = path.join(REPO_ROOT, 'build', 'screenshots');
const BINARY = process.env.TAPWISE_BINARY || path.join(REPO_ROOT, 'build', 'tapwise');

const PROJECT = '-home-dev-src-shop';
const SESSION = '5f2e0c1a-7b1d-4c55-9a0e-shop00000001';
const OTHER_SESSION = '77aa0000-2c3d-4e5f-8a9b-shop00000002';
const PROMPT = 'Find the flaky tests in the checkout module';
const SUB_PROMPT = 'List the checkout tests that fail at random';
const TITLE = 'Hunting flaky checkout tests';
const CLIENT_COST = 0.0412;

const MAIN_SYSTEM = [
  { type: 'text', text: 'x-anthropic-billing-header: cc_version=2.0.14; cc_entrypoint=cli' },
  { type: 'text', text: 'You are Claude Code, Anthropic\'s official CLI for Claude. ' + 'Follow the rules. '.repeat(400) },
];
const TOOLS = [{ name: 'Agent', description: 'Start a subagent', input_schema: { type: 'object' } }];

function mainBody(messages, stream) {
  return { model: 'claude-sonnet-4-5-20250929', max_tokens: 1024, stream, system: MAIN_SYSTEM, tools: TOOLS, messages };
}
const firstTurn = mainBody([{ role: 'user', content: PROMPT }], true);
const subagentBody = {
  model: 'claude-haiku-4-5', max_tokens: 512, tools: TOOLS,
  system: [{ type: 'text', text: 'x-anthropic-billing-header: cc_is_subagent=true' }, { type: 'text', text: 'You are an agent for Claude Code.' }],
  messages: [{ role: 'user', content: [{ type: 'text', text: SUB_PROMPT }] }],
};
const titleBody = {
  model: 'claude-haiku-4-5', max_tokens: 64,
  system: [{ type: 'text', text: 'Summarize this coding conversation in under 50 characters.' }],
  messages: [{ role: 'user', content: PROMPT }],
};
const secondTurn = mainBody([
  { role: 'user', content: PROMPT },
  { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_explore1', name: 'Agent', input: { subagent_type: 'Explore', prompt: SUB_PROMPT } }] },
  { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_explore1', content: 'cart_test and payment_test' }] },
], false);
const otherBody = mainBody([{ role: 'user', content: 'Rename the invoice module' }], false);

function message(id, model, text, usage) {
  return { id, type: 'message', role: 'assistant', model, content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null, usage };
}

function sse(res, data) {
  res.write('event: ' + data.type + '\ndata: ' + JSON.stringify(data) + '\n\n');
}

// The upstream for this session: each kind of request gets the answer the real API would give.
function startUpstream() {
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts).toString();
      const body = JSON.parse(raw);
      const json = (status, value, headers) => {
        res.writeHead(status, Object.assign({ 'Content-Type': 'application/json' }, headers || {}));
        res.end(JSON.stringify(value));
      };
      if (raw.includes('cc_is_subagent=true')) {
        return json(200, message('msg_sub1', 'claude-haiku-4-5', 'cart_test fails when the clock jumps', { input_tokens: 100, output_tokens: 50 }), { 'request-id': 'req_sub1' });
      }
      if (raw.includes('Summarize this coding')) return json(200, message('msg_title1', 'claude-haiku-4-5', TITLE, { input_tokens: 30, output_tokens: 5 }));
      if (raw.includes('tool_result')) {
        return json(429, { type: 'error', error: { type: 'rate_limit_error', message: 'Number of request tokens has exceeded your rate limit' } }, { 'retry-after': '10' });
      }
      if (body.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream' });
        sse(res, { type: 'message_start', message: { id: 'msg_main1', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [], usage: { input_tokens: 10, cache_read_input_tokens: 20000, cache_creation_input_tokens: 5000, cache_creation: { ephemeral_5m_input_tokens: 1000, ephemeral_1h_input_tokens: 4000 }, output_tokens: 1 } } });
        sse(res, { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
        sse(res, { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'I will send an explorer.' } });
        sse(res, { type: 'content_block_start', index: 1, content_block: { type: 'tool_use', id: 'toolu_explore1', name: 'Agent', input: {} } });
        sse(res, { type: 'content_block_delta', index: 1, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ subagent_type: 'Explore', description: 'find flaky', prompt: SUB_PROMPT }) } });
        sse(res, { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 200 } });
        sse(res, { type: 'message_stop' });
        return res.end();
      }
      return json(200, message('msg_other1', 'claude-opus-4-5', 'Renamed.', { input_tokens: 1000, output_tokens: 100 }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: 'http://127.0.0.1:' + server.address().port,
    close: () => new Promise((r) => server.close(r)),
  })));
}

function logRecord(n, type, extra, timestamp) {
  const r = Object.assign({ type, sessionId: SESSION, uuid: 'u' + n, parentUuid: n > 1 ? 'u' + (n - 1) : null, isSidechain: false, userType: 'external', cwd: '/home/dev/src/shop', version: '2.0.14' }, extra);
  if (timestamp) r.timestamp = timestamp;
  return r;
}

// The client's log of the session: turns among internal records, some of them without a time.
function conversationFixture() {
  return {
    [PROJECT]: {
      [SESSION]: [
        logRecord(1, 'mode', { mode: 'default' }),
        logRecord(2, 'user', { message: { role: 'user', content: PROMPT } }, '2025-06-01T09:00:00.000Z'),
        logRecord(3, 'file-history-snapshot', { snapshot: {} }),
        logRecord(4, 'attachment', { attachment: { type: 'todo' } }),
        logRecord(5, 'assistant', { message: { id: 'msg_main1', role: 'assistant', model: 'claude-sonnet-4-5-20250929', content: [{ type: 'text', text: 'I will send an explorer.' }] } }, '2025-06-01T09:00:04.000Z'),
        logRecord(6, 'ai-title', { title: TITLE }),
        logRecord(7, 'cost-state', { costUSD: CLIENT_COST }),
        logRecord(8, 'user', { message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_explore1', content: 'cart_test and payment_test' }] } }, '2025-06-01T09:00:30.000Z'),
      ],
    },
    [PROJECT + '/' + SESSION + '/subagents']: {
      'agent-a1': [
        { type: 'user', sessionId: SESSION, isSidechain: true, uuid: 's1', message: { role: 'user', content: SUB_PROMPT }, timestamp: '2025-06-01T09:00:05.000Z' },
        { type: 'assistant', sessionId: SESSION, isSidechain: true, uuid: 's2', message: { id: 'msg_sub1', role: 'assistant', content: [{ type: 'text', text: 'cart_test fails when the clock jumps' }] }, timestamp: '2025-06-01T09:00:20.000Z' },
      ],
    },
  };
}

let upstream;
let proxy;
let work;
let browser;
const pageErrors = [];

async function send(body, session) {
  const res = await sendMessage(proxy.base, body, session ? { 'X-Claude-Code-Session-Id': session } : {});
  return res.status;
}

async function shot(page, name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name), fullPage: false });
}

async function newPage(width, height) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme: 'light' });
  await context.route('**/*', (route) => (route.request().url().startsWith(proxy.base + '/') ? route.continue() : route.abort()));
  const page = await context.newPage();
  page.on('pageerror', (err) => pageErrors.push('page error: ' + err.message));
  page.on('console', (msg) => { if (msg.type() === 'error') pageErrors.push('console: ' + msg.text()); });
  return page;
}

let loads = 0;
function pageUrl(hash) { return proxy.base + '/?load=' + (++loads) + '#/' + hash; }

describe('sessions, search and spend on the page', { timeout: 180000 }, () => {
  before(async () => {
    upstream = await startUpstream();
    work = makeWorkDir({ repoRoot: REPO_ROOT, conversations: conversationFixture() });
    fs.writeFileSync(path.join(work.home, '.claude', 'projects', PROJECT, SESSION, 'subagents', 'agent-a1.meta.json'),
      JSON.stringify({ agentType: 'Explore', description: 'Find flaky checkout tests' }));
    proxy = await startProxy({ binary: BINARY, workDir: work.dir, home: work.home, upstreamUrl: upstream.url });
    const statuses = [];
    statuses.push(await send(firstTurn, SESSION));
    statuses.push(await send(subagentBody, SESSION));
    statuses.push(await send(titleBody, SESSION));
    statuses.push(await send(secondTurn, SESSION));
    // A new second: the other session is the newest one.
    await new Promise((r) => setTimeout(r, 1100));
    statuses.push(await send(otherBody, OTHER_SESSION));
    assert.deepEqual(statuses, [200, 200, 200, 429, 200], proxy.log());
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (proxy) await proxy.stop();
    if (upstream) await upstream.close();
    if (work) fs.rmSync(work.dir, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  test('the sessions view lists sessions with title, requests, tokens, cost and errors', async () => {
    const page = await newPage(1440, 900);
    await page.goto(pageUrl('sessions'));
    const rows = page.locator('#sessions-table .srow');
    await rows.nth(1).waitFor();
    assert.equal(await rows.count(), 2);
    assert.equal(await rows.nth(0).getAttribute('data-session'), OTHER_SESSION);
    const ours = page.locator(`#sessions-table .srow[data-session="${SESSION}"]`);
    assert.equal((await ours.locator('.title').textContent()).trim(), TITLE);
    const sub = await ours.locator('.sub').first().textContent();
    assert.match(sub, /4 requests/);
    assert.match(sub, /140 in · 25.0k cache · 255 out/);
    // 0.036780 + 0.000350 + 0.000055 at list prices
    assert.match(sub, /\$0\.0372/);
    assert.match(sub, /1 error/);
    assert.match(await ours.locator('.sub').nth(1).textContent(), /main · Explore · utility/);

    await ours.click();
    const tl = page.locator('#timeline .tl');
    await tl.locator('.tl-row').first().waitFor();
    assert.equal(await tl.locator('.tl-row').count(), 4);
    // The subagent's request sits in the run of the Agent call that started it.
    const run = tl.locator('.tl-run');
    assert.equal(await run.count(), 1);
    assert.equal(await run.getAttribute('data-tool-use-id'), 'toolu_explore1');
    assert.equal(await run.locator('.tl-row').getAttribute('data-agent'), 'Explore');
    assert.deepEqual(await tl.locator(':scope > .tl-row').evaluateAll((els) => els.map((e) => e.dataset.agent)), ['main', 'utility', 'main']);
    // Each answered request has a bar for the first byte and one for the total time.
    const bars = await tl.locator('.tl-row').first().locator('.tl-bars span').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().width));
    assert.equal(bars.length, 2);
    assert.ok(bars[1] > 0 && bars[1] >= bars[0], 'total bar at least as long as the first-byte bar: ' + bars);
    assert.match(await page.textContent('#timeline .tl-head'), /Client's own figure \$0\.0412/);
    await shot(page, 'sessions-1440.png');

    // A timeline row opens its request, whose detail leads to the client's log entry.
    await tl.locator('.tl-row').first().click();
    await page.locator('#detail .detail-head').waitFor();
    await page.locator('#detail-conversation').click();
    const target = page.locator('#session-view .record.target');
    await target.waitFor();
    assert.equal(await target.getAttribute('data-msg'), 'msg_main1');
    // And the entry leads back to the request.
    await target.locator('.request-link').click();
    await page.locator('#detail .detail-head').waitFor();
    const selected = await page.locator('#requests-body tr.selected').getAttribute('data-id');
    assert.equal((await page.locator('#detail .detail-head .mono').textContent()).trim(), selected);
    assert.match(await page.textContent('#detail .meta'), /msg_main1/);
    await page.context().close();
  });

  test('the requests view searches text and filters by agent, status and session', async () => {
    const page = await newPage(1440, 900);
    await page.goto(pageUrl('requests'));
    const rows = page.locator('#requests-body tr');
    await rows.first().waitFor();
    assert.equal(await rows.count(), 5);
    // Cost, cache and agent columns; an unknown cost reads "—", never $0.
    const byAgent = await rows.evaluateAll((trs) => trs.map((t) => [t.querySelector('.c-agent').textContent, t.querySelector('.c-cache').textContent, t.querySelector('.c-cost').textContent]));
    assert.deepEqual(byAgent.map((r) => r[0]), ['main', 'main', 'utility', 'Explore', 'main']);
    assert.deepEqual(byAgent[4].slice(1), ['25.0k', '$0.0368']);
    assert.equal(byAgent[1][2], '—');
    const headline = await page.textContent('#stats');
    assert.match(headline, /Cost\$0\.0447/);
    assert.match(headline, /ok only/);
    assert.match(headline, /\+ 25.0k cache/);

    const search = async (text, count) => {
      await page.fill('#text-search', text);
      await page.press('#text-search', 'Enter');
      await page.waitForFunction((n) => document.querySelectorAll('#requests-body tr').length === n || (n === 0 && !document.querySelector('#requests-empty').hidden), count);
    };
    await search('flaky', 2);
    await search('clock', 1);
    assert.match(await rows.first().textContent(), /Explore/);
    await search('nowhere-to-be-found', 0);
    assert.match(await page.textContent('#requests-empty'), /No requests match text “nowhere-to-be-found”/);
    await search('', 5);

    await page.selectOption('#status-filter', 'error');
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 1);
    assert.equal((await rows.first().locator('.c-status').textContent()).trim(), '429');
    await page.selectOption('#status-filter', '');
    await page.selectOption('#agent-filter', 'utility');
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 1);
    assert.match(page.url(), /agent=utility/);
    await page.selectOption('#agent-filter', '');
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 5);
    await shot(page, 'requests-1440.png');

    await page.goto(pageUrl('requests?session=' + OTHER_SESSION));
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 1);
    assert.equal(await page.isVisible('#session-chip'), true);
    await page.click('#session-chip');
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 5);
    await page.context().close();
  });

  test('the conversations view folds internal records, keeps file order and nests subagent logs', async () => {
    const page = await newPage(1440, 900);
    await page.goto(pageUrl('conversations?project=' + encodeURIComponent(PROJECT)));
    const item = page.locator(`#sessions-list .item[data-session="${SESSION}"]`);
    await item.waitFor();
    assert.equal(await page.locator('#projects-list .item').count(), 1, 'subagent logs are no project of their own');
    assert.equal((await item.locator('.title').textContent()).trim(), TITLE);
    assert.match(await item.locator('.subagent').textContent(), /Explore: Find flaky checkout tests/);
    await item.click();
    const view = page.locator('#session-view');
    await view.locator('.record').first().waitFor();
    // The turns in order, each run of internal records behind one closed fold.
    const shown = await view.locator('.records > *').evaluateAll((els) => els.filter((e) => !e.hidden).map((e) => e.tagName === 'DETAILS' ? e.querySelector('summary').textContent + (e.open ? ' open' : '') : e.dataset.type));
    assert.deepEqual(shown, ['internal records (1)', 'user', 'internal records (2)', 'assistant', 'internal records (2)', 'user']);
    const fold = view.locator('details.internal').nth(1);
    await fold.locator('summary').click();
    await fold.locator('.record').nth(1).waitFor();
    assert.deepEqual(await fold.locator('.record').evaluateAll((els) => els.map((e) => e.dataset.type)), ['file-history-snapshot', 'attachment']);
    assert.match(await view.locator('.session-head').textContent(), /client's own cost figure: \$0\.0412/);
    await shot(page, 'conversations-1440.png');

    await item.locator('.subagent').click();
    await page.waitForFunction(() => document.querySelectorAll('#session-view .record').length === 2);
    assert.match(await view.locator('.session-head').textContent(), /Explore/);
    assert.match(page.url(), /log=/);
    await page.context().close();
  });

  test('at 390 px every view stacks its columns and nothing runs off the side', async () => {
    const page = await newPage(390, 844);
    await page.goto(pageUrl('requests'));
    await page.locator('#requests-body tr').first().waitFor();
    await assertFits(page, 'requests');
    await shot(page, 'requests-390.png');
    await page.locator('#requests-body tr').first().click();
    await page.locator('#detail .detail-head').waitFor();
    await assertFits(page, 'request detail');
    await page.locator('#detail').scrollIntoViewIfNeeded();
    await shot(page, 'request-detail-390.png');

    await page.goto(pageUrl('sessions?id=' + SESSION));
    await page.locator('#timeline .tl-row').first().waitFor();
    await assertFits(page, 'sessions');
    const widths = await page.evaluate(() => ['#sessions-col-list', '#timeline-col'].map((s) => document.querySelector(s).getBoundingClientRect().width));
    for (const w of widths) assert.ok(w >= 360, 'a stacked column takes the width: ' + widths);
    await shot(page, 'sessions-390.png');

    await page.goto(pageUrl('conversations?project=' + encodeURIComponent(PROJECT) + '&session=' + SESSION));
    await page.locator('#session-view .record').first().waitFor();
    await assertFits(page, 'conversations');
    const cols = await page.evaluate(() => ['#projects-col', '#sessions-col', '#session-col'].map((s) => document.querySelector(s).getBoundingClientRect().width));
    for (const w of cols) assert.ok(w >= 360, 'a stacked column takes the width: ' + cols);
    await shot(page, 'conversations-390.png');
    await page.context().close();
  });
});
