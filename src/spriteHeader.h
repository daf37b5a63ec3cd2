// The sprite file's header: the 24 bytes in front of the image's bytes.
//
//   offset  size  field
//        0    16  identifier: "MORVANE_SPRITE", then two zero bytes
//       16     4  frame width, signed 32-bit, little-endian
//       20     4  frame height, signed 32-bit, little-endian
//
// Nothing else is stored: the payload runs from offset 24 to the end of the
// file, so its length is the file's length less 24.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t headersize = 24;
constexpr std::size_t widthoffset = 16;
constexpr std::size_t heightoffset = 20;

// The 14 characters of the identifier. The two bytes after it stay zero, so
// the header read as zero-terminated text is exactly this string.
constexpr char identifier[] = "MORVANE_SPRITE";
static_assert(sizeof identifier - 1 < widthoffset);

// Stores v at p, least significant byte first, whatever the host's order.
constexpr void putle32(unsigned char *p, std::int32_t v)
{
	auto u = static_cast<std::uint32_t>(v);
	for (int i = 0; i < 4; ++i)
		p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Fills header field by field: all zero, the identifier, then the frame size.
constexpr void makeheader(unsigned char (&header)[headersize], std::int32_t width, std::int32_t height)
{
	for (auto &b : header)
		b = 0;
	for (std::size_t i = 0; identifier[i] != '\0'; ++i)
		header[i] = static_cast<unsigned char>(identifier[i]);
	putle32(header + widthoffset, width);
	putle32(header + heightoffset, height);
}
