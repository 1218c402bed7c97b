// Browser tests of index.html served by the real proxy: requests go through the proxy to a
// fake upstream, then headless Chromium checks what the page shows.
//
// Run from anywhere: TAPWISE_BINARY=/path/to/tapwise node --test tests/js/browser.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './helpers/browser.mjs';
import {
  FINAL_ANSWER, FIRST_PROMPT, OLDER_SESSION, OTHER_PROJECT, PROJECT, SESSION, conversationFixtures,
} from './helpers/conversations.mjs';
import { HOLD_MARKER, RATE_LIMIT_BODY, STREAM_DATA_LINES, answerFor, startFakeUpstream } from './helpers/fake_upstream.mjs';
import { makePng } from './helpers/png.mjs';
import { REVIEWER_MODEL, REVIEWER_PROMPT, makeWorkDir, sendMessage, startProxy } from './helpers/proxy.mjs';

const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SCREENSHOTS = path.join(REPO_ROOT, 'build', 'screenshots');
const BINARY = process.env.TAPWISE_BINARY || path.join(REPO_ROOT, 'build', 'tapwise');

const FILLERS = 55;
const FILLER_MODEL = 'claude-3-7-sonnet-20250219';
const XSS = '<img src=x onerror=window.__pwned=1>';

const PLAIN = {
  model: 'claude-3-5-sonnet-20241022',
  prompt: 'Explain the result of the calculator briefly.',
};
const STREAMED = { model: 'claude-3-5-sonnet-20241022', prompt: 'Write a haiku about autumn wind.' };
const REROUTED = { model: 'claude-sonnet-4-20250514', prompt: 'Review this diff: - return 1; + return 0;' };
const LIMITED = { model: 'claude-3-opus-20240229', prompt: 'This one hits the rate limit.' };
const HOSTILE = { model: 'claude-3-5-haiku-20241022', prompt: 'Show ' + XSS + ' and </script><script>window.__pwned=2</script> as text' };
const LIVE = { model: 'claude-3-5-sonnet-20241022', prompt: 'A request that arrives while the page is open.' };

const IMAGE_W = 24;
const IMAGE_H = 16;
const IMAGE = makePng(IMAGE_W, IMAGE_H, (x, y) => [x * 10, y * 15, 200]).toString('base64');

function userText(text) { return { role: 'user', content: [{ type: 'text', text }] }; }

const plainBody = {
  model: PLAIN.model,
  max_tokens: 512,
  system: [{ type: 'text', text: 'You are a patient arithmetic tutor.' }],
  tools: [{ name: 'calculator', description: 'Evaluates an arithmetic expression.', input_schema: { type: 'object', properties: { expression: { type: 'string' } }, required: ['expression'] } }],
  messages: [
    { role: 'user', content: [{ type: 'text', text: 'What is two plus two?' }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: IMAGE } }] },
    { role: 'assistant', content: [{ type: 'text', text: 'Let me calculate.' }, { type: 'tool_use', id: 'toolu_calc1', name: 'calculator', input: { expression: '2+2' } }] },
    { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_calc1', content: '4' }, { type: 'text', text: PLAIN.prompt }] },
  ],
};
const streamedBody = { model: STREAMED.model, max_tokens: 256, stream: true, messages: [userText(STREAMED.prompt)] };
const reroutedBody = {
  model: REROUTED.model,
  max_tokens: 1024,
  system: [
    { type: 'text', text: "You are Claude Code, Anthropic's official CLI for Claude." },
    { type: 'text', text: REVIEWER_PROMPT },
  ],
  messages: [userText(REROUTED.prompt)],
};
const limitedBody = { model: LIMITED.model, max_tokens: 64, messages: [userText(LIMITED.prompt)] };
const hostileBody = {
  model: HOSTILE.model,
  max_tokens: 64,
  system: [{ type: 'text', text: 'System text with ' + XSS + ' and </script> inside.' }],
  messages: [userText(HOSTILE.prompt)],
};

let upstream;
let proxy;
let work;
let browser;
let context;
let page;
const pageErrors = [];
const foreignRequests = [];

async function sendOk(body) {
  const res = await sendMessage(proxy.base, body);
  return res;
}

async function apiTotal() {
  const res = await fetch(proxy.base + '/api/requests?limit=1&summary=true');
  return (await res.json()).total;
}

function row(text) { return page.locator('#requests-body tr', { hasText: text }); }

// A fresh document each time: a change of the hash alone would keep the old page state.
let loads = 0;
function pageUrl(hash) { return proxy.base + '/?load=' + (++loads) + '#/' + hash; }

async function openRequests() {
  await page.goto(pageUrl('requests'));
  await page.locator('#requests-body tr').first().waitFor();
}

async function shot(name) {
  fs.mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOTS, name) });
}

async function openDetailOf(text) {
  await row(text).click();
  await page.locator('#detail .detail-head').waitFor();
  await page.locator('#detail details[data-sec=answer]').waitFor();
}

describe('browser page', { timeout: 180000 }, () => {
  before(async () => {
    upstream = await startFakeUpstream();
    work = makeWorkDir({ repoRoot: REPO_ROOT, conversations: conversationFixtures() });
    proxy = await startProxy({ binary: BINARY, workDir: work.dir, home: work.home, upstreamUrl: upstream.url });

    // Older traffic first, so that the interesting requests are the newest page.
    const fillers = [];
    for (let i = 0; i < FILLERS; i++) fillers.push({ model: FILLER_MODEL, max_tokens: 16, messages: [userText('Filler request number ' + i)] });
    for (let i = 0; i < fillers.length; i += 8) await Promise.all(fillers.slice(i, i + 8).map(sendOk));
    // Stored times have whole seconds: a new second keeps the requests below after every filler.
    await new Promise((r) => setTimeout(r, 1100));
    const results = [];
    for (const body of [plainBody, streamedBody, reroutedBody, limitedBody, hostileBody]) results.push(await sendOk(body));
    assert.deepEqual(results.map((r) => r.status), [200, 200, 200, 429, 200], proxy.log());

    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1440, height: 900 }, colorScheme: 'light' });
    // The page runs under the policy the proxy serves it with; every request it makes is watched.
    await context.route('**/*', async (route) => {
      const req = route.request();
      if (!req.url().startsWith(proxy.base + '/')) {
        foreignRequests.push(req.url());
        return route.abort();
      }
      return route.continue();
    });
    page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push('page error: ' + err.message));
    page.on('console', (msg) => {
      if (msg.type() === 'error') pageErrors.push('console: ' + msg.text());
    });
  });

  after(async () => {
    if (browser) await browser.close();
    if (proxy) await proxy.stop();
    if (upstream) await upstream.close();
    if (work) fs.rmSync(work.dir, { recursive: true, force: true });
  });

  test('the list shows each request with its models, status, mode and tokens', async () => {
    await openRequests();
    const plain = answerFor(PLAIN.prompt);
    const streamed = answerFor(STREAMED.prompt);
    const rerouted = answerFor(REROUTED.prompt);
    const cases = [
      { text: PLAIN.prompt, model: PLAIN.model, routed: null, status: '200', cls: 's2', mode: 'sync', tokens: [plain.inputTokens, plain.outputTokens] },
      { text: STREAMED.prompt, model: STREAMED.model, routed: null, status: '200', cls: 's2', mode: 'SSE', tokens: [streamed.inputTokens, streamed.outputTokens] },
      { text: REROUTED.prompt, model: REROUTED.model, routed: REVIEWER_MODEL, status: '200', cls: 's2', mode: 'sync', tokens: [rerouted.inputTokens, rerouted.outputTokens] },
      { text: LIMITED.prompt, model: LIMITED.model, routed: null, status: '429', cls: 's4', mode: 'sync', tokens: ['—', '—'] },
    ];
    for (const c of cases) {
      const r = row(c.text);
      assert.equal(await r.count(), 1, c.text);
      assert.equal((await r.locator('.model-cell .m').first().textContent()).trim(), c.model, c.text);
      const routed = r.locator('.model-cell .m.routed');
      if (c.routed) {
        assert.equal((await routed.textContent()).trim(), c.routed);
        assert.match(await r.getAttribute('class'), /rerouted/);
      } else {
        assert.equal(await routed.count(), 0, c.text + ' must not look rerouted');
      }
      const status = r.locator('.c-status .status');
      assert.equal((await status.textContent()).trim(), c.status, c.text);
      assert.match(await status.getAttribute('class'), new RegExp('\\b' + c.cls + '\\b'), c.text);
      assert.equal((await r.locator('.c-stream').textContent()).trim(), c.mode, c.text);
      assert.equal((await r.locator('.c-in').textContent()).trim(), String(c.tokens[0]), c.text);
      assert.equal((await r.locator('.c-out').textContent()).trim(), String(c.tokens[1]), c.text);
    }
    // The upstream saw the mapped model for the reviewer's request.
    const seen = upstream.received.find((q) => JSON.stringify(q.body).includes(REROUTED.prompt));
    assert.equal(seen.body.model, REVIEWER_MODEL);
    // Newest first: the five requests sent after the fillers lead the list (times have whole
    // seconds, so their order among themselves is not fixed).
    const previews = await page.locator('#requests-body tr .c-preview').allTextContents();
    assert.deepEqual(previews.slice(0, 5).filter((p) => p.startsWith('Filler')), []);
    assert.ok(previews.slice(5).every((p) => p.startsWith('Filler')));
    await shot('requests.png');
  });

  test('a request detail shows the system prompt, the turns, tools, answer, headers and raw record', async () => {
    await openRequests();
    await openDetailOf(PLAIN.prompt);
    const detail = page.locator('#detail');
    assert.match(await detail.locator('details[data-sec=system]').textContent(), /patient arithmetic tutor/);
    const msgs = detail.locator('details[data-sec=messages] .msg');
    assert.equal(await msgs.count(), 3);
    assert.deepEqual(await msgs.locator('.role').allTextContents(), ['user', 'assistant', 'user']);
    // The image is shown from its base64 data and really decodes.
    const img = msgs.nth(0).locator('img');
    await img.waitFor();
    assert.ok((await img.getAttribute('src')).startsWith('data:image/png;base64,'));
    assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth), IMAGE_W);
    await shot('detail.png');
    const call = msgs.nth(1).locator('.block.tool-use');
    assert.equal((await call.locator('.name').textContent()).trim(), 'calculator');
    assert.deepEqual(JSON.parse(await call.locator('pre').textContent()), { expression: '2+2' });
    const result = msgs.nth(2).locator('.block.tool-result');
    assert.equal((await result.locator('.name').textContent()).trim(), 'calculator', 'the result names the tool it answers');
    assert.equal((await result.locator('pre').textContent()).trim(), '4');

    const answer = detail.locator('details[data-sec=answer]');
    const expected = answerFor(PLAIN.prompt);
    assert.equal((await answer.locator('.msg.assistant .text').textContent()).trim(), expected.text);
    assert.match(await answer.locator('.answer-meta').textContent(), /end_turn/);
    assert.match(await answer.locator('.answer-meta').textContent(), new RegExp(expected.inputTokens + ' in · ' + expected.outputTokens + ' out'));

    // Tools and headers start folded and open on demand.
    const tools = detail.locator('details[data-sec=tools]');
    assert.equal(await tools.getAttribute('open'), null);
    await tools.locator('summary').click();
    // Wait for the opened fold's content itself: its drawing must not be raced.
    await tools.locator('.sec-body .tool-def', { hasText: 'calculator' }).waitFor();
    assert.match(await tools.textContent(), /calculator/);
    const headers = detail.locator('details[data-sec=headers]');
    await headers.locator('summary').click();
    const apiKeyRow = headers.locator('tr', { hasText: 'X-Api-Key' });
    assert.equal((await apiKeyRow.locator('td').nth(1).textContent()).trim(), '[REDACTED]');
    assert.doesNotMatch(await headers.textContent(), /sk-ant-test-secret/);

    const raw = detail.locator('details[data-sec=raw]');
    await raw.locator('summary').click();
    const record = JSON.parse(await raw.locator('pre').textContent());
    assert.equal(record.model, PLAIN.model);
    assert.equal(record.response.statusCode, 200);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: proxy.base });
    await page.click('#copy-raw');
    assert.deepEqual(JSON.parse(await page.evaluate(() => navigator.clipboard.readText())), record);
    await page.evaluate(() => { document.querySelector('#detail').scrollTop = 0; });
    await page.emulateMedia({ colorScheme: 'dark' });
    await shot('detail-dark.png');
    await page.emulateMedia({ colorScheme: 'light' });
  });

  test('a streamed answer is shown reassembled, with its events folded away', async () => {
    await openRequests();
    await openDetailOf(STREAMED.prompt);
    const detail = page.locator('#detail');
    const expected = answerFor(STREAMED.prompt);
    const answer = detail.locator('details[data-sec=answer]');
    assert.equal((await answer.locator('.msg.assistant .text').textContent()).trim(), expected.text);
    assert.match(await answer.locator('.answer-meta').textContent(), /end_turn/);
    assert.match(await detail.locator('.meta').textContent(), /streamed/);
    const chunks = detail.locator('details[data-sec=chunks]');
    assert.equal(await chunks.getAttribute('open'), null);
    assert.equal((await chunks.locator('summary .count').textContent()).trim(), String(STREAM_DATA_LINES));
    await chunks.locator('summary').click();
    // The chunks are drawn when the section opens: wait for the last one before counting.
    await chunks.locator('.chunk').nth(STREAM_DATA_LINES - 1).waitFor();
    assert.equal(await chunks.locator('.chunk').count(), STREAM_DATA_LINES);
    assert.equal((await chunks.locator('.chunk .t').first().textContent()).trim(), 'message_start');
  });

  test('a failed request shows the upstream error', async () => {
    await openRequests();
    await openDetailOf(LIMITED.prompt);
    const answer = page.locator('#detail details[data-sec=answer]');
    assert.equal((await answer.locator('.answer-meta .status').textContent()).trim(), '429');
    const notice = (await answer.locator('.notice.err').textContent()).trim();
    assert.equal(notice, RATE_LIMIT_BODY.error.type + ': ' + RATE_LIMIT_BODY.error.message);
  });

  test('recorded markup is shown as text and never runs', async () => {
    await openRequests();
    const r = row('as text');
    assert.equal((await r.locator('.c-preview').textContent()).trim(), HOSTILE.prompt);
    await openDetailOf('as text');
    const detail = page.locator('#detail');
    assert.equal((await detail.locator('details[data-sec=messages] .msg .text').textContent()).trim(), HOSTILE.prompt);
    assert.match(await detail.locator('details[data-sec=system]').textContent(), /<img src=x onerror=window.__pwned=1> and <\/script> inside/);
    assert.equal((await detail.locator('details[data-sec=answer] .msg.assistant .text').textContent()).trim(), answerFor(HOSTILE.prompt).text);
    const injected = await page.evaluate(() => ({
      pwned: typeof window.__pwned,
      images: document.querySelectorAll('img[src="x"]').length,
      scripts: [...document.scripts].filter((s) => s.textContent.includes('__pwned')).length,
    }));
    assert.deepEqual(injected, { pwned: 'undefined', images: 0, scripts: 0 });
  });

  test('the model filter narrows the list and clearing it brings everything back', async () => {
    await openRequests();
    const total = await apiTotal();
    await page.fill('#model-filter', 'OPUS');
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 1);
    assert.equal((await page.locator('#requests-body tr .c-status').textContent()).trim(), '429');
    assert.equal((await page.textContent('#page-info')).trim(), '1–1 of 1');
    assert.match(page.url(), /model=OPUS/);

    await page.fill('#model-filter', 'no-such-model');
    await page.locator('#requests-empty h3').waitFor();
    assert.match(await page.textContent('#requests-empty'), /No requests match/);

    await page.fill('#model-filter', '');
    await page.waitForFunction(() => document.querySelectorAll('#requests-body tr').length === 50);
    assert.equal((await page.textContent('#page-info')).trim(), '1–50 of ' + total);
  });

  test('paging walks through the history without overlap', async () => {
    await openRequests();
    const total = await apiTotal();
    assert.equal(total, FILLERS + 5);
    const ids = () => page.$$eval('#requests-body tr', (trs) => trs.map((t) => t.dataset.id));
    const first = await ids();
    assert.equal(first.length, 50);
    assert.equal(await page.isDisabled('#page-prev'), true);
    await page.click('#page-next');
    await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('51'));
    const second = await ids();
    assert.equal(second.length, total - 50);
    assert.equal((await page.textContent('#page-info')).trim(), '51–' + total + ' of ' + total);
    assert.equal(await page.isDisabled('#page-next'), true);
    assert.deepEqual(second.filter((id) => first.includes(id)), []);
    assert.ok((await page.locator('#requests-body tr', { hasText: 'Filler request' }).count()) === second.length, 'the oldest page holds only fillers');
    // The page survives a reload through its address.
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('51'));
    await page.click('#page-first');
    await page.waitForFunction(() => document.querySelector('#page-info').textContent.startsWith('1–50'));
  });

  test('new requests appear live without losing the selection', async () => {
    await openRequests();
    await openDetailOf(STREAMED.prompt);
    const selectedId = await row(STREAMED.prompt).getAttribute('data-id');
    // Scrolled down the list: the row at the top of the view must stay where it is.
    const anchorBefore = await page.evaluate(() => {
      const pane = document.querySelector('#list-scroll');
      pane.scrollTop = 300;
      const top = pane.getBoundingClientRect().top;
      const tr = [...pane.querySelectorAll('#requests-body tr')].find((t) => t.getBoundingClientRect().top >= top + 30);
      window.__sameDocument = true;
      return { id: tr.dataset.id, top: tr.getBoundingClientRect().top };
    });
    const res = await sendOk({ model: LIVE.model, max_tokens: 32, messages: [userText(LIVE.prompt)] });
    assert.equal(res.status, 200);
    await row(LIVE.prompt).waitFor({ state: 'attached', timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'no reload');
    const anchorTop = await page.evaluate((id) => document.querySelector(`#requests-body tr[data-id="${id}"]`).getBoundingClientRect().top, anchorBefore.id);
    assert.ok(Math.abs(anchorTop - anchorBefore.top) < 2, 'the row in view moved from ' + anchorBefore.top + ' to ' + anchorTop);
    assert.equal(await page.locator('#requests-body tr.selected').getAttribute('data-id'), selectedId);
    assert.equal((await page.locator('#detail .detail-head .mono').textContent()).trim(), selectedId);
    assert.match(await page.locator('#requests-body tr').first().textContent(), new RegExp(LIVE.prompt));
  });

  test('an answer that arrives later fills in its row and the open detail', async () => {
    await openRequests();
    const prompt = 'Slow answer ' + HOLD_MARKER;
    const pending = sendOk({ model: LIVE.model, max_tokens: 32, messages: [userText(prompt)] });
    try {
      const r = row(prompt);
      await r.waitFor({ timeout: 15000 });
      assert.equal((await r.locator('.c-status').textContent()).trim(), 'wait');
      assert.equal((await r.locator('.c-dur').textContent()).trim(), '—');
      await r.click();
      await page.locator('#detail details[data-sec=answer]').waitFor();
      assert.match(await page.textContent('#detail details[data-sec=answer]'), /No answer recorded yet/);
    } finally {
      for (let i = 0; i < 750 && upstream.heldCount() === 0; i++) await new Promise((res) => setTimeout(res, 20));
      upstream.release();
    }
    assert.equal((await pending).status, 200);
    const expected = answerFor(prompt);
    await page.waitForFunction((p) => {
      const tr = [...document.querySelectorAll('#requests-body tr')].find((t) => t.textContent.includes(p));
      return tr && tr.querySelector('.c-status').textContent.trim() === '200';
    }, prompt, { timeout: 15000 });
    assert.equal((await row(prompt).locator('.c-out').textContent()).trim(), String(expected.outputTokens));
    await page.locator('#detail details[data-sec=answer] .msg.assistant .text').waitFor({ timeout: 15000 });
    assert.equal((await page.textContent('#detail details[data-sec=answer] .msg.assistant .text')).trim(), expected.text);
  });

  test('keys move the selection and close the detail; a chart bar opens its request', async () => {
    await openRequests();
    const ids = await page.$$eval('#requests-body tr', (trs) => trs.map((t) => t.dataset.id));
    await page.keyboard.press('j');
    await page.locator('#detail .detail-head').waitFor();
    assert.equal(await page.locator('#requests-body tr.selected').getAttribute('data-id'), ids[0]);
    await page.keyboard.press('j');
    assert.equal(await page.locator('#requests-body tr.selected').getAttribute('data-id'), ids[1]);
    await page.keyboard.press('k');
    assert.equal(await page.locator('#requests-body tr.selected').getAttribute('data-id'), ids[0]);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#detail'), true);
    assert.equal(await page.locator('#requests-body tr.selected').count(), 0);

    // The chart draws four bars (duration, input, cache, output) per request of its window.
    const total = await apiTotal();
    assert.equal(await page.locator('svg.chart rect.bar').count(), 4 * Math.min(total, 200));
    // Its input-token bar: a request with tokens always has one of visible height.
    const target = await row(PLAIN.prompt).getAttribute('data-id');
    await page.locator(`svg.chart rect.bar[data-id="${target}"]`).nth(1).click();
    await page.locator('#detail .detail-head').waitFor();
    assert.equal((await page.locator('#detail .detail-head .mono').textContent()).trim(), target);
    assert.equal(await page.locator('#requests-body tr.selected').getAttribute('data-id'), target);
  });

  test('the conversations view lists projects and opens a session', async () => {
    await page.goto(pageUrl('conversations'));
    const projects = page.locator('#projects-list .item');
    await projects.first().waitFor();
    assert.deepEqual(await projects.locator('.path').allTextContents(), [PROJECT, OTHER_PROJECT]);
    assert.match(await projects.nth(0).textContent(), /2 sessions/);
    await projects.nth(0).click();
    const sessions = page.locator('#sessions-list .item');
    await sessions.first().waitFor();
    assert.deepEqual(await sessions.locator('.path').allTextContents(), [SESSION, OLDER_SESSION]);
    assert.equal((await sessions.nth(0).locator('.first').textContent()).trim(), FIRST_PROMPT);
    assert.match(await sessions.nth(0).locator('.sub').textContent(), /4 records/);
    assert.match(await sessions.nth(0).locator('.sub').textContent(), /2m 30s/);
    await sessions.nth(0).click();
    const records = page.locator('#session-view .record');
    await records.first().waitFor();
    assert.deepEqual(await records.evaluateAll((els) => els.map((e) => e.dataset.type)), ['user', 'assistant', 'user', 'assistant']);
    assert.equal((await records.nth(0).locator('.text').textContent()).trim(), FIRST_PROMPT);
    assert.equal((await records.nth(1).locator('.block.tool-use .name').textContent()).trim(), 'Read');
    assert.equal((await records.nth(2).locator('.block.tool-result .name').textContent()).trim(), 'Read');
    assert.equal((await records.nth(3).locator('.text').textContent()).trim(), FINAL_ANSWER);
    assert.match(page.url(), new RegExp('session=' + SESSION));
    await shot('conversations.png');
  });

  test('clearing asks first, then empties the history', async () => {
    await openRequests();
    const before = await apiTotal();
    await page.click('#clear-history');
    await page.click('#confirm-cancel');
    assert.equal(await apiTotal(), before, 'cancel keeps everything');
    assert.equal(await page.locator('#requests-body tr').count(), 50);

    await page.click('#clear-history');
    assert.match(await page.textContent('#confirm-clear-text'), new RegExp(String(before)));
    await page.click('#confirm-ok');
    await page.locator('#requests-empty h3').waitFor();
    assert.match(await page.textContent('#requests-empty'), /No requests recorded yet/);
    assert.equal(await page.locator('#requests-body tr').count(), 0);
    assert.equal((await page.textContent('#page-info')).trim(), '0 requests');
    assert.equal(await apiTotal(), 0);
  });

  test('the page ran under the strict policy without errors or requests elsewhere', () => {
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(foreignRequests, []);
  });

  test('the page source builds no markup from strings', () => {
    const source = fs.readFileSync(path.join(REPO_ROOT, 'index.html'), 'utf8');
    for (const pattern of [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /\beval\s*\(/, /new\s+Function\b/]) {
      assert.doesNotMatch(source, pattern);
    }
    const urls = source.match(/https?:\/\/[^\s'")]+/g) || [];
    assert.deepEqual(urls.filter((u) => u !== 'http://www.w3.org/2000/svg'), []);
  });
});
