// The page's player, on the audio thread: plays the chosen stream from the ring at the output's
// rate, as the plug-in's receiver does.
//  - It starts once the ring holds the page's target (the lateness cushion and one message);
//    a backlog found at the start is skipped.
//  - The ratio of stream frames to output frames is the two rates' ratio, corrected only while
//    the smoothed fill leaves its band (the other clock's drift): 0.5 % at most. Inside the band
//    the ratio stays exact, and with one rate a read position on a whole frame passes the
//    stream bit for bit. After a correction the position goes back onto a whole frame.
//  - Running dry fades out what was last played, mirrored in time; what comes back fades in,
//    except the first audio a stream plays, which plays exactly what was sent. A burst 60 ms
//    beyond the band is dropped with a cross-fade.
// With ?test on the page, the first seconds played are handed to the page as they were output.

import { StereoRing, capacityFrames, slot } from './ring.js';

const quantum = 128;
const reach = 16;                  // the interpolator's taps on each side
const phases = 256;
const fadeFrames = 256;
const maxCorrection = 0.005;

// A windowed sinc, cut below the lower of the two rates' Nyquist frequencies.
function sincTable (cutoff) {
  const taps = 2 * reach;
  const table = new Float32Array((phases + 1) * taps);

  for (let p = 0; p <= phases; ++p) {
    const fraction = p / phases;
    let sum = 0;

    for (let k = 0; k < taps; ++k) {
      const x = k - (reach - 1) - fraction;   // taps at i - reach + 1 .. i + reach
      const window = 0.42 + 0.5 * Math.cos(Math.PI * x / reach) + 0.08 * Math.cos(2 * Math.PI * x / reach);
      const sinc = x === 0 ? 1 : Math.sin(Math.PI * cutoff * x) / (Math.PI * cutoff * x);
      const value = Math.abs(x) >= reach ? 0 : cutoff * sinc * window;
      table[p * taps + k] = value;
      sum += value;
    }

    for (let k = 0; k < taps; ++k)
      table[p * taps + k] /= sum;   // unity gain at DC for every phase
  }

  return table;
}

class TonviaPlayer extends AudioWorkletProcessor {
  constructor (options) {
    super();
    this.recordFrames = options.processorOptions?.recordFrames ?? 0;
    this.ring = null;
    this.streamSeen = -1;
    this.port.onmessage = (event) => this.take(event.data);
    this.lastOut = new Float32Array(2 * fadeFrames);   // the last output, for a mirrored fade
    this.scratch = new Float32Array(2 * quantum);
  }

  // The ring: shared with the page, or (where the page cannot share memory) this player's own,
  // which the page fills by posting frames and settings.
  take (message) {
    if (message.type === 'shared') {
      this.ring = new StereoRing(message.control, message.samples);
      this.shared = true;
    } else if (message.type === 'local') {
      this.ring = StereoRing.create(false);
      this.shared = false;
      this.sinceStats = 0;
    } else if (this.ring !== null && message.type === 'frames') {
      this.ring.write(message.samples, message.channels);
    } else if (this.ring !== null && message.type === 'set') {
      for (const [which, value] of message.values)
        this.ring.set(which, value);
    }
  }

  startOver (streamRate) {
    this.state = 'waiting';
    this.firstPlay = true;
    this.position = this.ring.get(slot.written);   // stream frames; fractional while correcting
    this.nominal = streamRate / sampleRate;
    this.table = sincTable(Math.min(1, 1 / this.nominal) * 0.96);
    this.filled = 0;
    this.playingFor = 0;
    this.dryFrames = 0;
    this.fadeIn = 0;
    this.recorded = this.recordFrames > 0 ? new Float32Array(2 * this.recordFrames) : null;
    this.recordedFrames = 0;
    this.lastOut.fill(0);
  }

  // One output frame at a stream position.
  frameAt (position, ratio, outL, outR, i) {
    const whole = Math.floor(position);
    const fraction = position - whole;
    const ring = this.ring;

    if (fraction === 0 && ratio === 1) {
      outL[i] = ring.left(whole);
      outR[i] = ring.right(whole);
      return;
    }

    const table = this.table;
    const scaled = fraction * phases;
    const p = Math.floor(scaled);
    const mix = scaled - p;
    const taps = 2 * reach;
    let left = 0, right = 0;

    for (let k = 0; k < taps; ++k) {
      const c = table[p * taps + k] * (1 - mix) + table[(p + 1) * taps + k] * mix;
      const at = whole - (reach - 1) + k;
      left += c * ring.left(at);
      right += c * ring.right(at);
    }

    outL[i] = left;
    outR[i] = right;
  }

  process (inputs, outputs) {
    const outL = outputs[0][0], outR = outputs[0][1] ?? outputs[0][0];
    outL.fill(0);
    outR.fill(0);

    if (this.ring === null)
      return true;

    const ring = this.ring;
    const stream = ring.get(slot.stream);

    if (stream !== this.streamSeen) {
      this.streamSeen = stream;
      this.startOver(ring.get(slot.rate) || 48000);
    }

    const written = ring.get(slot.written);
    const target = ring.get(slot.target);
    const held = () => ((written - Math.floor(this.position)) | 0);
    const streamMs = ring.get(slot.rate) / 1000;

    if (this.state === 'waiting') {
      if (this.dryFrames > 0 || !this.firstPlay)
        this.dryFrames += quantum;

      if (held() < target + reach)
        return this.consumed(true);

      // A backlog at the start is skipped: play from the target back from the newest frame.
      if (held() > target + 60 * streamMs)
        this.position = written - target;

      if (!this.firstPlay) {
        this.fadeIn = fadeFrames;
        ring.set(slot.lastDryMs, Math.round(1000 * this.dryFrames / sampleRate));
      }

      this.state = 'playing';
      this.playingFor = 0;
      this.filled = held();
    }

    // The band the fill may wander in. Messages arrive whole and are played a quantum at a
    // time, so the fill sweeps a message below the target between arrivals: the band starts
    // there, at the cushion for lateness. It reaches far above while a start's first, often
    // bunched, messages settle, and less once the stream has been calm for 10 s.
    this.filled += (held() - this.filled) * (quantum / (0.25 * sampleRate));
    this.playingFor += quantum / sampleRate;
    const message = ring.get(slot.messageFrames);
    const upper = this.playingFor < 10 ? 100 * streamMs : Math.max(message, 10 * streamMs);
    const low = target - message - quantum, high = target + upper;
    let ratio = this.nominal;

    if (this.filled < low)
      ratio *= 1 - Math.min(maxCorrection, maxCorrection * (low - this.filled) / (10 * streamMs));
    else if (this.filled > high)
      ratio *= 1 + Math.min(maxCorrection, maxCorrection * (this.filled - high) / (10 * streamMs));
    else if (ratio === 1 && this.position !== Math.floor(this.position))
      this.position = Math.round(this.position);

    // Dry: fade out what was last played, mirrored, and wait for the target again.
    if (held() < Math.ceil(quantum * ratio) + reach + 1) {
      for (let i = 0; i < quantum && i < fadeFrames; ++i) {
        const gain = 1 - i / Math.min(quantum, fadeFrames);
        outL[i] = this.lastOut[2 * (fadeFrames - 1 - i)] * gain;
        outR[i] = this.lastOut[2 * (fadeFrames - 1 - i) + 1] * gain;
      }

      ring.add(slot.dropouts, 1);
      this.state = 'waiting';
      this.firstPlay = false;
      this.dryFrames = quantum;
      this.record(outL, outR);
      return this.consumed(false);
    }

    const burst = held() > high + 60 * streamMs;

    for (let i = 0; i < quantum; ++i) {
      this.frameAt(this.position, ratio, outL, outR, i);
      this.position += ratio;
    }

    // A burst beyond the band: cross-fade to where the target is held again.
    if (burst) {
      const from = this.scratch;
      const to = written - target - quantum * ratio;

      for (let i = 0; i < quantum; ++i) {
        from[2 * i] = outL[i];
        from[2 * i + 1] = outR[i];
      }

      this.position = Math.round(to);

      for (let i = 0; i < quantum; ++i) {
        this.frameAt(this.position, ratio, outL, outR, i);
        this.position += ratio;
        const g = i / quantum;
        outL[i] = from[2 * i] * (1 - g) + outL[i] * g;
        outR[i] = from[2 * i + 1] * (1 - g) + outR[i] * g;
      }

      ring.add(slot.drops, 1);
    }

    for (let i = 0; i < quantum && this.fadeIn > 0; ++i, --this.fadeIn) {
      const gain = 1 - this.fadeIn / fadeFrames;
      outL[i] *= gain;
      outR[i] *= gain;
    }

    this.lastOut.copyWithin(0, 2 * quantum);
    for (let i = 0; i < quantum; ++i) {
      this.lastOut[2 * (fadeFrames - quantum + i)] = outL[i];
      this.lastOut[2 * (fadeFrames - quantum + i) + 1] = outR[i];
    }

    this.record(outL, outR);
    return this.consumed(false);
  }

  // Tells the page where the player reads: everything older than the interpolator's reach.
  consumed (waiting) {
    const ring = this.ring;
    const keep = Math.floor(this.position) - reach;
    const read = ring.get(slot.read);

    if (((keep - read) | 0) > 0)
      ring.set(slot.read, keep);

    // While waiting, the ring must not fill with what will be skipped anyway.
    if (waiting && ((ring.get(slot.written) - read) | 0) > capacityFrames / 2)
      this.position = ring.get(slot.written) - ring.get(slot.target);

    ring.set(slot.held, Math.round(this.filled));

    // A ring of its own: the page hears the numbers four times a second.
    if (!this.shared && (this.sinceStats += quantum) >= sampleRate / 4) {
      this.sinceStats = 0;
      this.port.postMessage({ type: 'control', control: this.ring.control.slice() });
    }

    return true;
  }

  record (outL, outR) {
    if (this.recorded === null || this.recordedFrames >= this.recordFrames)
      return;

    // From the first frame played on.
    if (this.recordedFrames === 0 && this.state !== 'playing')
      return;

    const n = Math.min(quantum, this.recordFrames - this.recordedFrames);

    for (let i = 0; i < n; ++i) {
      this.recorded[2 * (this.recordedFrames + i)] = outL[i];
      this.recorded[2 * (this.recordedFrames + i) + 1] = outR[i];
    }

    this.recordedFrames += n;

    if (this.recordedFrames === this.recordFrames)
      this.port.postMessage({ type: 'recorded', samples: this.recorded, rate: sampleRate }, [this.recorded.buffer]);
  }
}

registerProcessor('tonvia-player', TonviaPlayer);
