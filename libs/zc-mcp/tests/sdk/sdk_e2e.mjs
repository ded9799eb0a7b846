// Drives the built harkwell-mcp with the official MCP TypeScript SDK: the client spawns the program
// over stdio, initializes, lists and calls every tool, lists and reads every resource kind, and
// checks the protocol-version negotiation and the JSON-RPC error codes.
// Usage: node sdk_e2e.mjs <harkwell-mcp> <data dir> <fixture ids json>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, ErrorCode, McpError } from '@modelcontextprotocol/sdk/types.js';

const [server, dataDir, idsFile] = process.argv.slice(2);
const ids = JSON.parse(readFileSync(idsFile, 'utf8'));

function spawnTransport() {
  return new StdioClientTransport({ command: server, args: ['--data-dir', dataDir], stderr: 'pipe' });
}

async function connect() {
  const client = new Client({ name: 'harkwell-sdk-test', version: '1.0.0' });
  await client.connect(spawnTransport());
  return client;
}

function toolValue(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return JSON.parse(result.content[0].text);
}

async function rpcError(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof McpError, `expected an McpError, got ${e}`);
    return { code: e.code, message: e.message };
  }
  assert.fail('expected a JSON-RPC error');
}

test('handshake through the SDK client', async () => {
  const client = await connect();
  try {
    assert.deepEqual(client.getServerVersion(), {
      name: 'harkwell', title: 'Harkwell Recordings', version: '0.1.0',
    });
    assert.deepEqual(client.getServerCapabilities(), {
      resources: { listChanged: false, subscribe: false }, tools: { listChanged: false },
    });
    assert.match(client.getInstructions(), /^Read-only access to Harkwell's local recordings/);
    await client.ping();
  } finally {
    await client.close();
  }
});

test('catalogue: six tools, one resource, two templates', async () => {
  const client = await connect();
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'list_recordings', 'search_transcripts', 'get_recording_summary', 'get_transcript',
      'list_speakers', 'list_context_projects',
    ]);
    for (const t of tools) {
      assert.deepEqual(t.annotations, { destructiveHint: false, idempotentHint: true, readOnlyHint: true });
      assert.equal(t.inputSchema.type, 'object');
    }
    assert.deepEqual(tools[1].inputSchema.required, ['query']);
    const { resources } = await client.listResources();
    assert.deepEqual(resources, [{
      description: 'Metadata index of the 20 most recent Harkwell recordings.',
      mimeType: 'application/json', name: 'Recent recordings', uri: 'harkwell://recordings/recent',
    }]);
    const { resourceTemplates } = await client.listResourceTemplates();
    assert.deepEqual(resourceTemplates.map((t) => [t.uriTemplate, t.mimeType]), [
      ['harkwell://recordings/{id}/report', 'text/markdown'],
      ['harkwell://recordings/{id}/transcript', 'text/plain'],
    ]);
  } finally {
    await client.close();
  }
});

test('every tool answers from the fixture store', async () => {
  const client = await connect();
  try {
    const listed = toolValue(await client.callTool({ name: 'list_recordings', arguments: {} }));
    assert.equal(listed.total, 5);
    assert.deepEqual(listed.recordings.map((r) => r.id),
      [ids.late, ids.browser, ids.weekly, ids.secret, ids.quiet]);
    const weekly = listed.recordings[2];
    assert.equal(weekly.name, 'Team sync');
    assert.deepEqual(weekly.speakers, ['Anna', 'Speaker 2']);
    assert.equal(weekly.has_report, true);

    const filtered = toolValue(await client.callTool({
      name: 'list_recordings', arguments: { query: 'ZOOM', kind: 'mic', from: '2025-03-07' },
    }));
    assert.deepEqual(filtered.recordings.map((r) => r.id), [ids.weekly]);

    const search = toolValue(await client.callTool({
      name: 'search_transcripts', arguments: { query: 'budget', limit: 10, context_lines: 1 },
    }));
    assert.equal(search.query, 'budget');
    assert.equal(search.transcript_hits.length, 5);
    assert.ok(!search.transcript_hits.some((h) => h.event_id === ids.weekly_superseded));
    const corrected = search.transcript_hits.find((h) => h.event_id === ids.weekly_events[1]);
    assert.equal(corrected.text, 'The budget review comes next');
    assert.equal(corrected.speaker, 'Speaker 2');
    assert.equal(corrected.context_before[0].speaker, 'Anna');
    assert.deepEqual(search.report_hits.map((h) => h.session_id), [ids.weekly, ids.secret]);
    assert.deepEqual(search.insight_hits.map((h) => h.text),
      ['Approve the Q2 budget', 'Secret budget decision']);

    const summary = toolValue(await client.callTool({
      name: 'get_recording_summary', arguments: { session_id: ` ${ids.weekly} ` },
    }));
    assert.equal(summary.recording.id, ids.weekly);
    assert.deepEqual(summary.insights.map((i) => i.kind), ['decision']);
    assert.deepEqual(summary.markers.map((m) => m.timestamp), ['00:05', '1:02:03']);
    assert.equal(summary.report.model, 'fixture-model');
    assert.deepEqual(summary.speakers, [
      { idx: 0, name: 'Anna' }, { idx: 1, name: 'Speaker 2' }, { idx: 2, name: 'Anna' },
    ]);

    const transcript = toolValue(await client.callTool({
      name: 'get_transcript', arguments: { session_id: ids.weekly, speaker: 'anna', limit: 1 },
    }));
    assert.equal(transcript.total, 2);
    assert.equal(transcript.has_more, true);
    assert.equal(transcript.lines[0].text, 'Welcome everyone to the weekly sync');

    const speakers = toolValue(await client.callTool({ name: 'list_speakers', arguments: {} }));
    assert.deepEqual(speakers.speakers.map((s) => [s.name, s.samples, s.recordings]),
      [['Anna', 2, 2], ['Zed', 0, 0]]);

    const projects = toolValue(await client.callTool({ name: 'list_context_projects', arguments: {} }));
    assert.deepEqual(projects.projects.map((p) => p.id), ['proj-alpha', 'proj-beta', 'proj-secret']);
    assert.deepEqual(projects.projects[0].glossary, ['Kubernetes']);

    const missing = await client.callTool({ name: 'get_transcript', arguments: { session_id: 'nope' } });
    assert.equal(missing.isError, true);
    assert.equal(missing.content[0].text, 'Recording not found: nope');
  } finally {
    await client.close();
  }
});

test('every resource kind reads', async () => {
  const client = await connect();
  try {
    const recent = await client.readResource({ uri: 'harkwell://recordings/recent' });
    assert.equal(recent.contents.length, 1);
    assert.equal(recent.contents[0].mimeType, 'application/json');
    assert.deepEqual(JSON.parse(recent.contents[0].text).map((e) => e.id),
      [ids.late, ids.browser, ids.weekly, ids.secret, ids.quiet]);

    const reportUri = `harkwell://recordings/${ids.weekly}/report`;
    const report = await client.readResource({ uri: reportUri });
    assert.deepEqual(report.contents[0], {
      mimeType: 'text/markdown', uri: reportUri,
      text: '# Weekly sync\n\nThe team agreed on the BUDGET for Q2 and reviewed the migration.',
    });

    const transcriptUri = `harkwell://recordings/${ids.late}/transcript`;
    const transcript = await client.readResource({ uri: transcriptUri });
    assert.deepEqual(transcript.contents[0], {
      mimeType: 'text/plain', uri: transcriptUri,
      text: '# Design review\n\n[00:05] Opening remarks\n[1:02:03] Late budget remark\n',
    });
  } finally {
    await client.close();
  }
});

test('JSON-RPC error codes for bad calls', async () => {
  const client = await connect();
  try {
    assert.deepEqual(await rpcError(client.callTool({ name: 'no_such_tool', arguments: {} })),
      { code: ErrorCode.InvalidParams, message: 'MCP error -32602: Unknown tool: no_such_tool' });
    assert.deepEqual(await rpcError(client.callTool({ name: 'search_transcripts', arguments: { query: '  ' } })),
      { code: -32602, message: 'MCP error -32602: Missing required argument: query' });
    assert.deepEqual(await rpcError(client.readResource({ uri: 'harkwell://recordings/nope/report' })),
      { code: -32002, message: 'MCP error -32002: Report not found for nope' });
    assert.deepEqual(await rpcError(client.readResource({ uri: 'harkwell://elsewhere' })),
      { code: -32002, message: 'MCP error -32002: Resource not found: harkwell://elsewhere' });
    assert.deepEqual(await rpcError(client.request({ method: 'prompts/list' }, EmptyResultSchema)),
      { code: ErrorCode.MethodNotFound, message: 'MCP error -32601: Method not found: prompts/list' });
  } finally {
    await client.close();
  }
});

test('access turned off in the settings', async () => {
  const config = join(dataDir, 'config.json');
  writeFileSync(config, JSON.stringify({ mcp: { enabled: false } }));
  const client = await connect();
  try {
    const refused = await client.callTool({ name: 'list_recordings', arguments: {} });
    assert.equal(refused.isError, true);
    assert.equal(refused.content[0].text, 'MCP access is disabled in Harkwell Settings.');
    assert.equal((await client.listTools()).tools.length, 6);
    assert.deepEqual(await rpcError(client.readResource({ uri: 'harkwell://recordings/recent' })),
      { code: -32603, message: 'MCP error -32603: MCP access is disabled in Harkwell Settings.' });
  } finally {
    await client.close();
    rmSync(config);
  }
});

// Raw initialize requests over the SDK's stdio transport, one revision each.
async function negotiate(protocolVersion) {
  const transport = spawnTransport();
  const reply = new Promise((resolve, reject) => {
    transport.onmessage = resolve;
    transport.onerror = reject;
  });
  await transport.start();
  const params = { capabilities: {}, clientInfo: { name: 'raw', version: '1' } };
  if (protocolVersion !== undefined) params.protocolVersion = protocolVersion;
  await transport.send({ jsonrpc: '2.0', id: 7, method: 'initialize', params });
  const message = await reply;
  await transport.close();
  assert.equal(message.id, 7);
  return message.result.protocolVersion;
}

test('protocol revision negotiation', async () => {
  for (const revision of ['2025-06-18', '2025-03-26', '2024-11-05']) {
    assert.equal(await negotiate(revision), revision);
  }
  for (const other of ['2025-11-25', '2099-01-01', 20250618, undefined]) {
    assert.equal(await negotiate(other), '2025-03-26', String(other));
  }
});

// The program itself, without the SDK: exit statuses and the data folder from the environment.
function runProgram(input, { args = [], env = {} } = {}) {
  const result = spawnSync(server, args, {
    input, env: { ...process.env, ...env }, timeout: 30000,
  });
  return { status: result.status, stdout: result.stdout.toString('utf8'), stderr: result.stderr.toString('utf8') };
}

test('program exit statuses and data folder choice', () => {
  const call = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_recordings"}}';
  const viaEnv = runProgram(`${call}\n`, { env: { ZC_DATA_DIR: dataDir } });
  assert.equal(viaEnv.status, 0);
  assert.equal(JSON.parse(JSON.parse(viaEnv.stdout).result.content[0].text).total, 5);

  // The first --data-dir pair wins over the environment and over a later pair.
  const viaArg = runProgram(`${call}`, {
    args: ['--verbose', '--data-dir', dataDir, '--data-dir', '/nonexistent'],
    env: { ZC_DATA_DIR: '/nonexistent' },
  });
  assert.equal(viaArg.status, 0);
  assert.equal(JSON.parse(JSON.parse(viaArg.stdout).result.content[0].text).total, 5);
  assert.equal(viaArg.stderr, '');

  const bad = runProgram(Buffer.concat([
    Buffer.from('{"jsonrpc":"2.0","id":1,"method":"ping"}\n'), Buffer.from([0xff, 0xfe, 0x0a]),
  ]), { args: ['--data-dir', dataDir] });
  assert.equal(bad.status, 1);
  assert.equal(bad.stdout, '{"id":1,"jsonrpc":"2.0","result":{}}\n');
  assert.equal(bad.stderr, 'Error: stream did not contain valid UTF-8\n');
});
