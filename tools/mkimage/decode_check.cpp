// The build-time decoding check: the kernel stream decoded on the host as
// the loader will decode it at boot, with the same decoder and end rule.

#include <string>
#include <vector>

#include "boot/kernel_size.h"
#include "boot/lzma_decode.h"
#include "tools/mkimage/internal.h"
#include "tools/mkimage/mkimage.h"

namespace marlune::mkimage {

// Turns a packed kernel stream back into the kernel's bytes, or throws an Error that begins with
// the given name. Each step relies on the one before it: the length check lets the header be
// parsed, the valid header gives the decoder its settings, and the bound taken from the size field
// fixes both the output buffer and the rule for where the stream must end. The returned vector
// holds just the bytes the decoder produced.
std::vector<std::uint8_t> decode_stream(std::span<const std::uint8_t> stream, const std::string& name)
{
    if (stream.size() < MARLUNE_STREAM_HEADER_SIZE)
        throw Error(name + ": kernel stream of " + std::to_string(stream.size()) +
                    " bytes is shorter than its " + std::to_string(MARLUNE_STREAM_HEADER_SIZE) +
                    "-byte header");
    const detail::StreamHeader header = detail::parse_stream_header(stream);
    if (!header.valid)
        throw Error(name + ": stream header's properties byte " + std::to_string(header.properties) +
                    " is not below " + std::to_string(MARLUNE_LZMA_PROPS_LIMIT));
    // The 64-bit size goes in as a low and a high word, so a size past 32 bits is not mistaken for
    // a small one: 0x100000005 becomes low 5 and high 1.
    const KernelBound bound =
        kernel_bound(static_cast<std::uint32_t>(header.size), static_cast<std::uint32_t>(header.size >> 32),
                     MARLUNE_KERNEL_WINDOW);
    if (bound.refused) {
        // Throws its own message when the size itself breaks a rule; the general error below
        // covers a refusal that this call lets pass.
        check_kernel_size(header.size, name); // names the size that broke the rule
        throw Error(name + ": stream header's size field " + std::to_string(header.size) +
                    " records no kernel the loader can decode");
    }

    // The decoder works in memory its caller supplies: the cell count depends on lc and lp, and
    // the vector must live until lzma_decode returns.
    std::vector<std::uint32_t> cells(lzma_cells(header.lc, header.lp));
    std::vector<std::uint8_t> kernel(bound.out_size);
    const LzmaDecoderState state{header.lc, header.lp, header.pb, cells.data()};
    std::uint32_t produced = 0;
    const LzmaResult result =
        lzma_decode(state, stream.data() + MARLUNE_STREAM_HEADER_SIZE,
                    static_cast<std::uint32_t>(stream.size() - MARLUNE_STREAM_HEADER_SIZE), kernel.data(),
                    bound.out_size, bound.end, &produced);
    // An end by size and an end by marker fail for different reasons, so each has its own message;
    // in the marker case out_size is only an upper limit.
    if (!kernel_decoded(result, produced)) {
        if (bound.end == LzmaEnd::size)
            throw Error(name + ": kernel stream does not decode to exactly its recorded size of " +
                        std::to_string(bound.out_size) +
                        " bytes and end there; the loader would report a data error");
        throw Error(name + ": kernel stream records no size and does not end in its end marker after 1 to " +
                    std::to_string(bound.out_size) +
                    " bytes (the kernel window); the loader would report a data error");
    }
    // Without a recorded size the buffer was as large as the bound allows, so the unused tail is
    // cut off here.
    kernel.resize(produced);
    return kernel;
}

} // namespace marlune::mkimage
