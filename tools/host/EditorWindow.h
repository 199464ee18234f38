#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// A plug-in's editor in a window of its own on the desktop, as a DAW shows it. On Windows it
// can also press the mouse at a point of the plug-in's view (through the window system's own
// mouse messages, so the plug-in sees what a musician's click gives it) and picture the view
// as the screen shows it.
class EditorWindow
{
public:
    explicit EditorWindow (juce::AudioPluginInstance& plugin);
    ~EditorWindow();

    // False when the plug-in has no editor or its view never appeared; `problem` says which.
    bool isOpen() const { return open; }
    const juce::String& problem() const { return failure; }

    juce::Rectangle<int> viewBounds() const;

    // A left click at `point`, in the plug-in view's own coordinates.
    juce::Result click (juce::Point<int> point);

    // The plug-in's view as drawn on screen.
    juce::Result picture (juce::Image& image) const;

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    void* pluginView = nullptr;   // the plug-in's own native window inside ours
    bool open = false;
    juce::String failure;
};
