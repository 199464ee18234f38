// How much lateness to hold a cushion for: from when each message arrived against where it would
// have arrived had none been late (the arrival line), the 99.5th percentile over the last 8 s.
// Two holds keep the cushion from trusting a calm network too soon: a guess of 20 ms that
// shrinks by 1 ms a second after 10 s of calm, and after a dropout, the cushion then plus how
// long the audio stayed away, and 10 % more (up to 300 ms), which shrinks by 1 ms a second
// after 5 minutes without one. The plug-in's receiver keeps the same rules.

const windowSeconds = 8;

export class ArrivalTracker {
  constructor () { this.reset(); }

  reset () {
    this.arrivals = [];   // [seconds, offset]: arrival time less the stream time it brought
    this.streamFrames = 0;
    this.guessMs = 20;
    this.dropoutHoldMs = 0;
    this.lastTroubleAt = null;
    this.lastDropoutAt = null;
    this.latenessMs = 0;
  }

  // A message of `frames` arrived at `seconds` (the page's clock), at `rate`.
  arrived (seconds, frames, rate) {
    if (this.lastTroubleAt === null)
      this.lastTroubleAt = seconds;

    this.arrivals.push([seconds, seconds - this.streamFrames / rate]);
    this.streamFrames += frames;

    while (this.arrivals.length > 0 && this.arrivals[0][0] < seconds - windowSeconds)
      this.arrivals.shift();

    // The percentile costs a sort: a few times a second is enough.
    if (this.arrivals.length % 16 === 1)
      this.latenessMs = this.percentileLatenessMs(0.995);

    this.relax(seconds);
  }

  percentileLatenessMs (fraction) {
    if (this.arrivals.length < 2)
      return 0;

    let earliest = Infinity;

    for (const [, offset] of this.arrivals)
      earliest = Math.min(earliest, offset);

    const lateness = this.arrivals.map(([, offset]) => offset - earliest).sort((a, b) => a - b);
    return 1000 * lateness[Math.min(lateness.length - 1, Math.floor(fraction * lateness.length))];
  }

  // The player ran dry for `dryMs`: hold that much more from now on.
  dropout (seconds, dryMs) {
    this.dropoutHoldMs = Math.min(300, (this.cushionMs() + dryMs) * 1.1);
    this.lastTroubleAt = seconds;
    this.lastDropoutAt = seconds;
  }

  relax (seconds) {
    const since = this.lastRelaxAt ?? seconds;
    this.lastRelaxAt = seconds;
    const step = seconds - since;

    if (seconds - this.lastTroubleAt > 10)
      this.guessMs = Math.max(0, this.guessMs - step);

    if (this.lastDropoutAt !== null && seconds - this.lastDropoutAt > 300)
      this.dropoutHoldMs = Math.max(0, this.dropoutHoldMs - step);
  }

  cushionMs () { return Math.max(this.latenessMs, this.guessMs, this.dropoutHoldMs); }
}
