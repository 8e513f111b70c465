#pragma once
// What the desktop tests' stand-in programs share: each tells the test what it does through files in a
// folder, each written whole (the test polls them), and most show one plain X window of a given class
// that takes the keys.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace standin {

inline void writeWhole(const std::filesystem::path& path, const std::string& bytes) {
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << bytes;
    std::filesystem::rename(partial, path);
}

// A window of `windowClass` (WM_CLASS instance and class) with `events` selected, mapped once this returns;
// its id is written to `<folder>/window`.
inline Window showWindow(Display* display, const char* instance, const char* windowClass, long events,
                         const std::filesystem::path& folder) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(windowClass)};
    XSetClassHint(display, window, &hint);
    XSelectInput(display, window, events | StructureNotifyMask);
    XMapWindow(display, window);
    XEvent event;
    do XNextEvent(display, &event);
    while (event.type != MapNotify || event.xmap.window != window);
    writeWhole(folder / "window", std::to_string(window));
    return window;
}

}  // namespace standin
