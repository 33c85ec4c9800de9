// How a key held as the window starts is read: what must spoil the held run
// (dead keys, Compose, input-method keys, shortcuts, editing keys) on any
// layout, and what ordinary typing on many layouts must keep as typed.
#include <gtest/gtest.h>

#include "shell/platform/held_key.hpp"

namespace pelago::platform {
namespace {

struct Case {
    const char* what;
    unsigned keyval;
    bool shortcut;
    HeldKeyKind kind;
    const char* name;  // for Plain
};

constexpr HeldKeyKind M = HeldKeyKind::Modifier, P = HeldKeyKind::Plain, O = HeldKeyKind::Other;

TEST(HeldKey, OnlyKeysThatAreTheirOwnTextAreKept) {
    const Case cases[] = {
        // Dead keys, whatever the layout that has them.
        {"dead_grave", 0xfe50, false, O, ""},
        {"dead_acute", 0xfe51, false, O, ""},
        {"dead_circumflex", 0xfe52, false, O, ""},
        {"dead_tilde", 0xfe53, false, O, ""},
        {"dead_diaeresis", 0xfe57, false, O, ""},
        {"dead_cedilla", 0xfe5b, false, O, ""},
        {"dead_stroke", 0xfe63, false, O, ""},
        {"dead_currency", 0xfe6f, false, O, ""},
        {"dead_greek", 0xfe8c, false, O, ""},
        {"dead_longsolidusoverlay", 0xfe93, false, O, ""},
        // Compose and the input methods' own keys.
        {"Multi_key", 0xff20, false, O, ""},
        {"Kanji", 0xff21, false, O, ""},
        {"Henkan", 0xff23, false, O, ""},
        {"Zenkaku_Hankaku", 0xff2a, false, O, ""},
        {"Hangul", 0xff31, false, O, ""},
        {"Codeinput", 0xff37, false, O, ""},
        {"MultipleCandidate", 0xff3d, false, O, ""},
        // Shortcuts (Control+Shift+U starts the toolkit's code entry; Control+V pastes).
        {"Control+u", 0x75, true, O, ""},
        {"Control+v", 0x76, true, O, ""},
        {"Alt+Return", 0xff0d, true, O, ""},
        // Keys that edit or move rather than type.
        {"Tab", 0xff09, false, O, ""},
        {"ISO_Left_Tab", 0xfe20, false, O, ""},
        {"KP_Tab", 0xff89, false, O, ""},
        {"Linefeed", 0xff0a, false, O, ""},
        {"Escape", 0xff1b, false, O, ""},
        {"Delete", 0xffff, false, O, ""},
        {"Left", 0xff51, false, O, ""},
        {"Home", 0xff50, false, O, ""},
        {"Insert", 0xff63, false, O, ""},
        {"F1", 0xffbe, false, O, ""},
        {"a keyval that is no key", 0x00ffffffu, false, O, ""},
        {"U+0085 keysym (a C1 control)", 0x1000085, false, O, ""},
        {"U+D800 keysym (no character)", 0x100d800, false, O, ""},
        // Ordinary typing: letters, digits, punctuation on US, French,
        // German, Russian, Greek layouts, AltGr characters, the keypad.
        {"a", 0x61, false, P, "a"},
        {"A", 0x41, false, P, "A"},
        {"4", 0x34, false, P, "4"},
        {"space", 0x20, false, P, " "},
        {"apostrophe", 0x27, false, P, "'"},
        {"at (AltGr+q)", 0x40, false, P, "@"},
        {"eacute (French key)", 0xe9, false, P, "\xc3\xa9"},
        {"ccedilla", 0xe7, false, P, "\xc3\xa7"},
        {"ssharp", 0xdf, false, P, "\xc3\x9f"},
        {"Cyrillic_zhe", 0x6d6, false, P, "\xd0\xb6"},
        {"Greek_omega", 0x7f9, false, P, "\xcf\x89"},
        {"EuroSign", 0x20ac, false, P, "\xe2\x82\xac"},
        {"U+263A keysym", 0x100263a, false, P, "\xe2\x98\xba"},
        {"KP_1", 0xffb1, false, P, "1"},
        {"KP_Decimal", 0xffae, false, P, "."},
        {"Return", 0xff0d, false, P, "Enter"},
        {"KP_Enter", 0xff8d, false, P, "Enter"},
        {"ISO_Enter", 0xfe34, false, P, "Enter"},
        {"BackSpace", 0xff08, false, P, "Backspace"},
        // Modifiers, shortcut ones included: they make no text, and spoil nothing.
        {"Shift_L", 0xffe1, false, M, ""},
        {"Control_R", 0xffe4, true, M, ""},
        {"Caps_Lock", 0xffe5, false, M, ""},
        {"Alt_L", 0xffe9, true, M, ""},
        {"Super_L", 0xffeb, false, M, ""},
        {"ISO_Level3_Shift (AltGr)", 0xfe03, false, M, ""},
        {"ISO_Next_Group", 0xfe08, false, M, ""},
        {"ISO_Level5_Shift", 0xfe11, false, M, ""},
        {"Mode_switch", 0xff7e, false, M, ""},
        {"Num_Lock", 0xff7f, false, M, ""},
        {"Scroll_Lock", 0xff14, false, M, ""},
    };
    for (const Case& c : cases) {
        HeldKey key = judge_held_key(c.keyval, c.shortcut);
        EXPECT_EQ(key.kind, c.kind) << c.what;
        if (c.kind == P) EXPECT_EQ(key.name, c.name) << c.what;
    }
}

}  // namespace
}  // namespace pelago::platform
