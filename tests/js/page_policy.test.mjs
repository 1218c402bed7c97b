// The page under its Content-Security-Policy in Chromium, and the page's login when the
// proxy is exposed: the proxy's own policy allows the page's inline scripts by hash and no
// other inline script; beyond loopback the page is reached through the login form, which
// leaves an HttpOnly, SameSite=Strict cookie behind.
//
// Run from anywhere: TAPWISE_BINARY=/path/to/tapwise node --test tests/js/page_policy.test.mjs
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './helpers/browser.mjs';
import { startFakeUpstream } from './helpers/fake_upstream.mjs';
import { makeWorkDir, startProxy } from './helpers/proxy.mjs';

const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const BINARY = process.env.TAPWISE_BINARY || path.join(REPO_ROOT, 'build', 'tapwise');
const TOKEN = 'page-test-token-0123456789';

function inlineScriptHashes(html) {
  const hashes = [];
  for (const m of html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)) {
    if (/\ssrc\s*=/i.test(m[1] || '')) continue;
    hashes.push("'sha256-" + crypto.createHash('sha256').update(m[2], 'utf8').digest('base64') + "'");
  }
  return hashes;
}

function directive(policy, name) {
  const found = policy.split(';').map((d) => d.trim()).find((d) => d.split(/\s+/)[0] === name);
  return found ? found.split(/\s+/).slice(1) : null;
}

let upstream;
let browser;
const works = [];
const proxies = [];

async function start(options) {
  const work = makeWorkDir({ repoRoot: REPO_ROOT, conversations: {} });
  works.push(work);
  const proxy = await startProxy({ binary: BINARY, workDir: work.dir, home: work.home, upstreamUrl: upstream.url, ...options });
  proxies.push(proxy);
  return proxy;
}

describe('page policy and login', { timeout: 120000 }, () => {
  before(async () => {
    upstream = await startFakeUpstream();
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    for (const p of proxies) await p.stop();
    if (upstream) await upstream.close();
    for (const w of works) fs.rmSync(w.dir, { recursive: true, force: true });
  });

  test('the policy allows exactly the page\'s inline scripts, by hash', async () => {
    const proxy = await start({});
    const res = await fetch(proxy.base + '/');
    assert.equal(res.status, 200);
    const html = await res.text();
    const policy = res.headers.get('content-security-policy');
    const scripts = directive(policy, 'script-src');
    assert.ok(scripts, policy);
    assert.ok(!scripts.includes("'unsafe-inline'"), policy);
    assert.ok(!scripts.includes("'unsafe-eval'"), policy);
    const hashes = inlineScriptHashes(html);
    assert.ok(hashes.length > 0);
    assert.deepEqual(scripts.filter((s) => s.startsWith("'sha256-")), hashes);
    assert.deepEqual(directive(policy, 'script-src-attr'), ["'none'"]);
  });

  test('an inline script injected into the page does not run; the page\'s own scripts do', async () => {
    const proxy = await start({});
    const context = await browser.newContext();
    const violations = [];
    await context.route(proxy.base + '/', async (route) => {
      const res = await route.fetch();
      const body = (await res.text()).replace('</body>',
        '<script>window.__injected = 1;</script><img src="data:," onerror="window.__attribute = 1"></body>');
      // The proxy's headers, its policy among them, stay as they were.
      return route.fulfill({ response: res, body, headers: res.headers() });
    });
    const page = await context.newPage();
    page.on('console', (msg) => { if (/Content Security Policy/.test(msg.text())) violations.push(msg.text()); });
    await page.goto(proxy.base + '/');
    await page.waitForFunction(() => document.querySelector('#page-info').textContent !== '—');
    assert.equal((await page.textContent('#page-info')).trim(), '0 requests');
    const ran = await page.evaluate(() => ({ injected: typeof window.__injected, attribute: typeof window.__attribute }));
    assert.deepEqual(ran, { injected: 'undefined', attribute: 'undefined' });
    assert.ok(violations.length >= 2, violations.join('\n'));
    await context.close();
  });

  test('exposed, the page is reached through the login form and a strict cookie', async () => {
    const proxy = await start({ host: '127.0.0.2', env: { REQUIRE_TOKEN: 'true', TAPWISE_TOKEN: TOKEN } });
    assert.equal((await fetch(proxy.base + '/api/requests')).status, 401);
    assert.equal((await fetch(proxy.base + '/health')).status, 200);

    const context = await browser.newContext();
    const page = await context.newPage();
    const first = await page.goto(proxy.base + '/');
    assert.equal(first.status(), 401);
    await page.locator('input[name=token]').fill('not-the-token');
    await page.locator('input[type=submit]').click();
    await page.locator('#failed').waitFor();
    assert.deepEqual(await context.cookies(), []);

    await page.locator('input[name=token]').fill(TOKEN);
    await Promise.all([page.waitForURL(proxy.base + '/'), page.locator('input[type=submit]').click()]);
    await page.waitForFunction(() => document.querySelector('#page-info').textContent !== '—');
    assert.equal((await page.textContent('#page-info')).trim(), '0 requests');

    const cookies = await context.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, 'Strict');
    assert.ok(!cookies[0].value.includes(TOKEN));
    assert.equal(await page.evaluate(() => document.cookie), '');
    // The page's own calls carry the cookie.
    const listed = await page.evaluate(async () => (await fetch('/api/requests?limit=1')).status);
    assert.equal(listed, 200);
    await context.close();
  });
});
