// The task of the client tests with a "helper" subagent: the Anthropic stand-in whose main
// agent hands reading two notes to the helper, and the OpenAI side of the helper that reads
// them with two tool calls and reports what they say.
import http from 'node:http';
import path from 'node:path';

import { sendAnthropicMessage as sendMessage } from './claude_code.mjs';
import { chunk, textStream, usageChunk } from './openai_standin.mjs';

export const HELPER_PROMPT = 'You are a file inspector. Read the files you are asked about and report their first lines.';
export const FIRST_NOTE = 'apples are red';
export const SECOND_NOTE = 'the sky is blue';
export const CONCLUSION = 'Both files read';

function toolResults(body) {
  const results = [];
  for (const m of body.messages || []) {
    if (m.role !== 'user' || !Array.isArray(m.content)) continue;
    for (const b of m.content) if (b.type === 'tool_result') results.push(b);
  }
  return results;
}

function resultText(result) {
  if (typeof result.content === 'string') return result.content;
  return (result.content || []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
}

// The Anthropic stand-in. The main agent (the request offering the tool that starts
// subagents) first calls that tool for "helper", then closes with what the subagent
// reported. Every other request of the client (titles, quota checks) gets a short text.
export async function startAnthropicStandIn() {
  const received = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch (_) { /* left empty */ }
      received.push({ url: req.url, body });
      const route = req.url.split('?')[0];
      if (route === '/v1/messages/count_tokens') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"input_tokens":42}');
        return;
      }
      if (route !== '/v1/messages') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end('{"type":"error","error":{"type":"not_found_error","message":"no route"}}');
        return;
      }
      const launcher = (body.tools || []).find((t) => t.input_schema?.properties?.subagent_type);
      if (!launcher) {
        sendMessage(res, body, [{ type: 'text', text: 'Inspecting notes' }], 'end_turn');
        return;
      }
      const done = toolResults(body).find((r) => r.tool_use_id === 'toolu_launch_helper');
      if (done) {
        sendMessage(res, body, [{ type: 'text', text: 'The helper says: ' + resultText(done) }], 'end_turn');
        return;
      }
      sendMessage(res, body, [
        { type: 'text', text: 'I will ask the helper.' },
        { type: 'tool_use', id: 'toolu_launch_helper', name: launcher.name, input: {
          subagent_type: 'helper', description: 'Inspect the notes',
          prompt: 'Read notes/first.txt and notes/second.txt and report their first lines.',
          // The main agent waits for the answer (clients that run subagents in the
          // background by default take this member).
          ...(launcher.input_schema.properties.run_in_background ? { run_in_background: false } : {}),
        } },
      ], 'tool_use');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    received,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The OpenAI side of the helper: reads the first file, then the second, then answers with
// what the two tool messages held.
export function helperAnswer(workDir) {
  return (body) => {
    const read = (body.tools || []).find((t) => t.function.name === 'Read');
    const results = body.messages.filter((m) => m.role === 'tool');
    if (!read) return { chunks: textStream(['No Read tool was offered.']) };
    if (results.length < 2) {
      const file = path.join(workDir, 'notes', results.length === 0 ? 'first.txt' : 'second.txt');
      const id = 'call_read_' + results.length;
      return { chunks: [
        chunk({ role: 'assistant', content: null }),
        chunk({ tool_calls: [{ index: 0, id, type: 'function', function: { name: 'Read', arguments: '' } }] }),
        chunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify({ file_path: file }) } }] }),
        chunk({}, 'tool_calls'), usageChunk(300, 20, 256),
      ] };
    }
    const lines = results.map((r) => (typeof r.content === 'string' ? r.content : JSON.stringify(r.content)));
    return { chunks: textStream([CONCLUSION + ': ', lines.join(' / ')]) };
  };
}
