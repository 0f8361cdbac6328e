// ThreadSanitizer in programs and tests that run GStreamer (the stream server, the network
// camera's tests): GLib, GStreamer and their plug-ins are not built
// with it, and they synchronise their threads through futexes it cannot see, so memory they hand
// from one of their threads to another (a bus message, a buffer) would look unsynchronised. Calls
// that uninstrumented libraries make (allocation, copies) are therefore not checked; everything
// this project's code does stays checked, including what it shares with GStreamer's threads in
// its callbacks, and synchronisation through pthreads is still seen wherever it happens.
extern "C" const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
