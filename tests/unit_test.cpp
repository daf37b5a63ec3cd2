// The sprite header's bytes, the frame-size checks and the shifted copy.
#include "copy.h"
#include "spriteHeader.h"
#include "frameSize.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::string headerof(std::int32_t width, std::int32_t height)
{
	unsigned char header[headersize];
	std::memset(header, 0xAA, sizeof header); // every byte must be written
	makeheader(header, width, height);
	return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

struct headercase {
	std::int32_t width, height;
	const char *sizebytes; // offsets 16 to 23
};

void PrintTo(const headercase &c, std::ostream *os) { *os << c.width << 'x' << c.height; }

class Header : public testing::TestWithParam<headercase> {};

TEST_P(Header, IsIdentifierThenLittleEndianSizes)
{
	auto c = GetParam();
	std::string expected = std::string("MORVANE_SPRITE\0\0", 16) + std::string(c.sizebytes, 8);
	EXPECT_EQ(headerof(c.width, c.height), expected);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Header,
			 testing::Values(headercase{32, 48, "\x20\0\0\0\x30\0\0\0"}, headercase{0, 0, "\0\0\0\0\0\0\0\0"},
					 headercase{256, 1, "\0\x01\0\0\x01\0\0\0"},
					 headercase{0x12345678, 65536, "\x78\x56\x34\x12\0\0\x01\0"},
					 headercase{2147483647, 2147483647, "\xff\xff\xff\x7f\xff\xff\xff\x7f"}));

TEST(Header, ReadAsTextIsTheIdentifier)
{
	unsigned char header[headersize];
	makeheader(header, 0x41414141, 0x41414141);
	EXPECT_STREQ(reinterpret_cast<const char *>(header), "MORVANE_SPRITE");
}

struct digitcase {
	const char *str;
	int expected;
};

void PrintTo(const digitcase &c, std::ostream *os) { *os << testing::PrintToString(std::string(c.str)); }

class IsDigitStr : public testing::TestWithParam<digitcase> {};

TEST_P(IsDigitStr, AcceptsOnlyAsciiDigits)
{
	EXPECT_EQ(isdigitstr(GetParam().str), GetParam().expected) << '"' << GetParam().str << '"';
}

INSTANTIATE_TEST_SUITE_P(Strings, IsDigitStr,
			 testing::Values(digitcase{"", 1}, digitcase{"0", 1}, digitcase{"0123456789", 1}, digitcase{"007", 1},
					 digitcase{"+5", 0}, digitcase{"-5", 0}, digitcase{"1.5", 0}, digitcase{"0x10", 0},
					 digitcase{"32px", 0}, digitcase{" 32", 0}, digitcase{"32 ", 0},
					 digitcase{"/", 0}, // the byte before '0'
					 digitcase{":", 0}, // the byte after '9'
					 digitcase{"\x80", 0}, digitcase{"\xff", 0}, digitcase{"3\xd9\xa3", 0},
					 digitcase{"\xef\xbc\x93", 0})); // fullwidth 3

struct sizecase {
	const char *str;
	bool fits;
	std::int32_t value;
};

void PrintTo(const sizecase &c, std::ostream *os) { *os << c.str; }

class FrameSize : public testing::TestWithParam<sizecase> {};

TEST_P(FrameSize, ConvertsOrRefusesWithoutWrapping)
{
	auto c = GetParam();
	std::int32_t value = -1;
	EXPECT_EQ(framesize(c.str, value), c.fits) << c.str;
	EXPECT_EQ(value, c.fits ? c.value : -1) << c.str;
}

INSTANTIATE_TEST_SUITE_P(
	Strings, FrameSize,
	testing::Values(sizecase{"", true, 0}, sizecase{"0", true, 0}, sizecase{"007", true, 7},
			sizecase{"0000000000000032", true, 32}, sizecase{"2147483647", true, 2147483647},
			sizecase{"00000000000000000000002147483647", true, 2147483647}, sizecase{"2147483648", false, 0},
			sizecase{"4294967296", false, 0}, // would wrap to 0
			sizecase{"4294967328", false, 0}, // would wrap to 32
			sizecase{"18446744073709551648", false, 0}, // would wrap a 64-bit count to 32
			sizecase{"99999999999999999999999999999999999999999999999999", false, 0}));

class ShiftCopy : public testing::TestWithParam<std::size_t> {};

TEST_P(ShiftCopy, MatchesAByteLoopAtEveryMisalignment)
{
	// Lengths about the vector width and the copy's block size, from every
	// source and destination misalignment against a 64-byte line; the bytes
	// around the destination must stay as they were.
	const std::size_t n = GetParam();
	constexpr std::size_t line = 64;
	constexpr std::size_t most = 256 * 1024; // the copy's block
	alignas(line) static unsigned char src[most + 2 * line], got[most + 2 * line], want[most + 2 * line];
	for (std::size_t i = 0; i < sizeof src; ++i)
		src[i] = static_cast<unsigned char>(i * 167 + i / 256);
	for (std::size_t s = 0; s < line; ++s) {
		for (std::size_t d = 0; d < line; ++d) {
			std::memset(got, 0xEE, n + 2 * line);
			std::memset(want, 0xEE, n + 2 * line);
			for (std::size_t i = 0; i < n; ++i)
				want[d + i] = src[s + i];
			shiftcopy(got + d, src + s, n);
			ASSERT_EQ(std::memcmp(got, want, n + 2 * line), 0) << n << " bytes from +" << s << " to +" << d;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShiftCopy,
			 testing::Values(0, 1, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 79, 80, 81, 4095, 4096, 4097, 262119,
					 262120, 262143, 262144));

} // namespace
