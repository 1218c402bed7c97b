// Browser test of the page in a team's history: two members' Tapwise processes (TAPWISE_USER
// alice and bob) record into one history in turn; the page then offers a user filter and
// shows each member's spend, and the filter narrows the list, the headline and the sessions.
//
// Run from anywhere: TAPWISE_BINARY=/path/to/tapwise node --test tests/js/team_page.test.mjs
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './helpers/browser.mjs';
import { makeWorkDir, sendMessage, startProxy } from './helpers/proxy.mjs';

const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SCREENSHOTS = path.join(REPO_ROOT, 'build', 'screenshots');
const BINARY = process.env.TAPWISE_BINARY || path.join(REPO_ROOT, 'build', 'tapwise');

// claude-haiku-4-5 at $1 / $5 per million tokens.
const USAGE = { input_tokens: 100000, output_tokens: 10000 };  // $0.15 each
const body = (text) => ({ model: 'claude-haiku-4-5', max_tokens: 64, tools: [{ name: 'Read', input_schema: { type: 'object' } }], messages: [{ role: 'user', content: text }] });

function startUpstream() {
  let n = 0;
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: 'msg_team' + ++n, type: 'message', role: 'assistant', model: 'claude-haiku-4-5', content: [{ type: 'text', text: 'done' }], stop_reason: 'end_turn', stop_sequence: null, usage: USAGE }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    url: 'http://127.0.0.1:' + server.address().port,
    close: () => new Promise((r) => server.close(r)),
  })));
}

describe('the page of a team history', () => {
  let upstream, proxy, browser, work;

  // One member after the other on the same history, as two machines on one server would be.
  async function record(user, session, prompts) {
    const p = await startProxy({ binary: BINARY, workDir: work.dir, home: work.home, upstreamUrl: upstream.url, env: { TAPWISE_USER: user } });
    try {
      for (const text of prompts) {
        const res = await sendMessage(p.base, body(text), { 'X-Claude-Code-Session-Id': session });
        assert.equal(res.status, 200, res.text);
      }
    } finally {
      await p.stop();
    }
    fs.rmSync(path.join(work.dir, 'bin'), { recursive: true, force: true });
  }

  before(async () => {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    upstream = await startUpstream();
    work = makeWorkDir({ repoRoot: REPO_ROOT, conversations: {} });
    await record('alice@laptop', 'sess-alice', ['fix the lexer', 'and the parser']);
    await record('bob@desktop', 'sess-bob', ['write the changelog']);
    proxy = await startProxy({ binary: BINARY, workDir: work.dir, home: work.home, upstreamUrl: upstream.url, env: { TAPWISE_USER: 'carol@tablet' } });
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (proxy) await proxy.stop();
    if (upstream) await upstream.close();
  });

  test('stats and listings answer per user', async () => {
    const stats = await (await fetch(proxy.base + '/api/stats')).json();
    assert.deepEqual(stats.byUser.map((g) => [g.key, g.requests]), [['alice@laptop', 2], ['bob@desktop', 1]]);
    const bob = await (await fetch(proxy.base + '/api/stats?user=bob%40desktop')).json();
    assert.equal(bob.total.requests, 1);
    const sessions = await (await fetch(proxy.base + '/api/sessions?user=alice%40laptop')).json();
    assert.deepEqual(sessions.sessions.map((s) => s.id), ['sess-alice']);
    const found = await (await fetch(proxy.base + '/api/requests?q=parser&user=bob%40desktop&summary=true')).json();
    assert.equal(found.total, 0);
  });

  for (const [width, height] of [[1440, 900], [390, 844]]) {
    test('user filter and spend per user at ' + width + ' px', async () => {
      const context = await browser.newContext({ viewport: { width, height } });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(proxy.base + '/#/requests');
      const spend = page.locator('#user-spend');
      await spend.waitFor();
      const text = await spend.innerText();
      assert.match(text, /alice@laptop\s+2\s+\$0\.30/);
      assert.match(text, /bob@desktop\s+1\s+\$0\.15/);
      const filter = page.locator('#user-filter');
      assert.equal(await filter.isVisible(), true);
      assert.deepEqual(await filter.locator('option').allInnerTexts(), ['All users', 'alice@laptop', 'bob@desktop']);
      await page.screenshot({ path: path.join(SCREENSHOTS, 'team-' + width + '.png') });

      await filter.selectOption('bob@desktop');
      await page.waitForFunction(() => location.hash.includes('user=bob%40desktop') && document.querySelectorAll('#requests-body tr').length === 1);
      // The spend of every member stays in view while one is shown.
      assert.match(await spend.innerText(), /alice@laptop/);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 0, 'no horizontal overflow, got ' + overflow + ' px');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
