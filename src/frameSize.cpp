#include "frameSize.h"

#include <climits>

int isdigitstr(const char *str)
{
	for (std::size_t i = 0; str[i] != '\0'; ++i)
		if (static_cast<unsigned>(static_cast<signed char>(str[i]) - '0') > 9)
			return 0;
	return 1;
}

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
	if (!isdigitstr(str))
		return "is not a number";
	if (!framesize(str, value))
		return "is out of range (largest is 2147483647)";
	return nullptr;
}
