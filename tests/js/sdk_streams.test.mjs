// Event streams of the shapes the official TypeScript library's own stream tests use and its
// stream reader handles (tests/fixtures/streams/, see the README there), sent by a fake
// Messages server in reads of 1 to 7 bytes: through the built proxy the library's streams
// must see the same bytes and assemble the same finalMessage() as directly, and the proxy's
// record of the answer must equal the message of the library's fuller reader, the beta
// stream's (which also relabels the model after a fallback block, applies compaction
// deltas and sets aside a block that closed incomplete), the library's own parsed_output
// aside.
//
// Run with: node --test tests/js/sdk_streams.test.mjs   (TAPWISE_BINARY overrides build/tapwise)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import Anthropic from '@anthropic-ai/sdk';

import { startProxy } from './helpers/proxy.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = process.env.TAPWISE_BINARY || path.join(repoRoot, 'build', 'tapwise');
const fixturesDir = path.join(repoRoot, 'tests', 'fixtures', 'streams');
const fixtures = fs.readdirSync(fixturesDir).filter((f) => f.endsWith('.sse')).sort();

// The fixture named by the request's last user text, in pieces of 1, 2, ... 7 bytes.
async function startFakeMessages() {
  const sent = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', async () => {
      const body = JSON.parse(Buffer.concat(parts).toString('utf8'));
      const name = body.messages.at(-1).content;
      const text = fs.readFileSync(path.join(fixturesDir, name));
      sent.push(text);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (let at = 0, size = 1; at < text.length; at += size, size = (size % 7) + 1) {
        res.write(text.subarray(at, at + size));
        await new Promise((resolve) => setImmediate(resolve));
      }
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    sent,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

let upstream;
let proxy;
let workDir;

before(async () => {
  upstream = await startFakeMessages();
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tapwise-sdk-streams-'));
  const home = path.join(workDir, 'home');
  fs.mkdirSync(home, { recursive: true });
  proxy = await startProxy({ binary, workDir, home, upstreamUrl: upstream.url });
});

after(async () => {
  await proxy?.stop();
  await upstream?.close();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

function params(name) {
  return { model: 'claude-sonnet-4-5', max_tokens: 64, messages: [{ role: 'user', content: name }] };
}

// The message as JSON holds it, without the library's own addition.
function plain(message) {
  const copy = JSON.parse(JSON.stringify(message));
  delete copy.parsed_output;
  return copy;
}

// The message of one of the library's two stream readers.
const readers = {
  messages: (client) => client.messages,
  beta: (client) => client.beta.messages,
};

async function finalMessage(baseURL, name, reader) {
  const client = new Anthropic({ baseURL, apiKey: 'sk-test', maxRetries: 0, timeout: 20000 });
  return plain(await readers[reader](client).stream(params(name)).finalMessage());
}

for (const name of fixtures) {
  test(name + ': the same bytes, the same final message, and a record equal to it', async () => {
    const direct = {};
    for (const reader of Object.keys(readers)) {
      direct[reader] = await finalMessage(upstream.url, name, reader);
      assert.deepEqual(await finalMessage(proxy.base, name, reader), direct[reader], reader);
    }

    // Byte for byte, as sent.
    const res = await fetch(proxy.base + '/v1/messages', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Api-Key': 'sk-test' },
      body: JSON.stringify({ ...params(name), stream: true }),
    });
    const bytes = Buffer.from(await res.arrayBuffer());
    assert.equal(bytes.toString('latin1'), upstream.sent.at(-1).toString('latin1'));

    const listing = await (await fetch(proxy.base + '/api/requests?limit=1')).json();
    const response = listing.requests[0].response;
    assert.equal(response.failure, undefined);
    // Tool input that is no whole JSON text is kept as it came beside the parsed input.
    for (const block of response.body.content) {
      if ('partial_json' in block) {
        assert.equal(typeof block.partial_json, 'string');
        delete block.partial_json;
      }
    }
    assert.deepEqual(response.body, direct.beta);
  });
}
