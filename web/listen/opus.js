// Compressed streams, where the browser decodes Opus (WebCodecs' AudioDecoder). A plug-in sends
// them only while every receiver in the room says it decodes them, so a page that cannot still
// hears the stream: as float frames.
//
// The compressed frame: "TNVO", the stream id (u32), the channel count (u16), the samples per
// channel the packet decodes to (u16), a sequence number (u32), all little-endian, then one Opus
// packet. Opus runs at 48 kHz.

export const opusRate = 48000;
const headerBytes = 16;

const config = { codec: 'opus', sampleRate: opusRate, numberOfChannels: 2 };

export async function canDecodeOpus () {
  try {
    return typeof AudioDecoder === 'function' && (await AudioDecoder.isConfigSupported(config)).supported === true;
  } catch {
    return false;
  }
}

export function parseCompressedFrame (buffer) {
  if (buffer.byteLength <= headerBytes)
    return null;

  const view = new DataView(buffer);

  if (view.getUint32(0, false) !== 0x544e564f)   // "TNVO"
    return null;

  const channels = view.getUint16(8, true);
  const frames = view.getUint16(10, true);

  if (channels < 1 || channels > 2 || frames === 0 || frames > 5760)
    return null;

  return { streamId: view.getUint32(4, true), channels, frames, sequence: view.getUint32(12, true), packet: new Uint8Array(buffer, headerBytes) };
}

// One run of compressed frames: packets in, interleaved stereo float samples out, in order.
// A decoder that fails is replaced by the next packet's run; what it lost plays as a gap, which
// the player fades over.
export class OpusStream {
  constructor (onSamples) {
    this.onSamples = onSamples;
    this.decoder = null;
  }

  decode (frame) {
    if (this.decoder === null || this.decoder.state === 'closed') {
      this.decoder = new AudioDecoder({ output: (data) => this.decoded(data), error: () => { this.decoder = null; } });
      this.decoder.configure(config);
    }

    // Timestamps follow the sequence, so a lost packet leaves its place in time.
    const timestamp = Math.round((frame.sequence * frame.frames * 1e6) / opusRate);
    this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp, data: frame.packet }));
  }

  decoded (data) {
    const frames = data.numberOfFrames;
    const left = new Float32Array(frames), right = new Float32Array(frames);
    data.copyTo(left, { planeIndex: 0, format: 'f32-planar' });
    data.copyTo(right, { planeIndex: data.numberOfChannels > 1 ? 1 : 0, format: 'f32-planar' });
    data.close();

    const interleaved = new Float32Array(2 * frames);

    for (let i = 0; i < frames; ++i) {
      interleaved[2 * i] = left[i];
      interleaved[2 * i + 1] = right[i];
    }

    this.onSamples(interleaved);
  }

  // Float frames came in between, or another stream starts: the next packet starts afresh.
  close () {
    if (this.decoder !== null && this.decoder.state !== 'closed')
      this.decoder.close();

    this.decoder = null;
  }
}
