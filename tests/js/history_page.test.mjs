// The page's history controls in a real browser against the built proxy: the prompt-cache
// diff in a request's detail, Replay with another model beside the original answer, copy as
// curl, and the clear menu with its counts.
//
// Run with: node --test tests/js/history_page.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './helpers/browser.mjs';
import { startFakeUpstream } from './helpers/fake_upstream.mjs';
import { makeWorkDir, sendMessage, startProxy } from './helpers/proxy.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');
const session = { 'X-Claude-Code-Session-Id': 'sess-page-history' };

let upstream;
let proxy;
let work;
let browser;
let page;
const pageErrors = [];

before(async () => {
  upstream = await startFakeUpstream();
  work = makeWorkDir({ repoRoot, conversations: {} });
  proxy = await startProxy({
    binary, workDir: work.dir, home: work.home, upstreamUrl: upstream.url,
    env: { ANTHROPIC_API_KEY: 'sk-ant-configured-for-replay' },
  });
  const ask = (system, text) => sendMessage(proxy.base, {
    model: 'claude-sonnet-4', max_tokens: 8, system: [{ type: 'text', text: system }],
    messages: [{ role: 'user', content: text }],
  }, session);
  await ask('You are terse.', 'first question');
  await ask('You are verbose.', 'second question');
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(proxy.base + '/#/requests');
  await page.locator('#requests-body tr', { hasText: 'second question' }).click();
  await page.locator('#detail-replay').waitFor();
});

after(async () => {
  await browser?.close();
  await proxy?.stop();
  await upstream?.close();
  if (work) fs.rmSync(work.dir, { recursive: true, force: true });
});

test('the detail shows where the prompt changed against the request before', async () => {
  await page.locator('#detail details[data-sec=cache-diff] summary').click();
  await page.locator('#cache-diff li').first().waitFor();
  const text = await page.locator('#cache-diff').textContent();
  assert.match(text, /system block 1 changed/);
  assert.match(text, /first difference at byte \d/);
});

test('Replay sends the request again with another model and shows both answers', async () => {
  await page.click('#detail-replay');
  await page.fill('#replay-model', 'claude-haiku-4-5');
  await page.click('#replay-send');
  await page.locator('#replay-result:not([hidden])').waitFor();
  assert.match(await page.locator('#replay-original').textContent(), /Echo: second question/);
  await page.locator('#replay-new', { hasText: 'Echo: second question' }).waitFor();
  const sent = upstream.received.at(-1);
  assert.equal(sent.body.model, 'claude-haiku-4-5');
  assert.equal(sent.headers['x-api-key'], 'sk-ant-configured-for-replay');
  await page.click('#replay-close');
});

test('the clear menu counts each choice before it deletes', async () => {
  await page.click('#clear-history');
  await page.locator('label', { hasText: 'Everything (3 requests)' }).waitFor();
  await page.locator('label', { hasText: 'Older than 7 days (0 requests)' }).waitFor();
  await page.check('#clear-scope-7d');
  await page.locator('#confirm-clear-text', { hasText: '0 recorded requests (older than 7 days)' }).waitFor();
  await page.click('#confirm-ok');
  await page.locator('.toast', { hasText: 'Deleted 0 requests' }).waitFor();
  const total = async () => (await (await fetch(proxy.base + '/api/requests?summary=true&limit=1')).json()).total;
  assert.equal(await total(), 3);
  await page.click('#clear-history');
  await page.locator('label', { hasText: 'Everything (3 requests)' }).waitFor();
  await page.click('#confirm-ok');
  await page.locator('.toast', { hasText: 'Deleted 3 requests' }).waitFor();
  assert.equal(await total(), 0);
  assert.deepEqual(pageErrors, []);
});
