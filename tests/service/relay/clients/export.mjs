// Exports one span, one metric and one log record with the OpenTelemetry
// JavaScript exporters to a relay, and records the bytes each exporter wrote.
//
//   KRELO_OTEL_MODULES=DIR node export.mjs RELAY_URL proto|json gzip|none CAPTURE.json
//
// DIR is where install-otel-exporters.sh put the packages.
// CAPTURE.json: {"requests":[{"path","headers","body_base64"}],
//                "results":[{"signal","code","error"}]}
// Exits 0 when all three exports reported success.
import http from 'node:http';
import { writeFileSync } from 'node:fs';
import { createRequire, syncBuiltinESMExports } from 'node:module';

const [relay, encoding, compression, capturePath] = process.argv.slice(2);
if (!relay || !['proto', 'json'].includes(encoding) || !['gzip', 'none'].includes(compression) || !capturePath) {
  console.error('usage: node export.mjs RELAY_URL proto|json gzip|none CAPTURE.json');
  process.exit(2);
}

// Tee every request body as the exporter writes it (the exporters stream
// their bodies, so they go out chunked).
const requests = [];
const originalRequest = http.request;
http.request = function (...args) {
  const req = originalRequest.apply(this, args);
  const chunks = [];
  const write = req.write;
  const end = req.end;
  req.write = function (chunk, ...rest) {
    if (chunk && typeof chunk !== 'function') chunks.push(Buffer.from(chunk));
    return write.call(this, chunk, ...rest);
  };
  req.end = function (chunk, ...rest) {
    if (chunk && typeof chunk !== 'function') chunks.push(Buffer.from(chunk));
    requests.push({ path: req.path, headers: req.getHeaders(), body: () => Buffer.concat(chunks) });
    return end.call(this, chunk, ...rest);
  };
  return req;
};
syncBuiltinESMExports();

const require = createRequire(`${process.env.KRELO_OTEL_MODULES}/package.json`);
const kind = encoding === 'proto' ? 'proto' : 'http';
const { OTLPTraceExporter } = require(`@opentelemetry/exporter-trace-otlp-${kind}`);
const { OTLPMetricExporter } = require(`@opentelemetry/exporter-metrics-otlp-${kind}`);
const { OTLPLogExporter } = require(`@opentelemetry/exporter-logs-otlp-${kind}`);
const { BasicTracerProvider, SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { MeterProvider, PeriodicExportingMetricReader } = require('@opentelemetry/sdk-metrics');
const { LoggerProvider, SimpleLogRecordProcessor } = require('@opentelemetry/sdk-logs');
const { resourceFromAttributes } = require('@opentelemetry/resources');

const results = [];
function watched(signal, exporter) {
  const exportItems = exporter.export.bind(exporter);
  exporter.export = (items, done) =>
    exportItems(items, (result) => {
      results.push({ signal, code: result.code, error: result.error ? String(result.error) : null });
      done(result);
    });
  return exporter;
}
const options = (signal) => ({
  url: `${relay}/v1/${signal}`,
  headers: { 'X-Krelo-Local-Relay': 'codex' },
  compression,
  timeoutMillis: 10000,
});
const resource = resourceFromAttributes({ 'service.name': 'krelo-relay-test' });

const tracer = new BasicTracerProvider({
  resource,
  spanProcessors: [new SimpleSpanProcessor(watched('traces', new OTLPTraceExporter(options('traces'))))],
});
tracer.getTracer('relay-test').startSpan('one span').end();

const reader = new PeriodicExportingMetricReader({
  exporter: watched('metrics', new OTLPMetricExporter(options('metrics'))),
  exportIntervalMillis: 600000,
});
const meters = new MeterProvider({ resource, readers: [reader] });
meters.getMeter('relay-test').createCounter('relay_test_counter').add(3, { kind: 'test' });

const logs = new LoggerProvider({
  resource,
  processors: [new SimpleLogRecordProcessor({ exporter: watched('logs', new OTLPLogExporter(options('logs'))) })],
});
logs.getLogger('relay-test').emit({ body: 'one log record', severityText: 'INFO' });

// Shutting down exports what each processor and reader holds, once.
await Promise.allSettled([tracer.shutdown(), meters.shutdown(), logs.shutdown()]);
writeFileSync(
  capturePath,
  JSON.stringify({
    requests: requests.map((r) => ({ path: r.path, headers: r.headers, body_base64: r.body().toString('base64') })),
    results,
  }),
);
const ok = results.length === 3 && results.every((r) => r.code === 0);
if (!ok) console.error(JSON.stringify(results));
process.exit(ok ? 0 : 1);
