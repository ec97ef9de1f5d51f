// Linked into every program and plug-in of the sanitizer build (ORMIX_SANITIZE). Under
// GCC the UndefinedBehaviorSanitizer runtime is a library apart from AddressSanitizer's
// and ignores its log_path: its reports go where ORMIX_UBSAN_LOG_PATH says, as
// "<path>.<pid>", so that a daemon's report is found like the others.
#include <cstdlib>

#include <dlfcn.h>

namespace {

const bool g_routed = [] {
    const char* path = std::getenv("ORMIX_UBSAN_LOG_PATH");
    void* runtime = path ? ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD) : nullptr;
    if (!runtime)
        return false;
    auto setReportPath = reinterpret_cast<void (*)(const char*)>(::dlsym(runtime, "__sanitizer_set_report_path"));
    if (setReportPath)
        setReportPath(path);
    return setReportPath != nullptr;
}();

} // namespace
