/*
 * Implements the randomised reconnect-time changes described in the header, drawing every random
 * value from Qt's global generator.
 */
#include "cserialplugin.h"

#include <QRandomGenerator>

#include <limits>

namespace {

int draw()
{
    // The draw is never negative, so every remainder taken from it stays in 0..divisor-1.
    return int(QRandomGenerator::global()->bounded(std::numeric_limits<int>::max()));
}

int lowerBy(int x)
{
    // For example, x = 100 gives q = 40 and a result of 90 minus 0..39, that is 51..90.
    const int q = int(float(x) / 2.5f);
    return x - (q > 0 ? draw() % q : 0) - 10;
}

} // namespace

void CSerialPlugin::increaseReconnectTimeout(int& seconds)
{
    if (seconds <= 29) {
        seconds = 30 + draw() % 60;
        // Here seconds is 30..89 after the line above, so the added part is 0..seconds-1.
        seconds += draw() % seconds;
    } else if (seconds > 900) {
        seconds = 420 + draw() % 480;
    } else {
        seconds += draw() % seconds;
    }
}

void CSerialPlugin::decreaseReconnectTimeout(int& seconds)
{
    if (seconds <= 29)
        seconds = lowerBy(20 + draw() % 40);
    else if (seconds > 900)
        seconds = 600 + draw() % 300;
    else
        seconds = lowerBy(seconds);
}
