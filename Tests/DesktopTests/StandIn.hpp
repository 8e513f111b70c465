#pragma once
// What the desktop tests' stand-in programs share: each tells the test what it does through files in a
// folder, each written whole (the test polls them), and most show one plain X window of a given class
// that takes the keys.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <filesystem>
#include <fstream>
#include <optional>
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

// The answer to a selection request, taken (and deleted) from `property` of `requestor`: its bytes, 32-bit items
// as the longs Xlib hands them out; nothing when there is none.
inline std::optional<std::string> takeProperty(Display* display, Window requestor, Atom property) {
    Atom type;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> bytes;
    if (XGetWindowProperty(display, requestor, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data)
        bytes = std::string(reinterpret_cast<const char*>(data), items * (format == 32 ? sizeof(long) : format / 8));
    if (data) XFree(data);
    return bytes;
}

}  // namespace standin
