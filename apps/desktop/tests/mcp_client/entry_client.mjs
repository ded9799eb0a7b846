// Starts the MCP server the way an AI client does, from the "harkwell" entry of a client's
// configuration file, with the official MCP SDK client, and calls one tool.
// Usage: node entry_client.mjs <configuration file> <tool>
// Prints {"isError": bool, "text": the first content text}.
import { readFileSync } from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [configFile, tool] = process.argv.slice(2);
const entry = JSON.parse(readFileSync(configFile, 'utf8')).mcpServers.harkwell;
const client = new Client({ name: 'harkwell-desktop-test', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: entry.command, args: entry.args }));
try {
  const result = await client.callTool({ name: tool, arguments: {} });
  console.log(JSON.stringify({ isError: result.isError === true, text: result.content[0].text }));
} finally {
  await client.close();
}
