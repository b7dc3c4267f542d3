// Kernel stream: the kernel compressed by the LZMA SDK's encoder.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/mkimage/internal.h"
#include "tools/mkimage/mkimage.h"

extern "C" {
#include "LzmaEnc.h"
}

namespace marlune::mkimage {
namespace {

// lzma_alone's search: the normal (optimal-parsing) algorithm, 128 fast
// bytes, a binary-tree match finder hashing 4 bytes (bt4), and the match
// finder cycles that the encoder derives from the fast bytes for a binary
// tree, 16 + fb / 2.
constexpr int search_algo = 1;
constexpr int search_fast_bytes = 128;
constexpr int search_binary_tree = 1;
constexpr int search_hash_bytes = 4;
constexpr UInt32 search_cycles = 16 + search_fast_bytes / 2;

void* sdk_alloc(void*, size_t size) { return std::malloc(size); }
void sdk_free(void*, void* address) { std::free(address); }
ISzAlloc sdk_allocator = {sdk_alloc, sdk_free};

// The encoder reads the kernel through this, straight from memory.
struct MemoryInput {
    ISeqInStream stream;
    std::span<const std::uint8_t> data;
    std::size_t position;
};

SRes memory_read(void* p, void* buffer, size_t* size)
{
    auto* in = static_cast<MemoryInput*>(p);
    std::size_t n = std::min(*size, in->data.size() - in->position);
    std::memcpy(buffer, in->data.data() + in->position, n);
    in->position += n;
    *size = n;
    return SZ_OK;
}

struct VectorOutput {
    ISeqOutStream stream;
    std::vector<std::uint8_t>* out;
};

size_t vector_write(void* p, const void* buffer, size_t size)
{
    auto* o = static_cast<VectorOutput*>(p);
    auto* bytes = static_cast<const std::uint8_t*>(buffer);
    o->out->insert(o->out->end(), bytes, bytes + size);
    return size;
}

// The encoder's progress callback: reports to the caller's function and
// stops the encoder (with an error the encoder passes on) when an
// interruption was recorded or the caller's function threw; the exception
// waits in `failure`, since it must not cross the encoder's C code.
struct Progress {
    ICompressProgress progress;
    const ProgressFn* fn;
    std::uint64_t total;
    std::exception_ptr failure;
};

SRes report_progress(void* p, UInt64 in_size, UInt64)
{
    auto* pr = static_cast<Progress*>(p);
    if (detail::pending_interrupt() != 0)
        return SZ_ERROR_PROGRESS;
    if (*pr->fn && in_size != static_cast<UInt64>(-1)) {
        try {
            (*pr->fn)(in_size, pr->total);
        } catch (...) {
            pr->failure = std::current_exception();
            return SZ_ERROR_PROGRESS;
        }
    }
    return SZ_OK;
}

const char* sdk_error(SRes res)
{
    switch (res) {
    case SZ_ERROR_MEM:
        return "out of memory";
    case SZ_ERROR_PARAM:
        return "settings refused by the encoder";
    default:
        return "encoder failure";
    }
}

} // namespace

std::vector<std::uint8_t> compress_kernel(std::span<const std::uint8_t> kernel, const LzmaSettings& settings,
                                          const ProgressFn& progress)
{
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.lc = static_cast<int>(settings.lc);
    props.lp = static_cast<int>(settings.lp);
    props.pb = static_cast<int>(settings.pb);
    props.dictSize = settings.dict_size;
    // The search of lzma_alone, the reference encoder, set field by field so
    // that the stream does not follow a level's defaults: a level-5 search
    // looks at 32 fast bytes and makes streams about 1.3 % larger.
    props.algo = search_algo;
    props.fb = search_fast_bytes;
    props.btMode = search_binary_tree;
    props.numHashBytes = search_hash_bytes;
    props.mc = search_cycles;
    props.writeEndMark = 0;
    props.numThreads = 1;

    CLzmaEncHandle enc = LzmaEnc_Create(&sdk_allocator);
    if (enc == nullptr)
        throw Error("LZMA encoder: out of memory");

    std::vector<std::uint8_t> stream(MARLUNE_STREAM_HEADER_SIZE);
    Progress pr{{report_progress}, &progress, kernel.size(), nullptr};
    SizeT props_size = LZMA_PROPS_SIZE;
    SRes res = LzmaEnc_SetProps(enc, &props);
    if (res == SZ_OK)
        res = LzmaEnc_WriteProperties(enc, stream.data(), &props_size);
    if (res == SZ_OK) {
        // The header's 64-bit little-endian uncompressed size: the kernel's true length.
        std::uint64_t size = kernel.size();
        for (int i = 0; i < 8; ++i)
            stream[LZMA_PROPS_SIZE + i] = static_cast<std::uint8_t>(size >> (8 * i));
        stream.reserve(MARLUNE_STREAM_HEADER_SIZE + kernel.size() / 2);

        MemoryInput in{{memory_read}, kernel, 0};
        VectorOutput out{{vector_write}, &stream};
        // The callback runs when progress is wanted and whenever an
        // interruption may have to stop the encoder.
        const bool watch = progress || detail::interrupts_handled();
        res = LzmaEnc_Encode(enc, &out.stream, &in.stream, watch ? &pr.progress : nullptr, &sdk_allocator,
                             &sdk_allocator);
    }
    LzmaEnc_Destroy(enc, &sdk_allocator, &sdk_allocator);
    if (pr.failure)
        std::rethrow_exception(pr.failure);
    detail::check_interrupt();
    if (res != SZ_OK)
        throw Error(std::string("LZMA encoder: ") + sdk_error(res));
    if (progress)
        progress(kernel.size(), kernel.size());
    return stream;
}

} // namespace marlune::mkimage
