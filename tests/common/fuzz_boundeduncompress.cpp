// libFuzzer harness of the bounded expansion of compressed records. The input is taken
// as a compressed record and as plain data: what expands stays within the bound and
// agrees with Qt's own expansion, plain data comes back from its compressed form, and
// that form with one byte changed expands to nothing beyond the bound.
#include "globaldata.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>

namespace {

// Small, so that long runs stay within memory; the logic is that of any bound.
const int Bound = 1 << 20;

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), int(size));
    const QByteArray expanded = Global::boundedUncompress(input, Bound);
    check(expanded.size() <= Bound);
    // Qt's own expansion allocates what the header claims: asked only for small claims.
    if (!expanded.isNull() && input.size() >= 4 && qFromBigEndian<quint32>(input.constData()) <= quint32(Bound))
        check(qUncompress(input) == expanded);
    if (input.size() > Bound)
        return 0;
    QByteArray compressed = qCompress(input, 1);
    check(Global::boundedUncompress(compressed, Bound) == input);
    if (input.size() >= 2) {
        compressed[quint8(input.at(0)) % compressed.size()] = input.at(1);
        check(Global::boundedUncompress(compressed, Bound).size() <= Bound);
    }
    return 0;
}
