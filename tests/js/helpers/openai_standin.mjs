// An OpenAI Chat Completions stand-in on 127.0.0.1 that checks each request the way the
// real API does and answers the ones that pass through a scripted handler. A request the
// real API would refuse gets the 400 the real API gives, so a translation that breaks the
// rules fails the tests that drive it.
//
// Checked: known request members; stream_options only with a stream; at most 4 stop
// sequences; a positive integer token limit; tools as named functions, tool_choice and
// parallel_tool_calls only beside tools; temperature not for reasoning models and
// reasoning_effort only for them; roles and the members each role takes; content part types
// (text, image_url with an http(s) or base64 image data URL, file with file_data or file_id);
// assistant messages with content or tool calls; every tool message answering a call of the
// assistant message right before its run of tool messages, and every call answered before
// the next message.
import http from 'node:http';

const TOP_LEVEL = new Set([
  'model', 'messages', 'max_completion_tokens', 'max_tokens', 'stream', 'stream_options',
  'temperature', 'top_p', 'stop', 'user', 'tools', 'tool_choice', 'parallel_tool_calls',
  'reasoning_effort', 'n', 'seed', 'presence_penalty', 'frequency_penalty', 'response_format',
  'metadata', 'store', 'service_tier',
]);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isReasoningModel = (m) => /^(o1|o3|o4|gpt-5)/.test(m);

function unknownMember(object, allowed, where) {
  for (const key of Object.keys(object)) {
    if (!allowed.includes(key)) return `Unrecognized request argument supplied: ${where}${key}`;
  }
  return '';
}

function textParts(content, where) {
  if (typeof content === 'string') return '';
  if (!Array.isArray(content)) return `Invalid type for '${where}'`;
  for (const part of content) {
    if (!isObject(part) || part.type !== 'text' || typeof part.text !== 'string') {
      return `Invalid content part in '${where}': only text parts are allowed`;
    }
    const bad = unknownMember(part, ['type', 'text'], where + '.');
    if (bad) return bad;
  }
  return '';
}

function userPart(part) {
  if (!isObject(part) || typeof part.type !== 'string') return "Missing required parameter: 'messages.content.type'";
  if (part.type === 'text') {
    if (typeof part.text !== 'string') return "Missing required parameter: 'messages.content.text'";
    return unknownMember(part, ['type', 'text'], '');
  }
  if (part.type === 'image_url') {
    const url = part.image_url?.url;
    if (typeof url !== 'string') return "Missing required parameter: 'image_url.url'";
    if (!/^(https?:\/\/.+|data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+)$/.test(url)) {
      return "Invalid 'image_url.url': expected an http(s) URL or a base64 image data URL";
    }
    return unknownMember(part.image_url, ['url', 'detail'], 'image_url.') || unknownMember(part, ['type', 'image_url'], '');
  }
  if (part.type === 'file') {
    const file = part.file;
    if (!isObject(file)) return "Missing required parameter: 'file'";
    const bad = unknownMember(file, ['file_data', 'file_id', 'filename'], 'file.');
    if (bad) return bad;
    if (typeof file.file_data !== 'string' && typeof file.file_id !== 'string') {
      return "Missing required parameter: 'file.file_data' or 'file.file_id'";
    }
    if (typeof file.file_data === 'string') {
      if (!file.file_data.startsWith('data:application/pdf;base64,')) return "Invalid 'file.file_data': expected a base64 PDF data URL";
      if (typeof file.filename !== 'string') return "Missing required parameter: 'file.filename'";
    }
    return unknownMember(part, ['type', 'file'], '');
  }
  return `Invalid value: '${part.type}'. Supported values are: 'text', 'image_url', 'input_audio', and 'file'.`;
}

function toolCalls(calls, open) {
  if (!Array.isArray(calls) || calls.length === 0) return "Invalid 'messages.tool_calls': expected a non-empty array";
  for (const call of calls) {
    const f = call?.function;
    if (typeof call?.id !== 'string' || !call.id || call.type !== 'function' || !isObject(f) ||
        typeof f.name !== 'string' || typeof f.arguments !== 'string') {
      return "Invalid 'messages.tool_calls': each needs an id, type 'function' and a function with a name and arguments text";
    }
    const bad = unknownMember(call, ['id', 'type', 'function'], 'tool_calls.');
    if (bad) return bad;
    try { JSON.parse(f.arguments); } catch (_) { return "Invalid 'messages.tool_calls.function.arguments': not JSON"; }
    open.add(call.id);
  }
  return '';
}

function unanswered(open) {
  return "An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. " +
    'The following tool_call_ids did not have response messages: ' + [...open].join(', ');
}

function checkMessages(messages) {
  if (!Array.isArray(messages) || messages.length === 0) return "Invalid 'messages': empty array. Expected an array with minimum length 1";
  const open = new Set();
  let inToolRun = false;
  for (const m of messages) {
    if (!isObject(m) || typeof m.role !== 'string') return "Missing required parameter: 'messages.role'";
    if (m.role !== 'tool' && open.size > 0) return unanswered(open);
    let bad = '';
    if (m.role === 'system' || m.role === 'developer') {
      bad = unknownMember(m, ['role', 'content', 'name'], 'messages.') || textParts(m.content, 'messages.content');
      inToolRun = false;
    } else if (m.role === 'user') {
      bad = unknownMember(m, ['role', 'content', 'name'], 'messages.');
      if (!bad && typeof m.content !== 'string') {
        if (!Array.isArray(m.content) || m.content.length === 0) bad = "Invalid 'messages.content': expected a string or a non-empty array of parts";
        for (const part of bad ? [] : m.content) { bad = userPart(part); if (bad) break; }
      }
      inToolRun = false;
    } else if (m.role === 'assistant') {
      bad = unknownMember(m, ['role', 'content', 'name', 'tool_calls', 'refusal'], 'messages.');
      if (!bad && m.tool_calls !== undefined) bad = toolCalls(m.tool_calls, open);
      if (!bad && m.tool_calls === undefined && (m.content === undefined || m.content === null)) {
        bad = "Invalid value for 'content': expected a string, got null.";
      }
      if (!bad && m.content !== undefined && m.content !== null) bad = textParts(m.content, 'messages.content');
      inToolRun = m.tool_calls !== undefined;
    } else if (m.role === 'tool') {
      bad = unknownMember(m, ['role', 'content', 'tool_call_id'], 'messages.');
      if (!bad && (!inToolRun || typeof m.tool_call_id !== 'string' || !open.delete(m.tool_call_id))) {
        bad = "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
      }
      if (!bad) bad = textParts(m.content, 'messages.content');
    } else {
      bad = `Invalid value: '${m.role}'. Supported values are: 'system', 'assistant', 'user', 'function', 'tool', and 'developer'.`;
    }
    if (bad) return bad;
  }
  return open.size > 0 ? unanswered(open) : '';
}

function checkTools(body) {
  const names = new Set();
  if (body.tools !== undefined) {
    if (!Array.isArray(body.tools) || body.tools.length === 0) return ["Invalid 'tools': empty array. Expected an array with minimum length 1", names];
    for (const tool of body.tools) {
      const f = tool?.function;
      if (tool?.type !== 'function' || !isObject(f) || typeof f.name !== 'string') return ["Missing required parameter: 'tools.function'", names];
      if (!/^[a-zA-Z0-9_-]{1,64}$/.test(f.name)) return ["Invalid 'tools.function.name': string does not match pattern", names];
      if (f.parameters !== undefined && !isObject(f.parameters)) return ["Invalid type for 'tools.function.parameters'", names];
      const bad = unknownMember(f, ['name', 'description', 'parameters', 'strict'], 'tools.function.');
      if (bad) return [bad, names];
      names.add(f.name);
    }
  }
  if (body.parallel_tool_calls !== undefined && names.size === 0) {
    return ["Invalid value for 'parallel_tool_calls': only allowed when 'tools' are specified.", names];
  }
  const choice = body.tool_choice;
  if (choice === undefined) return ['', names];
  if (names.size === 0) return ["Invalid value for 'tool_choice': only allowed when 'tools' are specified.", names];
  if (typeof choice === 'string') return [['none', 'auto', 'required'].includes(choice) ? '' : "Invalid value for 'tool_choice'", names];
  if (choice?.type !== 'function' || typeof choice.function?.name !== 'string') return ["Invalid value for 'tool_choice'", names];
  return [names.has(choice.function.name) ? '' : `Invalid 'tool_choice': no function named '${choice.function.name}'`, names];
}

function checkSampling(body) {
  if (body.stream_options !== undefined && body.stream !== true) return "The 'stream_options' parameter is only allowed when 'stream' is enabled.";
  const limit = body.max_completion_tokens;
  if (limit !== undefined && !(Number.isInteger(limit) && limit >= 1)) return "Invalid 'max_completion_tokens': expected an integer of at least 1";
  const t = body.temperature;
  if (t !== undefined && t !== null) {
    if (isReasoningModel(body.model)) return "Unsupported parameter: 'temperature' is not supported with this model.";
    if (typeof t !== 'number' || t < 0 || t > 2) return "Invalid 'temperature': expected a number from 0 to 2";
  }
  if (body.top_p !== undefined && !(typeof body.top_p === 'number' && body.top_p >= 0 && body.top_p <= 1)) return "Invalid 'top_p': expected a number from 0 to 1";
  if (body.reasoning_effort !== undefined) {
    if (!isReasoningModel(body.model)) return "Unsupported parameter: 'reasoning_effort' is not supported with this model.";
    if (!['low', 'medium', 'high'].includes(body.reasoning_effort)) return "Invalid value for 'reasoning_effort'";
  }
  if (Array.isArray(body.stop)) {
    if (body.stop.length > 4) return `Invalid 'stop': array too long. Expected an array with maximum length 4, but got an array with length ${body.stop.length} instead.`;
    if (body.stop.some((s) => typeof s !== 'string')) return "Invalid type for 'stop'";
  } else if (body.stop !== undefined && typeof body.stop !== 'string') {
    return "Invalid type for 'stop'";
  }
  if (body.user !== undefined && typeof body.user !== 'string') return "Invalid type for 'user'";
  return '';
}

// '' for a request the real API would take, else its error message.
export function validateChatCompletionsRequest(body) {
  if (!isObject(body)) return 'We could not parse the JSON body of your request.';
  for (const key of Object.keys(body)) {
    if (!TOP_LEVEL.has(key)) return `Unrecognized request argument supplied: ${key}`;
  }
  if (typeof body.model !== 'string' || !body.model) return 'you must provide a model parameter';
  if (body.messages === undefined) return "Missing required parameter: 'messages'.";
  const messagesError = checkMessages(body.messages);
  if (messagesError) return messagesError;
  const [toolsError] = checkTools(body);
  if (toolsError) return toolsError;
  return checkSampling(body);
}

// Chat Completions chunks and answers, for the handlers of the tests.
export function chunk(delta, finish = null, id = 'chatcmpl-standin', model = 'gpt-4o-2024-08-06') {
  return { id, object: 'chat.completion.chunk', created: 1700000000, model, choices: [{ index: 0, delta, finish_reason: finish }] };
}

export function usageChunk(prompt, completion, cached = 0, id = 'chatcmpl-standin') {
  return {
    id, object: 'chat.completion.chunk', created: 1700000000, model: 'gpt-4o-2024-08-06', choices: [],
    usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion, prompt_tokens_details: { cached_tokens: cached } },
  };
}

// A text answer streamed in pieces, then the finish and the usage.
export function textStream(pieces, usage = [10, 5]) {
  return [chunk({ role: 'assistant', content: '' }), ...pieces.map((p) => chunk({ content: p })), chunk({}, 'stop'), usageChunk(...usage)];
}

// Tool calls in one step: each call's name first, then its arguments in two fragments.
export function toolCallStream(calls, usage = [20, 8]) {
  const chunks = [chunk({ role: 'assistant', content: null })];
  calls.forEach((call, index) => {
    chunks.push(chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }));
    const args = JSON.stringify(call.input);
    const half = Math.ceil(args.length / 2);
    chunks.push(chunk({ tool_calls: [{ index, function: { arguments: args.slice(0, half) } }] }));
    chunks.push(chunk({ tool_calls: [{ index, function: { arguments: args.slice(half) } }] }));
  });
  chunks.push(chunk({}, 'tool_calls'), usageChunk(...usage));
  return chunks;
}

// Starts the stand-in. `respond(body, request)` returns one of
//   { chunks: [...] , raw: ['...'] }  a stream: the chunks as data lines (raw lines after them),
//                                     then "[DONE]" unless `done: false`
//   { json: {...} }                   a whole answer
//   { status, json, headers }         an error answer
// Every received request is kept in `received` with its check result.
export async function startOpenAIStandIn(respond) {
  const received = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', async () => {
      let body = null;
      try { body = JSON.parse(Buffer.concat(parts).toString('utf8')); } catch (_) { /* refused below */ }
      const error = validateChatCompletionsRequest(body);
      received.push({ method: req.method, url: req.url, headers: req.headers, body, error });
      if (req.method !== 'POST' || req.url.split('?')[0] !== '/v1/chat/completions') {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'Unknown request URL', type: 'invalid_request_error' } }));
        return;
      }
      if (error) {
        res.writeHead(400, { 'Content-Type': 'application/json', 'x-request-id': 'req_invalid' });
        res.end(JSON.stringify({ error: { message: error, type: 'invalid_request_error', param: null, code: null } }));
        return;
      }
      const answer = await respond(body, req);
      const headers = { 'x-request-id': answer.requestId || 'req_standin', ...(answer.headers || {}) };
      if (answer.chunks) {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', ...headers });
        for (const c of answer.chunks) {
          res.write('data: ' + JSON.stringify(c) + '\n\n');
          await new Promise((r) => setTimeout(r, 2));
        }
        for (const line of answer.raw || []) res.write(line);
        res.end(answer.done === false ? '' : 'data: [DONE]\n\n');
        return;
      }
      res.writeHead(answer.status || 200, { 'Content-Type': 'application/json', ...headers });
      res.end(JSON.stringify(answer.json));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    received,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
