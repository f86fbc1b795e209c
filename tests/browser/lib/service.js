// Starts the service against the fake platform, each on a free loopback port, and stops both
// when the test file is done. The fake platform takes line commands on its standard input
// (see tools/fake-platform/main.cpp), which the tests use to set the LED or make calls fail.
'use strict';

const {spawn} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForHttp(url, child, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error('service exited with ' + child.exitCode);
    try {
      await fetch(url, {redirect: 'manual'});
      return;
    } catch (e) {
      if (Date.now() > deadline) throw new Error('service did not answer at ' + url);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

class FakePlatform {
  // Resolves once the fake prints its address.
  static start(program) {
    const child = spawn(program, ['0'], {stdio: ['pipe', 'pipe', 'inherit']});
    const fake = new FakePlatform(child);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('fake platform did not start')), 15000);
      fake.waiting.push((line) => {
        clearTimeout(timer);
        const match = line.match(/^listening on (\S+)$/);
        if (!match) return reject(new Error('fake platform said: ' + line));
        fake.address = match[1];
        resolve(fake);
      });
      child.on('exit', (code) => {
        clearTimeout(timer);
        reject(new Error('fake platform exited with ' + code));
      });
    });
  }

  constructor(child) {
    this.child = child;
    this.waiting = [];
    readline.createInterface({input: child.stdout}).on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(line);
    });
  }

  // Sends one command ("led on", "fail QueryInfo", ...) and resolves once the fake applied it.
  command(text) {
    return new Promise((resolve, reject) => {
      this.waiting.push((line) => line === 'ok' ? resolve() : reject(new Error(text + ': ' + line)));
      this.child.stdin.write(text + '\n');
    });
  }
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await gone;
}

// options.env: extra environment for the service (login settings, for instance). `dir` is the
// service's data directory (its database is dir + '/lumora.db').
async function startService(options = {}) {
  const program = process.env.LUMORA_BIN;
  const fakeProgram = process.env.LUMORA_FAKE_PLATFORM;
  if (!program || !fakeProgram) throw new Error('LUMORA_BIN and LUMORA_FAKE_PLATFORM must be set');

  const platform = await FakePlatform.start(fakeProgram);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumora-browser-'));
  const port = await freePort();
  const env = Object.assign({}, process.env, {VSMAPP_API_GATEWAY_ADDRESS: platform.address}, options.env);
  const child = spawn(program, ['127.0.0.1:' + port, dir], {stdio: ['ignore', 'ignore', 'inherit'], env});
  const baseURL = 'http://127.0.0.1:' + port;
  const stop = async () => {
    await stopChild(child);
    await stopChild(platform.child);
    fs.rmSync(dir, {recursive: true, force: true});
  };
  try {
    await waitForHttp(baseURL + '/static/css/style.css', child);
  } catch (e) {
    await stop();
    throw e;
  }
  return {baseURL, platform, dir, stop};
}

module.exports = {startService};
