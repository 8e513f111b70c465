#pragma once
// The ALSA configuration that makes the tests' fed microphone (FedMicrophonePlugin.c) the default
// capture device.
#include <filesystem>
#include <string>

namespace desktoptest {

// "default" captures from the plugin at `plugin` playing `samples` (raw 16 kHz mono 16-bit) through
// "plug", which converts to whatever the reader asks for. A device that `overruns` is a sound card: it
// does not wait for a late reader. The first opening in a process takes `firstOpenDelay` milliseconds,
// as a sound system that is slow to get ready.
inline std::string fedMicrophoneConfig(const std::filesystem::path& plugin, const std::filesystem::path& samples,
                                       bool overruns, int firstOpenDelay = 0) {
    return "pcm_type.fedmic {\n  lib \"" + plugin.string() +
           "\"\n}\n"
           "pcm.!default {\n  type asym\n  playback.pcm \"null\"\n  capture.pcm \"fed\"\n}\n"
           "pcm.fed {\n  type plug\n  slave.pcm \"fedmic\"\n}\n"
           "pcm.fedmic {\n  type fedmic\n  file \"" +
           samples.string() + "\"\n" + (overruns ? "  overrun true\n" : "") +
           (firstOpenDelay > 0 ? "  first_open_delay " + std::to_string(firstOpenDelay) + "\n" : "") + "}\n";
}

}  // namespace desktoptest
