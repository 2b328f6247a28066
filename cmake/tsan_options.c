/* ThreadSanitizer's defaults for the programs of a tsan build. libuv is not instrumented and
 * closes descriptors with a raw system call that the sanitizer never sees, so a descriptor number
 * that another thread opens again looked like a race with libuv's socket(). What uninstrumented
 * libraries do through the interceptors is not counted; races in our own code still are. */
const char* __tsan_default_options(void) { return "ignore_noninstrumented_modules=1"; }
