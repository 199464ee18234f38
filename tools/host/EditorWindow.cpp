/*
 * Shows a hosted plug-in's editor as a top-level desktop window and, on Windows, drives and reads
 * the plug-in's own native child window inside it. The constructor creates the editor, puts it on
 * the desktop and pumps the message loop until the plug-in's view exists, recording the outcome in
 * `open` and a reason in `failure`. Both click and picture refuse with that reason when the view
 * never appeared. Clicks are posted to the view as native mouse messages, and pictures copy its
 * pixels through a DIB section; other platforms report both as unsupported. The destructor takes
 * the window off the desktop before destroying the editor.
 */
#include "EditorWindow.h"

#include "MessageLoop.h"

#if JUCE_WINDOWS
# include <windows.h>
#endif

namespace
{
#if JUCE_WINDOWS
// The plug-in's view: the window inside ours that the plug-in's module made (its class belongs
// to another module than this program).
HWND findPluginView (HWND top)
{
    // State handed to the enumeration callback through its LPARAM; `host` is this program's own
    // module, so a child whose instance handle differs was made by another module.
    struct Search
    {
        HINSTANCE host = GetModuleHandleW (nullptr);
        HWND found = nullptr;
    } search;

    // The callback stops at the first child not made by this program, because returning FALSE ends
    // the enumeration; a capture-free lambda is needed so it converts to the plain function
    // pointer Win32 expects.
    EnumChildWindows (top, [] (HWND child, LPARAM context) -> BOOL
    {
        auto& s = *reinterpret_cast<Search*> (context);

        if (reinterpret_cast<HINSTANCE> (GetWindowLongPtrW (child, GWLP_HINSTANCE)) != s.host)
        {
            s.found = child;
            return FALSE;
        }

        return TRUE;
    }, reinterpret_cast<LPARAM> (&search));

    // Stays nullptr while every child belongs to this program, for example before the plug-in has
    // attached its view.
    return search.found;
}
#endif
} // namespace

EditorWindow::EditorWindow (juce::AudioPluginInstance& plugin)
{
    using namespace std::chrono_literals;

    // The comma expression runs createEditorIfNeeded only when hasEditor is true and hands
    // ownership to `editor` before the null test, so a plug-in that claims an editor but returns
    // none fails the same way as one without.
    if (! plugin.hasEditor() || (editor.reset (plugin.createEditorIfNeeded()), editor == nullptr))
    {
        failure = "the plug-in has no editor";
        return;
    }

    editor->setTopLeftPosition (40, 40);
    // The title bar and taskbar flags make the editor a top-level window of its own rather than a
    // child of another component.
    editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowAppearsOnTaskbar);
    editor->setVisible (true);
    editor->toFront (true);

#if JUCE_WINDOWS
    const auto top = static_cast<HWND> (editor->getWindowHandle());
    // The plug-in may attach its view some time after the editor is shown, so the loop is pumped
    // for up to 20 s; the search runs once more afterwards because the predicate keeps no handle.
    tonvia_tools::runMessageLoopUntil ([&] { return findPluginView (top) != nullptr; }, 20s);
    pluginView = findPluginView (top);
    open = pluginView != nullptr;
    tonvia_tools::runMessageLoopFor (500ms);   // its first paint

    if (! open)
        failure = "the plug-in's view did not appear";
#else
    tonvia_tools::runMessageLoopFor (500ms);
    open = editor->isShowing();

    if (! open)
        failure = "the editor's window did not appear";
#endif
}

EditorWindow::~EditorWindow()
{
    if (editor != nullptr)
    {
        editor->removeFromDesktop();
        editor.reset();
        tonvia_tools::runMessageLoopFor (std::chrono::milliseconds (100));
    }
}

juce::Rectangle<int> EditorWindow::viewBounds() const { return editor != nullptr ? editor->getLocalBounds() : juce::Rectangle<int>(); }

juce::Result EditorWindow::click (juce::Point<int> point)
{
#if JUCE_WINDOWS
    if (! open)
        return juce::Result::fail (failure);

    auto view = static_cast<HWND> (pluginView);
    // MAKELPARAM puts x in the low and y in the high 16 bits, so the point must fit 16 bits; for
    // example (120, 30) packs to 0x001E0078.
    const auto where = MAKELPARAM (point.x, point.y);
    // Posted rather than sent, so they queue like real input and are handled only while the loop
    // is pumped; the move comes first so the pointer is over the point before the press.
    PostMessageW (view, WM_MOUSEMOVE, 0, where);
    PostMessageW (view, WM_LBUTTONDOWN, MK_LBUTTON, where);
    // Pumping between press and release lets the view handle the press on its own, and the later
    // 100 ms gives it time to act on the click.
    tonvia_tools::runMessageLoopFor (std::chrono::milliseconds (50));
    PostMessageW (view, WM_LBUTTONUP, 0, where);
    tonvia_tools::runMessageLoopFor (std::chrono::milliseconds (100));
    return juce::Result::ok();
#else
    juce::ignoreUnused (point);
    return juce::Result::fail ("clicking in a plug-in's view needs Windows");
#endif
}

juce::Result EditorWindow::picture (juce::Image& image) const
{
#if JUCE_WINDOWS
    if (! open)
        return juce::Result::fail (failure);

    auto view = static_cast<HWND> (pluginView);
    RECT r {};
    GetClientRect (view, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;

    if (w <= 0 || h <= 0)
        return juce::Result::fail ("the plug-in's view has no size");

    BITMAPINFO format {};
    format.bmiHeader.biSize = sizeof (format.bmiHeader);
    format.bmiHeader.biWidth = w;
    // A negative height makes the DIB top-down, so row 0 is the top row and the copy loop walks
    // rows in screen order.
    format.bmiHeader.biHeight = -h;   // top row first
    format.bmiHeader.biPlanes = 1;
    // With 32 bits per pixel each row is exactly 4 * w bytes with no padding, and each pixel is
    // stored blue, green, red, unused.
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;

    void* bits = nullptr;
    HDC source = GetDC (view);
    HDC target = CreateCompatibleDC (source);
    HBITMAP bitmap = CreateDIBSection (source, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Each step runs only when the one before succeeded.
    const bool copied = bitmap != nullptr && SelectObject (target, bitmap) != nullptr && BitBlt (target, 0, 0, w, h, source, 0, 0, SRCCOPY);

    if (copied)
    {
        image = juce::Image (juce::Image::RGB, w, h, false);
        juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
        const auto* row = static_cast<const juce::uint8*> (bits);

        // Bytes are read in reverse to get red, green, blue: stored bytes 0x10 0x20 0x30 become
        // Colour (0x30, 0x20, 0x10).
        for (int y = 0; y < h; ++y, row += 4 * w)
            for (int x = 0; x < w; ++x)
                pixels.setPixelColour (x, y, juce::Colour (row[4 * x + 2], row[4 * x + 1], row[4 * x]));
    }

    // The handles are freed on every path, whether the copy worked or not.
    if (bitmap != nullptr)
        DeleteObject (bitmap);

    DeleteDC (target);
    ReleaseDC (view, source);
    return copied ? juce::Result::ok() : juce::Result::fail ("the screen could not be read");
#else
    juce::ignoreUnused (image);
    return juce::Result::fail ("picturing a plug-in's view needs Windows");
#endif
}
