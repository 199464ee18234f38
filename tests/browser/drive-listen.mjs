// Drives the listening page in a headless Chromium over its DevTools pipe, for the page's tests.
// Prints one JSON object per line: {"event": ...}. Nothing is fetched from anywhere but the
// server under test; Chromium runs with a private profile and ends with this script.
//
//   node drive-listen.mjs CHROMIUM BASE_URL PROFILE_DIR CASE EMAIL PASSWORD [GO_FILE] [SECONDS] [STREAM]
//
// With STREAM, the road cases choose the stream of that name in the page's box once the page
// plays the first one.
//
// With TONVIA_PAGE_PICTURE=FILE, the road cases save a picture of the page as it plays.
//
// Cases:
//   road            sign in, start a session with oneself, play the first stream; writes the
//                   first samples played (stereo float32) to PROFILE_DIR/played.f32 and prints
//                   the numbers and the browser's network log
//   road-posted     the same, with the player's ring filled by posted messages instead of
//                   shared memory
//   listen-for      the same, then keeps listening SECONDS and prints the numbers each second
//   wrong-password  signs in with PASSWORD (a wrong one) and prints what the page says
//   insecure        the page over plain http under a name that is not this machine's
//                   (BASE_URL's host is mapped to 127.0.0.1): tries to sign in and prints what
//                   the page says
//   expired         signs in, prints "signed-in", waits for GO_FILE to exist, starts a session
//                   and prints what the page says

import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';

const [chromium, baseUrl, profile, testCase, email, password, goFile, secondsText, streamName] = process.argv.slice(2);
const say = (object) => process.stdout.write(JSON.stringify(object) + '\n');
const note = (text) => process.stderr.write(`drive-listen: ${text}\n`);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const flags = [
  '--headless=new', '--remote-debugging-pipe', `--user-data-dir=${profile}`,
  '--no-first-run', '--no-default-browser-check', '--disable-gpu', '--disable-extensions',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--metrics-recording-only', '--no-pings',
  '--autoplay-policy=no-user-gesture-required',
];

// Any host name of the base address reaches the server on loopback.
flags.push(`--host-resolver-rules=MAP * 127.0.0.1`);

if (process.getuid?.() === 0)
  flags.push('--no-sandbox');   // Chromium's sandbox refuses to run as root

const browser = spawn(chromium, [...flags, 'about:blank'], { stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'] });
const toBrowser = browser.stdio[3];
const fromBrowser = browser.stdio[4];

let nextId = 0;
const pending = new Map();
const eventHandlers = [];
let received = Buffer.alloc(0);

fromBrowser.on('data', (chunk) => {
  received = Buffer.concat([received, chunk]);
  let end;

  while ((end = received.indexOf(0)) >= 0) {
    const message = JSON.parse(received.subarray(0, end).toString('utf8'));
    received = received.subarray(end + 1);

    if (message.id !== undefined && pending.has(message.id)) {
      const { resolve, reject, method } = pending.get(message.id);
      pending.delete(message.id);
      message.error ? reject(new Error(`${method}: ${message.error.message}`)) : resolve(message.result);
    } else if (message.method) {
      for (const handler of eventHandlers)
        handler(message);
    }
  }
});

function send (method, params = {}, sessionId = undefined) {
  const id = ++nextId;
  toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject, method }));
}

let session;
const page = (method, params) => send(method, params, session);

async function evaluate (expression) {
  let timer;
  const late = new Promise((resolve, reject) => { timer = setTimeout(() => reject(new Error(`the page did not answer: ${expression.slice(0, 80)}`)), 10000); });
  const reply = await Promise.race([page('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }), late]);
  clearTimeout(timer);

  if (reply.exceptionDetails)
    throw new Error(`page: ${reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text}`);

  return reply.result.value;
}

async function waitFor (expression, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  note(`waiting for ${what}`);

  while (Date.now() < deadline) {
    const value = await evaluate(expression);

    if (value)
      return value;

    if (Date.now() % 2000 < 100)
      note(`still waiting for ${what}: ${JSON.stringify(await evaluate('window.tonviaTest?.stats()'))}`);

    await sleep(100);
  }

  throw new Error(`timed out waiting for ${what}`);
}

// Everything the page asked the network for, from the browser's own log.
const requests = [];
const problems = [];

eventHandlers.push((message) => {
  if (message.sessionId !== session)
    return;

  if (message.method === 'Network.requestWillBeSent')
    requests.push(message.params.request.url);
  else if (message.method === 'Network.webSocketCreated')
    requests.push(message.params.url);
  else if (message.method === 'Runtime.exceptionThrown')
    problems.push(message.params.exceptionDetails.exception?.description ?? message.params.exceptionDetails.text);
  else if (message.method === 'Log.entryAdded' && message.params.entry.level === 'error' && message.params.entry.source !== 'network')
    problems.push(message.params.entry.text);   // a refused request shows on the page; a blocked script or socket does not

  if (message.method === 'Runtime.consoleAPICalled')
    note(`console: ${message.params.args.map((a) => a.value ?? a.description).join(' ')}`);
});

const setInput = (id, value) => `document.getElementById(${JSON.stringify(id)}).value = ${JSON.stringify(value)}`;
const click = (id) => `document.getElementById(${JSON.stringify(id)}).click()`;
const statusText = `document.getElementById('status').textContent`;
// Whether a part of the page is on screen, as the listener sees it (not only its attribute).
const shown = (id) => `(getComputedStyle(document.getElementById(${JSON.stringify(id)})).display !== 'none')`;

async function signIn (withPassword) {
  await evaluate(`${setInput('email', email)}; ${setInput('password', withPassword)}; ${click('signInButton')}; true`);
}

let signInShownAfterSignIn = null, listenShown = null;

async function startListening () {
  await waitFor(shown('session'), 'the session controls');
  say({ event: 'signed-in' });
  signInShownAfterSignIn = await evaluate(shown('signIn'));
  await evaluate(`${click('startButton')}; true`);
  await waitFor(`window.tonviaTest.stats().chosen !== 0`, 'a stream to play');
  listenShown = await evaluate(shown('listen'));

  if (streamName) {
    const name = JSON.stringify(streamName);
    await waitFor(`[...document.getElementById('streams').options].some((o) => o.textContent === ${name})`, `the stream ${streamName}`);
    await evaluate(`(() => {
      const box = document.getElementById('streams');
      box.value = [...box.options].find((o) => o.textContent === ${name}).value;
      window.tonviaTest.recorded = null;
      box.dispatchEvent(new Event('change'));
      return true;
    })()`);
    await waitFor(`window.tonviaTest.stats().playing === ${name}`, `the page to play ${streamName}`);
  }
}

async function run () {
  note('creating the page');
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  ({ sessionId: session } = await send('Target.attachToTarget', { targetId, flatten: true }));
  await page('Network.enable');
  await page('Runtime.enable');
  await page('Log.enable');
  await page('Page.enable');

  const loaded = new Promise((resolve) => eventHandlers.push((m) => m.method === 'Page.loadEventFired' && resolve()));
  await page('Page.navigate', { url: `${baseUrl}/listen?test${testCase === 'road-posted' ? '&post' : ''}` });
  await loaded;
  await waitFor(`typeof window.tonviaTest === 'object'`, 'the page\'s script');

  if (testCase === 'insecure') {
    await signIn(password);
    await sleep(500);
    say({ event: 'result', status: await evaluate(statusText), signInDisabled: await evaluate(`document.getElementById('signInButton').disabled`),
          sessionShown: await evaluate(shown('session')), requests, problems });
    return;
  }

  if (testCase === 'wrong-password') {
    await signIn(password);
    const text = await waitFor(`${statusText}.startsWith('Sign-in failed') && ${statusText}`, 'the refusal');
    say({ event: 'result', status: text, signInShown: await evaluate(shown('signIn')), requests, problems });
    return;
  }

  await signIn(password);

  if (testCase === 'expired') {
    await waitFor(shown('session'), 'the session controls');
    say({ event: 'signed-in' });

    while (!existsSync(goFile))
      await sleep(50);

    await evaluate(`${click('startButton')}; true`);
    const text = await waitFor(`document.getElementById('status').className === 'error' && ${statusText}`, 'the refusal');
    say({ event: 'result', status: text, signInShown: await evaluate(shown('signIn')), requests, problems });
    return;
  }

  await startListening();
  const streams = await evaluate(`[...document.getElementById('streams').options].map((o) => o.textContent)`);

  if (testCase === 'listen-for') {
    const seconds = Number(secondsText);

    for (let s = 0; s < seconds; ++s) {
      await sleep(1000);
      say({ event: 'stats', second: s + 1, stats: await evaluate('window.tonviaTest.stats()') });
    }
  }

  await waitFor(`window.tonviaTest.recorded !== null`, 'the first samples played', 30000);
  const samples = await evaluate(`(() => {
    const bytes = new Uint8Array(window.tonviaTest.recorded.samples.buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  })()`);
  // The samples go to a file beside the profile: a megabyte is no line to read.
  const samplesFile = `${profile}/played.f32`;
  writeFileSync(samplesFile, Buffer.from(samples, 'base64'));
  const stats = await evaluate('window.tonviaTest.stats()');

  // A picture of the page as it plays, for the README, when asked for.
  if (process.env.TONVIA_PAGE_PICTURE) {
    await page('Emulation.setDeviceMetricsOverride', { width: 520, height: 560, deviceScaleFactor: 1, mobile: false });
    await sleep(600);
    const { data } = await page('Page.captureScreenshot', { format: 'png' });
    writeFileSync(process.env.TONVIA_PAGE_PICTURE, Buffer.from(data, 'base64'));
  }

  // Stop leaves the room.
  await evaluate(`${click('stopButton')}; true`);
  const stopped = await waitFor(`${statusText} === 'Stopped.' && ${statusText}`, 'the page to stop');
  say({ event: 'result', samplesFile, stats, stopped, streams, signInShownAfterSignIn, listenShown, requests, problems });
}

const timeout = setTimeout(() => { say({ event: 'error', message: 'the driver ran out of time' }); finish(1); }, 120000);

function finish (code) {
  clearTimeout(timeout);
  browser.kill('SIGTERM');
  const forced = setTimeout(() => browser.kill('SIGKILL'), 5000);
  browser.on('exit', () => { clearTimeout(forced); process.exit(code); });
}

run().then(() => finish(0), (e) => { say({ event: 'error', message: String(e.message ?? e), requests, problems }); finish(1); });
