// tonvia-demo: two musicians playing together through four windows of the plug-in against a
// running tonvia-server: both register and become friends, start a session with each other from
// a send and a receive window each, connect, and each receive window chooses the other's stream.
// Alice plays a test signal or a WAV file, bob another test signal, both at once in real time;
// the demo writes what each receiver played and prints a summary.

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_events/juce_events.h>

#include "JamRoad.h"

#include <iostream>

namespace
{
int usage()
{
    std::cerr << "usage: tonvia-demo --server http://HOST:PORT\n"
                 "                   [--in IN.wav | --signal sine|ramp [--seconds S]] [--out DIR] [--snapshots DIR]\n";
    return 2;
}

juce::AudioBuffer<float> makeSignal (const juce::String& name, int samples, double rate)
{
    juce::AudioBuffer<float> buffer (2, samples);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i,
                              name == "ramp" ? (float) ((i * 7 + c * 3) % 65536) / 32768.0f - 1.0f
                                             : (float) (0.5 * std::sin (juce::MathConstants<double>::twoPi * (c == 0 ? 440.0 : 660.0) * i / rate)));

    return buffer;
}

bool readWav (const juce::File& file, juce::AudioBuffer<float>& into)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
        return false;

    const int channels = reader->numChannels == 1 ? 1 : 2;
    into.setSize (channels, (int) reader->lengthInSamples);
    reader->read (&into, 0, (int) reader->lengthInSamples, 0, true, channels > 1);
    return true;
}

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    file.deleteFile();
    juce::WavAudioFormat wav;
    auto stream = std::unique_ptr<juce::OutputStream> (file.createOutputStream());

    if (stream == nullptr)
        return;

    if (auto writer = std::unique_ptr<juce::AudioFormatWriter> (wav.createWriterFor (stream.get(), rate, (unsigned) audio.getNumChannels(), 32, {}, 0)))
    {
        stream.release();   // the writer owns it now
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
    }
}
} // namespace

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::StringPairArray args;

    for (int i = 1; i + 1 < argc; i += 2)
        args.set (argv[i], juce::String::fromUTF8 (argv[i + 1]));

    if (! args.containsKey ("--server"))
        return usage();

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    JamRoadOptions options;
    options.serverAddress = args["--server"].toStdString();
    options.log = [] (const juce::String& line) { std::cout << line << std::endl; };

    if (args.containsKey ("--snapshots"))
        options.snapshotFolder = cwd.getChildFile (args["--snapshots"]);

    const auto seconds = args.getValue ("--seconds", "3").getDoubleValue();

    if (args.containsKey ("--in"))
    {
        if (! readWav (cwd.getChildFile (args["--in"]), options.aliceInput))
        {
            std::cerr << "tonvia-demo: cannot read " << args["--in"] << " as audio\n";
            return 1;
        }
    }
    else
    {
        options.aliceInput = makeSignal (args.getValue ("--signal", "sine"), (int) (seconds * 48000.0), 48000.0);
    }

    // Bob plays the other test signal, as long as alice's part and in as many channels.
    const auto bobSignal = makeSignal (args.getValue ("--signal", "sine") == "ramp" ? "sine" : "ramp", options.aliceInput.getNumSamples(), 48000.0);
    options.bobInput.setSize (options.aliceInput.getNumChannels(), options.aliceInput.getNumSamples());
    for (int c = 0; c < options.bobInput.getNumChannels(); ++c)
        options.bobInput.copyFrom (c, 0, bobSignal, c, 0, bobSignal.getNumSamples());

    const auto result = runJamRoad (options);

    if (! result.ok)
    {
        std::cerr << "tonvia-demo: " << result.failure << "\n";
        return 1;
    }

    const auto outDir = cwd.getChildFile (args.getValue ("--out", "."));
    outDir.createDirectory();
    std::cout << "\nblocks each musician sent: " << result.blocksSent << "\n";

    for (const auto* heard : { &result.alice, &result.bob })
    {
        const auto file = outDir.getChildFile (heard->listener + "-heard.wav");
        writeWav (file, heard->received, 48000.0);
        std::cout << heard->listener << "'s receive instance played \"" << heard->streamName << "\": " << heard->blocksReceived
                  << " blocks, bit-exact: " << (heard->bitExact ? "yes" : "no") << ", delay added: " << heard->delayBlocks << " blocks ("
                  << juce::String (heard->delayBlocks * 512 * 1000.0 / 48000.0, 1) << " ms), written to " << file.getFullPathName() << "\n";
    }

    return result.alice.bitExact && result.bob.bitExact ? 0 : 1;
}
