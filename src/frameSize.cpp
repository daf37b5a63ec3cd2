#include "frameSize.h"

#include <climits>

bool framesize(const char *str, std::int32_t &value)
{
	std::int64_t v = 0;
	for (; *str != '\0'; ++str) {
		v = v * 10 + (*str - '0');
		if (v > INT32_MAX)
			return false;
	}
	value = static_cast<std::int32_t>(v);
	return true;
}

const char *framesizeproblem(const char *str, std::int32_t &value)
{
	for (const char *p = str; *p != '\0'; ++p)
		if (*p < '0' || *p > '9')
			return "is not a number";
	if (!framesize(str, value))
		return "is out of range (largest is 2147483647)";
	return nullptr;
}
