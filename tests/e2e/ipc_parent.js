// A Node.js parent of quenlo_tool, as an app that embeds the tool runs it:
//
//   node ipc_parent.js TOOL [ARG]...
//
// starts TOOL with an IPC channel as its fourth descriptor (Node hands the
// channel down in NODE_CHANNEL_FD), keeps every message that arrives, and
// once the child has ended and the channel has closed prints one JSON line:
//   {"exit_code": N, "signal": S, "messages": [...]}
// The tool's own output passes through untouched before that line, so the
// reader takes the last line.
'use strict';

const { spawn } = require('child_process');

const [tool, ...args] = process.argv.slice(2);
const messages = [];

const child = spawn(tool, args, {
  stdio: ['inherit', 'inherit', 'inherit', 'ipc'],
  env: process.env,
});
child.on('message', (message) => messages.push(message));
child.on('error', (error) => {
  process.stderr.write(`ipc_parent: cannot start ${tool}: ${error.message}\n`);
  process.exitCode = 127;
});
// 'close' comes after 'exit' and after the channel has been drained, so no
// message sent just before the end is lost.
child.on('close', (code, signal) => {
  process.stdout.write('\n' + JSON.stringify({ exit_code: code, signal, messages }) + '\n');
});
