// The stream reader and the header phase: the stream words, the two halves
// of the size field, the split of the properties byte, the refusal of a bad
// one, and streams shorter than their header.
#include <gtest/gtest.h>

#include "boot/boot_words.h"
#include "boot/stream.h"
#include "boot_test_support.h"
#include "fake_hal.h"
#include "transcripts.h"

namespace {

using boot_test::GuardedBuffer;

// No accepted properties byte can produce this value, since lc stays below 9 and lp and pb below
// 5, so finding it after a call shows that the word was not written.
constexpr std::uint32_t untouched = 0x5A5A5A5A;

// Each test calls the reader directly and then looks at the shared boot_words and at the events
// that fake_hal recorded. Both are global, so state from one run would show in the next without
// SetUp.
class HeaderPhase : public ::testing::Test {
protected:
    // Tests that loop over refused or short streams call this again in each pass, to start from
    // clean words and an empty event log.
    void SetUp() override
    {
        fake_hal::reset();
        // This assignment overwrites the whole struct, so it has to come before the marker values
        // are stored.
        boot_words = {};
        boot_words.lc = boot_words.lp = boot_words.pb = untouched;
        boot_words.kernel_size = untouched;
    }

    // A stream of the given header bytes followed by a few bytes of raw data.
    static std::vector<std::uint8_t> stream(std::vector<std::uint8_t> header)
    {
        // Six bytes follow the header, so after a complete 13-byte header stream_remaining must be
        // 6.
        header.insert(header.end(), {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
        return header;
    }
};

TEST_F(HeaderPhase, StreamNextByteReturnsUnsignedBytesAndAdvances)
{
    // The values 0x80 and 0xFF would come back negative if the byte were read through a signed
    // char.
    const std::vector<std::uint8_t> bytes{0x00, 0x7F, 0x80, 0xFF};
    boot_words.stream_read_ptr = bytes.data();
    boot_words.stream_remaining = 4;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(stream_next_byte(), bytes[i]);
        EXPECT_EQ(boot_words.stream_read_ptr, bytes.data() + i + 1);
        // The count falls in step with the pointer: 3 after the first byte and 0 after the fourth.
        EXPECT_EQ(boot_words.stream_remaining, 3 - i);
    }
}

TEST_F(HeaderPhase, ThisImagesHeader)
{
    // The properties byte 0x6D is 109: 109 % 9 = 1 is lc, (109 % 45) / 9 = 2 is lp and 109 / 45 =
    // 2 is pb. The size bytes BD 57 F2 00 are little-endian, 0x00F257BD = 15,882,173.
    const auto s = stream({0x6D, 0x00, 0x00, 0x80, 0x00, 0xBD, 0x57, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x00});
    GuardedBuffer in(s);
    const StreamHeader header = stream_read_header(in.data(), in.end());
    ASSERT_TRUE(header.complete);
    EXPECT_EQ(header.size_high, 0u);
    EXPECT_EQ(boot_words.lc, 1u);
    EXPECT_EQ(boot_words.lp, 2u);
    EXPECT_EQ(boot_words.pb, 2u);
    EXPECT_EQ(boot_words.kernel_size, 15'882'173u);
    EXPECT_EQ(boot_words.stream_read_ptr, in.data() + 13);
    EXPECT_EQ(boot_words.stream_remaining, s.size() - 13);
    // Pointer plus remaining count must still meet the end of the stream, or later reads would
    // stop too early or run past it.
    EXPECT_EQ(boot_words.stream_read_ptr + boot_words.stream_remaining, in.end());
    EXPECT_EQ(fake_hal::events().size(), 0u) << "an accepted header prints nothing";
}

// The byte is (pb * 5 + lp) * 9 + lc, which gives 9 * 5 * 5 = 225 accepted values. The last, 224,
// splits into lc 8, lp 4 and pb 4.
TEST_F(HeaderPhase, SplitsEveryAcceptedPropertiesByte)
{
    for (unsigned p = 0; p < 225; ++p) {
        const auto s = stream({static_cast<std::uint8_t>(p), 0, 0, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(stream_read_header(s.data(), s.data() + s.size()).complete);
        EXPECT_EQ(boot_words.lc, p % 9) << "properties byte " << p;
        EXPECT_EQ(boot_words.lp, (p % 45) / 9) << "properties byte " << p;
        EXPECT_EQ(boot_words.pb, p / 45) << "properties byte " << p;
    }
}

// The low half goes into the kernel size word, the high half is returned;
// neither depends on the other fields.
TEST_F(HeaderPhase, SizeFieldHalvesComeFromBytes5To8And9To12)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> header;
        std::uint32_t low, high;
    };
    // The size bytes differ from each other where it matters, so a swapped order or a shifted
    // offset changes the result: 01 02 03 01 must give 0x01030201. The row with an all-ones
    // dictionary field catches a low half that takes in a byte from before offset 5. Sizes that
    // kernel_bound would refuse, such as 0, are read here without complaint, because the reader
    // only splits the field.
    const Case cases[] = {
        {"little-endian", {0x5D, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x01, 0, 0, 0, 0}, 0x01030201, 0},
        {"high half set",
         {0x5D, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x01, 0xFF, 0x01, 0x80, 0x7F},
         0x01030201,
         0x7F8001FF},
        {"high half 1", {0x5D, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x01, 0, 0, 0}, 0x10, 1},
        {"high half's top byte", {0x5D, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0x80}, 0x10, 0x80000000},
        {"dictionary all ones",
         {0x5D, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x01, 0, 0, 0, 0},
         0x01030201,
         0},
        {"all-ones size field",
         {0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         0xFFFFFFFF,
         0xFFFFFFFF},
        {"low half all ones", {0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0xFFFFFFFF, 0},
        {"zero size", {0x5D, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        const auto s = stream(c.header);
        const StreamHeader header = stream_read_header(s.data(), s.data() + s.size());
        ASSERT_TRUE(header.complete) << c.what;
        EXPECT_EQ(boot_words.kernel_size, c.low) << c.what;
        EXPECT_EQ(header.size_high, c.high) << c.what;
        // All rows share the properties byte 0x5D, which is 93 = (2 * 5 + 0) * 9 + 3.
        EXPECT_EQ(boot_words.lc, 3u) << c.what;
        EXPECT_EQ(boot_words.lp, 0u) << c.what;
        EXPECT_EQ(boot_words.pb, 2u) << c.what;
        EXPECT_EQ(boot_words.stream_read_ptr, s.data() + 13) << c.what;
        EXPECT_EQ(boot_words.stream_remaining, s.size() - 13) << c.what;
    }
}

TEST_F(HeaderPhase, RefusesPropertiesFrom225AfterReadingTheWholeHeader)
{
    // These are the first value above the accepted range and the largest value a byte can hold.
    for (std::uint8_t p : {std::uint8_t{225}, std::uint8_t{255}}) {
        // Without a fresh start the second pass would also count the first pass's halt.
        SetUp();
        const auto s = stream({p, 0, 0, 0x80, 0, 0x10, 0x20, 0x30, 0x40, 1, 2, 3, 4});
        GuardedBuffer in(s);
        // On the host the halt is an exception, which lets the test go on and inspect the words as
        // the refusal left them.
        EXPECT_THROW(stream_read_header(in.data(), in.end()), fake_hal::Halted) << int(p);
        EXPECT_EQ(fake_hal::sent(), transcripts::bad_properties_refusal());
        EXPECT_EQ(fake_hal::halts(), 1);
        EXPECT_EQ(boot_words.stream_read_ptr, in.data() + 13) << "all 13 bytes read first";
        // The low half of the size is already stored when the properties byte is refused, while
        // lc, lp and pb keep their old values.
        EXPECT_EQ(boot_words.kernel_size, 0x40302010u);
        EXPECT_EQ(boot_words.lc, untouched);
        EXPECT_EQ(boot_words.lp, untouched);
        EXPECT_EQ(boot_words.pb, untouched);
    }
}

// Every length below the header, each stream ending right at a guard page:
// reading one byte past its end would fault.
TEST_F(HeaderPhase, StreamShorterThanItsHeaderIsNotRead)
{
    // These are 12 bytes, one short of a header. The first, 0xE1 = 225, would be refused if it
    // were looked at, so an empty event log shows that the length is checked first.
    const std::vector<std::uint8_t> header{0xE1, 0, 0, 0x80, 0, 0x10, 0x20, 0x30, 0x40, 0, 0, 0};
    for (std::size_t len = 0; len < 13; ++len) {
        SetUp();
        GuardedBuffer in(std::vector<std::uint8_t>(header.begin(), header.begin() + len));
        // From here to the end of the loop body this name hides the byte vector, which was last
        // needed to build the buffer above.
        const StreamHeader header = stream_read_header(in.data(), in.end());
        EXPECT_FALSE(header.complete) << len << " bytes";
        EXPECT_EQ(header.size_high, 0u) << len << " bytes";
        // The pointer and the count are set even for a short stream, but nothing is consumed from
        // it.
        EXPECT_EQ(boot_words.stream_read_ptr, in.data()) << len << " bytes";
        EXPECT_EQ(boot_words.stream_remaining, len) << len << " bytes";
        EXPECT_EQ(boot_words.kernel_size, untouched) << len << " bytes";
        EXPECT_EQ(fake_hal::events().size(), 0u) << "not even the bad properties byte is tested";
    }
}

// Exactly 13 bytes is the shortest complete header: the length check must accept it and leave the
// pointer at the end with nothing remaining.
TEST_F(HeaderPhase, HeaderWithoutRawDataIsRead)
{
    // The only nonzero byte of the high half is the very last one, so the 0x01000000 expected
    // below proves that the final byte before the guard page was read.
    GuardedBuffer in(std::vector<std::uint8_t>{0x5D, 0, 0, 0x80, 0, 7, 0, 0, 0, 0, 0, 0, 0x01});
    const StreamHeader header = stream_read_header(in.data(), in.end());
    ASSERT_TRUE(header.complete);
    EXPECT_EQ(header.size_high, 0x01000000u);
    EXPECT_EQ(boot_words.kernel_size, 7u);
    EXPECT_EQ(boot_words.stream_remaining, 0u);
    EXPECT_EQ(boot_words.stream_read_ptr, in.end());
}

} // namespace
