#pragma once

#include <cstddef>
#include <vector>

namespace tonvia::receive
{

// Band-limited interpolation of a stereo stream at a ratio that may change every block: a
// Kaiser-windowed sinc, tabulated once in polyphase rows and interpolated linearly between them.
//
// The input waits in a small planar FIFO; every output frame moves the read position on by
// `ratio` input frames. At a whole-frame position the output is the input frame itself, so a
// ratio of exactly 1 from a whole-frame position passes the stream bit for bit.
//
// `stretch` (at least 1) widens the kernel when the input runs faster than the output, so that
// what the output rate cannot carry is filtered out before it could alias. Its table is made
// when the stretch changes (a new stream rate), from the tabulated prototype: about the cost of
// one block.
//
// Everything after construction works on preallocated storage: no allocation, no lock.
class SincResampler
{
public:
    static constexpr int halfLength = 16;      // input frames on each side of the read position
    static constexpr int phases = 256;         // table rows per input frame
    static constexpr double maxStretch = 4.0;  // the widest anti-alias kernel

    // `maxOutputFrames`: the most frames one render() produces; `maxRatio`: the largest ratio.
    SincResampler (int maxOutputFrames, double maxRatio);

    // Empty, with silent history behind a whole-frame read position.
    void reset() noexcept;

    // Input frames from the read position on that have not been consumed yet.
    double framesAhead() const noexcept { return (double) end - position; }

    // How many more input frames must be appended before render() can make `outputFrames`.
    int inputNeeded (int outputFrames, double ratio, double stretch) const noexcept;

    // Room for appending, and the appending itself (planar: one run per channel).
    int spaceForInput() const noexcept { return capacity - end; }
    float* leftInput() noexcept { return left.data() + end; }
    float* rightInput() noexcept { return right.data() + end; }
    void commitInput (int frames) noexcept { end += frames; }

    // Makes `frames` output frames; the caller has appended what inputNeeded() asked for.
    void render (float* outLeft, float* outRight, int frames, double ratio, double stretch) noexcept;

    // Where the next output frame is read, as a fraction of an input frame (0 at a whole frame).
    double fraction() const noexcept;

    // Moves the read position to the nearest whole frame when it is within `tolerance` of it.
    void snapToWholeFrame (double tolerance) noexcept;

    // The read position after `frames` output frames at `ratio`, relative to the current one.
    // Used to choose a ratio that lands on a whole frame.
    double nearestWholeFrameAfter (int frames) const noexcept;

private:
    int historyFrames() const noexcept;
    void compact() noexcept;
    void buildStretchedRows (double stretch) noexcept;

    int capacity = 0;
    std::vector<float> left, right;
    double position = 0;   // read position, an index into left/right
    int end = 0;           // one past the last appended frame

    // The table for the stretch last used: built when the stretch changes (the stream's rate
    // did), in storage sized for the widest.
    std::vector<float> stretchedRows;
    double builtStretch = 0;
};

} // namespace tonvia::receive
