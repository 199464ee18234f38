// The listening page: sign in, choose whom to hear, join the session's room as a receiver and
// play the chosen stream through an AudioWorklet. The bearer token lives in this module's memory
// only; the password is sent once and never kept.

import { ArrivalTracker } from './arrivals.js';
import { parseFrame } from './frames.js';
import { OpusStream, canDecodeOpus, opusRate, parseCompressedFrame } from './opus.js';
import { StereoRing, slot } from './ring.js';

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);
const testing = query.has('test');

let bearer = null;
let me = null;
let socket = null;
let audio = null;         // { context, node, ring, shared }
let streams = new Map();  // streamId -> { name, rate }
let chosen = 0;
let stopping = false;
const retry = { timer: 0, attempts: 0 };
const arrivals = new ArrivalTracker();
const opus = new OpusStream((samples) => writeSamples(samples, 2));
const format = { compressed: false, bytes: 0, kbps: 0, since: 0 };

// What the API's error codes mean to a listener; the code itself is shown beside.
const errorWords = {
  invalid_credentials: 'Wrong e-mail or password',
  unauthorized: 'Your sign-in has expired: sign in again',
  rate_limited: 'Too many attempts: wait a minute',
  not_friends: 'Not a friend of yours',
  unknown_user: 'No such account',
  bad_request: 'The request was refused',
  server_error: 'The server failed',
};

class ApiError extends Error {
  constructor (code, status) {
    super(`${errorWords[code] ?? 'Refused'} (${code})`);
    this.code = code;
    this.status = status;
  }
}

function showStatus (text, kind = '') {
  $('status').textContent = text;
  $('status').className = kind;
}

async function api (method, path, body) {
  const headers = { Accept: 'application/json' };

  if (body !== undefined)
    headers['Content-Type'] = 'application/json';

  if (bearer !== null)
    headers.Authorization = `Bearer ${bearer}`;

  let reply;

  try {
    reply = await fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body), cache: 'no-store', credentials: 'omit' });
  } catch (e) {
    throw new ApiError('unreachable', 0);
  }

  const json = await reply.json().catch(() => null);

  if (json === null || typeof json !== 'object')
    throw new ApiError(`http_${reply.status}`, reply.status);

  if (!reply.ok || json.ok !== true)
    throw new ApiError(typeof json.error === 'string' ? json.error : `http_${reply.status}`, reply.status);

  return json;
}

// A refused bearer ends the sign-in: back to the form, with the API's words.
function signedOut (error) {
  bearer = null;
  me = null;
  stop();
  $('session').hidden = true;
  $('listen').hidden = true;
  $('signIn').hidden = false;
  showStatus(error.message, 'error');
}

async function signIn (event) {
  event.preventDefault();
  const email = $('email').value.trim();
  const password = $('password').value;
  $('password').value = '';
  $('signInButton').disabled = true;
  showStatus('Signing in…');

  try {
    const reply = await api('POST', '/api/auth/login', { email, password });
    bearer = reply.token;
    me = reply.user;
    $('signIn').hidden = true;
    $('session').hidden = false;
    $('who').textContent = `Signed in as ${me.displayName || me.email}`;
    await listFriends();
    showStatus('Choose whom to hear and start the session.', 'ok');
  } catch (e) {
    showStatus(`Sign-in failed: ${e.message}`, 'error');
  } finally {
    $('signInButton').disabled = false;
  }
}

async function listFriends () {
  const reply = await api('GET', '/api/friends');
  const box = $('friends');
  box.replaceChildren(new Option('Myself', me.userId));

  for (const f of reply.friends)
    box.append(new Option(f.displayName ? `${f.displayName} (${f.email})` : f.email, f.userId));
}

async function startSession () {
  $('startButton').disabled = true;
  showStatus('Starting the session…');

  try {
    // Made here, on the click, so that the browser lets it play.
    await startAudio();
    const reply = await api('POST', '/api/sessions/start', { friendId: $('friends').value });
    join(reply.roomToken, reply.roomKey);
  } catch (e) {
    if (e.status === 401)
      return signedOut(e);

    showStatus(`Could not start the session: ${e.message}`, 'error');
  } finally {
    $('startButton').disabled = false;
  }
}

async function startAudio () {
  if (audio !== null)
    return;

  const context = new AudioContext({ latencyHint: 'interactive' });
  await context.audioWorklet.addModule('/listen/player-worklet.js');
  const recordFrames = testing ? 2 * context.sampleRate : 0;
  const node = new AudioWorkletNode(context, 'tonvia-player', { numberOfInputs: 0, outputChannelCount: [2], processorOptions: { recordFrames } });
  node.connect(context.destination);

  // Shared memory where the page is isolated (this server sends the headers for it);
  // otherwise the player keeps the ring and hears of frames by message.
  // (?test&post tries the other road on an isolated page.)
  const shared = self.crossOriginIsolated === true && !(testing && query.has('post'));
  const ring = StereoRing.create(shared);
  node.port.postMessage(shared ? { type: 'shared', control: ring.control, samples: ring.samples } : { type: 'local' });
  node.port.onmessage = (event) => {
    if (event.data.type === 'control')
      ring.control.set(event.data.control);
    else if (event.data.type === 'recorded' && testing)
      window.tonviaTest.recorded = event.data;
  };

  audio = { context, node, ring, shared, dropoutsSeen: 0, decodesOpus: await canDecodeOpus() };
  await context.resume();
}

// A setting the player reads: written into shared memory, or posted to the player.
function setForPlayer (values) {
  if (audio.shared) {
    for (const [which, value] of values)
      audio.ring.set(which, value);
  } else {
    audio.node.port.postMessage({ type: 'set', values });
    for (const [which, value] of values)
      audio.ring.control[which] = value;
  }
}

function relayAddress (roomKey) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.host}/${roomKey ? `?room=${encodeURIComponent(roomKey)}` : ''}`;
}

// Joins the session's room as a listener. A connection lost for any reason but a refusal of
// the room (an expired session) comes back by itself, after 1, 2, 4… up to 10 s, to the stream
// it played.
function join (roomToken, roomKey, comingBack = false) {
  leave();
  clearTimeout(retry.timer);
  stopping = false;

  if (!comingBack) {
    retry.attempts = 0;
    streams = new Map();
    chosen = 0;
    renderStreams();
  }

  const here = new WebSocket(relayAddress(roomKey));
  socket = here;
  here.binaryType = 'arraybuffer';
  const ownId = 1 + Math.floor(Math.random() * 42355);

  here.onopen = () => {
    retry.attempts = 0;
    here.send(JSON.stringify({ type: 'join', token: roomToken, role: 'receive' }));
    // A listener: it sends nothing. Senders compress only while every receiver decodes Opus.
    const decodes = audio?.decodesOpus ? ['pcm', 'opus'] : ['pcm'];
    here.send(JSON.stringify({ type: 'stream', name: `${me.displayName || me.email} (web page)`, streamId: ownId, direction: 'receive', decodes }));
    $('listen').hidden = false;
    showStatus(chosen === 0 ? 'Connected: waiting for a stream.' : 'Connected.', 'ok');
  };

  here.onmessage = (event) => (typeof event.data === 'string' ? heard(event.data) : frameArrived(event.data));

  here.onclose = (event) => {
    if (socket !== here)
      return;

    socket = null;

    if (stopping)
      return;

    const why = event.reason ? `${event.reason} (${event.code})` : `code ${event.code}`;

    if (event.code === 1008)
      return showStatus(`The relay closed the connection: ${why}`, 'error');

    const seconds = Math.min(10, 2 ** retry.attempts++);
    showStatus(`Connection lost (${why}): trying again in ${seconds} s`, 'error');
    retry.timer = setTimeout(() => join(roomToken, roomKey, true), seconds * 1000);
  };
}

function heard (text) {
  let message;

  try {
    message = JSON.parse(text);
  } catch {
    return;
  }

  if (message === null || typeof message !== 'object')
    return;

  const id = Number(message.streamId) >>> 0;

  if (message.type === 'stream' && message.direction === 'send' && id !== 0) {
    const rate = Number.isInteger(message.sampleRate) && message.sampleRate >= 8000 && message.sampleRate <= 192000 ? message.sampleRate : 48000;
    streams.set(id, { name: String(message.name ?? ''), rate });
    renderStreams();

    // The first stream to appear plays at once; a change of rate starts it afresh.
    if (chosen === 0 || chosen === id)
      choose(id);
  } else if (message.type === 'left' && streams.delete(id)) {
    renderStreams();
  }
}

function renderStreams () {
  const box = $('streams');
  box.replaceChildren();

  if (streams.size === 0)
    box.append(new Option('(waiting for a stream)', ''));

  for (const [id, s] of streams)
    box.append(new Option(s.name || `Stream ${id}`, id));

  if (chosen !== 0)
    box.value = String(chosen);
}

function choose (id) {
  const stream = streams.get(id);

  if (stream === undefined || audio === null)
    return;

  chosen = id;
  arrivals.reset();
  opus.close();
  const ring = audio.ring;
  // Afresh: the player starts over from what arrives next.
  setForPlayer([[slot.rate, stream.rate], [slot.target, Math.round(0.02 * stream.rate)], [slot.stream, ring.get(slot.stream) + 1]]);
  $('streamName').textContent = stream.name || `Stream ${id}`;
  showStatus('Connected.', 'ok');
  renderStreams();
}

function frameArrived (buffer) {
  const compressed = audio?.decodesOpus ? parseCompressedFrame(buffer) : null;
  const frame = compressed ?? parseFrame(buffer);

  if (frame === null || frame.streamId !== chosen || audio === null)
    return;

  // Opus always runs at 48 kHz, whatever rate the sender's project runs at.
  const rate = compressed !== null ? opusRate : streams.get(chosen)?.rate ?? 48000;

  if (audio.ring.get(slot.rate) !== rate)
    setForPlayer([[slot.rate, rate], [slot.stream, audio.ring.get(slot.stream) + 1]]);

  const now = performance.now() / 1000;
  arrivals.arrived(now, frame.frames, rate);

  // The player ran dry since the last message: the cushion grows by how long.
  const dropouts = audio.ring.get(slot.dropouts);

  if (dropouts !== audio.dropoutsSeen) {
    audio.dropoutsSeen = dropouts;
    arrivals.dropout(now, audio.ring.get(slot.lastDryMs));
  }

  // The target: the cushion, one message (the clocks' blocks drift past each other) and one
  // render quantum.
  const target = Math.round(arrivals.cushionMs() * rate / 1000) + frame.frames + 128;
  setForPlayer([[slot.target, target], [slot.messageFrames, frame.frames]]);

  format.compressed = compressed !== null;
  format.bytes += buffer.byteLength;

  if (compressed !== null) {
    opus.decode(compressed);
  } else {
    opus.close();
    writeSamples(frame.samples, frame.channels);
  }
}

function writeSamples (samples, channels) {
  if (audio === null)
    return;

  if (audio.shared) {
    audio.ring.write(samples, channels);
  } else {
    const copy = samples.slice();
    audio.node.port.postMessage({ type: 'frames', samples: copy, channels }, [copy.buffer]);
  }
}

// What the listener sees: the delay from arrival to the ear, and the dropouts.
function delayMs () {
  if (audio === null || chosen === 0)
    return null;

  const rate = audio.ring.get(slot.rate) || 48000;
  const context = audio.context;
  const output = (context.outputLatency || 0) + (context.baseLatency || 0);
  return 1000 * (audio.ring.get(slot.held) / rate + output);
}

function refresh () {
  const now = performance.now() / 1000;

  if (now - format.since >= 1) {
    format.kbps = format.since > 0 ? Math.round((8 * format.bytes) / 1000 / (now - format.since)) : 0;
    format.bytes = 0;
    format.since = now;
  }

  $('format').textContent = chosen === 0 ? '–' : format.compressed ? `Opus, ${format.kbps} kbit/s` : `lossless, ${format.kbps} kbit/s`;
  const delay = delayMs();
  $('delay').textContent = delay === null ? '–' : `${Math.round(delay)} ms`;
  $('dropouts').textContent = audio === null ? '0' : String(audio.ring.get(slot.dropouts));
}

function leave () {
  clearTimeout(retry.timer);

  if (socket !== null) {
    stopping = true;
    socket.close(1000, 'listener left');
    socket = null;
  }
}

function stop () {
  leave();
  chosen = 0;
  streams = new Map();
  renderStreams();
  opus.close();
  $('streamName').textContent = '–';

  if (audio !== null) {
    audio.context.close();
    audio = null;
  }

  showStatus('Stopped.');
}

// Over plain http from another machine the password would cross the network in clear, and
// browsers play audio worklets only in a secure context: the page refuses to sign in there.
if (!window.isSecureContext) {
  $('signInButton').disabled = true;
  showStatus('This page works only over https:// (or on the server\'s own machine): ask the operator for its https address.', 'error');
}

$('signIn').addEventListener('submit', (event) => (window.isSecureContext ? signIn(event) : event.preventDefault()));
$('startButton').addEventListener('click', startSession);
$('stopButton').addEventListener('click', stop);
$('streams').addEventListener('change', () => choose(Number($('streams').value)));
setInterval(refresh, 250);

// For the page's own tests only (?test): the first seconds the player output, and its numbers.
if (testing) {
  window.tonviaTest = {
    recorded: null,
    stats: () => ({
      isolated: self.crossOriginIsolated === true,
      shared: audio?.shared ?? false,
      contextRate: audio?.context.sampleRate ?? 0,
      outputLatencyMs: 1000 * (audio?.context.outputLatency ?? 0),
      baseLatencyMs: 1000 * (audio?.context.baseLatency ?? 0),
      delayMs: delayMs(),
      heldFrames: audio?.ring.get(slot.held) ?? 0,
      readFrames: audio?.ring.get(slot.read) ?? 0,
      targetFrames: audio?.ring.get(slot.target) ?? 0,
      cushionMs: arrivals.cushionMs(),
      dropouts: audio?.ring.get(slot.dropouts) ?? 0,
      drops: audio?.ring.get(slot.drops) ?? 0,
      chosen,
      format: $('format').textContent,
      decodesOpus: audio?.decodesOpus ?? false,
      playing: $('streamName').textContent,
      status: $('status').textContent,
    }),
  };
}
