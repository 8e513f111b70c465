// What the app reads of Vim's server channel on X: the registry on the root window and the answers on
// its own window are other programs' data, written by anyone on the display. What gvim writes is
// read as it is meant; everything else (cut short, overlong, out of range, another command's answer,
// a command sent to the app as if it were a server) is passed over, never taken for a mode.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Desktop/VimRemote.hpp"

namespace vimremotetest {

using desktop::vimremote::Answer;
using desktop::vimremote::Server;
using namespace std::string_literals;

TEST(VimRemote, TheRegistryListsTheServersThatHaveTheFormat) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Server> servers;
    };
    const std::string longName(256, 'N');
    const Case cases[] = {
        {"gvim beside another", "200007 GVIM\0" "400007 GVIM1\0"s, {{0x200007, "GVIM"}, {0x400007, "GVIM1"}}},
        {"nothing", "", {}},
        {"a name with spaces and upper hex", "A00001 MY SERVER\0"s, {{0xA00001, "MY SERVER"}}},
        {"the last entry cut short", "200007 GVIM\0" "400007 GV"s, {{0x200007, "GVIM"}}},
        {"no NUL at all", "200007 GVIM", {}},
        {"a window id out of X's range", "20000000 BIG\0" "fffffffff HUGE\0" "200007 GVIM\0"s, {{0x200007, "GVIM"}}},
        {"window 0", "0 NONE\0"s, {}},
        {"not hex", "0x200007 GVIM\0" "-200007 NEG\0" "2g0007 G\0" " GVIM\0"s, {}},
        {"no name", "200007 \0" "200007\0"s, {}},
        {"control characters in the name", "200007 GV\nIM\0" "200008 GV\x7fIM\0"s, {}},
        {"a name too long", "200007 " + longName + "\0"s, {}},
        {"empty entries between", "\0\0" "200007 GVIM\0\0"s, {{0x200007, "GVIM"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::vimremote::parseRegistry(c.bytes), c.servers);
    }
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "200007 GVIM" + std::to_string(i) + "\0"s;
    EXPECT_EQ(desktop::vimremote::parseRegistry(many).size(), desktop::vimremote::maxServers) << "a registry made to be huge";
}

TEST(VimRemote, TheCommandIsTheOneGvimAnswers) {
    EXPECT_EQ(desktop::vimremote::command("GVIM1", "mode(1)", 0x800002, 7), "\0c\0-n GVIM1\0-E utf-8\0-s mode(1)\0-r 800002 7\0"s);
}

TEST(VimRemote, AnAnswerCountsOnlyForItsOwnCommandAndInTheFormat) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Answer> answer;  // to the command of serial 7
    };
    const Case cases[] = {
        {"Normal mode", "\0r\0-E utf-8\0-s 7\0-r n\0"s, Answer{"n", false}},
        {"Insert mode", "\0r\0-E utf-8\0-s 7\0-r i\0"s, Answer{"i", false}},
        {"without the encoding", "\0r\0-s 7\0-r ic\0"s, Answer{"ic", false}},
        {"a failed evaluation", "\0r\0-E utf-8\0-s 7\0-r E449: Invalid expression received\0-c 1\0"s,
         Answer{"E449: Invalid expression received", true}},
        {"an empty result", "\0r\0-s 7\0-r \0"s, Answer{"", false}},
        {"after another command's answer", "\0r\0-s 6\0-r n\0\0r\0-s 7\0-r i\0"s, Answer{"i", false}},
        {"another command's answer only", "\0r\0-s 70\0-r i\0"s, std::nullopt},
        {"no serial", "\0r\0-r i\0"s, std::nullopt},
        {"no result", "\0r\0-s 7\0"s, std::nullopt},
        {"cut short", "\0r\0-s 7\0-r i"s, std::nullopt},
        {"a command, not an answer", "\0c\0-n QUORVEL\0-s 7\0-r i\0"s, std::nullopt},
        {"a second serial in the record", "\0r\0-s 6\0-s 7\0-r i\0"s, std::nullopt},
        {"a second result in the record", "\0r\0-s 7\0-r n\0-r i\0"s, std::nullopt},
        {"a field without its dash", "\0r\0s 7\0-r i\0"s, std::nullopt},
        {"a serial with a sign", "\0r\0-s +7\0-r i\0"s, std::nullopt},
        {"nothing", "", std::nullopt},
        {"noise", "\xff\xfe\0\0\0r\0\0"s, std::nullopt},
        {"the answer beyond the bound", std::string(desktop::vimremote::maxAnswerBytes, 'x') + "\0r\0-s 7\0-r i\0"s, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop::vimremote::parseAnswer(c.bytes, 7), c.answer);
    }
}

// Shift+Insert goes to the cursor in Insert mode (with a completion menu or CTRL-X mode open, too) and
// on the command line; elsewhere it pastes at the last click, or overwrites (Replace mode).
TEST(VimRemote, OnlyTheModesWhereThePasteGoesToTheCursor) {
    for (const char* mode : {"i", "ic", "ix", "c"}) EXPECT_TRUE(desktop::vimremote::pastesAtCursor(mode)) << mode;
    for (const char* mode : {"n", "niI", "no", "v", "V", "s", "R", "Rv", "Rc", "cv", "ce", "cr", "r", "rm", "!", "t", "", "I", "i ", "E449"})
        EXPECT_FALSE(desktop::vimremote::pastesAtCursor(mode)) << mode;
}

}  // namespace vimremotetest
