// The stereo ring between the page and its audio worklet, and the few numbers they share.
// Over a SharedArrayBuffer when the page is cross-origin isolated: the page writes frames and
// the worklet reads them, each moving only its own position (single writer, single reader).
// Without one, the worklet keeps the ring to itself and the page posts the frames to it.

// The shared numbers, each an Int32 slot.
export const slot = {
  written: 0,       // stereo frames written, in all (wraps; differences stay right)
  read: 1,          // stereo frames the player has consumed, in all
  target: 2,        // frames to hold before playing: the page's cushion for lateness
  stream: 3,        // bumped when another stream (or the same afresh) starts: the player starts over
  dropouts: 4,      // times the player ran dry
  drops: 5,         // times it dropped a backlog
  lastDryMs: 6,     // how long, in ms, the player last stayed dry
  held: 7,          // frames held, smoothed, for the delay shown
  rate: 8,          // the stream's sample rate, Hz
  messageFrames: 9, // frames per message the sender sends
  count: 10,
};

export const capacityFrames = 1 << 17;   // 2.7 s at 48 kHz: far beyond any cushion

export class StereoRing {
  constructor (control, samples) {
    this.control = control;   // Int32Array of slot.count
    this.samples = samples;   // Float32Array of 2 * capacityFrames, interleaved
  }

  static create (shared) {
    const make = (bytes) => (shared ? new SharedArrayBuffer(bytes) : new ArrayBuffer(bytes));
    return new StereoRing(new Int32Array(make(4 * slot.count)), new Float32Array(make(8 * capacityFrames)));
  }

  get (which) { return Atomics.load(this.control, which); }
  set (which, value) { Atomics.store(this.control, which, value | 0); }
  add (which, value) { Atomics.add(this.control, which, value | 0); }

  // Writes one message's samples (interleaved, one or two channels) as stereo frames: a mono
  // stream plays on both sides. What does not fit is left out: the player never waits on the
  // page, and it drops a backlog itself.
  write (interleaved, channels) {
    const frames = interleaved.length / channels;
    const w = this.get(slot.written);
    const room = capacityFrames - 1 - ((w - this.get(slot.read)) | 0);
    const n = Math.min(frames, room);

    for (let i = 0; i < n; ++i) {
      const at = ((w + i) & (capacityFrames - 1)) * 2;
      const left = interleaved[i * channels];
      this.samples[at] = left;
      this.samples[at + 1] = channels > 1 ? interleaved[i * channels + 1] : left;
    }

    this.set(slot.written, w + n);
    return n;
  }

  // The frame at an absolute position (a count of frames, as the slots hold them).
  left (position) { return this.samples[(position & (capacityFrames - 1)) * 2]; }
  right (position) { return this.samples[(position & (capacityFrames - 1)) * 2 + 1]; }
}
