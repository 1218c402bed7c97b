// A stand-in for the Anthropic Messages API on 127.0.0.1: single JSON answers, event
// streams with "event:" lines and pings, and a 429 for any model whose name holds "opus".
import http from 'node:http';

export function lastUserText(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') return m.content;
    for (const b of m.content || []) if (b.type === 'text' && b.text) return b.text;
  }
  return '';
}

// The answer and token counts the fake gives for a prompt, so tests can expect them exactly.
export function answerFor(prompt) {
  return {
    text: 'Echo: ' + prompt,
    inputTokens: 100 + prompt.length,
    outputTokens: 10 + (prompt.length % 17),
  };
}

// The streamed answer is cut into these pieces.
export function streamPieces(text) {
  const third = Math.ceil(text.length / 3);
  return [text.slice(0, third), text.slice(third, 2 * third), text.slice(2 * third)];
}

export const RATE_LIMIT_BODY = {
  type: 'error',
  error: { type: 'rate_limit_error', message: 'Number of request tokens has exceeded your per-minute rate limit' },
};

function messageFor(model, prompt, id) {
  const answer = answerFor(prompt);
  return {
    id, type: 'message', role: 'assistant', model,
    content: [{ type: 'text', text: answer.text }],
    stop_reason: 'end_turn', stop_sequence: null,
    usage: { input_tokens: answer.inputTokens, output_tokens: answer.outputTokens },
  };
}

function sse(res, event, data) {
  res.write('event: ' + event + '\n');
  res.write('data: ' + JSON.stringify(data) + '\n\n');
}

// A prompt holding this marker is answered only when the test calls release().
export const HOLD_MARKER = '[hold]';

export async function startFakeUpstream() {
  const received = [];
  const held = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch (_) { /* answered below */ }
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      if (req.method !== 'POST' || req.url.split('?')[0] !== '/v1/messages') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'no route' } }));
        return;
      }
      const model = String(body.model || '');
      if (model.includes('opus')) {
        res.writeHead(429, { 'Content-Type': 'application/json', 'Retry-After': '30' });
        res.end(JSON.stringify(RATE_LIMIT_BODY));
        return;
      }
      const prompt = lastUserText(body);
      if (prompt.includes(HOLD_MARKER)) {
        held.push(() => {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(messageFor(model, prompt, 'msg_held')));
        });
        return;
      }
      const answer = answerFor(prompt);
      const id = 'msg_fake_' + received.length;
      if (body.stream) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        sse(res, 'message_start', {
          type: 'message_start',
          message: { id, type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: answer.inputTokens, output_tokens: 1 } },
        });
        sse(res, 'content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
        sse(res, 'ping', { type: 'ping' });
        for (const piece of streamPieces(answer.text)) {
          sse(res, 'content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } });
        }
        sse(res, 'content_block_stop', { type: 'content_block_stop', index: 0 });
        sse(res, 'message_delta', {
          type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null },
          usage: { input_tokens: answer.inputTokens, output_tokens: answer.outputTokens },
        });
        sse(res, 'message_stop', { type: 'message_stop' });
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(messageFor(model, prompt, id)));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    received,
    heldCount: () => held.length,
    release: () => { while (held.length) held.shift()(); },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Number of "data:" lines a streamed answer holds (what the proxy records as chunks).
export const STREAM_DATA_LINES = 9;
