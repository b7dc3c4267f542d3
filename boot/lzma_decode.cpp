#include "boot/lzma_decode.h"

#include "LzmaDec.h"

static_assert(sizeof(CLzmaProb) == sizeof(std::uint32_t), "the decoder workspace holds 32-bit cells");

LzmaResult lzma_decode(const LzmaDecoderState& state, const std::uint8_t* in, std::uint32_t in_size,
                       std::uint8_t* out, std::uint32_t out_size, LzmaStop stop, std::uint32_t* out_processed)
{
    CLzmaDec dec;
    dec.prop.lc = state.lc;
    dec.prop.lp = state.lp;
    dec.prop.pb = state.pb;
    // With a dictionary size of 0 the decoder never wraps inside the output
    // and tests every distance against the number of bytes written so far:
    // the output buffer is the dictionary.
    dec.prop.dicSize = 0;
    dec.probs = state.probs;
    dec.dic = out;
    dec.dicBufSize = out_size;
    LzmaDec_Init(&dec);

    // The whole input in one call: running out of it is a data error, not a
    // request for more. At the output limit LZMA_FINISH_END decodes one more
    // symbol, which must be the end marker.
    SizeT in_len = in_size;
    ELzmaStatus status;
    SRes res = LzmaDec_DecodeToDic(&dec, out_size, in, &in_len,
                                   stop == LzmaStop::marker ? LZMA_FINISH_END : LZMA_FINISH_ANY, &status);
    *out_processed = static_cast<std::uint32_t>(dec.dicPos);

    if (res != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT)
        return LzmaResult::data_error;
    if (stop == LzmaStop::marker && status != LZMA_STATUS_FINISHED_WITH_MARK)
        return LzmaResult::data_error;
    return LzmaResult::ok;
}
