#pragma once
// The interface between the widget host and a widget extension (a shared library).
//
// 1. The extension exports one C function, jv_widget_extension_entry(), returning a table that lives as
//    long as the library is loaded. The table starts with its version and its size; a host refuses a
//    table whose version it does not know or whose size is smaller than the version's.
// 2. Texts handed to the host are UTF-8 JSON; texts the extension allocated are given back through
//    free_text(). Dates are seconds since 1970 (UTC) as JSON numbers.
// 3. Threads: kind, configuration, placeholder, accessibility and draw run on the host's main thread and
//    answer synchronously. snapshot (when not a preview) and timeline answer later, from a thread of the
//    extension's choosing, by calling the completion exactly once with the context the host gave; the text
//    is valid only during that call.
// 4. An entry is {"date": seconds, "content": <object the extension understands>}; a timeline is
//    {"entries": [entry, ...], "policy": {"reload": "never"} or {"reload": "after", "date": seconds}}.
//    The host shows each entry from its date on and passes its content back to draw and accessibility.

#include <cstdint>

extern "C" {

#define JV_WIDGET_EXTENSION_VERSION 1u

typedef void (*jv_widget_completion)(void* context, const char* json);

struct jv_widget_extension {
    std::uint32_t version; // JV_WIDGET_EXTENSION_VERSION
    std::uint32_t size;    // sizeof(struct jv_widget_extension) of the extension's build
    // {"kind": text, "displayName": text, "description": text, "families": [text], "url": text,
    //  "groups": [app group identifiers the extension belongs to]}. Static text; never freed.
    const char* (*configuration)(void);
    // An entry dated `now`, reading no file. Freed with free_text.
    char* (*placeholder)(double now);
    // With preview non-zero the completion runs before snapshot returns, on the calling thread.
    void (*snapshot)(int preview, void* context, jv_widget_completion completion);
    void (*timeline)(void* context, jv_widget_completion completion);
    // {"label": text, "value": text} of one entry's content. Freed with free_text.
    char* (*accessibility)(const char* content);
    // Draws `content` with `painter` (a QPainter*, 1 unit = 1 point) into the rectangle (0, 0, width,
    // height). While a change of entry animates, `previous` is the content shown before (else null) and
    // `progress` runs from 0 to 1. `dark` selects the dark colour scheme, `reduceMotion` the setting that
    // asks for changes without animation. Returns 0, or -1 for content it cannot read.
    int (*draw)(const char* content, const char* previous, double progress, void* painter, double width, double height,
                int dark, int reduceMotion);
    void (*free_text)(char* text);
};

// The one symbol a widget extension exports.
const struct jv_widget_extension* jv_widget_extension_entry(void);
typedef const struct jv_widget_extension* (*jv_widget_extension_entry_function)(void);

} // extern "C"
