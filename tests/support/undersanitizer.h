#pragma once

#include <QProcessEnvironment>

// Whether this program is built with AddressSanitizer (the ORMIX_SANITIZE build), whose
// shadow memory, quarantine and runtime change what a process's memory looks like and
// which libraries may be preloaded into it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UnderAddressSanitizer = true;
#else
constexpr bool UnderAddressSanitizer = false;
#endif
#else
constexpr bool UnderAddressSanitizer = false;
#endif


// This process's environment for a program it starts, with the option added to
// AddressSanitizer's options when built with it.
inline QProcessEnvironment environmentWithSanitizerOption(const QString& option)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (UnderAddressSanitizer)
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QLatin1Char(':') + option);
    return environment;
}
