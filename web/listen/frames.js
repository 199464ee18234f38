// The float audio frame as plug-ins send it: "TNVA", the stream id (u32), the channel count
// (u16), the samples per channel (u16), all little-endian, then the samples as float32,
// interleaved. Anything else (the compressed frame "TNVO" included) is not for this page.

export const headerBytes = 12;

export function parseFrame (buffer) {
  if (buffer.byteLength < headerBytes)
    return null;

  const view = new DataView(buffer);

  if (view.getUint32(0, false) !== 0x544e5641)   // "TNVA"
    return null;

  const streamId = view.getUint32(4, true);
  const channels = view.getUint16(8, true);
  const frames = view.getUint16(10, true);

  if (channels < 1 || channels > 2 || frames === 0 || buffer.byteLength !== headerBytes + 4 * channels * frames)
    return null;

  // Samples are little-endian, as every machine that runs a browser stores floats.
  return { streamId, channels, frames, samples: new Float32Array(buffer, headerBytes, channels * frames) };
}
