#pragma once

#include <QtTest>

#include <unistd.h>

// Switching users needs root. CI runs the tests as root, so there a missing root is a
// failure, not a silent skip.
#define REQUIRE_ROOT(failText, skipText)                                      \
    do {                                                                      \
        if (::geteuid() != 0) {                                               \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))          \
                QFAIL(failText);                                              \
            QSKIP(skipText);                                                  \
        }                                                                     \
    } while (false)
