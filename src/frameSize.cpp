/*
 * Each form ends in the counted one, which bounds decimalproblem by INT32_MAX and rewords its
 * range reason.
 */
#include "frameSize.h"

#include "digits.h"

#include <climits>

bool framesize(const char *str, std::int32_t &value) { return framesizeproblem(str, value) == nullptr; }

const char *framesizeproblem(const char *str, std::int32_t &value)
{
	std::size_t n = 0;
	while (str[n] != '\0')
		++n;
	return framesizeproblem(str, n, value);
}

const char *framesizeproblem(const char *str, std::size_t n, std::int32_t &value)
{
	unsigned long long v = 0;
	const char *why = decimalproblem(str, n, INT32_MAX, v);
	// Compares addresses, not text: decimalproblem returns the shared inline array itself.
	if (why == outofrange)
		return "is out of range (largest is 2147483647)";
	if (why == nullptr)
		value = static_cast<std::int32_t>(v);
	return why;
}
