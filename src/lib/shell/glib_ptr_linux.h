#pragma once

#include <glib-object.h>

#include <memory>

// One owner for each GLib thing: a GObject reference, a g_free'd block, a
// GError, a GBytes, a GSource. A raw pointer next to these never owns.
namespace kestrone::shell {

template <auto Release>
struct GlibRelease {
    template <typename T>
    void operator()(T* thing) const {
        Release(thing);
    }
};

inline void unref_object(gpointer object) { g_object_unref(object); }

template <typename T>
using gobject_ptr = std::unique_ptr<T, GlibRelease<unref_object>>;

// Takes a reference of its own; for objects that someone else keeps as well.
template <typename T>
gobject_ptr<T> add_ref(T* object) {
    return gobject_ptr<T>(static_cast<T*>(g_object_ref(object)));
}

using gchar_ptr = std::unique_ptr<gchar, GlibRelease<g_free>>;
using gerror_ptr = std::unique_ptr<GError, GlibRelease<g_error_free>>;
using gbytes_ptr = std::unique_ptr<GBytes, GlibRelease<g_bytes_unref>>;

// A source attached to a main loop: detached from it as it goes.
inline void destroy_source(GSource* source) {
    g_source_destroy(source);
    g_source_unref(source);
}
using source_ptr = std::unique_ptr<GSource, GlibRelease<destroy_source>>;

}  // namespace kestrone::shell
