/*
 * Encodes a chosen sequence of LZMA symbols with a range coder and adaptive probabilities. The
 * symbol methods break a symbol into binary decisions that narrow range_, and normalise() moves
 * finished bytes through shift_low() into out_. Alongside, state_, reps_, pos_ and decoded_ follow
 * what a decoder would hold, because they select the probabilities of the next symbol. Symbols
 * must therefore be coded in stream order, with finish() last; alone_stream() then puts the header
 * in front.
 */
#include "lzma_test_encoder.h"

#include <algorithm>
#include <stdexcept>

namespace lzma_test {
namespace {

constexpr std::uint16_t prob_init = 1024; // one half on the 11-bit scale
constexpr unsigned prob_bits = 11;
constexpr unsigned move_bits = 5;
constexpr std::uint32_t top = 1u << 24;
constexpr unsigned lit_states = 7;
constexpr std::uint32_t end_marker_distance = 0xFFFFFFFF;

template <std::size_t N>
void fill(std::uint16_t (&a)[N])
{
    std::fill(std::begin(a), std::end(a), prob_init);
}

template <std::size_t N, std::size_t M>
void fill(std::uint16_t (&a)[N][M])
{
    for (auto& row : a)
        fill(row);
}

// The slot is the position of the top bit, doubled, plus the bit below it. Distance 10 (binary
// 1010) has n = 3 and a 0 below, so slot 6.
unsigned slot_of(std::uint32_t dist)
{
    if (dist < 4)
        return dist;
    unsigned n = 31 - static_cast<unsigned>(__builtin_clz(dist));
    return 2 * n + ((dist >> (n - 1)) & 1);
}

} // namespace

SymbolEncoder::LenModel::LenModel()
{
    fill(low);
    fill(mid);
    fill(high);
}

SymbolEncoder::SymbolEncoder(unsigned lc, unsigned lp, unsigned pb)
    : lc_(lc), lp_(lp), pb_(pb), literal_(0x300u << (lc + lp), prob_init)
{
    if (lc > 8 || lp > 4 || pb > 4)
        throw std::invalid_argument("lzma_test::SymbolEncoder: properties out of range");
    fill(is_match_);
    fill(is_rep_);
    fill(is_rep_g0_);
    fill(is_rep_g1_);
    fill(is_rep_g2_);
    fill(is_rep0_long_);
    fill(pos_slot_);
    fill(footer_probs_);
    fill(align_);
}

void SymbolEncoder::shift_low()
{
    // A byte can leave only once no later carry can change it. cache_size_ counts cache_ and the
    // 0xFF bytes held back behind it: 0x12 0xFF 0xFF with a carry goes out as 0x13 0x00 0x00.
    if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const auto carry = static_cast<std::uint8_t>(low_ >> 32);
        std::uint8_t pending = cache_;
        do {
            out_.push_back(static_cast<std::uint8_t>(pending + carry));
            pending = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<std::uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFF) << 8;
}

void SymbolEncoder::normalise()
{
    // Cleared on every call, so the flag speaks of the last bit coded and not of the whole symbol.
    last_bit_shifted_ = false;
    while (range_ < top) {
        range_ <<= 8;
        shift_low();
        ++shifts_;
        last_bit_shifted_ = true;
    }
}

// prob is the chance of a 0 out of 2048, and each bit moves it by 1/32 of the remaining way: from
// 1024 a 0 gives 1056, a 1 gives 992.
void SymbolEncoder::bit(std::uint16_t& prob, unsigned b)
{
    const std::uint32_t bound = (range_ >> prob_bits) * prob;
    if (b == 0) {
        range_ = bound;
        prob = static_cast<std::uint16_t>(prob + (((1u << prob_bits) - prob) >> move_bits));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = static_cast<std::uint16_t>(prob - (prob >> move_bits));
    }
    normalise();
}

void SymbolEncoder::direct_bits(std::uint32_t value, unsigned count)
{
    while (count-- != 0) {
        range_ >>= 1;
        if ((value >> count) & 1)
            low_ += range_;
        normalise();
    }
}

// m is the bits so far behind a leading 1, so entry 0 stays unused. The 3-bit value 5 visits nodes
// 1, 3 and 6.
void SymbolEncoder::tree(std::uint16_t* probs, unsigned bits, std::uint32_t value)
{
    std::uint32_t m = 1;
    while (bits-- != 0) {
        const unsigned b = (value >> bits) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void SymbolEncoder::reverse_tree(std::uint16_t* probs, unsigned bits, std::uint32_t value)
{
    std::uint32_t m = 1;
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned b = (value >> i) & 1;
        bit(probs[m], b);
        m = (m << 1) | b;
    }
}

void SymbolEncoder::length(LenModel& model, std::uint32_t len, unsigned ps)
{
    if (len < 2 || len > 273)
        throw std::invalid_argument("lzma_test::SymbolEncoder: length out of range");
    // Lengths 2 to 9 use low, 10 to 17 mid and 18 to 273 high. Length 20 codes both choices as 1,
    // then 2 in the high tree.
    std::uint32_t l = len - 2;
    if (l < 8) {
        bit(model.choice, 0);
        tree(model.low[ps], 3, l);
    } else if (l < 16) {
        bit(model.choice, 1);
        bit(model.choice2, 0);
        tree(model.mid[ps], 3, l - 8);
    } else {
        bit(model.choice, 1);
        bit(model.choice2, 1);
        tree(model.high, 8, l - 16);
    }
}

// dist is one less than the distance match() takes, so 0 means the byte just written.
void SymbolEncoder::distance(std::uint32_t dist, std::uint32_t len)
{
    const unsigned len_state = std::min<std::uint32_t>(len - 2, 3);
    const unsigned slot = slot_of(dist);
    tree(pos_slot_[len_state], 6, slot);
    if (slot < 4)
        return;
    const unsigned footer = (slot >> 1) - 1;
    const std::uint32_t base = (2 | (slot & 1)) << footer;
    const std::uint32_t reduced = dist - base;
    if (slot < 14) {
        // The trees of slots 4 to 13 are packed together. For slot 13 the base is 96 and the
        // offset 82, so nodes 1 to 31 end at entry 113, the last one.
        reverse_tree(footer_probs_ + base - slot - 1, footer, reduced);
    } else {
        direct_bits(reduced >> 4, footer - 4);
        reverse_tree(align_, 4, reduced & 15);
    }
}

void SymbolEncoder::copy(std::uint32_t dist, std::uint32_t len)
{
    pos_ += len;
    if (dist > decoded_.size())
        return; // an invalid distance: the decoder stops here
    // Byte by byte, so a copy may overlap its own output: distance 1 repeats the last byte len
    // times.
    for (std::uint32_t i = 0; i < len; ++i)
        decoded_.push_back(decoded_[decoded_.size() - dist]);
}

void SymbolEncoder::literal(std::uint8_t byte)
{
    bit(is_match_[state_][pos_state()], 0);
    const unsigned prev = decoded_.empty() ? 0 : decoded_.back();
    // The context joins the low lp bits of the position and the high lc bits of the previous byte.
    // With lc 3 and lp 0, a previous 0x41 selects context 2.
    std::uint16_t* probs =
        literal_.data() + 0x300 * (((pos_ & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_)));
    if (state_ < lit_states) {
        tree(probs, 8, byte);
    } else {
        // After a match: the bits are coded against the byte at the last distance.
        unsigned match_byte = reps_[0] <= decoded_.size() ? decoded_[decoded_.size() - reps_[0]] : 0;
        unsigned offs = 0x100;
        unsigned symbol = 1;
        for (int i = 7; i >= 0; --i) {
            match_byte <<= 1;
            const unsigned match_bit = match_byte & offs;
            const unsigned b = (byte >> i) & 1;
            bit(probs[offs + match_bit + symbol], b);
            symbol = (symbol << 1) | b;
            // offs stays 0x100 while the coded bits agree with the match byte; the first
            // difference makes it 0, and the rest use the plain tree.
            offs &= b ? match_bit : ~match_bit;
        }
    }
    // State 7 falls to 4, 1 and 0 over three literals.
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    decoded_.push_back(byte);
    ++pos_;
}

void SymbolEncoder::literals(std::string_view bytes)
{
    for (char c : bytes)
        literal(static_cast<std::uint8_t>(c));
}

void SymbolEncoder::match(std::uint32_t dist, std::uint32_t len)
{
    // Distance 0 would wrap to all ones below, which is the end marker.
    if (dist == 0)
        throw std::invalid_argument("lzma_test::SymbolEncoder: distance 0");
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 0);
    length(match_len_, len, ps);
    distance(dist - 1, len);
    reps_[3] = reps_[2];
    reps_[2] = reps_[1];
    reps_[1] = reps_[0];
    reps_[0] = dist;
    state_ = state_ < lit_states ? 7 : 10;
    copy(dist, len);
}

void SymbolEncoder::end_marker()
{
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 0);
    length(match_len_, 2, ps);
    distance(end_marker_distance, 2);
}

void SymbolEncoder::rep(unsigned index, std::uint32_t len)
{
    if (index > 3)
        throw std::invalid_argument("lzma_test::SymbolEncoder: repeat index out of range");
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 1);
    if (index == 0) {
        bit(is_rep_g0_[state_], 0);
        bit(is_rep0_long_[state_][ps], 1);
    } else {
        bit(is_rep_g0_[state_], 1);
        if (index == 1) {
            bit(is_rep_g1_[state_], 0);
        } else {
            bit(is_rep_g1_[state_], 1);
            bit(is_rep_g2_[state_], index == 2 ? 0 : 1);
        }
        // Moves the chosen distance to the front: index 2 turns a, b, c, d into c, a, b, d.
        const std::uint32_t dist = reps_[index];
        for (unsigned i = index; i > 0; --i)
            reps_[i] = reps_[i - 1];
        reps_[0] = dist;
    }
    length(rep_len_, len, ps);
    state_ = state_ < lit_states ? 8 : 11;
    copy(reps_[0], len);
}

void SymbolEncoder::short_rep()
{
    const unsigned ps = pos_state();
    bit(is_match_[state_][ps], 1);
    bit(is_rep_[state_], 1);
    bit(is_rep_g0_[state_], 0);
    bit(is_rep0_long_[state_][ps], 0);
    state_ = state_ < lit_states ? 9 : 11;
    copy(reps_[0], 1);
}

std::vector<std::uint8_t> SymbolEncoder::finish()
{
    // Five shifts push out the held byte and all four bytes of low_. A second call would append
    // more bytes.
    for (int i = 0; i < 5; ++i)
        shift_low();
    return out_;
}

// The header values are not checked against the data, so a test can pair a stream with a size that
// does not fit.
std::vector<std::uint8_t> alone_stream(std::uint8_t properties, std::uint32_t dictionary_size,
                                       std::uint64_t uncompressed_size, const std::vector<std::uint8_t>& raw)
{
    std::vector<std::uint8_t> s;
    s.push_back(properties);
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<std::uint8_t>(dictionary_size >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<std::uint8_t>(uncompressed_size >> (8 * i)));
    s.insert(s.end(), raw.begin(), raw.end());
    return s;
}

} // namespace lzma_test
