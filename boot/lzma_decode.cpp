#include "boot/lzma_decode.h"

#include "LzmaDec.h"

static_assert(sizeof(CLzmaProb) == sizeof(std::uint32_t), "the decoder workspace holds 32-bit cells");

LzmaResult lzma_decode(const LzmaDecoderState& state, const std::uint8_t* in, std::uint32_t in_size,
                       std::uint8_t* out, std::uint32_t out_size, LzmaEnd end, std::uint32_t* out_processed)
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
    // request for more. At the output limit LZMA_FINISH_END reports
    // MAYBE_FINISHED_WITHOUT_MARK when the code is 0; otherwise it decodes
    // one more symbol, which must be the end marker (FINISHED_WITH_MARK), and
    // a match cut at the limit is an error. An end marker before the limit
    // gives FINISHED_WITH_MARK too, with dicPos below it.
    SizeT in_len = in_size;
    ELzmaStatus status;
    const SRes res = LzmaDec_DecodeToDic(&dec, out_size, in, &in_len, LZMA_FINISH_END, &status);
    const auto produced = static_cast<std::uint32_t>(dec.dicPos);
    *out_processed = produced;

    if (res != SZ_OK)
        return LzmaResult::data_error;
    if (end == LzmaEnd::marker)
        return status == LZMA_STATUS_FINISHED_WITH_MARK ? LzmaResult::ok : LzmaResult::data_error;
    const bool finished =
        status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK || status == LZMA_STATUS_FINISHED_WITH_MARK;
    return finished && produced == out_size ? LzmaResult::ok : LzmaResult::data_error;
}
