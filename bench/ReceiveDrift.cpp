// The receive path across a simulated internet: two audio clocks, a jittering link with
// occasional stalls. An hour of audio per run, in simulated time (no sleeping), side by side for
// the receive path the plug-in had before (it played whatever had arrived, whole blocks or
// nothing, and never trimmed) and the one it has now.
//
//   tonvia_bench_receive_drift [SECONDS]          the table: 0, +-100, +-1000 ppm x jitter
//                                                0, 5, 20, 50 ms, uniform and with stalls
//   tonvia_bench_receive_drift --cost             the resampler's cost per 512-frame stereo block
//
// Delay figures are the delay the receiver adds (see LinkSimulation.h): from the moment the
// frame that carries a block's first sample was sent, less the link's base latency.

#include "AudioFrame.h"
#include "BridgePath.h"
#include "LinkSimulation.h"
#include "receive/SincResampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

using namespace link_simulation;

namespace
{
// The receive path as it was: a ring of floats in the sender's channel count; a block plays
// when a whole block is held, otherwise silence and nothing consumed; nothing is ever trimmed.
class PlainRingPath : public ReceivePath
{
public:
    void announce (const std::string&) override {}

    void frameArrived (const std::string& frame, double) override
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*> (frame.data());
        const auto header = tonvia::wire::parseFrame (bytes, frame.size());

        if (! header)
            return;

        const int total = header->channels * header->samples;
        const int freeSpace = readPos > writePos ? readPos - writePos : readPos - writePos + capacity;
        int count = std::min (freeSpace - 1, total);

        if (header->channels > 1)
            count -= count % header->channels;

        for (int i = 0; i < count; ++i)
        {
            std::memcpy (&ring[(size_t) writePos], bytes + tonvia::wire::headerSize + 4 * (size_t) i, 4);
            writePos = (writePos + 1) % capacity;
        }
    }

    bool play (float* const* outputs, int channels, int samples, double) override
    {
        const int ch = channels == 1 ? 1 : 2;
        const int needed = samples * ch;
        const int held = writePos >= readPos ? writePos - readPos : writePos + capacity - readPos;

        if (held < needed)
        {
            for (int c = 0; c < channels; ++c)
                std::fill_n (outputs[c], samples, 0.0f);

            return false;
        }

        for (int i = 0; i < samples; ++i)
            for (int c = 0; c < ch; ++c)
            {
                outputs[c][i] = ring[(size_t) readPos];
                readPos = (readPos + 1) % capacity;
            }

        return true;
    }

private:
    static constexpr int capacity = 192000;
    std::vector<float> ring = std::vector<float> (capacity);
    int readPos = 0, writePos = 0;
};

std::uint32_t seedFor (double ppm, double jitterMs, bool spikes) { return (std::uint32_t) (1000 + std::abs (ppm) + 7 * jitterMs + (spikes ? 1 : 0)); }

struct Row
{
    double ppm, jitterMs;
    bool spikes;
    Report before, after;
};

Row runRow (double ppm, double jitterMs, bool spikes, double seconds)
{
    Conditions c;
    c.receiverPpm = ppm;
    c.jitterMs = jitterMs;
    c.spikeEverySeconds = spikes ? 60.0 : 0.0;
    c.seconds = seconds;
    c.seed = seedFor (ppm, jitterMs, spikes);

    Row row { ppm, jitterMs, spikes, {}, {} };
    PlainRingPath before;
    row.before = run (c, before);
    BridgePath after (c.receiverRate);
    row.after = run (c, after);
    return row;
}

void printTable (double seconds)
{
    struct Case
    {
        double ppm, jitterMs;
        bool spikes;
    };
    std::vector<Case> cases;

    for (const bool spikes : { false, true })
        for (const double jitter : { 0.0, 5.0, 20.0, 50.0 })
            for (const double ppm : { 0.0, 100.0, -100.0, 1000.0, -1000.0 })
                cases.push_back ({ ppm, jitter, spikes });

    // Two at a time: this machine has two cores.
    std::vector<Row> rows;

    for (std::size_t i = 0; i < cases.size(); i += 2)
    {
        std::vector<std::future<Row>> pair;

        for (std::size_t k = i; k < std::min (i + 2, cases.size()); ++k)
            pair.push_back (std::async (std::launch::async, runRow, cases[k].ppm, cases[k].jitterMs, cases[k].spikes, seconds));

        for (auto& row : pair)
            rows.push_back (row.get());
    }

    const double perHour = 3600.0 / seconds;
    std::printf ("%.0f s of audio per run, 48 kHz both ends, 512-frame blocks both ends, 20 ms base latency;\n", seconds);
    std::printf ("stalls: 200 ms, on average once a minute; the relay drops audio that waited over 250 ms.\n");
    std::printf ("delays are added delay in ms (p50/p99, growth = last tenth minus second tenth); goal: p99 <= jitter p99 + one block (10.7 ms)\n\n");
    std::printf ("%-7s %-6s %-7s %7s | %-8s %-17s %-8s | %-8s %-17s %-8s\n", "ppm", "jitter", "stalls", "jit p99", "before", "", "", "now", "", "");
    std::printf ("%-7s %-6s %-7s %7s | %8s %17s %8s | %8s %17s %8s\n", "", "ms", "", "ms", "drop/h", "delay p50/p99", "growth", "drop/h", "delay p50/p99",
                 "growth");

    for (const auto& r : rows)
        std::printf ("%+-7.0f %-6.0f %-7s %7.1f | %8.0f %8.1f/%-8.1f %8.1f | %8.0f %8.1f/%-8.1f %8.1f\n", r.ppm, r.jitterMs, r.spikes ? "yes" : "no",
                     r.after.jitterP99Ms, r.before.dropouts * perHour, r.before.delayP50Ms, r.before.delayP99Ms, r.before.delayGrowthMs,
                     r.after.dropouts * perHour, r.after.delayP50Ms, r.after.delayP99Ms, r.after.delayGrowthMs);
}

// The resampler alone, per 512-frame stereo block, at a drifting ratio and at 44.1 into 48 kHz
// and back; beside a plain copy of the block as the floor.
void printCost()
{
    using Clock = std::chrono::steady_clock;
    constexpr int block = 512, blocks = 20000;
    std::vector<float> inL (4096), inR (4096), outL (block), outR (block);

    for (size_t i = 0; i < inL.size(); ++i)
    {
        inL[i] = (float) std::sin (0.01 * (double) i);
        inR[i] = (float) std::cos (0.013 * (double) i);
    }

    auto perBlock = [&] (double ratio, double stretch)
    {
        tonvia::receive::SincResampler resampler (block, 8.0);
        std::vector<double> times;

        for (int b = 0; b < blocks; ++b)
        {
            const int need = resampler.inputNeeded (block, ratio, stretch);
            std::copy_n (inL.data(), need, resampler.leftInput());
            std::copy_n (inR.data(), need, resampler.rightInput());
            resampler.commitInput (need);
            const auto start = Clock::now();
            resampler.render (outL.data(), outR.data(), block, ratio, stretch);
            times.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count());
        }

        std::sort (times.begin(), times.end());
        return std::make_pair (times[times.size() / 2], times[times.size() * 99 / 100]);
    };

    auto copyFloor = [&]
    {
        std::vector<double> times;

        for (int b = 0; b < blocks; ++b)
        {
            const auto start = Clock::now();
            std::copy_n (inL.data() + (b % 7), block, outL.data());
            std::copy_n (inR.data() + (b % 7), block, outR.data());
            times.push_back (std::chrono::duration<double, std::micro> (Clock::now() - start).count());
            asm volatile ("" : : "r"(outL.data()), "r"(outR.data()) : "memory");
        }

        std::sort (times.begin(), times.end());
        return std::make_pair (times[times.size() / 2], times[times.size() * 99 / 100]);
    };

    std::printf ("per 512-frame stereo block, microseconds (median, p99 of %d blocks):\n", blocks);
    const auto floor = copyFloor();
    std::printf ("  %-40s %7.2f %7.2f\n", "plain copy (the floor)", floor.first, floor.second);

    const struct
    {
        const char* what;
        double ratio, stretch;
    } cases[] = {
        { "ratio exactly 1 (one clock, one rate)", 1.0, 1.0 },
        { "ratio 1.001 (clocks 1000 ppm apart)", 1.001, 1.0 },
        { "44.1 kHz stream into 48 kHz", 44100.0 / 48000.0, 1.0 },
        { "48 kHz stream into 44.1 kHz", 48000.0 / 44100.0, 48000.0 / 44100.0 },
        { "96 kHz stream into 48 kHz", 2.0, 2.0 },
    };

    for (const auto& c : cases)
    {
        const auto t = perBlock (c.ratio, c.stretch);
        std::printf ("  %-40s %7.2f %7.2f   (%.1fx the floor)\n", c.what, t.first, t.second, t.first / floor.first);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc > 1 && std::string (argv[1]) == "--cost")
    {
        printCost();
        return 0;
    }

    if (argc > 1 && std::string (argv[1]) == "--trace")
    {
        // --trace PPM JITTER_MS STALLS(0|1) SECONDS: the player's own figures once a second and
        // at every dropout.
        Conditions c;
        c.receiverPpm = argc > 2 ? std::atof (argv[2]) : 0;
        c.jitterMs = argc > 3 ? std::atof (argv[3]) : 0;
        c.spikeEverySeconds = argc > 4 && std::atoi (argv[4]) != 0 ? 60.0 : 0.0;
        c.seconds = argc > 5 ? std::atof (argv[5]) : 60;
        c.seed = seedFor (c.receiverPpm, c.jitterMs, c.spikeEverySeconds > 0);
        BridgePath path (c.receiverRate);
        const auto& stats = path.bridge.receiveStats();
        std::uint32_t dropouts = 0;
        double nextPrint = 0;

        run (c, path, [&] (const float* const*, int, int, bool streamAudio, double now)
        {
            if (now < nextPrint && stats.dropouts.load() == dropouts)
                return;

            nextPrint = std::max (nextPrint, std::floor (now) + 1.0);
            dropouts = stats.dropouts.load();
            std::printf ("%8.3f s  %-7s delay %6.1f ms  target %6.1f ms  drift %+7.1f ppm  ratio %.7f  dropouts %u  drops %u  held %d\n", now,
                         streamAudio ? "audio" : "-", stats.delayMs.load(), stats.targetMs.load(), stats.driftPpm.load(), stats.ratio.load(), dropouts,
                         stats.drops.load(), path.bridge.heldFrames());
        });
        return 0;
    }

    if (argc > 1 && std::string (argv[1]) == "--one")
    {
        // --one PPM JITTER_MS STALLS(0|1) SECONDS: one row, with the new path's own figures.
        const double ppm = argc > 2 ? std::atof (argv[2]) : 0, jitter = argc > 3 ? std::atof (argv[3]) : 0;
        const bool spikes = argc > 4 && std::atoi (argv[4]) != 0;
        const double seconds = argc > 5 ? std::atof (argv[5]) : 600;
        const auto row = runRow (ppm, jitter, spikes, seconds);
        std::printf ("before: dropouts %ld silent %ld delay p50 %.1f p99 %.1f max %.1f growth %.1f start %.2f\n", row.before.dropouts, row.before.silentBlocks,
                     row.before.delayP50Ms, row.before.delayP99Ms, row.before.delayMaxMs, row.before.delayGrowthMs, row.before.startSeconds);
        std::printf ("now:    dropouts %ld silent %ld delay p50 %.1f p99 %.1f max %.1f growth %.1f start %.2f jitter p99 %.1f\n", row.after.dropouts,
                     row.after.silentBlocks, row.after.delayP50Ms, row.after.delayP99Ms, row.after.delayMaxMs, row.after.delayGrowthMs, row.after.startSeconds,
                     row.after.jitterP99Ms);
        return 0;
    }

    printTable (argc > 1 ? std::atof (argv[1]) : 3600.0);
    return 0;
}
