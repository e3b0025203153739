// GLib/GTK helpers of the GTK backend: owning pointers for GObject and boxed
// references, and posting work to the GTK main loop from any thread.
#pragma once

#include <functional>
#include <memory>

#include <glib-object.h>
#include <webkit2/webkit2.h>

namespace ossilan::webapp::detail {

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* r) const {
        if (r) webkit_script_message_reply_unref(r);
    }
};
using ReplyPtr = std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Runs `fn` on the GTK main loop, after everything posted before it.
void post_to_main(std::function<void()> fn);

}  // namespace ossilan::webapp::detail
