// marlune-demo-pad: pads the raw demo kernel to the size of a real kernel
// with generated MIPS code and data, and rewrites its image-length word.
//
// The padding is a pure function of the inputs: a fixed-seed generator of
// our own (integer arithmetic only, no library distributions) lays out a
// kernel-like image of code drawn from the given target code with mutated
// registers, immediates and call targets, then string tables, word tables
// and structure arrays, with zero runs for alignment and cleared arrays. Its
// mix is set so that LZMA (lc1 lp2 pb2, 8 MiB dictionary) compresses the
// result by about 3.2:1, like a real kernel.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "marlune/constants.h"

namespace {

constexpr const char* tool_name = "marlune-demo-pad";

// Exits with status 1, for input and output trouble; usage_error keeps 2 for a bad command line.
// std::exit does not unwind the caller's locals, so a caller holding a temporary file must remove
// it before calling this.
[[noreturn]] void fail(const std::string& subject, const std::string& problem)
{
    std::fprintf(stderr, "%s: %s: %s\n", tool_name, subject.c_str(), problem.c_str());
    std::exit(1);
}

[[noreturn]] void usage_error(const std::string& problem)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", tool_name, problem.c_str());
    std::exit(2);
}

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail(path, std::string("cannot open: ") + std::strerror(errno));
    // The extra parentheses around the first argument keep this from parsing as a function
    // declaration. An empty file yields an empty vector, so callers check the size themselves.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        fail(path, "read error");
    return bytes;
}

// Writes through a temporary file in the same directory and renames it into
// place, so that a failure leaves no partial output.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // The temporary name only adds a suffix, so both names lie in one directory and the rename
    // does not have to cross file systems.
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            fail(path, std::string("cannot create: ") + std::strerror(errno));
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing before the check flushes the buffered bytes, so a write that fails only at the
        // flush, as on a full disk, is still caught.
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            fail(path, "write error");
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first because std::remove may overwrite errno before the message is built.
        const int error = errno;
        std::remove(temp.c_str());
        fail(path, std::string("cannot rename into place: ") + std::strerror(error));
    }
}

std::uint32_t load_be32(const std::uint8_t* p)
{
    // Each byte is widened to unsigned before its shift, since a promoted int would overflow for a
    // top byte of 0x80 or more. The bytes 3C 04 80 06 give 0x3C048006 whatever the host's byte
    // order.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t word)
{
    p[0] = static_cast<std::uint8_t>(word >> 24);
    p[1] = static_cast<std::uint8_t>(word >> 16);
    p[2] = static_cast<std::uint8_t>(word >> 8);
    p[3] = static_cast<std::uint8_t>(word);
}

// splitmix64: small, fast, and the same sequence everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint32_t next()
    {
        // Unsigned arithmetic wraps modulo 2^64 by definition, which the sequence relies on. The
        // state only ever advances by this step; the mixing below works on a copy.
        state_ += 0x9E3779B97F4A7C15u;
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }

    // Uniform in [0, n), n > 0.
    std::uint32_t below(std::uint32_t n)
    {
        return static_cast<std::uint32_t>((std::uint64_t{next()} * n) >> 32);
    }

    // Uniform in [lo, hi].
    std::uint32_t range(std::uint32_t lo, std::uint32_t hi) { return lo + below(hi - lo + 1); }

    // Skewed towards small values, roughly like word or symbol frequencies.
    std::uint32_t skewed(std::uint32_t n) { return below(below(n) + 1); }

    // True for p of the 1000 possible draws: 700 accepts 0 to 699, 0 never succeeds and 1000
    // always does. Each call uses up one draw, whatever the outcome.
    bool per_mille(std::uint32_t p) { return below(1000) < p; }

private:
    std::uint64_t state_;
};

// Generator settings. They fix the character of the padding and with it the
// compression ratio; changing any of them changes every reference kernel.
constexpr std::uint64_t seed = 0x4D61726C756E6531u;
// Least amount of target code that main accepts. It also keeps the word count that code_block
// divides by from being zero.
constexpr std::uint32_t min_code_words = 64;
constexpr std::uint32_t vocabulary_size = 1500;
constexpr std::uint32_t mutation_per_mille = 700; // code words that get a mutated field
constexpr std::uint32_t page_size = 4096;

// MIPS register numbers and opcodes that the generator reads or writes.
enum : std::uint32_t {
    reg_v0 = 2,
    reg_a0 = 4,
    reg_t3 = 11,
    reg_s0 = 16,
    reg_t9 = 25,
    reg_sp = 29,
    reg_ra = 31,
    op_regimm = 0x01,
    op_j = 0x02,
    op_jal = 0x03,
    // The opcodes from here to op_bgtzl serve as the ends of inclusive ranges in mutate: beq to
    // bgtz also takes in bne and blez, and beql to bgtzl the matching branch-likely forms.
    op_beq = 0x04,
    op_bgtz = 0x07,
    op_addi = 0x08,
    op_addiu = 0x09,
    op_xori = 0x0E,
    op_lui = 0x0F,
    op_beql = 0x14,
    op_bgtzl = 0x17,
    op_lb = 0x20,
    op_lw = 0x23,
    op_sw = 0x2B,
    op_lwr = 0x2E,
};
constexpr std::uint32_t insn_jr_ra = 0x03E00008;

// Packs an I-type instruction. Only the immediate is masked, so that a negative value does not
// spill into the register fields; the other arguments must already fit. With op_addiu, sp, sp and
// -24 the result is 0x27BDFFE8.
constexpr std::uint32_t i_type(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}

// The image under construction, with the addresses it will have when loaded.
class Image {
public:
    explicit Image(std::vector<std::uint8_t> start) : bytes_(std::move(start)) {}

    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    // Load address of the next byte to be appended: at size 0x1000 it is 0x80061000.
    std::uint32_t address() const { return MARLUNE_KERNEL_LOAD_ADDR + size(); }

    void byte(std::uint32_t b) { bytes_.push_back(static_cast<std::uint8_t>(b)); }
    // Appends big-endian at the current end without aligning first, so blocks that write odd
    // lengths must realign afterwards. The pointer is taken after the resize because growing may
    // move the buffer.
    void word(std::uint32_t w)
    {
        const std::size_t at = bytes_.size();
        bytes_.resize(at + 4);
        store_be32(&bytes_[at], w);
    }
    void text(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
    void fill(std::uint32_t count, std::uint8_t value) { bytes_.insert(bytes_.end(), count, value); }
    // Pads with zeros to a multiple of the alignment, counted from the image start. At size 4100
    // and alignment 32 the remainder is 4, so 28 zeros follow; the outer modulo turns a full 32
    // into 0 when the size is already aligned.
    void align(std::uint32_t alignment) { fill((alignment - size() % alignment) % alignment, 0); }

    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Appends generated blocks to an image until it reaches the total size. All blocks draw from one
// random sequence and share the vocabulary and the list of emitted functions, so adding, dropping
// or reordering a single draw changes everything generated after it.
class Padder {
public:
    // The total is the final image size including the kernel, not the length of the padding. The
    // vocabulary takes the first draws of the sequence, so it must be built before run.
    Padder(std::vector<std::uint32_t> code, std::uint32_t total)
        : code_(std::move(code)), total_(total), rng_(seed)
    {
        make_vocabulary();
    }

    // Appends to an image that already holds the kernel, whose size must not exceed the total or
    // the subtraction below wraps. The shares come to about 58% code, 14% read-only data, 16%
    // data, 6% init code and 6% tail.
    void run(Image& image)
    {
        const std::uint32_t start = image.size();
        const std::uint32_t padding = total_ - start;
        // Regions in a kernel's order: code, read-only data, data, init code,
        // and last a mixed tail. Each boundary is an offset into the padding.
        region(image, start + padding / 100 * 58, &Padder::code_block);
        image.align(page_size);
        region(image, start + padding / 100 * 72, &Padder::rodata_block);
        image.align(page_size);
        region(image, start + padding / 100 * 88, &Padder::data_block);
        image.align(page_size);
        region(image, start + padding / 100 * 94, &Padder::code_block);
        region(image, total_, &Padder::tail_block);
        // Cuts off what the last block wrote past the total. It also drops alignment zeros when
        // there is little or no padding: if the kernel already has the full size, no block runs
        // and the image returns to its original length.
        image.bytes().resize(total_);
    }

private:
    using Block = void (Padder::*)(Image&);

    // Blocks are written whole, so a region may overshoot its end and the next one then starts
    // later, or writes nothing if its own end is already passed. The loop finishes because every
    // block appends at least one byte.
    void region(Image& image, std::uint32_t end, Block block)
    {
        while (image.size() < end)
            (this->*block)(image);
    }

    // ---- code ---------------------------------------------------------------

    // A register of those compiled code uses most: v0 to t9, half the time
    // narrowed to the arguments and the first temporaries.
    std::uint32_t common_register()
    {
        // The first draw picks the range and the second the register. The wide range, 2 to 25,
        // includes the s registers; the narrow one is 4 to 11.
        return rng_.per_mille(500) ? rng_.range(reg_v0, reg_t9) : rng_.range(reg_a0, reg_t3);
    }

    std::uint32_t call_target()
    {
        // The list can still be empty when a very small padding reaches a struct_array before any
        // function exists. The random target is a word-aligned address in the first half of the
        // image, as 4 times a value below total / 8 stays under total / 2.
        if (functions_.empty() || rng_.per_mille(100))
            return MARLUNE_KERNEL_LOAD_ADDR + 4 * rng_.below(total_ / 8);
        // Counts back from the newest entry: with 10 functions a skewed draw of 0 gives index 9
        // and a draw of 3 gives index 6. Inside code_block the newest entry is the function being
        // written.
        return functions_[functions_.size() - 1 - rng_.skewed(static_cast<std::uint32_t>(functions_.size()))];
    }

    // Calls go to functions emitted shortly before, now and then anywhere.
    // The other mutations keep the instruction's kind and change one field
    // to a value of the kind that compiled code holds there.
    std::uint32_t mutate(std::uint32_t insn)
    {
        const std::uint32_t op = insn >> 26;
        const std::uint32_t high = insn & 0xFFFF0000u;
        // A jump holds bits 2 to 27 of its target; the processor takes the top four from the
        // program counter. Target 0x80061000 is thus stored as 0x18400.
        if (op == op_j || op == op_jal)
            return (insn & 0xFC000000u) | ((call_target() >> 2) & 0x03FFFFFFu);
        // Branch offsets count instructions and come out between -48 and 47. A draw of 0 wraps
        // below zero and is masked to 0xFFD0, which is -48 in 16 bits.
        if (op == op_regimm || (op >= op_beq && op <= op_bgtz) || (op >= op_beql && op <= op_bgtzl))
            return high | ((rng_.below(96) - 48) & 0xFFFF);
        // Loads and stores get a new rt register in 40% of cases, otherwise a word-aligned offset
        // from 0 to 252, mostly small.
        if (op >= op_lb && op <= op_lwr) {
            if (rng_.per_mille(400))
                return (insn & ~(0x1Fu << 16)) | common_register() << 16;
            return high | (4 * rng_.skewed(64));
        }
        // Upper halves of addresses inside the loaded image. At the default size the image ends
        // near 0x80F857BD, hence the last value; the range does not follow --size.
        if (op == op_lui)
            return high | rng_.range(0x8006, 0x80F8);
        // Immediate arithmetic and logic. lui, the next opcode up, has been handled above. About
        // 80% of new immediates are below 256 and the rest span all 16 bits.
        if (op >= op_addi && op <= op_xori) {
            if (rng_.per_mille(300))
                return (insn & ~(0x1Fu << 16)) | common_register() << 16;
            return high | (rng_.per_mille(800) ? rng_.skewed(256) : rng_.below(0x10000));
        }
        // Register-type and everything else: change one register field.
        const std::uint32_t shift = 11 + 5 * rng_.below(3);
        // The shift is 11, 16 or 21, which selects the rd, rt or rs field. Opcode and function
        // bits stay as they were.
        return (insn & ~(0x1Fu << shift)) | common_register() << shift;
    }

    // One function: a prologue saving ra and a few s registers, pieces of
    // the target code with some words mutated, and the matching epilogue.
    void code_block(Image& image)
    {
        image.align(rng_.per_mille(300) ? 32 : 4);
        // Recorded before the body is generated, so calls in the body always find at least one
        // function.
        functions_.push_back(image.address());
        const std::uint32_t frame = 8 * rng_.range(3, 12);
        // Frames run from 24 to 96 bytes. The bound keeps the saved registers within s0 to s7 and
        // their slots at offset 8 or higher: a 24-byte frame saves at most three, at offsets 16,
        // 12 and 8.
        const std::uint32_t saved = rng_.below(std::min<std::uint32_t>(frame / 4 - 2, 8));
        image.word(i_type(op_addiu, reg_sp, reg_sp, -frame));
        image.word(i_type(op_sw, reg_sp, reg_ra, frame - 4));
        for (std::uint32_t i = 0; i < saved; ++i)
            image.word(i_type(op_sw, reg_sp, reg_s0 + i, frame - 8 - 4 * i));

        const std::uint32_t pieces = rng_.range(2, 12);
        for (std::uint32_t piece = 0; piece < pieces; ++piece) {
            const auto count = static_cast<std::uint32_t>(code_.size());
            std::uint32_t at = rng_.below(count);
            const std::uint32_t length = rng_.range(2, 12);
            // Copies consecutive words so that real instruction sequences survive, wrapping from
            // the last word of the target code to the first.
            for (std::uint32_t i = 0; i < length; ++i, at = (at + 1) % count) {
                std::uint32_t insn = code_[at];
                const std::uint32_t op = insn >> 26;
                // Jumps are always retargeted, since their original targets mean nothing here, and
                // zero words (nop) are always kept. Neither case reaches the per-mille draw.
                if (op == op_j || op == op_jal || (insn != 0 && rng_.per_mille(mutation_per_mille)))
                    insn = mutate(insn);
                image.word(insn);
            }
        }

        image.word(i_type(op_lw, reg_sp, reg_ra, frame - 4));
        for (std::uint32_t i = 0; i < saved; ++i)
            image.word(i_type(op_lw, reg_sp, reg_s0 + i, frame - 8 - 4 * i));
        image.word(insn_jr_ra);
        // Sits in the delay slot of the jr above, so the frame is released although the return
        // comes first. It must stay directly behind it.
        image.word(i_type(op_addiu, reg_sp, reg_sp, frame));
    }

    // ---- text ---------------------------------------------------------------

    // Made-up words of a made-up language, for messages and symbol names.
    void make_vocabulary()
    {
        static constexpr std::string_view onsets[] = {
            "b", "c", "d",  "f",  "g",  "h",  "k",  "l",  "m",  "n",  "p",  "r", "s", "t",
            "v", "w", "ch", "sh", "st", "tr", "pr", "cl", "fl", "gr", "sp", "x", "z", "qu",
        };
        static constexpr std::string_view vowels[] = {"a", "e", "i", "o", "u", "ea", "io", "ou", "y"};
        static constexpr std::string_view codas[] = {"",  "",  "",   "n",  "r",  "s",
                                                     "t", "x", "ng", "ck", "ll", "st"};
        vocabulary_.reserve(vocabulary_size);
        for (std::uint32_t i = 0; i < vocabulary_size; ++i) {
            std::string word;
            // One to four syllables, with short words the most common.
            const std::uint32_t syllables = 1 + rng_.skewed(4);
            for (std::uint32_t s = 0; s < syllables; ++s) {
                word += onsets[rng_.below(std::size(onsets))];
                word += vowels[rng_.below(std::size(vowels))];
            }
            word += codas[rng_.below(std::size(codas))];
            vocabulary_.push_back(word);
        }
    }

    // Skewed towards the start of the list, so a few words recur often, as in real text, and give
    // the compressor matches. The index relies on the vocabulary being filled to vocabulary_size.
    const std::string& vocabulary_word() { return vocabulary_[rng_.skewed(vocabulary_size)]; }

    // Joins two to four vocabulary words with underscores.
    std::string identifier()
    {
        std::string name = vocabulary_word();
        for (std::uint32_t parts = rng_.range(1, 3); parts > 0; --parts)
            name += "_" + vocabulary_word();
        return name;
    }

    // Builds one NUL-terminated, printk-like line: an optional identifier prefix, one to ten words
    // or conversions, and a newline half the time. The conversions are only bytes in the image;
    // nothing here formats them.
    void message(Image& image)
    {
        static constexpr std::string_view conversions[] = {"%d", "%u", "%s",  "%08x",
                                                           "%x", "%p", "%lu", "%pM"};
        std::string line;
        if (rng_.per_mille(350))
            line += identifier() + ": ";
        const std::uint32_t words = rng_.range(1, 10);
        for (std::uint32_t i = 0; i < words; ++i) {
            if (i > 0)
                line += rng_.per_mille(60) ? ", " : " ";
            if (rng_.per_mille(120))
                line += conversions[rng_.below(std::size(conversions))];
            else
                line += vocabulary_word();
        }
        if (rng_.per_mille(500))
            line += "\n";
        image.text(line);
        image.byte(0);
    }

    void string_block(Image& image)
    {
        for (std::uint32_t count = rng_.range(4, 48); count > 0; --count) {
            if (rng_.per_mille(300)) {
                image.text(identifier());
                image.byte(0);
            } else {
                message(image);
            }
        }
        // Strings end at odd offsets, while the tables that may follow are written as words.
        image.align(4);
    }

    // ---- tables -------------------------------------------------------------

    std::uint32_t data_pointer() { return (MARLUNE_KERNEL_LOAD_ADDR + rng_.below(total_)) & ~3u; }

    // Writes rising, word-aligned pointers, mostly a fixed stride apart, with about 4% null
    // entries. A null entry leaves the running pointer alone, so the next one continues from the
    // last address.
    void pointer_table(Image& image)
    {
        std::uint32_t pointer = data_pointer();
        const std::uint32_t stride = 4 * rng_.range(1, 16);
        for (std::uint32_t count = rng_.range(8, 200); count > 0; --count) {
            if (rng_.per_mille(40)) {
                image.word(0);
                continue;
            }
            pointer += rng_.per_mille(900) ? stride : 4 * rng_.below(4096);
            image.word(pointer);
        }
    }

    void integer_table(Image& image)
    {
        // The width is chosen once per table, so the high bytes stay zero throughout: at 8 bits
        // all values are below 256 and three of the four bytes are zero.
        const std::uint32_t bits = rng_.range(1, 16);
        for (std::uint32_t count = rng_.range(8, 256); count > 0; --count)
            image.word(rng_.skewed(1u << bits));
    }

    void byte_table(Image& image)
    {
        const std::uint32_t limit = rng_.range(2, 64);
        for (std::uint32_t count = 64 * rng_.range(1, 8); count > 0; --count)
            image.byte(rng_.skewed(limit));
        image.align(4);
    }

    // Writes 4 to 96 records of 2 to 8 words. The kind and base of each field are drawn once,
    // before the records, so every column keeps its character and repeats at the record stride.
    void struct_array(Image& image)
    {
        enum Field : std::uint32_t { pointer, small, flags, zero, serial, function, field_kinds };
        const std::uint32_t field_count = rng_.range(2, 8);
        std::uint32_t kinds[8];
        std::uint32_t bases[8];
        for (std::uint32_t f = 0; f < field_count; ++f) {
            kinds[f] = rng_.below(field_kinds);
            // A base is drawn for every kind, though only pointer and serial fields read it.
            bases[f] = kinds[f] == pointer ? data_pointer() : rng_.below(64);
        }
        const std::uint32_t stride = 4 * field_count;
        for (std::uint32_t record = 0, records = rng_.range(4, 96); record < records; ++record) {
            for (std::uint32_t f = 0; f < field_count; ++f) {
                switch (kinds[f]) {
                case pointer:
                    // Non-null pointers advance by one record size per record, as if into a
                    // parallel array: with five fields the stride is 20, so record 3 holds base +
                    // 60.
                    image.word(rng_.per_mille(100) ? 0 : bases[f] + record * stride);
                    break;
                case small:
                    image.word(rng_.skewed(16));
                    break;
                case flags:
                    // Sets exactly one bit, between 0 and 23, with low bits favoured.
                    image.word(1u << rng_.skewed(24));
                    break;
                case zero:
                    image.word(0);
                    break;
                case serial:
                    image.word(bases[f] + record);
                    break;
                // Only the function kind is left, because kinds are drawn below field_kinds.
                default:
                    image.word(call_target());
                    break;
                }
            }
        }
    }

    // The inner draw sets the upper limit of the outer one, so runs range from 16 to 4096 bytes
    // and short ones dominate.
    void zero_run(Image& image) { image.fill(16 * rng_.range(1, 1 + rng_.skewed(256)), 0); }

    // Repeats a single word 16 to 256 times, either all ones or one random value for the whole
    // run.
    void pattern_run(Image& image)
    {
        const std::uint32_t word = rng_.per_mille(500) ? 0xFFFFFFFFu : rng_.next();
        for (std::uint32_t count = rng_.range(16, 256); count > 0; --count)
            image.word(word);
    }

    // ---- regions ------------------------------------------------------------

    void rodata_block(Image& image)
    {
        // Cumulative thresholds out of 100: 55% strings, 15% integers, 10% bytes, 12% structures
        // and 8% pointers. The shares count blocks, not bytes, and block sizes differ widely.
        const std::uint32_t pick = rng_.below(100);
        if (pick < 55)
            string_block(image);
        else if (pick < 70)
            integer_table(image);
        else if (pick < 80)
            byte_table(image);
        else if (pick < 92)
            struct_array(image);
        else
            pointer_table(image);
    }

    void data_block(Image& image)
    {
        const std::uint32_t pick = rng_.below(100);
        if (pick < 40)
            struct_array(image);
        else if (pick < 65)
            pointer_table(image);
        else if (pick < 80)
            integer_table(image);
        else if (pick < 92)
            zero_run(image);
        else
            pattern_run(image);
    }

    // Functions written here join the list as well, so later blocks in the tail may call or point
    // to them.
    void tail_block(Image& image)
    {
        const std::uint32_t pick = rng_.below(100);
        if (pick < 40)
            string_block(image);
        else if (pick < 70)
            data_block(image);
        else
            code_block(image);
    }

    std::vector<std::uint32_t> code_;
    std::uint32_t total_;
    Rng rng_;
    std::vector<std::string> vocabulary_;
    // Load addresses of the emitted functions in ascending order, newest last; call_target depends
    // on that order.
    std::vector<std::uint32_t> functions_;
};

std::uint32_t parse_size(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and octal with a leading 0, so "010" means 8. errno
    // is cleared beforehand because strtoull sets it only on overflow.
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Empty text needs its own test, since strtoull then stops at the terminator just as after a
    // complete number. An input of -1 wraps to a huge value and fails the window limit, which also
    // makes the cast below lossless.
    if (text.empty() || *end != '\0' || errno != 0 || value > MARLUNE_KERNEL_WINDOW)
        fail("--size " + text, "not a size of at most the kernel window of " +
                                   std::to_string(MARLUNE_KERNEL_WINDOW) + " bytes");
    return static_cast<std::uint32_t>(value);
}

void print_help()
{
    std::printf("Usage: %s [--size BYTES] --code FILE... -o OUTPUT KERNEL\n"
                "Pads the raw demo kernel KERNEL to BYTES bytes (default %u) with code drawn\n"
                "from the raw MIPS code files and generated data, rewrites its image-length\n"
                "word at offset %u and writes the result to OUTPUT. The output depends only\n"
                "on the inputs.\n",
                tool_name, static_cast<unsigned>(MARLUNE_REFERENCE_KERNEL_SIZE),
                static_cast<unsigned>(MARLUNE_DEMO_LENGTH_OFFSET));
}

} // namespace

int main(int argc, char** argv)
{
    std::uint32_t total = MARLUNE_REFERENCE_KERNEL_SIZE;
    std::vector<std::string> code_paths;
    std::string output;
    std::string kernel_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and advances the loop index past it, even
        // if it starts with a dash. A repeated --size or -o replaces the earlier value, while each
        // --code adds a file.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        } else if (arg == "--size") {
            total = parse_size(value());
        } else if (arg == "--code") {
            code_paths.push_back(value());
        } else if (arg == "-o" || arg == "--output") {
            output = value();
        } else if (!arg.empty() && arg[0] == '-') {
            usage_error("unknown option " + arg);
        } else if (kernel_path.empty()) {
            kernel_path = arg;
        } else {
            usage_error("more than one kernel file given");
        }
    }
    if (kernel_path.empty() || output.empty() || code_paths.empty())
        usage_error("a kernel file, --code FILE and -o OUTPUT are required");

    std::vector<std::uint8_t> kernel = read_file(kernel_path);
    constexpr std::uint32_t header_end = MARLUNE_DEMO_LENGTH_OFFSET + 4;
    if (kernel.size() < header_end)
        fail(kernel_path, "too short to hold the image-length word at offset " +
                              std::to_string(MARLUNE_DEMO_LENGTH_OFFSET));
    const std::uint32_t length_word = load_be32(&kernel[MARLUNE_DEMO_LENGTH_OFFSET]);
    // Shows that the input is a complete raw image with its length word where expected. A file
    // already padded by this tool passes too, as its word was rewritten to match.
    if (length_word != kernel.size())
        fail(kernel_path, "image-length word says " + std::to_string(length_word) +
                              " bytes but the file holds " + std::to_string(kernel.size()));
    // Padder::run subtracts the kernel size from the total without checking, so this must come
    // first. Equal sizes are allowed and add no padding.
    if (kernel.size() > total)
        fail(kernel_path, std::to_string(kernel.size()) + " bytes exceed the padded size of " +
                              std::to_string(total) + " bytes");

    std::vector<std::uint32_t> code;
    for (const std::string& path : code_paths) {
        const std::vector<std::uint8_t> bytes = read_file(path);
        if (bytes.size() % 4 != 0)
            fail(path, "size " + std::to_string(bytes.size()) + " is not a whole number of 32-bit words");
        // Files are joined in command-line order, so that order affects the output, and a copied
        // piece may run from one file into the next.
        for (std::size_t at = 0; at < bytes.size(); at += 4)
            code.push_back(load_be32(&bytes[at]));
    }
    if (code.size() < min_code_words)
        fail(code_paths.front(), "only " + std::to_string(code.size()) + " code words given, at least " +
                                     std::to_string(min_code_words) + " are needed");

    Image image(std::move(kernel));
    Padder(std::move(code), total).run(image);
    // Done after the padding so that the word covers the whole image; the demo kernel reads it as
    // the length for its checksum, which therefore includes the padding.
    store_be32(&image.bytes()[MARLUNE_DEMO_LENGTH_OFFSET], total);
    write_file(output, image.bytes());
    return 0;
}
