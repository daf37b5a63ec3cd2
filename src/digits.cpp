#include "digits.h"

#include <cstddef>

int isdigitstr(const char *str)
{
	for (std::size_t i = 0; str[i] != '\0'; ++i)
		if (static_cast<unsigned>(static_cast<signed char>(str[i]) - '0') > 9)
			return 0;
	return 1;
}
