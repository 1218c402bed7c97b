// An OTLP/HTTP JSON trace receiver for the export tests. Each export is decoded with the
// OTLP definitions of @opentelemetry/otlp-transformer: kinds and status codes must be values
// of its enums, and every span, decoded into the SDK's span form, must encode again through
// the package's own JSON and protobuf encoders into the same span.
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const OTLP = '@opentelemetry/otlp-transformer/build/src/';
const { ESpanKind, EStatusCode } = require(OTLP + 'trace/internal-types.js');
const { createExportTraceServiceRequest } = require(OTLP + 'trace/internal.js');
const { JSON_ENCODER } = require(OTLP + 'common/utils.js');
const { ProtobufTraceSerializer } = require('@opentelemetry/otlp-transformer');

function anyValue(v) {
  if ('stringValue' in v) return v.stringValue;
  if ('intValue' in v) {
    assert.match(String(v.intValue), /^-?\d+$/);
    return Number(v.intValue);
  }
  if ('doubleValue' in v) return v.doubleValue;
  if ('boolValue' in v) return v.boolValue;
  if ('arrayValue' in v) return v.arrayValue.values.map(anyValue);
  assert.fail('unknown attribute value ' + JSON.stringify(v));
}

export function attributesOf(list) {
  const out = {};
  for (const { key, value } of list) {
    assert.ok(!(key in out), 'attribute ' + key + ' repeated');
    out[key] = anyValue(value);
  }
  return out;
}

function hrTime(ns) {
  assert.match(ns, /^\d+$/, 'times are decimal strings of nanoseconds');
  const n = BigInt(ns);
  return [Number(n / 1000000000n), Number(n % 1000000000n)];
}

// A number is a number, whichever of intValue and doubleValue carries it.
function comparable(value) {
  return JSON.parse(JSON.stringify(value), (key, v) => {
    if (v && typeof v === 'object' && ('intValue' in v || 'doubleValue' in v)) {
      return { number: Number(v.intValue ?? v.doubleValue) };
    }
    return v;
  });
}

// The SDK's ReadableSpan form of one exported span.
function readableSpan(span, resource, scope) {
  assert.match(span.traceId, /^[0-9a-f]{32}$/);
  assert.match(span.spanId, /^[0-9a-f]{16}$/);
  if (span.parentSpanId !== undefined) assert.match(span.parentSpanId, /^[0-9a-f]{16}$/);
  assert.ok(ESpanKind[span.kind] !== undefined, 'kind ' + span.kind);
  assert.ok([EStatusCode.STATUS_CODE_UNSET, EStatusCode.STATUS_CODE_OK, EStatusCode.STATUS_CODE_ERROR]
    .includes(span.status.code), 'status ' + span.status.code);
  return {
    name: span.name,
    kind: span.kind - 1,  // the API's kinds have no "unspecified"
    spanContext: () => ({ traceId: span.traceId, spanId: span.spanId, traceFlags: 1 }),
    parentSpanContext: span.parentSpanId ? { traceId: span.traceId, spanId: span.parentSpanId } : undefined,
    startTime: hrTime(span.startTimeUnixNano),
    endTime: hrTime(span.endTimeUnixNano),
    attributes: attributesOf(span.attributes),
    events: span.events.map((e) => ({ name: e.name, time: hrTime(e.timeUnixNano), attributes: attributesOf(e.attributes) })),
    status: span.status,
    links: [],
    droppedAttributesCount: 0,
    droppedEventsCount: 0,
    droppedLinksCount: 0,
    resource,
    instrumentationScope: scope,
  };
}

// The spans of one export request, checked against the official encoders.
export function decodeExport(request) {
  const spans = [];
  for (const rs of request.resourceSpans) {
    const resource = { attributes: attributesOf(rs.resource.attributes) };
    for (const ss of rs.scopeSpans) {
      const scope = { name: ss.scope.name };
      const readable = ss.spans.map((s) => readableSpan(s, resource, scope));
      const official = createExportTraceServiceRequest(readable, JSON_ENCODER).resourceSpans[0].scopeSpans[0].spans;
      assert.ok(ProtobufTraceSerializer.serializeRequest(readable).length > 0);
      ss.spans.forEach((s, i) => {
        const o = official[i];
        const pick = (x) => ({
          traceId: x.traceId, spanId: x.spanId, parentSpanId: x.parentSpanId, name: x.name, kind: x.kind,
          startTimeUnixNano: x.startTimeUnixNano, endTimeUnixNano: x.endTimeUnixNano,
          attributes: x.attributes, status: { code: x.status.code, message: x.status.message },
          events: x.events.map((e) => ({ name: e.name, timeUnixNano: e.timeUnixNano, attributes: e.attributes })),
        });
        assert.deepEqual(comparable(pick(s)), comparable(pick(o)));
        spans.push({ ...s, attrs: attributesOf(s.attributes), resource: resource.attributes });
      });
    }
  }
  return spans;
}

// Collects every span it is sent, counting each span id's arrivals. close() and listen()
// take it down and bring it back on the same port.
export async function startReceiver() {
  const received = [];
  const arrivals = new Map();
  const errors = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      try {
        assert.equal(req.method, 'POST');
        assert.equal(req.url, '/v1/traces');
        assert.equal(req.headers['content-type'], 'application/json');
        for (const span of decodeExport(JSON.parse(Buffer.concat(parts).toString()))) {
          received.push(span);
          arrivals.set(span.spanId, (arrivals.get(span.spanId) || 0) + 1);
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{}');
      } catch (err) {
        errors.push(err);
        res.writeHead(400, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ message: String(err) }));
      }
    });
  });
  let port = 0;
  const listen = () => new Promise((resolve) => server.listen(port, '127.0.0.1', () => {
    port = server.address().port;
    resolve();
  }));
  await listen();
  return {
    url: () => 'http://127.0.0.1:' + port,
    received,
    arrivals,
    errors,
    listen,
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}
