#pragma once
// A std::unique_ptr deleter that releases through the C library's own function for that kind of
// object (g_object_unref, gst_caps_unref, g_error_free, ...):
//   using CapsPtr = std::unique_ptr<GstCaps, ReleaseWith<gst_caps_unref>>;

template <auto release>
struct ReleaseWith {
    template <typename T>
    void operator()(T* object) const {
        release(object);
    }
};
