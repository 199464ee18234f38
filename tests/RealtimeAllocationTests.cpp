// The audio thread must not allocate, lock, wait or make a system call that can block or
// wake another thread in steady state. This program replaces the global allocation functions
// and the C library's locking, waiting, waking and I/O entry points with counting ones that
// pass through to the real ones; the counts are kept per thread so that the socket's and the
// peer's threads, which may do all of these, do not disturb them.
//
// It also lets a test make thread creation fail, as it does when a process is out of threads.

#include <gtest/gtest.h>

#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "codec/OpusStreamDecoder.h"
#include "codec/OpusStreamEncoder.h"
#include "MessageLoop.h"
#include "support/Frames.h"
#include "support/LoopbackPeer.h"
#include "support/TestServer.h"
#include "support/Wait.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <new>

extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void __libc_free (void*);

namespace
{
thread_local bool countingOnThisThread = false;
thread_local long allocations = 0;
thread_local long blockingCalls = 0;
thread_local const char* lastBlockingCall = "";
std::atomic<bool> failThreadCreation { false };

void noteAllocation() noexcept
{
    if (countingOnThisThread)
        ++allocations;
}

void noteBlockingCall (const char* name) noexcept
{
    if (countingOnThisThread)
    {
        ++blockingCalls;
        lastBlockingCall = name;
    }
}

// The next definition of a C library function after this program's own.
template <typename Fn>
Fn real (const char* name) noexcept
{
    return reinterpret_cast<Fn> (dlsym (RTLD_NEXT, name));
}
} // namespace

// clang-format off: one replacement to a line, read as a table
extern "C" void* malloc (size_t n) { noteAllocation(); return __libc_malloc (n); }
extern "C" void* calloc (size_t a, size_t b) { noteAllocation(); return __libc_calloc (a, b); }
extern "C" void* realloc (void* p, size_t n) { noteAllocation(); return __libc_realloc (p, n); }
extern "C" void free (void* p) { if (p != nullptr) noteAllocation(); __libc_free (p); }

void* operator new (size_t n) { noteAllocation(); if (auto* p = __libc_malloc (n ? n : 1)) return p; throw std::bad_alloc(); }
void* operator new[] (size_t n) { return operator new (n); }
void* operator new (size_t n, const std::nothrow_t&) noexcept { noteAllocation(); return __libc_malloc (n ? n : 1); }
void* operator new[] (size_t n, const std::nothrow_t&) noexcept { return operator new (n, std::nothrow); }
void operator delete (void* p) noexcept { free (p); }
void operator delete[] (void* p) noexcept { free (p); }
void operator delete (void* p, size_t) noexcept { free (p); }
void operator delete[] (void* p, size_t) noexcept { free (p); }
// clang-format on

// Each passes straight through to the C library after counting.
#define TONVIA_PASS_THROUGH(ret, name, params, args) \
    extern "C" ret name params \
    { \
        noteBlockingCall (#name); \
        static const auto next = real<ret (*) params> (#name); \
        return next args; \
    }

// clang-format off: one interposed call to a line
TONVIA_PASS_THROUGH (int, pthread_mutex_lock, (pthread_mutex_t* m), (m))
TONVIA_PASS_THROUGH (int, pthread_mutex_trylock, (pthread_mutex_t* m), (m))
TONVIA_PASS_THROUGH (int, pthread_mutex_timedlock, (pthread_mutex_t* m, const struct timespec* t), (m, t))
TONVIA_PASS_THROUGH (int, pthread_mutex_unlock, (pthread_mutex_t* m), (m))
TONVIA_PASS_THROUGH (int, pthread_rwlock_rdlock, (pthread_rwlock_t* l), (l))
TONVIA_PASS_THROUGH (int, pthread_rwlock_wrlock, (pthread_rwlock_t* l), (l))
TONVIA_PASS_THROUGH (int, pthread_cond_wait, (pthread_cond_t* c, pthread_mutex_t* m), (c, m))
TONVIA_PASS_THROUGH (int, pthread_cond_timedwait, (pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t), (c, m, t))
TONVIA_PASS_THROUGH (int, pthread_cond_signal, (pthread_cond_t* c), (c))
TONVIA_PASS_THROUGH (int, pthread_cond_broadcast, (pthread_cond_t* c), (c))
TONVIA_PASS_THROUGH (int, sem_wait, (sem_t* s), (s))
TONVIA_PASS_THROUGH (int, sem_post, (sem_t* s), (s))
TONVIA_PASS_THROUGH (int, nanosleep, (const struct timespec* a, struct timespec* b), (a, b))
TONVIA_PASS_THROUGH (int, clock_nanosleep, (clockid_t c, int f, const struct timespec* a, struct timespec* b), (c, f, a, b))
TONVIA_PASS_THROUGH (int, usleep, (useconds_t u), (u))
TONVIA_PASS_THROUGH (int, sched_yield, (), ())
TONVIA_PASS_THROUGH (ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
TONVIA_PASS_THROUGH (ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
TONVIA_PASS_THROUGH (ssize_t, send, (int fd, const void* b, size_t n, int f), (fd, b, n, f))
TONVIA_PASS_THROUGH (ssize_t, sendto, (int fd, const void* b, size_t n, int f, const struct sockaddr* a, socklen_t l), (fd, b, n, f, a, l))
TONVIA_PASS_THROUGH (ssize_t, sendmsg, (int fd, const struct msghdr* m, int f), (fd, m, f))
TONVIA_PASS_THROUGH (ssize_t, recv, (int fd, void* b, size_t n, int f), (fd, b, n, f))
TONVIA_PASS_THROUGH (int, poll, (struct pollfd* p, nfds_t n, int t), (p, n, t))
TONVIA_PASS_THROUGH (int, epoll_wait, (int e, struct epoll_event* ev, int n, int t), (e, ev, n, t))
TONVIA_PASS_THROUGH (int, select, (int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t), (n, r, w, e, t))
// clang-format on

#undef TONVIA_PASS_THROUGH

// Raw system calls: futex waits and wakes (what std::atomic::wait and notify come down to),
// among others.
extern "C" long syscall (long number, ...)
{
    noteBlockingCall ("syscall");
    va_list args;
    va_start (args, number);
    long a[6];
    for (auto& v : a)
        v = va_arg (args, long);
    va_end (args);
    static const auto next = real<long (*) (long, ...)> ("syscall");
    return next (number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attr, void* (*start) (void*), void* arg)
{
    if (failThreadCreation.load())
        return EAGAIN;

    static const auto next = real<int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*)> ("pthread_create");
    return next (thread, attr, start, arg);
}

using testing_support::counting;
using testing_support::LoopbackPeer;
using testing_support::makeFrame;
using testing_support::waitUntil;

namespace
{
struct AudioThreadAudit
{
    long allocations = -1;
    long blockingCalls = -1;
    std::string lastBlockingCall;
};

// What the calling thread did while counting was on.
AudioThreadAudit auditOfThisThread() { return { allocations, blockingCalls, lastBlockingCall }; }

// Runs `blocks` callbacks on a thread of its own, counting what that thread allocates, frees,
// locks, waits for or wakes after a few warm-up blocks.
AudioThreadAudit auditAudioThread (TonviaProcessor& p, int blocks, const std::function<void (int)>& beforeBlock)
{
    AudioThreadAudit result;

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;

        for (int i = 0; i < blocks; ++i)
        {
            beforeBlock (i);

            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < 512; ++s)
                    buffer.setSample (c, s, (float) (i + s) * 1.0e-4f);

            countingOnThisThread = i >= 10;
            p.processBlock (buffer, midi);
            countingOnThisThread = false;
        }

        result = auditOfThisThread();
    });

    audio.join();
    return result;
}

void expectNothingOnTheAudioThread (const AudioThreadAudit& audit, const char* what)
{
    EXPECT_EQ (0, audit.allocations) << what;
    EXPECT_EQ (0, audit.blockingCalls) << what << ", last: " << audit.lastBlockingCall;
}
} // namespace

// The counters see what they should: a lock, a wait and a write are each counted.
TEST (AudioThread, TheCountersSeeLocksWaitsAndWrites)
{
    std::mutex m;
    std::thread probe ([&]
    {
        countingOnThisThread = true;
        {
            const std::lock_guard lock (m);
        }
        std::this_thread::sleep_for (std::chrono::microseconds (1));
        [[maybe_unused]] const auto ignored = ::write (-1, "", 0);
        auto* p = new int (1);
        delete p;
        countingOnThisThread = false;
        const auto audit = auditOfThisThread();
        EXPECT_EQ (4, audit.blockingCalls);   // lock, unlock, sleep, write
        EXPECT_EQ (2, audit.allocations);
    });
    probe.join();
}

// A compressed stream's encoder and decoder, block after block, with a lost packet concealed
// now and then: nothing allocated, locked or waited for once they are made.
TEST (AudioThread, OpusEncodesDecodesAndConcealsWithoutAllocatingOrBlocking)
{
    AudioThreadAudit audit;
    int packets = 0;

    std::thread audio ([&]
    {
        tonvia::codec::OpusStreamEncoder encoder (2, {});
        tonvia::codec::OpusStreamDecoder decoder (2);
        std::vector<float> block (2 * 512), decoded (2 * 5760);

        for (int i = 0; i < 500; ++i)
        {
            for (int s = 0; s < 512; ++s)
                block[(std::size_t) (2 * s)] = block[(std::size_t) (2 * s + 1)] = std::sin ((float) (i * 512 + s) * 0.06f) * 0.5f;

            countingOnThisThread = i >= 10;
            encoder.push (block.data(), 512, [&] (const std::uint8_t* packet, std::size_t bytes, int samples)
            {
                if (++packets % 50 == 0)
                    decoder.conceal (samples, decoded.data(), 5760);
                else
                    decoder.decode (packet, bytes, decoded.data(), 5760);
            });
            countingOnThisThread = false;
        }

        audit = auditOfThisThread();
    });

    audio.join();
    expectNothingOnTheAudioThread (audit, "Opus");
    EXPECT_EQ (500 * 512 / 240, packets);
}

TEST (AudioThread, SendModeAllocatesNothingWithFramesFlowing)
{
    LoopbackPeer peer;
    TonviaProcessor p;
    p.bridge.signalingUrl = peer.url();
    p.sessionToken = "room";
    p.toggleConnection();
    ASSERT_TRUE (waitUntil ([&] { return p.bridge.getStatus() == "Connected"; }));
    ASSERT_TRUE (peer.waitForMessages (2));

    constexpr int blocks = 3000;
    const auto audit = auditAudioThread (p, blocks, [] (int)
    {
        // Faster than real time (a 512-sample block lasts 10.7 ms at 48 kHz), but slow enough
        // for the socket thread to keep the queue from filling.
        std::this_thread::sleep_for (std::chrono::microseconds (300));
    });

    expectNothingOnTheAudioThread (audit, "send mode");

    // The frames really went out.
    EXPECT_TRUE (peer.waitForMessages (2 + blocks, std::chrono::seconds (20))) << peer.messageCount() << " messages";
    EXPECT_EQ (4108u, peer.messages().back().data.size());
}

// Compressing on the audio thread: the encoder runs in the callback and allocates nothing either.
TEST (AudioThread, CompressedSendModeAllocatesNothing)
{
    LoopbackPeer peer;
    TonviaProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.bridge.signalingUrl = peer.url();
    p.sessionToken = "room";
    p.bridge.setCompression (true, {});
    p.toggleConnection();
    ASSERT_TRUE (waitUntil ([&] { return p.bridge.getStatus() == "Connected"; }));
    ASSERT_TRUE (peer.waitForMessages (2));

    // The room's one receiver decodes Opus (as the relay would pass its announcement on).
    p.bridge.handleTextMessage (R"({"type":"stream","name":"r","streamId":5,"direction":"receive","decodes":["pcm","opus"]})");

    constexpr int blocks = 1000;
    const auto audit = auditAudioThread (p, blocks, [] (int) { std::this_thread::sleep_for (std::chrono::microseconds (300)); });
    expectNothingOnTheAudioThread (audit, "compressed send mode");
    EXPECT_EQ (WebRTCBridge::SendingFormat::opus, p.bridge.currentSendingFormat());

    // Compressed frames went out: 512 samples a block make 2.13 Opus frames of 240.
    EXPECT_TRUE (peer.waitForMessages (2 + blocks * 512 / 240, std::chrono::seconds (20))) << peer.messageCount() << " messages";
    const auto last = peer.messages().back().data;
    EXPECT_TRUE (tonvia::wire::opus::parseFrame (reinterpret_cast<const std::uint8_t*> (last.data()), last.size()).has_value());
}

// The receive side's every path: playing at one rate (bit for bit), resampling another rate,
// mono into stereo, and, fed in bursts, running dry (the fade-out) and dropping what it holds
// too much of (the cross-fade).
TEST (AudioThread, ReceiveModeAllocatesNothingWithTheRingFed)
{
    const struct
    {
        const char* what;
        double hostRate;
        int streamRate, streamChannels, burst;
    } cases[] = {
        { "one rate", 48000.0, 48000, 2, 1 },
        { "a 48 kHz stream at 44.1 kHz", 44100.0, 48000, 2, 1 },
        { "a mono 44.1 kHz stream at 48 kHz", 48000.0, 44100, 1, 1 },
        { "frames in bursts of 40", 48000.0, 48000, 2, 40 },
    };

    for (const auto& c : cases)
    {
        TonviaProcessor p;
        p.prepareToPlay (c.hostRate, 512);
        p.mode = 1;
        p.bridge.connected = true;
        p.bridge.isSender = false;
        p.bridge.handleTextMessage (R"({"type":"stream","name":"s","streamId":1,"direction":"send","sampleRate":)" + std::to_string (c.streamRate) + "}");

        const auto frame = makeFrame (1, c.streamChannels, 512, counting (512 * c.streamChannels));
        std::atomic<int> fed { 0 };

        // The socket thread's side is played by this feeder: enough to keep the player going,
        // or, in bursts, a long way ahead of it and then nothing for a while.
        constexpr int blocks = 3000;
        const auto audit = auditAudioThread (p, blocks, [&] (int i)
        {
            if (c.burst > 1 ? i % c.burst == 0 : p.bridge.heldFrames() < 4096)
                for (int k = 0; k < c.burst + 1; ++k, ++fed)
                    p.bridge.handleBinaryFrame (frame);
        });

        expectNothingOnTheAudioThread (audit, c.what);
        const auto& stats = p.bridge.receiveStats();
        EXPECT_GT (fed.load(), 0) << c.what;

        if (c.burst > 1)   // the paths were taken: it ran dry and it dropped
        {
            EXPECT_GT (stats.dropouts.load(), 0u) << c.what;
            EXPECT_GT (stats.drops.load(), 0u) << c.what;
            EXPECT_GT (stats.blocksPlayed.load(), 0u) << c.what;
        }
        else
        {
            EXPECT_GT (stats.blocksPlayed.load(), (std::uint64_t) blocks / 2) << c.what;
        }

        p.bridge.connected = false;
    }
}

TEST (AudioThread, NeitherEndAllocatesWithFramesFlowingThroughTheRelay)
{
    testing_support::TestServer server;
    TonviaProcessor sender, receiver;

    for (auto* p : { &receiver, &sender })
    {
        p->bridge.signalingUrl = server.url();
        p->sessionToken = "room";
        p->mode = p == &sender ? 0 : 1;
        p->toggleConnection();
        ASSERT_TRUE (waitUntil ([p] { return p->bridge.getStatus() == "Connected"; }));
    }

    ASSERT_TRUE (waitUntil ([&] { return server.server.memberCount ("room") == 2; }));

    constexpr int blocks = 2000;
    AudioThreadAudit receiverAudit;
    std::atomic<int> played { 0 };
    std::atomic<bool> sending { true };

    // The receiver's audio thread runs alongside, playing whatever has arrived, until the
    // sender has stopped and nothing more is taken from the ring (what is left is less than the
    // player's target, which it waits for).
    std::thread receiverAudio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;

        for (int i = 0, idle = 0; sending || idle < 50; ++i)
        {
            const int before = receiver.bridge.readPos.load();
            countingOnThisThread = i >= 10;
            receiver.processBlock (buffer, midi);
            countingOnThisThread = false;

            if (receiver.bridge.readPos.load() != before)
            {
                ++played;
                idle = 0;
            }
            else
            {
                ++idle;
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
        }

        receiverAudit = auditOfThisThread();
    });

    const auto senderAudit = auditAudioThread (sender, blocks, [] (int) { std::this_thread::sleep_for (std::chrono::microseconds (300)); });

    EXPECT_TRUE (waitUntil ([&] { return played.load() >= blocks / 2; }));   // the frames really flowed
    waitUntil ([&] { return played.load() >= blocks - 10; }, std::chrono::seconds (5));   // and most of the rest, if it comes
    sending = false;
    receiverAudio.join();

    expectNothingOnTheAudioThread (senderAudit, "sender");
    expectNothingOnTheAudioThread (receiverAudit, "receiver");
    EXPECT_GE (played.load(), blocks / 2);   // the frames really flowed (some may be dropped as
                                             // excess: this loop runs far faster than real time)
}

// A worker thread that cannot start (the process is out of threads) must not throw out of a
// button handler into the host: the status line keeps its in-progress message and the count
// of running requests comes back to where it was.
TEST (Workers, AThreadThatCannotStartThrowsNothingIntoTheHost)
{
    TonviaProcessor p;
    p.apiBaseUrl = "http://127.0.0.1:9";
    TonviaEditor e (p);
    e.stopTimer();
    e.emailEditor.setText ("a@b.c");
    e.passwordEditor.setText ("password");

    failThreadCreation = true;
    EXPECT_NO_THROW (e.loginButton.triggerClick(); tonvia_tools::runMessageLoopFor (std::chrono::milliseconds (20)));
    failThreadCreation = false;

    EXPECT_EQ (juce::String (juce::CharPointer_UTF8 ("Authenticating\xe2\x80\xa6")), e.statusLabel.getText());
    EXPECT_EQ (0, TonviaEditor::requestsInFlight());
}
