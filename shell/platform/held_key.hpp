// What one key held as the window starts stands for in a password field.
// The shell sees raw key events there, before any input method: only a key
// that is exactly one plain character (or Enter, Backspace) means the same
// raw as it would through the user's input method. A dead key, a Compose
// key, an input method's own key, a shortcut or an editing key would have
// made other text, so the run that holds one is not kept at all.
#pragma once

#include <string>

namespace pelago::platform {

enum class HeldKeyKind {
    Modifier,  // changes no text by itself (Shift, AltGr, a lock, a group switch)
    Plain,     // `name`: "Enter", "Backspace" or one character, as the page names keys
    Other,     // anything else: the held run cannot be read as typed
};

struct HeldKey {
    HeldKeyKind kind;
    std::string name;
};

// `keyval`: the key's GDK keyval on the active layout; `shortcut`: Control,
// Alt, Super, Hyper or Meta was held with it.
HeldKey judge_held_key(unsigned keyval, bool shortcut);

}  // namespace pelago::platform
