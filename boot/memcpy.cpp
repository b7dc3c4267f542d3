// The one C library routine that the LZMA decoder calls, for the loader,
// which links without a C library.
#include <cstddef>

extern "C" void* memcpy(void* dest, const void* src, std::size_t n)
{
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n-- != 0)
        *d++ = *s++;
    return dest;
}
