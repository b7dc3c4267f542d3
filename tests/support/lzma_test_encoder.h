// A small LZMA encoder for tests that writes exactly the symbols a test
// chooses (literals, matches, repeats, short repeats, the end marker) with
// the same adaptive model as a decoder, so that tests can build streams that
// no real encoder produces: invalid distances, a first symbol that is a
// match, an end marker at any position, a stream cut at a chosen byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lzma_test {

class SymbolEncoder {
public:
    SymbolEncoder(unsigned lc, unsigned lp, unsigned pb);

    void literal(std::uint8_t byte);
    void literals(std::string_view bytes);
    // A new distance (1 = the byte just written) and a length of 2 to 273.
    void match(std::uint32_t distance, std::uint32_t length);
    // One of the four most recent distances (0 = the last), length 2 to 273.
    void rep(unsigned index, std::uint32_t length);
    // One byte from the most recent distance.
    void short_rep();
    // A match whose distance field is all ones.
    void end_marker();

    // Flushes the range coder and returns the raw LZMA data.
    std::vector<std::uint8_t> finish();

    // What a decoder writes for the symbols so far, as long as all of them are valid.
    const std::vector<std::uint8_t>& decoded() const { return decoded_; }
    // Input bytes a decoder takes for the symbols so far: the 5 bytes of the
    // range decoder's start and one per normalisation, including the final
    // one after the last symbol.
    std::size_t decoder_input() const { return 5 + shifts_; }
    // Whether the range fell below 2^24 with the last bit of the last symbol,
    // so that the decoder's final normalisation needs one more input byte.
    bool final_normalisation() const { return last_bit_shifted_; }

    std::uint8_t properties() const { return static_cast<std::uint8_t>((pb_ * 5 + lp_) * 9 + lc_); }

private:
    struct LenModel {
        std::uint16_t choice = 1024;
        std::uint16_t choice2 = 1024;
        std::uint16_t low[16][8];
        std::uint16_t mid[16][8];
        std::uint16_t high[256];
        LenModel();
    };

    void bit(std::uint16_t& prob, unsigned b);
    void direct_bits(std::uint32_t value, unsigned count);
    void normalise();
    void shift_low();
    void tree(std::uint16_t* probs, unsigned bits, std::uint32_t value);
    void reverse_tree(std::uint16_t* probs, unsigned bits, std::uint32_t value);
    void length(LenModel& model, std::uint32_t len, unsigned pos_state);
    void distance(std::uint32_t dist, std::uint32_t len);
    void copy(std::uint32_t dist, std::uint32_t len);
    unsigned pos_state() const { return pos_ & ((1u << pb_) - 1); }

    unsigned lc_, lp_, pb_;
    // Range coder.
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFF;
    std::uint8_t cache_ = 0;
    std::uint64_t cache_size_ = 1;
    std::vector<std::uint8_t> out_;
    std::size_t shifts_ = 0;
    bool last_bit_shifted_ = false;
    // Coder state.
    unsigned state_ = 0;
    std::uint32_t reps_[4] = {1, 1, 1, 1};
    std::uint32_t pos_ = 0;
    std::vector<std::uint8_t> decoded_;
    // Model.
    std::uint16_t is_match_[12][16];
    std::uint16_t is_rep_[12];
    std::uint16_t is_rep_g0_[12];
    std::uint16_t is_rep_g1_[12];
    std::uint16_t is_rep_g2_[12];
    std::uint16_t is_rep0_long_[12][16];
    std::uint16_t pos_slot_[4][64];
    std::uint16_t footer_probs_[114];
    std::uint16_t align_[16];
    LenModel match_len_;
    LenModel rep_len_;
    std::vector<std::uint16_t> literal_;
};

// An LZMA-alone stream: the 13-byte header (properties byte, dictionary
// size and 64-bit uncompressed size, little-endian), then the raw data.
std::vector<std::uint8_t> alone_stream(std::uint8_t properties, std::uint32_t dictionary_size,
                                       std::uint64_t uncompressed_size, const std::vector<std::uint8_t>& raw);

} // namespace lzma_test
